// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What a program sees when the system bus itself goes away. Each scenario
// runs a child, this binary again with --child=SCENARIO, which uses the
// library as a program would; the test kills the bus under it.
//
// GLib's shared connection has exit-on-close on by default: when the bus
// goes while the connection is alive, its "closed" signal, dispatched by the
// main context the connection was made in, raises SIGTERM. The library
// leaves that setting alone.
#include <unistd.h>

#include <cstdio>
#include <keystore.hpp>
#include <thread>

#include "child-process.h"
#include "library-test.h"

using namespace keystore_test;

namespace {

// ---- The child: a program using the library.

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Calls the library and reports in one line how it went: "ok", or the
// error's domain and code.
void call_and_report(const char *what) {
  GError *error = nullptr;
  gboolean ok = keystore_delete_key("key-id", &error);
  ErrorPtr owned(error);
  if (ok)
    say(std::string(what) + " ok");
  else
    say(std::string(what) + " " + g_quark_to_string(error->domain) + " " +
        std::to_string(error->code));
}

// Runs the default main loop, as a GLib program does, until `loop` quits or
// a bound against hanging passes, one shorter than the 30 s that meson gives
// the test.
void run_main_loop(GMainLoop *loop) {
  constexpr guint kBoundSeconds = 20;
  guint bound = g_timeout_add_seconds(
      kBoundSeconds,
      [](gpointer data) {
        say("main loop bound reached");
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(bound);
}

void wait_for_go() {
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr)
    say("no go");
}

// A call that is in flight when the bus goes, and one once it is back.
int call_across_restart() {
  say("calling");
  call_and_report("call");
  wait_for_go();
  call_and_report("after");
  return 0;
}

int run_child(const std::string &scenario) {
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);

  if (scenario == "held" || scenario == "exit-on-close-off") {
    // The program holds the shared connection, as one that makes many calls does.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (scenario == "exit-on-close-off") {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_signal_connect_swapped(bus, "closed", G_CALLBACK(g_main_loop_quit), loop);
    }
    call_and_report("first");
    run_main_loop(loop);
    call_and_report("after");
    return 0;
  }
  if (scenario == "during-call") {
    std::thread caller([] {
      say("calling");
      call_and_report("call");
    });
    run_main_loop(loop);
    caller.join();
    return 0;
  }
  if (scenario == "not-held") {
    call_and_report("first");
    wait_for_go();
    call_and_report("after");
    // Nothing is left that could still end the process.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
  }
  // Neither runs a main loop, so the closed connection's "closed" signal is
  // never dispatched and GLib keeps handing that connection out.
  if (scenario == "restart")
    return call_across_restart();
  if (scenario == "restart-with-session") {
    const keystore::Session session;
    return call_across_restart();
  }
  say("unknown scenario " + scenario);
  return 2;
}

// ---- The test: runs a child and kills the bus under it.

std::string error_line(const char *what, GQuark domain, gint code) {
  return std::string(what) + " " + g_quark_to_string(domain) + " " + std::to_string(code);
}

// Expects the report of a call `what` that failed in the G_IO_ERROR domain.
void expect_io_error(const char *what, const std::string &line) {
  std::string io_error = std::string(what) + " " + g_quark_to_string(G_IO_ERROR) + " ";
  EXPECT_TRUE(g_str_has_prefix(line.c_str(), io_error.c_str())) << line;
}

// Bounded wait for the child's one call to reach the service.
void wait_for_the_call() {
  mock::wait_for_calls(1);
  ASSERT_EQ(mock::calls().size(), 1u);
}

// A program that holds the shared connection, with GLib's default, ends
// when the bus goes.
TEST(BusGone, ExitsWhileHeld) {
  Child child("held");
  EXPECT_EQ(child.next_line(), "first ok");
  kill_bus();
  EXPECT_TRUE(child.ended_by_sigterm());
  EXPECT_EQ(child.next_line(), "");
}

// A program that holds nothing, but has a call waiting when the bus goes,
// ends too: the library holds the shared connection for the call's length.
TEST(BusGone, ExitsDuringCall) {
  mock::ignore_calls();
  Child child("during-call");
  EXPECT_EQ(child.next_line(), "calling");
  wait_for_the_call();
  kill_bus();
  EXPECT_TRUE(child.ended_by_sigterm());
}

// The call in flight when the bus goes fails and is not repeated; once the
// bus is back at the same address, the next call succeeds.
void expect_next_call_after_restart(const char *scenario) {
  mock::ignore_calls();
  Child child(scenario);
  EXPECT_EQ(child.next_line(), "calling");
  wait_for_the_call();
  kill_bus();
  EXPECT_EQ(child.next_line(), error_line("call", G_IO_ERROR, G_IO_ERROR_CLOSED));
  restart_bus();
  child.go();
  EXPECT_EQ(child.next_line(), "after ok");
  EXPECT_TRUE(child.exited_cleanly());
  ASSERT_EQ(mock::calls().size(), 1u);
  EXPECT_EQ(mock::calls()[0].method, "DeleteKey");
}

// The program holds nothing and runs no main loop.
TEST(BusGone, NextCallSucceedsAfterRestart) { expect_next_call_after_restart("restart"); }

TEST(BusGone, NextCallSucceedsAfterRestartWithSession) {
  expect_next_call_after_restart("restart-with-session");
}

// Between calls the library holds nothing, so a bus that goes then is only
// seen by the next call, which cannot connect.
TEST(BusGone, SurvivesWhenNotHeld) {
  Child child("not-held");
  EXPECT_EQ(child.next_line(), "first ok");
  kill_bus();
  child.go();
  std::string after = child.next_line();
  expect_io_error("after", after);
  EXPECT_TRUE(child.exited_cleanly());
}

// A program that holds the shared connection with exit-on-close off lives
// on. The held connection is closed, so its next call tries a connection of
// its own, and fails as there is no bus to connect to.
TEST(BusGone, SurvivesWithExitOnCloseOff) {
  Child child("exit-on-close-off");
  EXPECT_EQ(child.next_line(), "first ok");
  kill_bus();
  std::string after = child.next_line();
  expect_io_error("after", after);
  EXPECT_NE(after, error_line("after", G_IO_ERROR, G_IO_ERROR_CLOSED));
  EXPECT_TRUE(child.exited_cleanly());
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *scenario = child_scenario(argc, argv))
    return run_child(scenario);
  return run_tests(argc, argv, Setup::kBusAndMock);
}
