// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus that starts the service on demand: with the service not running, the
// library's first call starts it and is answered, since the library's calls
// do not forbid auto-start. dbus-broker hands activation to systemd; without
// it, as here, each call fails with NAME_HAS_NO_OWNER ("Could not activate
// remote peer: unit failed").
#include "library-test.h"

using namespace keystore_test;

namespace {

TEST(Activation, FirstCallStartsTheService) {
  ASSERT_FALSE(service_has_owner());
  if (bus_kind() == BusKind::kDbusBroker) {
    for (const Operation &operation : all_operations()) {
      SCOPED_TRACE(operation.function);
      GError *error = nullptr;
      EXPECT_FALSE(operation.call("payload", &error));
      ErrorPtr owned(error);
      expect_stripped_dbus_error(error, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    }
    EXPECT_FALSE(service_has_owner());
    return;
  }

  GError *error = nullptr;
  // DeleteKey takes the mock's default empty reply.
  EXPECT_TRUE(keystore_delete_key("key-id", &error));
  ErrorPtr owned(error);
  EXPECT_EQ(error, nullptr) << error->message;
  EXPECT_TRUE(service_has_owner());
  expect_one_call(kRootPath, "DeleteKey", g_variant_new("(s)", "key-id"));

  // The started service goes on answering every function.
  mock::echo_calls();
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *call_error = nullptr;
    EXPECT_TRUE(operation.call("payload", &call_error));
    ErrorPtr call_owned(call_error);
    EXPECT_EQ(call_error, nullptr) << call_error->message;
  }
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kActivatingBus); }
