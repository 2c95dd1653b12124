// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock run: a private bus shaped like the system bus, the mock on
// it, and COMMAND with DBUS_SYSTEM_BUS_ADDRESS set to it; then everything
// torn down, and COMMAND's status passed on.
#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mock-commands.h"
#include "mock-protocol.h"
#include "mock-script.h"
#include "private-bus.h"

namespace {

using mock_commands::kExitCannotStart;
using mock_commands::kExitOffContract;
using mock_commands::usage_error;

// Where `ctl stop` and `ctl start` find the run whose COMMAND they are in.
constexpr char kControlVariable[] = "KEYSTORE_MOCK_RUN_CONTROL";

struct Run {
  GMainLoop *loop = nullptr;
  GSubprocess *command = nullptr;
  bool command_done = false;
  int signal = 0;  // the first signal received, 0 for none
  // The mock service, and how to start it again after `ctl stop`.
  private_bus::SubprocessPtr mock;
  std::vector<std::string> mock_argv;
  // The log, opened once, so that a mock started again writes on after the
  // lines of the one before.
  int log_fd = -1;
  std::string address;
  bool strict = false;
  // Off-contract calls taken from mocks stopped by `ctl stop`.
  std::vector<std::string> violations;
};

gboolean on_signal(Run *run, int signal) {
  if (run->command == nullptr) {
    // Still starting: stop once the current step is done.
    run->signal = signal;
  } else if (run->signal == 0) {
    run->signal = signal;
    g_subprocess_send_signal(run->command, signal);
  } else {
    // A second signal: COMMAND did not end on the first.
    g_subprocess_force_exit(run->command);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_sigint(gpointer data) { return on_signal(static_cast<Run *>(data), SIGINT); }
gboolean on_sigterm(gpointer data) { return on_signal(static_cast<Run *>(data), SIGTERM); }
gboolean on_sighup(gpointer data) { return on_signal(static_cast<Run *>(data), SIGHUP); }

void on_command_done(GObject *, GAsyncResult *, gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->command_done = true;
  g_main_loop_quit(run->loop);
}

pid_t run_pid = 0;

// COMMAND starts with the signals as they were before keystore-mock, and is
// killed if this program is: with the bus gone, nothing it does can pass.
// It stays in this program's process group, so that it has the terminal
// (as under dbus-run-session); what it starts itself is its own.
void command_setup(gpointer) {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != run_pid)
    _exit(127);
}

// The bus's socket and files are in a work directory, which this program
// removes however it ends, SIGKILL included: a child process, forked before
// anything is in the directory, waits for a pipe from this program to
// close, and removes the directory unless it was told first that there is
// nothing to do. The bus and the mock end on their own then (their parent
// death signal), and COMMAND with them. A reaper forked rather than a
// thread, since a thread goes with the process.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper &) = delete;
  Reaper &operator=(const Reaper &) = delete;
  ~Reaper() { dismiss(); }

  bool start(const std::string &dir, std::string *problem) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      *problem = std::string("cannot make a pipe: ") + g_strerror(errno);
      return false;
    }
    // Everything the child needs is ready before the fork: it may only make
    // async-signal-safe calls, since this process has threads.
    struct rlimit files = {};
    int max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                     : 1024;
    pid_ = fork();
    if (pid_ == 0)
      reap_after(fds[0], dir.c_str(), max_fd);
    close(fds[0]);
    if (pid_ < 0) {
      *problem = std::string("cannot fork: ") + g_strerror(errno);
      close(fds[1]);
      return false;
    }
    write_fd_ = fds[1];
    return true;
  }

  // This program has removed the directory itself.
  void dismiss() {
    if (write_fd_ < 0)
      return;
    const char done = 'd';
    while (write(write_fd_, &done, 1) < 0 && errno == EINTR) {
    }
    close(write_fd_);
    write_fd_ = -1;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  [[noreturn]] static void reap_after(int read_fd, const char *dir, int max_fd) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // An interrupt from the terminal reaches the whole process group; this
    // program's own end is the only one that counts.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
      sigaction(signal, &ignore, nullptr);
    // Nothing of this program's held open, such as a pipe a caller reads to
    // its end.
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; fd++)
      dup2(null, fd);
    for (int fd = 3; fd < max_fd; fd++) {
      if (fd != read_fd)
        close(fd);
    }
    if (chdir("/") != 0) {
      // Only so as not to hold a mount busy.
    }
    char byte = 0;
    ssize_t got = 0;
    do {
      got = read(read_fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1)
      _exit(0);
    // The bus may still be going down: a few tries, 10 ms apart.
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int attempt = 0; attempt < 500; attempt++) {
      remove_entries(dir);
      if (rmdir(dir) == 0 || errno == ENOENT)
        _exit(0);
      nanosleep(&pause, nullptr);
    }
    _exit(1);
  }

  // Unlinks what the directory holds: files and sockets, no directories.
  static void remove_entries(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return;
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
      ssize_t size = getdents64(fd, buffer, sizeof buffer);
      if (size <= 0)
        break;
      for (ssize_t at = 0; at < size;) {
        const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
        at += entry->d_reclen;
        const char *name = entry->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
          unlinkat(fd, name, 0);
      }
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
};

