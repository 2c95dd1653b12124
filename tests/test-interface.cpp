// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' table of the eleven functions against the interface's XML
// description, so that the two cannot drift apart: the same methods, each
// with the arguments its function sends, the reply it reads and the objects
// it is called on.
#include <gmock/gmock.h>

#include <set>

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

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kNoBus); }
