// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a program (an interpreter with its script, or a compiled binding test)
// against the private bus with the mock service on it, for tests written in
// languages that cannot use the GoogleTest harness. The program steers the
// mock through its control object itself.
#include <gio/gio.h>

#include "keystore-test.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    g_printerr("usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  keystore_test::TestEnvironment environment(keystore_test::Setup::kBusAndMock);
  // The launcher copies the environment now, with the private bus's address.
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) program = g_subprocess_launcher_spawnv(launcher, argv + 1, &error);
  if (program == nullptr) {
    g_printerr("gi-runner: cannot start %s: %s\n", argv[1], error->message);
    return 1;
  }
  if (!g_subprocess_wait(program, nullptr, &error)) {
    g_printerr("gi-runner: cannot wait for %s: %s\n", argv[1], error->message);
    return 1;
  }
  if (g_subprocess_get_if_exited(program))
    return g_subprocess_get_exit_status(program);
  g_printerr("gi-runner: %s was killed by signal %d\n", argv[1],
             g_subprocess_get_term_sig(program));
  return 1;
}
