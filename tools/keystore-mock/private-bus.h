// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A private bus shaped like the system bus, run as a child process, and the
// child-process helpers it is built on. The machine's own system bus is never
// touched.
//
// KEYSTORE_TEST_BUS names the bus: dbus-daemon (the default) or dbus-broker.
// dbus-broker runs without systemd: dbus-broker-launch gets its listening
// socket by socket activation and, in a mount namespace of its own, a
// journal socket whose messages go to standard error. It runs
// /usr/bin/dbus-broker; KEYSTORE_TEST_DBUS_BROKER_ROOT may name a directory
// into which Debian's dbus-broker package was extracted, whose usr/bin then
// appears over /usr/bin in that namespace alone. Where /etc/machine-id holds
// no machine ID, one made up for the bus lies over it there, or over /etc
// where there is no such file. A bus that cannot be started so is named
// with the reason.
//
// dbus-daemon's standard error reaches ours, less its complaint that it
// cannot raise its descriptor limit.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace private_bus {

struct SubprocessDeleter {
  void operator()(GSubprocess *process) const { g_object_unref(process); }
};
using SubprocessPtr = std::unique_ptr<GSubprocess, SubprocessDeleter>;

// Starts `argv` with its standard output on a pipe, its standard error on
// `stderr_fd` if given, which it takes, and a copy of `passed_fd` if given
// as its descriptor 3. The child goes when this process does, even if it
// crashes. Null, with `problem` set, on failure.
SubprocessPtr spawn(const std::vector<std::string> &argv, std::string *problem, int stderr_fd = -1,
                    int passed_fd = -1);

// How a finished process ended, in words.
std::string exit_description(GSubprocess *process);

// Reads lines from the process's standard output until `wanted` returns true
// for one. False, with `problem` set, if the output ends first; the process
// is then reaped. `what` names the process in the problem.
bool read_until(GSubprocess *process, const char *what,
                const std::function<bool(const char *)> &wanted, std::string *problem);

// Waits for the process to end, however it ends, and reaps it. False, with
// `problem` set, if it cannot wait.
bool reap(SubprocessPtr &process, const char *what, std::string *problem);

// SIGTERMs the process and reaps it. False, with `problem` set, unless it
// ended as a clean SIGTERM should end it.
bool stop_process(SubprocessPtr &process, const char *what, std::string *problem);

enum class BusKind { kDbusDaemon, kDbusBroker };

// The bus that KEYSTORE_TEST_BUS names. False, with `problem` set, for a name
// of no bus.
bool bus_kind_from_environment(BusKind *kind, std::string *problem);

// "dbus-daemon" or "dbus-broker".
const char *bus_kind_name(BusKind kind);

// The bus run from a configuration file, with its socket in a work
// directory, until stopped or destroyed.
class Bus {
 public:
  Bus() = default;
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // Starts the bus that KEYSTORE_TEST_BUS names from `config_file`, listening
  // on a socket in `work_dir`, which must exist. Returns once the bus
  // answers; false, with `problem` set, on failure.
  bool start(const std::string &config_file, const std::string &work_dir, std::string *problem);

  // SIGTERMs the bus and reaps it; returns once its socket is closed. False,
  // with `problem` set, unless it ended cleanly.
  bool stop(std::string *problem);

  // SIGKILLs the bus, as a crashed bus would go, and reaps it; returns once
  // its socket is closed.
  bool kill(std::string *problem);

  // After stop() or kill(): starts it again from the same configuration at
  // the same address.
  bool restart(std::string *problem);

  bool running() const { return static_cast<bool>(process_); }

  // The address clients connect to; empty until started.
  const std::string &address() const { return address_; }

  // The bus last started.
  BusKind kind() const { return kind_; }

  // The bus program's name, for messages.
  const char *name() const { return bus_kind_name(kind_); }

 private:
  bool start_daemon(std::string *problem);
  bool start_broker(std::string *problem);
  bool wait_until_gone(std::string *problem);
  void close_journal();
  void close_stderr();

  BusKind kind_ = BusKind::kDbusDaemon;
  SubprocessPtr process_;
  // dbus-broker-launch's process group, which holds the broker too.
  pid_t group_ = 0;
  // dbus-broker's journal socket, and the thread that copies what arrives
  // there to standard error until the pipe's write end is closed.
  int journal_fd_ = -1;
  int journal_stop_fd_ = -1;
  GThread *journal_reader_ = nullptr;
  // dbus-daemon's standard error, copied to ours by a thread until the
  // pipe's write end is closed.
  int stderr_stop_fd_ = -1;
  GThread *stderr_reader_ = nullptr;
  std::string config_file_;
  std::string work_dir_;
  std::string address_;
};

}  // namespace private_bus
