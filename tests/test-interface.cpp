// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' table of the eleven functions against the interface's XML
// description, so that the two cannot drift apart: the same methods, each
// with the arguments its function sends, the reply it reads and the objects
// it is called on.
#include <gmock/gmock.h>

#include <set>

#include "error-codes.h"
#include "library-test.h"
#include "mock-protocol.h"

using namespace keystore_test;

namespace {

using ::testing::AnyOf;
using ::testing::StrEq;

TEST(Interface, DescribesEachFunctionOfTheTable) {
  InterfaceInfoPtr interface = keystore_interface();
  ASSERT_TRUE(interface);
  std::set<std::string> described;
  for (GDBusMethodInfo **method = interface->methods; method != nullptr && *method != nullptr;
       method++)
    described.insert((*method)->name);

  std::set<std::string> functions;
  std::set<std::string> methods;
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    functions.insert(operation.function);
    methods.insert(operation.method);
    GDBusMethodInfo *method =
        g_dbus_interface_info_lookup_method(interface.get(), operation.method);
    ASSERT_NE(method, nullptr) << operation.method;
    EXPECT_EQ(mock_protocol::tuple_of(method->in_args), operation.in_signature);
    // DeleteKey's reply is not read, so it declares none.
    const std::string reply = mock_protocol::tuple_of(method->out_args);
    EXPECT_EQ(reply == "()" ? "" : reply, operation.reply_type);
    EXPECT_THAT(
        g_dbus_annotation_info_lookup(method->annotations, mock_protocol::kObjectsAnnotation),
        AnyOf(StrEq("root"), StrEq("root keystore")));
    EXPECT_EQ(mock_protocol::on_keystore_objects(method), operation.takes_keystore);
    EXPECT_NE(g_dbus_annotation_info_lookup(method->annotations, "org.gtk.GDBus.DocString"),
              nullptr);
    for (GDBusArgInfo **arg = method->in_args; arg != nullptr && *arg != nullptr; arg++)
      EXPECT_NE((*arg)->name, nullptr);
  }
  EXPECT_EQ(functions.size(), all_operations().size());
  EXPECT_EQ(methods.size(), all_operations().size());
  EXPECT_EQ(methods, described);
}

// The library's list of error codes names the errors that the interface
// lists, in order; the codes run from 1 without a gap (the tool indexes its
// names by code), and each short name is its D-Bus name's last part in
// lower case with hyphens.
TEST(Interface, ListsTheLibrarysErrorNames) {
  InterfaceInfoPtr interface = keystore_interface();
  ASSERT_TRUE(interface);
  const char *listed =
      g_dbus_annotation_info_lookup(interface->annotations, mock_protocol::kErrorsAnnotation);
  ASSERT_NE(listed, nullptr);
  std::vector<std::string> described;
  g_auto(GStrv) names = g_strsplit_set(listed, " \t\n", -1);
  for (gchar **name = names; *name != nullptr; name++) {
    if (**name != '\0')
      described.emplace_back(*name);
  }

  struct Entry {
    int code;
    std::string dbus_name;
    std::string short_name;
  };
#define KEYSTORE_ERROR_ENTRY(code, dbus_name, short_name) {code, dbus_name, short_name},
  const std::vector<Entry> entries = {KEYSTORE_ERROR_CODES(KEYSTORE_ERROR_ENTRY)};
#undef KEYSTORE_ERROR_ENTRY
  std::vector<std::string> library;
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry &entry = entries[i];
    SCOPED_TRACE(entry.dbus_name);
    library.push_back(entry.dbus_name);
    EXPECT_EQ(entry.code, static_cast<int>(i) + 1);
    const std::string prefix = "com.zelk.Keystore1.Error.";
    ASSERT_EQ(entry.dbus_name.rfind(prefix, 0), 0u);
    std::string expected;
    for (char c : entry.dbus_name.substr(prefix.size())) {
      if (g_ascii_isupper(c) && !expected.empty())
        expected += '-';
      expected += g_ascii_tolower(c);
    }
    EXPECT_EQ(entry.short_name, expected);
  }
  EXPECT_EQ(library, described);
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kNoBus); }
