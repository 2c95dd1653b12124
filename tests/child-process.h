// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A child process that is this test binary again, run with --child=SCENARIO:
// a program of its own that uses the library, holding nothing of the test's.
// The test reads the lines it prints and writes it "go" lines.
#pragma once

#include <gio/gio.h>

#include <csignal>
#include <cstring>
#include <string>

#include "keystore-test.h"

namespace keystore_test {

inline constexpr char kChildFlag[] = "--child=";

// The scenario this binary was started for as a Child, or null when it was
// started as the test itself.
inline const char *child_scenario(int argc, char **argv) {
  if (argc == 2 && g_str_has_prefix(argv[1], kChildFlag))
    return argv[1] + sizeof kChildFlag - 1;
  return nullptr;
}

class Child {
 public:
  explicit Child(const char *scenario) {
    g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
    g_autofree gchar *flag = g_strconcat(kChildFlag, scenario, nullptr);
    const gchar *argv[] = {self, flag, nullptr};
    GError *error = nullptr;
    process_.reset(g_subprocess_newv(argv,
                                     static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                   G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                     &error));
    ErrorPtr owned(error);
    if (!process_) {
      ADD_FAILURE() << "cannot start the child: " << error->message;
      return;
    }
    lines_.reset(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
  }

  // A child that is still there when the test ends has failed it.
  ~Child() {
    if (!process_)
      return;
    g_subprocess_force_exit(process_.get());
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }

  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The child's next line; "" when its output has ended.
  std::string next_line() {
    if (!lines_)
      return "";
    g_autofree gchar *line =
        g_data_input_stream_read_line_utf8(lines_.get(), nullptr, nullptr, nullptr);
    return line != nullptr ? line : "";
  }

  void go() {
    GOutputStream *input = g_subprocess_get_stdin_pipe(process_.get());
    g_output_stream_write_all(input, "go\n", 3, nullptr, nullptr, nullptr);
    g_output_stream_flush(input, nullptr, nullptr);
  }

  // Stops the child (SIGSTOP), as a busy machine may, and returns once every
  // thread of it has stopped; false if they have not within a bound.
  bool suspend() {
    g_subprocess_send_signal(process_.get(), SIGSTOP);
    g_autofree gchar *tasks =
        g_strconcat("/proc/", g_subprocess_get_identifier(process_.get()), "/task", nullptr);
    const gint64 give_up = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < give_up) {
      if (all_stopped(tasks))
        return true;
      g_usleep(1000);
    }
    return false;
  }

  // Lets a suspended child go on.
  void resume() { g_subprocess_send_signal(process_.get(), SIGCONT); }

  // Waits for the child to end; true if SIGTERM ended it.
  bool ended_by_sigterm() {
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    return g_subprocess_get_if_signaled(process_.get()) &&
           g_subprocess_get_term_sig(process_.get()) == SIGTERM;
  }

  // Waits for the child to end; true if it exited with status 0.
  bool exited_cleanly() {
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    return g_subprocess_get_if_exited(process_.get()) &&
           g_subprocess_get_exit_status(process_.get()) == 0;
  }

 private:
  // Whether every thread listed in `tasks` (/proc/PID/task) is stopped: its
  // state, after the name in parentheses, is "T".
  static bool all_stopped(const gchar *tasks) {
    g_autoptr(GDir) dir = g_dir_open(tasks, 0, nullptr);
    if (dir == nullptr)
      return false;
    while (const gchar *task = g_dir_read_name(dir)) {
      g_autofree gchar *path = g_build_filename(tasks, task, "stat", nullptr);
      g_autofree gchar *stat = nullptr;
      if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return false;
      const gchar *end_of_name = strrchr(stat, ')');
      if (end_of_name == nullptr || end_of_name[1] != ' ' || end_of_name[2] != 'T')
        return false;
    }
    return true;
  }

  ObjectPtr<GSubprocess> process_;
  ObjectPtr<GDataInputStream> lines_;
};

}  // namespace keystore_test