// Runs pending signal callbacks, so that a signal during the start is seen.
void dispatch_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void remove_dir(const std::string &path) {
  g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir != nullptr) {
    while (const gchar *name = g_dir_read_name(dir)) {
      g_autofree gchar *file = g_build_filename(path.c_str(), name, nullptr);
      g_remove(file);
    }
  }
  if (g_rmdir(path.c_str()) != 0)
    g_printerr("keystore-mock: cannot remove %s: %s\n", path.c_str(), g_strerror(errno));
}

// Takes the calls off the interface from the mock, adding them to
// `violations`. False, with `problem` set, if it cannot ask.
bool take_violations(const std::string &address, std::vector<std::string> *violations,
                     std::string *problem) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_autoptr(GVariant) reply = nullptr;
  if (connection != nullptr) {
    reply = g_dbus_connection_call_sync(
        connection, mock_protocol::kServiceName, mock_protocol::kControlPath,
        mock_protocol::kControlInterface, "GetViolations", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
  }
  if (reply == nullptr) {
    *problem = std::string("--strict: cannot ask the mock for its calls: ") + error->message;
    return false;
  }
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar *violation = nullptr;
  while (g_variant_iter_next(iter, "&s", &violation))
    violations->emplace_back(violation);
  return true;
}

// This program, for the mock's own process.
std::string self_path() {
  g_autofree gchar *path = g_file_read_link("/proc/self/exe", nullptr);
  return path != nullptr ? path : "keystore-mock";
}

int status_of(GSubprocess *command) {
  if (g_subprocess_get_if_signaled(command))
    return 128 + g_subprocess_get_term_sig(command);
  return g_subprocess_get_exit_status(command);
}

bool start_mock(Run *run, std::string *problem) {
  run->mock = private_bus::spawn(run->mock_argv, problem, -1, run->log_fd);
  if (!run->mock || !private_bus::read_until(
                        run->mock.get(), "the mock service",
                        [](const gchar *line) { return g_strcmp0(line, "ready") == 0; }, problem)) {
    run->mock.reset();
    *problem = "cannot start the mock service: " + *problem;
    return false;
  }
  return true;
}

// Stops the mock, first taking its off-contract calls with --strict. False,
// with `problem` set, if either fails.
bool stop_mock(Run *run, std::string *problem) {
  std::string not_asked;
  bool asked = !run->strict || take_violations(run->address, &run->violations, &not_asked);
  if (!private_bus::stop_process(run->mock, "the mock service", problem))
    return false;
  if (!asked)
    *problem = not_asked;
  return asked;
}

// One request of `ctl stop` or `ctl start`, a line, answered with "ok" or
// "error: PROBLEM". Only this user can reach the socket, in the work
// directory that only it may enter.
gboolean on_control(GSocketService *, GSocketConnection *connection, GObject *, gpointer data) {
  auto *run = static_cast<Run *>(data);
  GSocket *socket = g_socket_connection_get_socket(connection);
  g_socket_set_timeout(socket, 5);
  g_autoptr(GDataInputStream) in =
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_filter_input_stream_set_close_base_stream(G_FILTER_INPUT_STREAM(in), FALSE);
  g_autofree gchar *request = g_data_input_stream_read_line_utf8(in, nullptr, nullptr, nullptr);
  std::string problem;
  if (g_strcmp0(request, "stop") == 0) {
    if (!run->mock)
      problem = "the mock service is not running";
    else
      stop_mock(run, &problem);
  } else if (g_strcmp0(request, "start") == 0) {
    if (run->mock)
      problem = "the mock service is running already";
    else
      start_mock(run, &problem);
  } else {
    problem = "no such request";
  }
  std::string answer = problem.empty() ? "ok\n" : "error: " + problem + "\n";
  g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), answer.data(),
                            answer.size(), nullptr, nullptr, nullptr);
  return TRUE;
}

// The bus's configuration with a name that COMMAND may own and be called on.
bool write_bus_config(const std::string &path, const char *base, gchar **names,
                      std::string *problem) {
  g_autofree gchar *absolute = g_canonicalize_filename(base, nullptr);
  g_autofree gchar *escaped = g_markup_escape_text(absolute, -1);
  std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <include>" +
      std::string(escaped) + "</include>\n  <policy context=\"default\">\n";
  for (gchar **name = names; *name != nullptr; name++) {
    // A bus name has no character that XML would need escaped.
    text += std::string("    <allow own=\"") + *name + "\"/>\n    <allow send_destination=\"" +
            *name + "\"/>\n";
  }
  text += "  </policy>\n</busconfig>\n";
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(path.c_str(), text.c_str(), -1, &error)) {
    *problem = std::string("cannot write the bus's configuration: ") + error->message;
    return false;
  }
  return true;
}

}  // namespace

