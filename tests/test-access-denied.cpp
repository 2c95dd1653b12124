// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus whose policy refuses calls to the service: every function fails with
// the bus's AccessDenied, its remote-error prefix stripped, and nothing
// reaches the service.
#include "library-test.h"

using namespace keystore_test;

namespace {

TEST(AccessDenied, EveryFunctionGetsTheBusRefusal) {
  mock::reset();
  mock::echo_calls();
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    EXPECT_FALSE(operation.call("payload", &error));
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    expect_stripped_dbus_error(error, G_DBUS_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(g_dbus_error_is_remote_error(error));
  }
  EXPECT_TRUE(mock::calls().empty());
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kDenyingBusAndMock); }
