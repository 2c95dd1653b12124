// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What an asynchronous call costs while the shared connection stays closed
// (a daemon that keeps it, with exit-on-close off, after a bus restart), the
// calls then going over the private connection that stands in for it,
// against the same calls over an open shared connection. The open case runs
// first: the closed one closes the process's shared connection for good.
#include <benchmark/benchmark.h>
#include <keystore-async.h>

#include <string>

#include "keystore-test.h"

using namespace keystore_test;

namespace {

void on_done(GObject *, GAsyncResult *result, gpointer data) {
  gchar *output = nullptr;
  if (!keystore_get_reference_key_finish(result, &output, nullptr))
    g_error("a call failed");
  g_free(output);
  *static_cast<bool *>(data) = true;
}

// One call at a time, each waited for in this thread's context.
void call_once() {
  bool done = false;
  keystore_get_reference_key_async("key", nullptr, on_done, &done);
  while (!done)
    g_main_context_iteration(nullptr, TRUE);
}

// The shared connection, held as a daemon holds it; closed if asked.
GDBusConnection *hold_shared(bool closed) {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (closed)
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
  return bus;
}

void BM_AsyncCall(benchmark::State &state) {
  g_autoptr(GDBusConnection) bus = hold_shared(state.range(0) != 0);
  call_once();  // the connection, and the library's thread, are set up
  for (auto _ : state)
    call_once();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncCall)->ArgName("shared_closed")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  TestEnvironment environment(Setup::kBusAndMock);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
