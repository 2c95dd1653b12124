// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock run: a private bus shaped like the system bus, the mock on
// it, and COMMAND with DBUS_SYSTEM_BUS_ADDRESS set to it; then everything
// torn down, and COMMAND's status passed on.
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

struct Run {
  GMainLoop *loop = nullptr;
  GSubprocess *command = nullptr;
  bool command_done = false;
  int signal = 0;  // the first signal received, 0 for none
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

// COMMAND starts with the signals as they were before keystore-mock.
void command_setup(gpointer) {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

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

// Takes the calls off the interface from the mock and prints each. False if
// it cannot ask.
bool take_violations(const std::string &address, std::vector<std::string> *violations) {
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
        mock_protocol::kControlInterface, "TakeViolations", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
  }
  if (reply == nullptr) {
    g_printerr("keystore-mock: --strict: cannot ask the mock for its calls: %s\n", error->message);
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

}  // namespace

int mock_commands::run(int argc, char **argv) {
  mock_script::Options options;
  gboolean strict = FALSE;
  g_autofree gchar *bus_config = nullptr;
  const GOptionEntry entries[] = {
      {"strict", 's', 0, G_OPTION_ARG_NONE, &strict,
       "Exit 3 if COMMAND made any call off the interface description, and print each", nullptr},
      {"bus-config", 0, 0, G_OPTION_ARG_FILENAME, &bus_config,
       "The private bus's configuration (default: " KEYSTORE_MOCK_BUS_CONFIG ")", "FILE"},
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

  std::string problem;
  mock_script::InterfacePtr interface = mock_script::builtin_interface(&problem);
  mock_script::Script script;
  if (!interface || !mock_script::build_script(interface.get(), options, &script, &problem))
    return usage_error(problem);
  if (!options.log.empty()) {
    // The mock writes it; an absolute name, so that it is the same file.
    g_autofree gchar *absolute = g_canonicalize_filename(options.log.c_str(), nullptr);
    options.log = absolute;
    FILE *log = mock_script::open_log(options.log, &problem);
    if (log == nullptr)
      return usage_error(problem);
    fclose(log);
  }
  const char *config = bus_config != nullptr ? bus_config : KEYSTORE_MOCK_BUS_CONFIG;
  if (!g_file_test(config, G_FILE_TEST_IS_REGULAR)) {
    problem = std::string("cannot start the bus: no configuration file ") + config;
    if (bus_config != nullptr)
      return usage_error("--bus-config " + std::string(bus_config) + ": no such file");
    g_printerr("keystore-mock: %s\n", problem.c_str());
    return kExitCannotStart;
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Run state;
  state.loop = loop;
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
  private_bus::Bus bus;
  private_bus::SubprocessPtr mock;
  int status = 0;
  bool started = false;
  if (!bus.start(config, temp_dir, &problem)) {
    g_printerr("keystore-mock: cannot start the bus: %s\n", problem.c_str());
    status = kExitCannotStart;
  } else {
    // setenv() rather than g_setenv(), which warns once the process has
    // threads; no other thread reads the environment.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    std::vector<std::string> mock_argv = {self_path()};
    for (std::string &argument : mock_script::to_arguments(options))
      mock_argv.push_back(std::move(argument));
    mock = private_bus::spawn(mock_argv, &problem);
    if (!mock || !private_bus::read_until(
                     mock.get(), "the mock service",
                     [](const gchar *line) { return g_strcmp0(line, "ready") == 0; }, &problem)) {
      g_printerr("keystore-mock: cannot start the mock service: %s\n", problem.c_str());
      mock.reset();
      status = kExitCannotStart;
    } else {
      started = true;
    }
  }
  guint int_id = g_unix_signal_add(SIGINT, on_sigint, &state);
  dispatch_pending();

  if (started && state.signal != 0) {
    status = 128 + state.signal;
  } else if (started) {
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_child_setup(launcher, command_setup, nullptr, nullptr);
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
    std::vector<std::string> violations;
    if (strict && !take_violations(bus.address(), &violations)) {
      status = kExitCannotStart;
    } else if (!violations.empty()) {
      for (const std::string &violation : violations)
        // As the mock wrote it, in UTF-8, whatever the locale.
        std::fprintf(stderr, "keystore-mock: off the interface: %s\n", violation.c_str());
      status = kExitOffContract;
    }
  }

  // The mock first, which would otherwise lose its bus.
  if (mock && !private_bus::stop_process(mock, "the mock service", &problem)) {
    g_printerr("keystore-mock: %s\n", problem.c_str());
    if (status == 0)
      status = kExitCannotStart;
  }
  if (!bus.stop(&problem)) {
    g_printerr("keystore-mock: %s\n", problem.c_str());
    if (status == 0)
      status = kExitCannotStart;
  }
  remove_dir(temp_dir);
  g_source_remove(int_id);
  g_source_remove(hup_id);
  g_source_remove(term_id);
  return status;
}
