// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// libkeystore-async in a program that holds nothing of the bus when it
// starts, and in one whose bus restarts under it. Each scenario runs a
// child, this binary again with --child=SCENARIO; the harness's process
// holds the shared connection, a child does not. The private connections
// the library makes are counted through an interposed
// g_dbus_connection_new_for_address_sync.
#include <dlfcn.h>
#include <glib-unix.h>
#include <keystore-async.h>
#include <keystore.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "async-call.h"
#include "child-process.h"
#include "library-test.h"

using namespace keystore_test;

namespace {

std::atomic<int> private_connections = 0;

using NewForAddressSync = GDBusConnection *(*)(const gchar *, GDBusConnectionFlags,
                                               GDBusAuthObserver *, GCancellable *, GError **);

}  // namespace

// Takes the place of gio's for the whole process, counting the connections
// it makes until they are finalized.
extern "C" GDBusConnection *g_dbus_connection_new_for_address_sync(const gchar *address,
                                                                   GDBusConnectionFlags flags,
                                                                   GDBusAuthObserver *observer,
                                                                   GCancellable *cancellable,
                                                                   GError **error) {
  static const auto real = reinterpret_cast<NewForAddressSync>(
      dlsym(RTLD_NEXT, "g_dbus_connection_new_for_address_sync"));
  GDBusConnection *connection = real(address, flags, observer, cancellable, error);
  if (connection != nullptr) {
    private_connections++;
    g_object_weak_ref(
        G_OBJECT(connection), [](gpointer, GObject *) { private_connections--; }, nullptr);
  }
  return connection;
}

namespace {

// ---- The child: a program using the library.

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// "ok", or the error's domain and code (its message is in the user's
// language).
std::string describe(gboolean ok, const GError *error) {
  if (ok)
    return "ok";
  return std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code);
}

struct Outcome {
  bool ended = false;
  std::string text;
};

void on_reference_key(GObject *, GAsyncResult *result, gpointer data) {
  auto *outcome = static_cast<Outcome *>(data);
  gchar *output = nullptr;
  GError *error = nullptr;
  gboolean ok = keystore_get_reference_key_finish(result, &output, &error);
  outcome->text = describe(ok, error);
  g_free(output);
  g_clear_error(&error);
  outcome->ended = true;
}

// Iterates the default context until every outcome has ended, within a
// bound shorter than the test's timeout.
bool wait_for(std::vector<Outcome> &outcomes) {
  const gint64 give_up = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  auto all_ended = [&] {
    for (const Outcome &o : outcomes) {
      if (!o.ended)
        return false;
    }
    return true;
  };
  while (!all_ended()) {
    if (g_get_monotonic_time() > give_up)
      return false;
    g_autoptr(GSource) tick = g_timeout_source_new(100);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
  }
  return true;
}

// Waits, with the default context running, until the test writes a line.
void wait_for_go() {
  bool go = false;
  guint watch = g_unix_fd_add(
      0, G_IO_IN,
      [](gint, GIOCondition, gpointer data) {
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr)
          say("no go");
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &go);
  while (!go)
    g_main_context_iteration(nullptr, TRUE);
  (void)watch;
}

// Open descriptors of this process.
int open_descriptors() {
  int count = 0;
  g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (dir != nullptr && g_dir_read_name(dir) != nullptr)
    count++;
  return count;
}

int live_connections() { return private_connections; }

