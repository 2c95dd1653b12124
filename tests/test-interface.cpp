// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' table of the eleven functions and the library's table of
// operations against the interface's XML description, so that none of them
// can drift apart: the same methods, each with the arguments its function
// sends, the reply it reads and the objects it is called on.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "error-codes.h"
#include "library-test.h"
#include "mock-protocol.h"
#include "operation-table.h"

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

// The C parameters that the description's arguments give `method`, as
// operation-table.h spells them: a text for an "s", a pointer and a length
// for an "ay", each named after its argument.
std::string c_parameters(const GDBusMethodInfo *method) {
  std::string parameters;
  for (GDBusArgInfo **arg = method->in_args; arg != nullptr && *arg != nullptr; arg++) {
    const std::string name = (*arg)->name;
    parameters += parameters.empty() ? "" : ", ";
    if (g_str_equal((*arg)->signature, "s"))
      parameters += "const gchar *" + name;
    else
      parameters += "const guint8 *" + name + ", gsize " + name + "_len";
  }
  return parameters;
}

#define KEYSTORE_SPELLED(...) #__VA_ARGS__
#define KEYSTORE_SPELLED_EXPANSION(...) KEYSTORE_SPELLED(__VA_ARGS__)

// The library's table, from which its exports, keystore-tool and
// keystore.hpp are made, lists the tests' functions in their order, and
// each entry is what the description says of its method. The tool's command
// is the function's name with hyphens.
TEST(Interface, DescribesEachOperationOfTheLibrarysTable) {
  InterfaceInfoPtr interface = keystore_interface();
  ASSERT_TRUE(interface);
  struct Entry {
    std::string function;
    std::string command;
    const char *method;
    std::string in_signature;
    std::string parameters;
    std::string object;
    std::string reply;
  };
#define KEYSTORE_OPERATION_ENTRY(name, command, method, arguments, object, reply) \
  {"keystore_" #name,                                                             \
   command,                                                                       \
   method,                                                                        \
   "(" #arguments ")",                                                            \
   KEYSTORE_SPELLED_EXPANSION(KEYSTORE_PARAMETERS_##arguments),                   \
   #object,                                                                       \
   #reply},
  const std::vector<Entry> entries = {KEYSTORE_OPERATIONS(KEYSTORE_OPERATION_ENTRY)};
#undef KEYSTORE_OPERATION_ENTRY
  const std::map<std::string, std::string> reply_types = {
      {"text", "(s)"}, {"bytes", "(ay)"}, {"nothing", "()"}};

  ASSERT_EQ(entries.size(), all_operations().size());
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry &entry = entries[i];
    SCOPED_TRACE(entry.function);
    EXPECT_EQ(entry.function, all_operations()[i].function);
    std::string command = entry.function.substr(std::strlen("keystore_"));
    std::replace(command.begin(), command.end(), '_', '-');
    EXPECT_EQ(entry.command, command);

    GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(interface.get(), entry.method);
    ASSERT_NE(method, nullptr) << entry.method;
    EXPECT_EQ(entry.in_signature, mock_protocol::tuple_of(method->in_args));
    EXPECT_EQ(entry.parameters, c_parameters(method));
    EXPECT_THAT(entry.object, AnyOf(StrEq("keystore"), StrEq("root")));
    EXPECT_EQ(entry.object == "keystore", mock_protocol::on_keystore_objects(method));
    ASSERT_TRUE(reply_types.contains(entry.reply)) << entry.reply;
    EXPECT_EQ(reply_types.at(entry.reply), mock_protocol::tuple_of(method->out_args));
  }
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
