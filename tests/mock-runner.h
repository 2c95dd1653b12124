// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs keystore-mock as a test's program would, and reads what it writes:
// for the kit's tests of its service, its run form and its control form.
#pragma once

#include <gio/gio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keystore-test.h"

namespace keystore_test {

struct Outcome {
  int status = -1;  // as the shell reports it: 128+N for signal N
  std::string out;
  std::string err;
};

// The whole of the file at `path`, or "" if it cannot be read.
inline std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

inline int status_of(GSubprocess *process) {
  if (g_subprocess_get_if_signaled(process))
    return 128 + g_subprocess_get_term_sig(process);
  return g_subprocess_get_exit_status(process);
}

// How keystore-mock is started, besides its arguments.
struct Start {
  const char *input = nullptr;  // its standard input, or /dev/null
  std::string tmpdir;           // its TMPDIR, if not empty
  std::vector<std::pair<const char *, const char *>> environment;  // null unsets
  GSpawnChildSetupFunc setup = nullptr;
  gpointer setup_data = nullptr;

  Start &with_input(const char *text) {
    input = text;
    return *this;
  }
  Start &with_tmpdir(const std::string &dir) {
    tmpdir = dir;
    return *this;
  }
  Start &with_env(const char *name, const char *value) {
    environment.emplace_back(name, value);
    return *this;
  }
  Start &with_setup(GSpawnChildSetupFunc function, gpointer data = nullptr) {
    setup = function;
    setup_data = data;
    return *this;
  }
};

inline GSubprocessLauncher *launcher_for(const Start &start, GSubprocessFlags flags) {
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(flags);
  if (!start.tmpdir.empty())
    g_subprocess_launcher_setenv(launcher, "TMPDIR", start.tmpdir.c_str(), TRUE);
  for (const auto &[name, value] : start.environment) {
    if (value != nullptr)
      g_subprocess_launcher_setenv(launcher, name, value, TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, name);
  }
  if (start.setup != nullptr)
    g_subprocess_launcher_set_child_setup(launcher, start.setup, start.setup_data, nullptr);
  return launcher;
}

inline std::vector<const char *> argv_of(const std::vector<std::string> &args) {
  std::vector<const char *> argv = {g_getenv("KEYSTORE_TEST_MOCK")};
  for (const std::string &arg : args)
    argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return argv;
}

// Runs keystore-mock with `args` and reads what it writes, for a bounded time.
inline Outcome run_mock(const std::vector<std::string> &args, const Start &start = {}) {
  std::vector<const char *> argv = argv_of(args);
  auto flags = static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE |
      (start.input != nullptr ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE));
  ObjectPtr<GSubprocessLauncher> launcher(launcher_for(start, flags));
  GError *error = nullptr;
  ObjectPtr<GSubprocess> process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  ErrorPtr owned(error);
  Outcome outcome;
  if (!process) {
    ADD_FAILURE() << error->message;
    return outcome;
  }
  struct Pending {
    bool done = false;
    gchar *out = nullptr;
    gchar *err = nullptr;
  } pending;
  g_subprocess_communicate_utf8_async(
      process.get(), start.input, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *p = static_cast<Pending *>(data);
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &p->out, &p->err,
                                             nullptr);
        p->done = true;
      },
      &pending);
  if (!wait_until("keystore-mock to end", [&] { return pending.done; })) {
    g_subprocess_force_exit(process.get());
    wait_until("keystore-mock to be killed", [&] { return pending.done; });
  }
  CharPtr out(pending.out);
  CharPtr err(pending.err);
  g_subprocess_wait(process.get(), nullptr, nullptr);
  outcome.status = status_of(process.get());
  outcome.out = out ? out.get() : "";
  outcome.err = err ? err.get() : "";
  return outcome;
}

// keystore-mock run with the tests' bus configuration, around `command`.
inline std::vector<std::string> run_args(std::vector<std::string> options,
                                         const std::vector<std::string> &command) {
  std::vector<std::string> args = {
      "run", std::string("--bus-config=") + g_getenv("KEYSTORE_TEST_BUS_CONFIG")};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

}  // namespace keystore_test