// One call cancelled before it starts and `others` uncancelled ones, side by
// side, while the shared connection is still being set up; several rounds,
// each starting with no connection at all.
int cancelled_beside(size_t others) {
  for (int round = 0; round < 5; round++) {
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    std::vector<Outcome> outcomes(others + 1);
    keystore_get_reference_key_async("cancelled", cancellable, on_reference_key, &outcomes[0]);
    for (size_t i = 1; i <= others; i++)
      keystore_get_reference_key_async("key", nullptr, on_reference_key, &outcomes[i]);
    if (!wait_for(outcomes)) {
      say("calls did not end");
      return 1;
    }
    for (const Outcome &o : outcomes)
      say(o.text);
    // GLib drops the shared connection with its last reference; the next
    // round sets up a new one.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  return 0;
}

// A cancelled asynchronous call while a blocking one in another thread sets
// up the shared connection.
int cancelled_beside_blocking() {
  for (int round = 0; round < 5; round++) {
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    g_cancellable_cancel(cancellable);
    std::vector<Outcome> outcomes(1);
    std::string blocking;
    std::thread caller([&blocking] {
      GError *error = nullptr;
      gboolean ok = keystore_get_reference_key("blocking", nullptr, &error);
      blocking = describe(ok, error);
      g_clear_error(&error);
    });
    keystore_get_reference_key_async("cancelled", cancellable, on_reference_key, &outcomes[0]);
    caller.join();
    if (!wait_for(outcomes)) {
      say("call did not end");
      return 1;
    }
    say(outcomes[0].text);
    say("blocking " + blocking);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  return 0;
}

// Holds the shared connection with exit-on-close off, as a program that must
// outlive the bus does, and waits for the test to restart the bus.
GDBusConnection *hold_across_restart() {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  say("holding");
  wait_for_go();
  return bus;
}

// Blocking calls over the closed shared connection: each takes a private
// connection, and none is left behind.
int blocking_after_restart() {
  ObjectPtr<GDBusConnection> held(hold_across_restart());
  int connections = live_connections();
  int descriptors = open_descriptors();
  int failed = 0;
  for (int i = 0; i < 2000; i++) {
    if (!keystore_get_reference_key("key", nullptr, nullptr))
      failed++;
  }
  say("failed " + std::to_string(failed));
  // GDBus's worker thread may let go of the latest connection, and of the
  // closed shared one's socket, a moment after the call; this context is
  // never run. Fewer descriptors than before is no leak.
  const gint64 give_up = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while ((live_connections() > connections || open_descriptors() > descriptors) &&
         g_get_monotonic_time() < give_up)
    g_usleep(1000);
  say("connections " + std::to_string(live_connections() - connections));
  say("descriptors left " + std::to_string(std::max(open_descriptors() - descriptors, 0)));
  return 0;
}

// Many asynchronous calls over the closed shared connection share one
// private connection, which goes once they are done.
int async_after_restart() {
  constexpr size_t kCalls = 300;
  ObjectPtr<GDBusConnection> held(hold_across_restart());
  int connections = live_connections();
  int descriptors = open_descriptors();
  std::vector<Outcome> outcomes(kCalls);
  for (Outcome &o : outcomes)
    keystore_get_reference_key_async("key", nullptr, on_reference_key, &o);
  say("started");
  // The test lets the answers go once it has seen the window's worth.
  wait_for_go();
  say("descriptors " + std::to_string(open_descriptors() - descriptors));
  if (!wait_for(outcomes)) {
    say("calls did not end");
    return 1;
  }
  size_t answered = 0;
  for (const Outcome &o : outcomes)
    answered += o.text == "ok";
  say("answered " + std::to_string(answered));
  // The private connection is closed in GLib's thread pool once idle; the
  // old form's were closed in this context, which runs here.
  const gint64 give_up = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (live_connections() > connections && g_get_monotonic_time() < give_up) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  say("connections " + std::to_string(live_connections() - connections));
  return 0;
}

int run_child(const std::string &scenario) {
  if (scenario == "cancelled-beside")
    return cancelled_beside(1);
  if (scenario == "cancelled-among-many")
    return cancelled_beside(15);
  if (scenario == "cancelled-beside-blocking")
    return cancelled_beside_blocking();
  if (scenario == "blocking-after-restart")
    return blocking_after_restart();
  if (scenario == "async-after-restart")
    return async_after_restart();
  say("unknown scenario " + scenario);
  return 2;
}

// ---- The test: runs a child against the harness's bus.

std::string cancelled_line() {
  return std::string(g_quark_to_string(G_IO_ERROR)) + " " + std::to_string(G_IO_ERROR_CANCELLED);
}

class FreshProcess : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    mock::echo_calls();
  }
};

// One caller's cancellation ends its own call only, while GLib is still
// setting up the connection that all of them wait for.
TEST_F(FreshProcess, CancelledCallBesideAnUncancelledOne) {
  for (const auto &[scenario, others] :
       {std::pair{"cancelled-beside", 1}, std::pair{"cancelled-among-many", 15}}) {
    SCOPED_TRACE(scenario);
    Child child(scenario);
    for (int round = 0; round < 5; round++) {
      EXPECT_EQ(child.next_line(), cancelled_line());
      for (int i = 0; i < others; i++)
        EXPECT_EQ(child.next_line(), "ok");
    }
    EXPECT_TRUE(child.exited_cleanly());
  }
}

TEST_F(FreshProcess, CancelledCallBesideABlockingOne) {
  Child child("cancelled-beside-blocking");
  for (int round = 0; round < 5; round++) {
    EXPECT_EQ(child.next_line(), cancelled_line());
    EXPECT_EQ(child.next_line(), "blocking ok");
  }
  EXPECT_TRUE(child.exited_cleanly());
}

// Restarts the bus under the child, and lets it go on once the mock on the
// new bus answers as `hold` says.
void restart_under(Child &child, bool hold) {
  ASSERT_EQ(child.next_line(), "holding");
  kill_bus();
  restart_bus();
  mock::echo_calls();
  if (hold)
    mock::hold_answers();
  child.go();
}

// Run last in their process, each in a process of its own: they restart
// the bus.
TEST_F(FreshProcess, BlockingCallsAfterARestartLeaveNoConnectionBehind) {
  Child child("blocking-after-restart");
  restart_under(child, false);
  EXPECT_EQ(child.next_line(), "failed 0");
  EXPECT_EQ(child.next_line(), "connections 0");
  EXPECT_EQ(child.next_line(), "descriptors left 0");
  EXPECT_TRUE(child.exited_cleanly());
}

TEST_F(FreshProcess, AsyncCallsAfterARestartShareOneConnection) {
  Child child("async-after-restart");
  restart_under(child, true);
  EXPECT_EQ(child.next_line(), "started");
  mock::wait_for_calls(keystore::kWindow);
  child.go();
  // One private connection, whose window applies: its socket, perhaps the
  // wakeup of its own context, and that of the library's thread, which the
  // first call started.
  std::string descriptors = child.next_line();
  EXPECT_TRUE(descriptors == "descriptors 1" || descriptors == "descriptors 2" ||
              descriptors == "descriptors 3")
      << descriptors;
  EXPECT_EQ(mock::calls().size(), size_t{keystore::kWindow});
  mock::release_answers();
  EXPECT_EQ(child.next_line(), "answered 300");
  EXPECT_EQ(child.next_line(), "connections 0");
  EXPECT_TRUE(child.exited_cleanly());
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *scenario = child_scenario(argc, argv))
    return run_child(scenario);
  return run_tests(argc, argv, Setup::kBusAndMock);
}
