// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus without the service, and a service that goes away without
// answering: the bus layer's errors come through with the prefix stripped,
// and a service that is back is reached again.
#include <thread>

#include "library-test.h"

using namespace keystore_test;

namespace {

TEST(ServiceGone, ServiceNotRunning) {
  stop_mock();
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    EXPECT_FALSE(operation.call("payload", &error));
    ErrorPtr owned(error);
    expect_stripped_dbus_error(error, G_DBUS_ERROR_SERVICE_UNKNOWN);
  }
}

// NoReply is the bus's answer the moment the service leaves; a call that
// waited out its 8 minutes would end in G_IO_ERROR_TIMED_OUT instead (and
// meet the test's own timeout first).
TEST(ServiceGone, ServiceExitsWithoutAnsweringThenComesBack) {
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    start_mock();
    mock::ignore_calls();
    GError *error = nullptr;
    gboolean ok = TRUE;
    std::thread caller([&] { ok = operation.call("payload", &error); });
    // The call has arrived before the service goes.
    mock::wait_for_calls(1);
    EXPECT_EQ(mock::calls().size(), 1u);
    stop_mock();
    caller.join();
    ErrorPtr owned(error);
    EXPECT_FALSE(ok);
    expect_stripped_dbus_error(error, G_DBUS_ERROR_NO_REPLY);

    start_mock();
    mock::echo_calls();
    GError *later_error = nullptr;
    EXPECT_TRUE(operation.call("payload", &later_error));
    ErrorPtr later_owned(later_error);
    EXPECT_EQ(later_error, nullptr) << later_error->message;
    stop_mock();
  }
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusOnly); }
