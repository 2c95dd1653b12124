// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus that starts the service on demand, but the service exits at once:
// each call fails with the bus's report of that exit. (A service that
// started and never took its name would fail with G_DBUS_ERROR_TIMED_OUT
// after the bus's service_start_timeout, 25 s.) dbus-broker, which hands
// activation to systemd, gives NAME_HAS_NO_OWNER without it.
#include "library-test.h"

using namespace keystore_test;

namespace {

TEST(FailedActivation, EveryFunctionReportsTheServicesExit) {
  const gint code = bus_kind() == BusKind::kDbusBroker ? G_DBUS_ERROR_NAME_HAS_NO_OWNER
                                                       : G_DBUS_ERROR_SPAWN_CHILD_EXITED;
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    EXPECT_FALSE(operation.call("payload", &error));
    ErrorPtr owned(error);
    expect_stripped_dbus_error(error, code);
  }
  EXPECT_FALSE(service_has_owner());
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kFailingActivationBus); }
