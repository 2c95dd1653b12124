// SPDX-License-Identifier: LGPL-2.1-or-later
#include "private-bus.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace private_bus {

namespace {

pid_t parent_pid = 0;

// Runs in the child between fork and exec.
void child_setup(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have gone before the line above.
  if (getppid() != parent_pid)
    _exit(127);
}

bool wait_for(GSubprocess *process, const char *what, std::string *problem) {
  g_autoptr(GError) error = nullptr;
  if (g_subprocess_wait(process, nullptr, &error))
    return true;
  *problem = std::string("cannot wait for ") + what + ": " + error->message;
  return false;
}

}  // namespace

SubprocessPtr spawn(const std::vector<std::string> &argv, std::string *problem) {
  std::vector<const gchar *> args;
  for (const std::string &arg : argv)
    args.push_back(arg.c_str());
  args.push_back(nullptr);

  parent_pid = getpid();
  g_autoptr(GSubprocessLauncher) launcher =
      g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_set_child_setup(launcher, child_setup, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  SubprocessPtr process(g_subprocess_launcher_spawnv(launcher, args.data(), &error));
  if (!process)
    *problem = "cannot start " + argv[0] + ": " + error->message;
  return process;
}

std::string exit_description(GSubprocess *process) {
  if (g_subprocess_get_if_exited(process))
    return "exited with status " + std::to_string(g_subprocess_get_exit_status(process));
  if (g_subprocess_get_if_signaled(process))
    return std::string("was killed by signal ") + g_strsignal(g_subprocess_get_term_sig(process));
  return "ended";
}

bool read_until(GSubprocess *process, const char *what,
                const std::function<bool(const char *)> &wanted, std::string *problem) {
  g_autoptr(GDataInputStream) lines =
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
  // The pipe stays open for the life of the process, so that a late write
  // does not meet a closed pipe.
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(lines), FALSE);
  for (;;) {
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, &error);
    if (line == nullptr) {
      g_subprocess_wait(process, nullptr, nullptr);
      *problem = std::string(what) + " " +
                 (error != nullptr ? std::string("wrote something unreadable: ") + error->message
                                   : exit_description(process) + " before it was ready");
      return false;
    }
    if (wanted(line))
      return true;
  }
}

bool reap(SubprocessPtr &process, const char *what, std::string *problem) {
  SubprocessPtr gone = std::move(process);
  return wait_for(gone.get(), what, problem);
}

bool stop_process(SubprocessPtr &process, const char *what, std::string *problem) {
  SubprocessPtr stopped = std::move(process);
  g_subprocess_send_signal(stopped.get(), SIGTERM);
  if (!wait_for(stopped.get(), what, problem))
    return false;
  bool clean = (g_subprocess_get_if_exited(stopped.get()) &&
                g_subprocess_get_exit_status(stopped.get()) == 0) ||
               (g_subprocess_get_if_signaled(stopped.get()) &&
                g_subprocess_get_term_sig(stopped.get()) == SIGTERM);
  if (!clean)
    *problem = std::string(what) + " " + exit_description(stopped.get()) + " when stopped";
  return clean;
}

Bus::~Bus() {
  if (process_) {
    std::string ignored;
    kill(&ignored);
  }
}

bool Bus::start(const std::string &config_file, const std::string &work_dir, std::string *problem) {
  config_file_ = config_file;
  work_dir_ = work_dir;
  return restart(problem);
}

bool Bus::restart(std::string *problem) {
  if (process_) {
    *problem = std::string(name()) + " is running already";
    return false;
  }
  g_autofree gchar *daemon = g_find_program_in_path("dbus-daemon");
  SubprocessPtr process = spawn(
      {daemon != nullptr ? daemon : "/usr/bin/dbus-daemon", "--config-file=" + config_file_,
       "--address=unix:path=" + work_dir_ + "/system_bus_socket", "--nofork", "--print-address=1"},
      problem);
  if (!process)
    return false;
  std::string address;
  if (!read_until(
          process.get(), name(),
          [&address](const char *line) {
            address = line;
            return true;
          },
          problem))
    return false;
  process_ = std::move(process);
  address_ = address;
  return true;
}

bool Bus::stop(std::string *problem) {
  if (!process_)
    return true;
  return stop_process(process_, name(), problem);
}

bool Bus::kill(std::string *problem) {
  if (!process_)
    return true;
  g_subprocess_force_exit(process_.get());
  return reap(process_, name(), problem);
}

}  // namespace private_bus
