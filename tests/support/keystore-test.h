// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Test harness: a private bus shaped like the system bus, a mock keystore
// service run as a child process, and the means to steer and inspect it.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "private-bus.h"

namespace keystore_test {

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
struct GVariantDeleter {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
struct GErrorDeleter {
  void operator()(GError *e) const { g_error_free(e); }
};
template <typename T>
struct ObjectDeleter {
  void operator()(T *object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectDeleter<T>>;
struct InterfaceInfoDeleter {
  void operator()(GDBusInterfaceInfo *info) const { g_dbus_interface_info_unref(info); }
};
using InterfaceInfoPtr = std::unique_ptr<GDBusInterfaceInfo, InterfaceInfoDeleter>;
using CharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using BytePtr = std::unique_ptr<guint8, GFreeDeleter>;
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// What a test binary runs against. Each binary picks one in its main().
enum class Setup {
  kBusAndMock,  // private system bus with the mock keystore service on it
  kBusOnly,     // private system bus; the mock is started by the tests if at all
  kNoBus,       // DBUS_SYSTEM_BUS_ADDRESS points at a socket that does not exist
  // Private system bus whose policy refuses calls to the keystore interface,
  // with the mock on it (its controls still get through).
  kDenyingBusAndMock,
  // Private system bus that starts the mock itself on the first call to the
  // service's name; the mock is not running yet.
  kActivatingBus,
  // The same, but the service it starts exits at once.
  kFailingActivationBus,
  // A real system bus's configuration (KEYSTORE_TEST_REAL_POLICY), with the
  // mock on it run as the service's user (KEYSTORE_TEST_SERVICE_USER).
  kRealPolicyAndMock,
};

// Runs the GoogleTest suite in the given setup and tears it down afterwards,
// whether or not the tests pass. Call it from main().
int run_tests(int argc, char **argv, Setup setup);

// The same setup for a program that does not run GoogleTest, such as a
// benchmark: set up on construction (exiting if that fails), torn down on
// destruction.
class TestEnvironment {
 public:
  explicit TestEnvironment(Setup setup);
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment &) = delete;
  TestEnvironment &operator=(const TestEnvironment &) = delete;
};

// Which bus the private bus is: KEYSTORE_TEST_BUS picks dbus-daemon (the
// default) or dbus-broker. Tests whose answer is the bus's own expect each
// bus's answer.
using private_bus::BusKind;
BusKind bus_kind();

// Address of the private bus (empty for kNoBus).
const std::string &bus_address();

// Runs `context` (by default the thread-default main context), a
// millisecond at a time, until `done` holds. Fails the test, saying what it
// waited for, if that has not happened within a bound shorter than a test's
// timeout; returns whether it happened.
bool wait_until(const char *what, const std::function<bool()> &done,
                GMainContext *context = nullptr);

// Start or stop the mock service process. run_tests() starts it for
// kBusAndMock. start_mock() returns once the mock owns its bus name.
void start_mock();
void stop_mock();

// Starts the mock as `user` (a name or a number), through setpriv; needs
// root. In kRealPolicyAndMock, start_mock() starts it as the service's user.
void start_mock_as(const char *user);

// Stop the mock process (SIGSTOP), so that it reads nothing, and let it go
// on (SIGCONT). The harness lets it go on after every test.
void suspend_mock();
void resume_mock();

// Whether anyone owns the service's name on the private bus.
bool service_has_owner();

// The keystore interface as its XML description in the source tree gives
// it; null, with a test failure, if that cannot be read.
InterfaceInfoPtr keystore_interface();

// Fails the current test, once, if the mock has seen calls that do not fit
// the interface since the last check, unless the test allowed them. The
// harness checks after every test, so that each test also checks, in
// passing, that the library speaks the interface.
void expect_calls_on_contract();

// Has the bus read its configuration again (ReloadConfig).
void reload_bus_config();

// Kills the private bus outright (SIGKILL), as a crashed bus would go, and
// reaps the mock, which leaves with it.
void kill_bus();

// After kill_bus(): starts the bus again at the same address, and the mock on
// it if the setup has one.
void restart_bus();

// Whether two values are equal, by their normal-form serialisation: for
// values received over D-Bus, g_variant_equal() compares printed text, which
// for megabytes of bytes is slow.
bool same_value(GVariant *one, GVariant *two);

namespace mock {

// One method call the mock received on the keystore interface.
struct Call {
  std::string path;
  std::string interface;
  std::string method;
  std::string signature;  // body type, e.g. "(ssay)"
  std::string arguments;  // as the mock's log prints them, bytes in hex
};

// Forgets recorded calls and exported keystores (none exist); the answer
// goes back to the default, an empty reply "()".
void reset();

// Exports a keystore object at /com/zelk/Keystore1/<name>. Calls to other
// objects below the root are answered with UnknownMethod, as GDBus does. A
// name that is no keystore name exports nothing.
void add_keystore(const char *name);

// Answer every call from now on with `body`, a tuple (consumed if floating).
void reply_with(GVariant *body);

// Answer every call from now on with this D-Bus error.
void fail_with(const char *error_name, const char *message);

// Record every call from now on and never answer it.
void ignore_calls();

// Keep the answers to calls from now on, until release_answers() gives each
// held call, in order, the answer it would have had then.
void hold_answers();
void release_answers();

// Returns once the mock has received `count` calls since the last reset(),
// or fails the test if that has not happened within a bound shorter than a
// test's timeout.
void wait_for_calls(guint count);

// Answer every call from now on from its own arguments: a first argument
// "error:NAME ..." fails with D-Bus error NAME and that argument as message;
// otherwise the answer is "METHOD:ARG1|ARG2|..." (texts as they are, byte
// arrays as their bytes), as "(s)" to a call of one argument and as "(ay)"
// to a call of more.
void echo_calls();

// The calls received since the last reset(), in order.
std::vector<Call> calls();

// Body of call `index` (from 0) as the mock received it.
VariantPtr body(guint index);

// The calls that did not fit the interface (its interface, method,
// arguments or object) since the last time asked, one line each, from this
// mock and any stopped during the test.
std::vector<std::string> take_violations();

// The current test sends calls that do not fit the interface on purpose:
// the harness does not fail it for them.
void allow_off_contract_calls();

}  // namespace mock

// Fixture for tests against the mock: resets it before each test.
class MockTest : public ::testing::Test {
 protected:
  void SetUp() override { mock::reset(); }
};

}  // namespace keystore_test
