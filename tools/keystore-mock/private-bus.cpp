// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "private-bus.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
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

SubprocessPtr spawn(const std::vector<std::string> &argv, std::string *problem, int stderr_fd,
                    int passed_fd) {
  std::vector<const gchar *> args;
  for (const std::string &arg : argv)
    args.push_back(arg.c_str());
  args.push_back(nullptr);

  parent_pid = getpid();
  g_autoptr(GSubprocessLauncher) launcher =
      g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  if (stderr_fd >= 0)
    g_subprocess_launcher_take_stderr_fd(launcher, stderr_fd);
  int passed = passed_fd >= 0 ? fcntl(passed_fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (passed >= 0)
    g_subprocess_launcher_take_fd(launcher, passed, 3);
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

bool bus_kind_from_environment(BusKind *kind, std::string *problem) {
  const gchar *name = g_getenv("KEYSTORE_TEST_BUS");
  if (name == nullptr || g_str_equal(name, "dbus-daemon")) {
    *kind = BusKind::kDbusDaemon;
    return true;
  }
  if (g_str_equal(name, "dbus-broker")) {
    *kind = BusKind::kDbusBroker;
    return true;
  }
  *problem =
      std::string("KEYSTORE_TEST_BUS names no bus: ") + name + " (dbus-daemon or dbus-broker)";
  return false;
}

const char *bus_kind_name(BusKind kind) {
  return kind == BusKind::kDbusBroker ? "dbus-broker" : "dbus-daemon";
}

namespace {

// The harness's bound on any one wait for the bus: below the 30 s for which
// meson lets a test run.
constexpr gint64 kWaitBound = 20 * G_USEC_PER_SEC;

// A unix socket of `type`, bound at `path` (replacing whatever is there);
// -1, with `problem` set, on failure.
int bind_socket(int type, const std::string &path, std::string *problem) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *problem = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
    *problem = "cannot bind " + path + ": " + g_strerror(errno);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// Whether something listens at the unix socket `path`.
bool listening(const std::string &path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Copies the MESSAGE field of each journal record to standard error, until
// the stop pipe is closed.
gpointer read_journal(gpointer data) {
  auto *fds = static_cast<int *>(data);
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  std::vector<char> buffer(64 * 1024);
  char *record = buffer.data();
  for (;;) {
    if (poll(polled, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (polled[1].revents != 0)
      break;
    // Records too large for a datagram come as a memfd, which recv() drops.
    ssize_t size = recv(fds[0], record, buffer.size() - 1, MSG_DONTWAIT);
    if (size <= 0)
      continue;
    record[size] = '\0';
    for (gchar *line = record; line != nullptr && *line != '\0';) {
      gchar *end = std::strchr(line, '\n');
      if (end != nullptr)
        *end = '\0';
      if (g_str_has_prefix(line, "MESSAGE="))
        g_printerr("dbus-broker: %s\n", line + strlen("MESSAGE="));
      line = end != nullptr ? end + 1 : nullptr;
    }
  }
  close(fds[1]);
  delete[] fds;
  return nullptr;
}

// dbus-daemon started by root raises its descriptor limit to 65536, hard
// limit included; in a container without CAP_SYS_RESOURCE whose hard limit is
// lower it cannot, and says so on every start. Nothing a test can act on.
bool is_fd_limit_complaint(std::string_view line) {
  constexpr std::string_view kWhat = "Failed to set fd limit to ";
  constexpr std::string_view kWhy = ": Operation not permitted";
  std::string_view::size_type at = line.find(kWhat);
  if (!line.starts_with("dbus-daemon[") || at == std::string_view::npos || !line.ends_with(kWhy))
    return false;
  std::string_view number = line.substr(at + kWhat.size());
  number.remove_suffix(kWhy.size());
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return g_ascii_isdigit(c); });
}

void write_stderr(const char *data, size_t size) {
  while (size > 0) {
    ssize_t written = write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Copies the bus's standard error to ours, line by line, less that
// complaint: until the end of the pipe, or until the stop pipe is closed
// and what the pipe holds has been read.
gpointer filter_stderr(gpointer data) {
  auto *fds = static_cast<int *>(data);
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  std::string pending;
  char buffer[4096];
  bool stopping = false;
  for (;;) {
    if (!stopping && poll(polled, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    stopping = stopping || polled[1].revents != 0;
    ssize_t size = read(fds[0], buffer, sizeof buffer);
    if (size < 0 && errno == EINTR)
      continue;
    if (size <= 0 && (size == 0 || errno != EAGAIN || stopping))
      break;
    if (size < 0)
      continue;
    pending.append(buffer, static_cast<size_t>(size));
    for (std::string::size_type end; (end = pending.find('\n')) != std::string::npos;) {
      if (!is_fd_limit_complaint(std::string_view(pending.data(), end)))
        write_stderr(pending.data(), end + 1);
      pending.erase(0, end + 1);
    }
  }
  write_stderr(pending.data(), pending.size());
  close(fds[0]);
  close(fds[1]);
  delete[] fds;
  return nullptr;
}

// A machine ID as /etc/machine-id holds it: 32 hexadecimal digits and a
// newline.
bool valid_machine_id(const char *path) {
  g_autofree gchar *text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path, &text, &size, nullptr) || size < 32)
    return false;
  for (gsize i = 0; i < 32; i++) {
    if (!g_ascii_isxdigit(text[i]))
      return false;
  }
  return size == 32 || (size == 33 && text[32] == '\n');
}

// What dbus-broker-launch's child does between fork and exec: its own
// process group, so that a kill reaches the broker too, and its own mount
// namespace, with a journal socket at the usual place, a machine ID if the
// machine has none and, if asked, another dbus-broker over /usr/bin. Only
// async-signal-safe calls here.
struct BrokerSetup {
  pid_t parent = 0;
  bool user_namespace = false;
  std::string uid_map;
  std::string gid_map;
  std::string journal;  // the socket the harness reads
  std::string run;      // the tmpfs mount point that will hold it
  std::string overlay;  // mount options for /usr/bin, or empty
  // A made-up machine ID and its line, or empty; it is written in the
  // namespace's own tmpfs, so that nothing of it outlives the bus, even
  // after a SIGKILL.
  std::string machine_id;
  std::string machine_id_dir;   // where, in that tmpfs
  std::string machine_id_file;  // the file there
  // With no /etc/machine-id to bind it over, /etc is overlaid instead.
  std::string etc_overlay;  // mount options for /etc, or empty
  // Where a failure here is also written, for the harness to name it.
  int report_fd = -1;
};

const BrokerSetup *broker_setup = nullptr;

[[noreturn]] void fail_in_child(const char *what) {
  const char *reason = strerror(errno);
  const char *parts[] = {"dbus-broker-launch setup: ", what, ": ", reason, "\n"};
  for (int fd : {STDERR_FILENO, broker_setup->report_fd}) {
    for (const char *part : parts)
      if (write(fd, part, strlen(part)) < 0)
        break;
  }
  _exit(127);
}

void write_file(const char *path, const std::string &text, int flags = O_WRONLY) {
  int fd = open(path, flags | O_CLOEXEC, 0444);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail_in_child(path);
  close(fd);
}

void broker_child_setup(gpointer data) {
  const auto *setup = static_cast<const BrokerSetup *>(data);
  broker_setup = setup;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != setup->parent)
    _exit(127);
  if (setpgid(0, 0) != 0)
    fail_in_child("setpgid");
  if (setup->user_namespace) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      fail_in_child("unshare");
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", setup->uid_map);
    write_file("/proc/self/gid_map", setup->gid_map);
  } else if (unshare(CLONE_NEWNS) != 0) {
    fail_in_child("unshare");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail_in_child("making / private");
  if (mount("tmpfs", setup->run.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail_in_child(setup->run.c_str());
  if ((mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) ||
      mkdir("/run/systemd/journal", 0755) != 0)
    fail_in_child("/run/systemd/journal");
  if (symlink(setup->journal.c_str(), "/run/systemd/journal/socket") != 0)
    fail_in_child("/run/systemd/journal/socket");
  if (!setup->machine_id.empty()) {
    if (mkdir(setup->machine_id_dir.c_str(), 0755) != 0)
      fail_in_child(setup->machine_id_dir.c_str());
    write_file(setup->machine_id_file.c_str(), setup->machine_id, O_WRONLY | O_CREAT | O_EXCL);
    if (setup->etc_overlay.empty()
            ? mount(setup->machine_id_file.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr)
            : mount("overlay", "/etc", "overlay", MS_RDONLY, setup->etc_overlay.c_str()))
      fail_in_child(setup->etc_overlay.empty()
                        ? "laying a machine ID over the empty /etc/machine-id"
                        : "laying a machine ID over /etc, which has no /etc/machine-id");
  }
  if (!setup->overlay.empty() &&
      mount("overlay", "/usr/bin", "overlay", MS_RDONLY, setup->overlay.c_str()) != 0)
    fail_in_child("laying the dbus-broker copy over /usr/bin");
}

}  // namespace

Bus::~Bus() {
  if (process_) {
    std::string ignored;
    kill(&ignored);
  }
  close_journal();
  close_stderr();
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
  if (!bus_kind_from_environment(&kind_, problem))
    return false;
  return kind_ == BusKind::kDbusBroker ? start_broker(problem) : start_daemon(problem);
}

bool Bus::start_daemon(std::string *problem) {
  g_autofree gchar *daemon = g_find_program_in_path("dbus-daemon");
  close_stderr();
  int pipe[2];
  if (!g_unix_open_pipe(pipe, FD_CLOEXEC, nullptr)) {
    *problem = std::string("cannot make a pipe: ") + g_strerror(errno);
    return false;
  }
  // The launcher takes the write end; the reader has the other.
  SubprocessPtr process = spawn(
      {daemon != nullptr ? daemon : "/usr/bin/dbus-daemon", "--config-file=" + config_file_,
       "--address=unix:path=" + work_dir_ + "/system_bus_socket", "--nofork", "--print-address=1"},
      problem, pipe[1]);
  int stop[2];
  if (!process || !g_unix_open_pipe(stop, FD_CLOEXEC, nullptr)) {
    if (process) {
      *problem = std::string("cannot make a pipe: ") + g_strerror(errno);
      g_subprocess_force_exit(process.get());
      g_subprocess_wait(process.get(), nullptr, nullptr);
    }
    close(pipe[0]);
    return false;
  }
  g_unix_set_fd_nonblocking(pipe[0], TRUE, nullptr);
  stderr_stop_fd_ = stop[1];
  stderr_reader_ = g_thread_new("dbus-daemon stderr", filter_stderr, new int[2]{pipe[0], stop[0]});
  std::string address;
  if (!read_until(
          process.get(), name(),
          [&address](const char *line) {
            address = line;
            return true;
          },
          problem)) {
    // What the bus said about why it ended, before the caller says it.
    close_stderr();
    return false;
  }
  process_ = std::move(process);
  address_ = address;
  return true;
}

namespace {

struct Connecting {
  GDBusConnection *connection = nullptr;
  GError *error = nullptr;
  bool done = false;
};

void on_connected(GObject *, GAsyncResult *result, gpointer data) {
  auto *state = static_cast<Connecting *>(data);
  state->connection = g_dbus_connection_new_for_address_finish(result, &state->error);
  state->done = true;
}

gboolean on_bound(gpointer data) {
  g_cancellable_cancel(static_cast<GCancellable *>(data));
  return G_SOURCE_REMOVE;
}

// Connects to the bus at `address` and says Hello, within the bound.
bool answers(const std::string &address, std::string *problem) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  g_autoptr(GSource) bound = g_timeout_source_new(kWaitBound / 1000);
  g_source_set_callback(bound, on_bound, cancellable, nullptr);
  g_source_attach(bound, context);
  Connecting state;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, on_connected, &state);
  while (!state.done)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(bound);
  if (state.connection != nullptr) {
    g_dbus_connection_close_sync(state.connection, nullptr, nullptr);
    g_object_unref(state.connection);
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  if (state.error == nullptr)
    return true;
  *problem = std::string("dbus-broker does not answer: ") + state.error->message;
  g_error_free(state.error);
  return false;
}

}  // namespace

bool Bus::start_broker(std::string *problem) {
  const std::string socket_path = work_dir_ + "/system_bus_socket";
  const std::string journal_path = work_dir_ + "/journal";
  close_journal();
  journal_fd_ = bind_socket(SOCK_DGRAM, journal_path, problem);
  if (journal_fd_ < 0)
    return false;
  int stop[2];
  if (!g_unix_open_pipe(stop, FD_CLOEXEC, nullptr)) {
    *problem = std::string("cannot make a pipe: ") + g_strerror(errno);
    return false;
  }
  journal_stop_fd_ = stop[1];
  journal_reader_ =
      g_thread_new("dbus-broker journal", read_journal, new int[2]{journal_fd_, stop[0]});

  int listener = bind_socket(SOCK_STREAM, socket_path, problem);
  if (listener < 0)
    return false;
  // Every user may connect, as to the system bus; its policy decides.
  chmod(socket_path.c_str(), 0666);
  address_ = "unix:path=" + socket_path;

  BrokerSetup setup;
  setup.parent = getpid();
  setup.journal = journal_path;
  struct stat run_systemd;
  setup.run = stat("/run/systemd", &run_systemd) == 0 && S_ISDIR(run_systemd.st_mode)
                  ? "/run/systemd"
                  : "/run";
  // Without root, a user namespace in which the user is still itself gives
  // the right to mount.
  setup.user_namespace = geteuid() != 0;
  setup.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  setup.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  // dbus-broker-launch refuses to run without a machine ID, which fresh
  // container images leave empty or leave out: its namespace gets one of its
  // own.
  if (!valid_machine_id("/etc/machine-id")) {
    g_autofree gchar *uuid = g_uuid_string_random();
    for (const gchar *c = uuid; *c != '\0'; c++) {
      if (*c != '-')
        setup.machine_id += *c;
    }
    setup.machine_id += '\n';
    setup.machine_id_dir = std::string("/run/systemd/keystore-test-etc");
    setup.machine_id_file = setup.machine_id_dir + "/machine-id";
    struct stat file;
    if (stat("/etc/machine-id", &file) != 0 || !S_ISREG(file.st_mode))
      setup.etc_overlay = "lowerdir=" + setup.machine_id_dir + ":/etc";
  }
  const gchar *root = g_getenv("KEYSTORE_TEST_DBUS_BROKER_ROOT");
  if (root != nullptr && *root != '\0')
    setup.overlay = std::string("lowerdir=") + root + "/usr/bin:/usr/bin";

  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_child_setup(launcher, broker_child_setup, &setup, nullptr);
  g_subprocess_launcher_take_fd(launcher, listener, 3);
  g_subprocess_launcher_setenv(launcher, "LISTEN_FDS", "1", TRUE);
  g_subprocess_launcher_unsetenv(launcher, "LISTEN_FDNAMES");
  g_subprocess_launcher_unsetenv(launcher, "NOTIFY_SOCKET");
  // The launcher connects to the bus it runs, as to the system bus.
  g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
  // sd_listen_fds() wants the pid of the process that reads LISTEN_FDS; the
  // shell execs the launcher in its own place.
  const std::string config = "--config-file=" + config_file_;
  const gchar *argv[] = {"/bin/sh",
                         "-c",
                         "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\" \"$@\"",
                         "/usr/bin/dbus-broker-launch",
                         config.c_str(),
                         "--scope=system",
                         nullptr};
  // What fails in the child's setup, as a reason for the caller: a bus that
  // never started would otherwise only be one that does not answer.
  int report[2];
  if (!g_unix_open_pipe(report, FD_CLOEXEC, nullptr)) {
    *problem = std::string("cannot make a pipe: ") + g_strerror(errno);
    return false;
  }
  setup.report_fd = report[1];
  g_autoptr(GError) error = nullptr;
  process_.reset(g_subprocess_launcher_spawnv(launcher, argv, &error));
  close(report[1]);
  if (!process_) {
    close(report[0]);
    *problem = std::string("cannot start dbus-broker-launch: ") + error->message;
    return false;
  }
  // No identifier once GLib has reaped the launcher: one that died in its
  // setup may be gone already, and has no group left to signal.
  const gchar *identifier = g_subprocess_get_identifier(process_.get());
  group_ = identifier != nullptr ? static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10)) : 0;
  // Only the bus holds the listening socket now, so that it closes when the
  // bus goes.
  g_clear_object(&launcher);
  // The spawn returns once the child has exec'd or died: whatever it wrote
  // is there by now. Not read to the end, which a child forked meanwhile by
  // another thread could hold open.
  g_unix_set_fd_nonblocking(report[0], TRUE, nullptr);
  std::string failed_setup;
  char buffer[512];
  for (ssize_t size; (size = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (size < 0 && errno == EINTR)
      continue;
    if (size < 0)
      break;
    failed_setup.append(buffer, static_cast<size_t>(size));
  }
  close(report[0]);
  if (!failed_setup.empty()) {
    while (!failed_setup.empty() && failed_setup.back() == '\n')
      failed_setup.pop_back();
    *problem = "dbus-broker did not start: " + failed_setup;
    std::string ignored;
    kill(&ignored);
    return false;
  }
  if (!answers(address_, problem)) {
    std::string ignored;
    kill(&ignored);
    return false;
  }
  return true;
}

void Bus::close_stderr() {
  if (stderr_reader_ != nullptr) {
    close(stderr_stop_fd_);
    stderr_stop_fd_ = -1;
    g_thread_join(stderr_reader_);
    stderr_reader_ = nullptr;
  }
}

void Bus::close_journal() {
  if (journal_reader_ != nullptr) {
    close(journal_stop_fd_);
    journal_stop_fd_ = -1;
    g_thread_join(journal_reader_);
    journal_reader_ = nullptr;
  }
  if (journal_fd_ >= 0)
    close(journal_fd_);
  journal_fd_ = -1;
}

// dbus-broker-launch's broker is no child of ours to reap: it has gone once
// nothing listens on the socket any more.
bool Bus::wait_until_gone(std::string *problem) {
  close_stderr();
  if (kind_ != BusKind::kDbusBroker)
    return true;
  const std::string socket_path = work_dir_ + "/system_bus_socket";
  const gint64 deadline = g_get_monotonic_time() + kWaitBound;
  while (listening(socket_path)) {
    if (g_get_monotonic_time() > deadline) {
      *problem = "dbus-broker still listens after dbus-broker-launch has gone";
      return false;
    }
    g_usleep(1000);
  }
  close_journal();
  return true;
}

bool Bus::stop(std::string *problem) {
  if (!process_)
    return true;
  if (kind_ == BusKind::kDbusBroker && group_ > 0)
    ::kill(-group_, SIGTERM);
  bool stopped = stop_process(process_, name(), problem);
  std::string gone_problem;
  if (!wait_until_gone(&gone_problem) && stopped) {
    *problem = gone_problem;
    return false;
  }
  return stopped;
}

bool Bus::kill(std::string *problem) {
  if (!process_)
    return true;
  if (kind_ == BusKind::kDbusBroker && group_ > 0)
    ::kill(-group_, SIGKILL);
  g_subprocess_force_exit(process_.get());
  return reap(process_, name(), problem) && wait_until_gone(problem);
}

}  // namespace private_bus