int mock_commands::run_control(const std::string &request) {
  const gchar *path = g_getenv(kControlVariable);
  if (path == nullptr || *path == '\0') {
    g_printerr("keystore-mock: ctl %s: only for a COMMAND of keystore-mock run (%s is not set)\n",
               request.c_str(), kControlVariable);
    return 1;
  }
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSocketConnection) connection =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  std::string line = request + "\n";
  g_autofree gchar *answer = nullptr;
  if (connection != nullptr &&
      g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), line.data(),
                                line.size(), nullptr, nullptr, &error)) {
    g_autoptr(GDataInputStream) in =
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    answer = g_data_input_stream_read_line_utf8(in, nullptr, nullptr, &error);
  }
  if (answer == nullptr) {
    g_printerr("keystore-mock: ctl %s: cannot reach keystore-mock run: %s\n", request.c_str(),
               error != nullptr ? error->message : "no answer");
    return 1;
  }
  if (g_strcmp0(answer, "ok") != 0) {
    g_printerr("keystore-mock: ctl %s: %s\n", request.c_str(),
               g_str_has_prefix(answer, "error: ") ? answer + strlen("error: ") : answer);
    return 1;
  }
  return 0;
}

int mock_commands::run(int argc, char **argv) {
  mock_script::Options options;
  gboolean strict = FALSE;
  gboolean no_service = FALSE;
  g_autofree gchar *bus_config = nullptr;
  g_auto(GStrv) allowed_names = nullptr;
  const GOptionEntry entries[] = {
      {"strict", 's', 0, G_OPTION_ARG_NONE, &strict,
       "Exit 3 if COMMAND made any call off the interface description (and would exit 0), and "
       "print each",
       nullptr},
      {"bus-config", 0, 0, G_OPTION_ARG_FILENAME, &bus_config,
       "The private bus's configuration (default: " KEYSTORE_MOCK_BUS_CONFIG ")", "FILE"},
      {"allow-own", 0, 0, G_OPTION_ARG_STRING_ARRAY, &allowed_names,
       "NAME may be owned on the bus, and called, as by another mocked service (repeatable)",
       "NAME"},
      {"no-service", 0, 0, G_OPTION_ARG_NONE, &no_service,
       "Start the bus without the mock service (ctl start starts it)", nullptr},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("[--] COMMAND [ARG...]");
  g_option_context_set_summary(
      context,
      "Runs COMMAND against the mock keystore service on a private bus shaped like the system\n"
      "bus, and exits with COMMAND's status: 128+N if a signal N ended it, 3 with --strict if\n"
      "it made a call off the interface, 125 if the bus or the mock cannot start.");
  // One group, so that --help shows every option.
  GOptionGroup *group = mock_script::option_group(&options);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  // Options after COMMAND are COMMAND's.
  g_option_context_set_strict_posix(context, TRUE);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error))
    return usage_error(error->message);
  int first = 1;
  if (first < argc && g_strcmp0(argv[first], "--") == 0)
    first++;
  if (first >= argc)
    return usage_error("run: no COMMAND to run (keystore-mock run [OPTION...] -- COMMAND)");

  for (gchar **name = allowed_names; name != nullptr && *name != nullptr; name++) {
    if (!g_dbus_is_name(*name) || g_dbus_is_unique_name(*name))
      return usage_error(std::string("--allow-own ") + *name + ": not a well-known bus name");
  }

  std::string problem;
  mock_script::InterfacePtr interface = mock_script::builtin_interface(&problem);
  mock_script::Script script;
  if (!interface || !mock_script::build_script(interface.get(), options, &script, &problem))
    return usage_error(problem);
  const char *config = bus_config != nullptr ? bus_config : KEYSTORE_MOCK_BUS_CONFIG;
  if (!g_file_test(config, G_FILE_TEST_IS_REGULAR)) {
    problem = std::string("cannot start the bus: no configuration file ") + config;
    if (bus_config != nullptr)
      return usage_error("--bus-config " + std::string(bus_config) + ": no such file");
    g_printerr("keystore-mock: %s\n", problem.c_str());
    return kExitCannotStart;
  }

  // Opened once the options have passed, and written by each mock.
  std::unique_ptr<FILE, int (*)(FILE *)> log(nullptr, fclose);
  if (!options.log.empty()) {
    log.reset(mock_script::open_log(options.log, &problem));
    if (!log)
      return usage_error(problem);
    options.log.clear();
    options.log_fd = 3;
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Run state;
  state.loop = loop;
  state.strict = strict;
  state.log_fd = log ? fileno(log.get()) : -1;
  guint term_id = g_unix_signal_add(SIGTERM, on_sigterm, &state);
  guint hup_id = g_unix_signal_add(SIGHUP, on_sighup, &state);
  // The bus and the mock ignore an interrupt from the terminal, which
  // reaches the whole process group: this program stops them itself.
  signal(SIGINT, SIG_IGN);

  g_autofree gchar *temp_dir = g_dir_make_tmp("keystore-mock-XXXXXX", &error);
  if (temp_dir == nullptr) {
    g_printerr("keystore-mock: cannot make a directory for the bus: %s\n", error->message);
    return kExitCannotStart;
  }
  Reaper reaper;
  if (!reaper.start(temp_dir, &problem)) {
    g_printerr("keystore-mock: %s\n", problem.c_str());
    g_rmdir(temp_dir);
    return kExitCannotStart;
  }
  std::string config_file = config;
  if (allowed_names != nullptr) {
    config_file = std::string(temp_dir) + "/bus.conf";
    if (!write_bus_config(config_file, config, allowed_names, &problem)) {
      g_printerr("keystore-mock: %s\n", problem.c_str());
      remove_dir(temp_dir);
      return kExitCannotStart;
    }
  }
  private_bus::Bus bus;
  g_autoptr(GSocketService) control = nullptr;
  const std::string control_path = std::string(temp_dir) + "/control";
  int status = 0;
  bool started = false;
  if (!bus.start(config_file, temp_dir, &problem)) {
    g_printerr("keystore-mock: cannot start the bus: %s\n", problem.c_str());
    status = kExitCannotStart;
  } else {
    state.address = bus.address();
    // setenv() rather than g_setenv(), which warns once the process has
    // threads; no other thread reads the environment.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    state.mock_argv = {self_path()};
    for (std::string &argument : mock_script::to_arguments(options))
      state.mock_argv.push_back(std::move(argument));
    control = g_socket_service_new();
    g_autoptr(GSocketAddress) control_address = g_unix_socket_address_new(control_path.c_str());
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(control), control_address,
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                       nullptr, &error)) {
      g_printerr("keystore-mock: cannot listen for ctl: %s\n", error->message);
      status = kExitCannotStart;
    } else if (!no_service && !start_mock(&state, &problem)) {
      g_printerr("keystore-mock: %s\n", problem.c_str());
      status = kExitCannotStart;
    } else {
      g_signal_connect(control, "incoming", G_CALLBACK(on_control), &state);
      g_socket_service_start(control);
      started = true;
    }
  }
  guint int_id = g_unix_signal_add(SIGINT, on_sigint, &state);
  dispatch_pending();

  if (started && state.signal != 0) {
    status = 128 + state.signal;
  } else if (started) {
    // COMMAND reads what this program would, a terminal or a pipe.
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT);
    run_pid = getpid();
    g_subprocess_launcher_set_child_setup(launcher, command_setup, nullptr, nullptr);
    g_subprocess_launcher_setenv(launcher, kControlVariable, control_path.c_str(), TRUE);
    g_autoptr(GSubprocess) command = g_subprocess_launcher_spawnv(launcher, argv + first, &error);
    if (command == nullptr) {
      g_printerr("keystore-mock: cannot run %s: %s\n", argv[first], error->message);
      // As env(1) and the shells have it.
      status = g_error_matches(error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT) ? 127 : 126;
    } else {
      state.command = command;
      g_subprocess_wait_async(command, nullptr, on_command_done, &state);
      while (!state.command_done)
        g_main_loop_run(loop);
      state.command = nullptr;
      status = status_of(command);
    }
  }
  if (control != nullptr) {
    g_socket_service_stop(control);
    g_socket_listener_close(G_SOCKET_LISTENER(control));
  }

  // The mock first, which would otherwise lose its bus.
  if (state.mock && !stop_mock(&state, &problem)) {
    g_printerr("keystore-mock: %s\n", problem.c_str());
    if (status == 0)
      status = kExitCannotStart;
  }
  if (started && !state.violations.empty()) {
    for (const std::string &violation : state.violations)
      // As the mock wrote it, in UTF-8, whatever the locale.
      std::fprintf(stderr, "keystore-mock: off the interface: %s\n", violation.c_str());
    // COMMAND's own failure (or skip) says more.
    if (status == 0)
      status = kExitOffContract;
  }
  if (!bus.stop(&problem)) {
    g_printerr("keystore-mock: %s\n", problem.c_str());
    if (status == 0)
      status = kExitCannotStart;
  }
  remove_dir(temp_dir);
  reaper.dismiss();
  g_source_remove(int_id);
  g_source_remove(hup_id);
  g_source_remove(term_id);
  return status;
}
