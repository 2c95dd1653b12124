// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The harness behind keystore-test.h: the private bus and the mock keystore
// service as child processes, and the mock's controls over a connection of
// the harness's own.
#include "keystore-test.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "mock-protocol.h"
#include "private-bus.h"

namespace keystore_test {

namespace {

struct Harness {
  Setup setup = Setup::kNoBus;
  std::string temp_dir;
  std::string address;
  private_bus::Bus bus;
  private_bus::SubprocessPtr mock;
  // GLib's shared system-bus connection, held with exit-on-close off until the
  // bus is gone: when the bus stops, whoever holds it would otherwise get
  // SIGTERM.
  ObjectPtr<GDBusConnection> system_bus;
  // A private connection for the mock's controls, so that the shared one the
  // library uses carries only the library's traffic.
  ObjectPtr<GDBusConnection> control;
  // Calls off the interface taken from the mock, kept until the end of the
  // test, when the mock may be gone.
  std::vector<std::string> violations;
  // How many of the running mock's, which keeps them all, are in the list.
  size_t violations_seen = 0;
  bool off_contract_allowed = false;
};

Harness &harness() {
  static Harness instance;
  return instance;
}

using private_bus::read_until;
using private_bus::spawn;
using private_bus::stop_process;

void close_connection(ObjectPtr<GDBusConnection> &connection) {
  if (connection)
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  connection.reset();
}

// A connection of the harness's own to the private bus.
ObjectPtr<GDBusConnection> connect_privately(std::string *problem) {
  if (harness().address.empty()) {
    *problem = "there is no private bus in this setup";
    return nullptr;
  }
  g_autoptr(GError) error = nullptr;
  ObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      harness().address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) {
    *problem = std::string("cannot connect to the private bus: ") + error->message;
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

// The harness's bound on any one wait for the bus or the mock: below the
// 30 s for which meson lets a test run, so that a wait that never ends is
// reported as what it waited for.
constexpr guint kWaitBoundSeconds = 20;

bool name_has_owner(GDBusConnection *connection, bool *owned, std::string *problem) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", mock_protocol::kServiceName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    *problem = std::string("NameHasOwner failed: ") + error->message;
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  *owned = has_owner;
  return true;
}

void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *, GVariant *parameters, gpointer data) {
  const gchar *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  if (new_owner[0] == '\0')
    *static_cast<bool *>(data) = true;
}

gboolean on_wait_bound(gpointer data) {
  *static_cast<bool *>(data) = true;
  return G_SOURCE_REMOVE;
}

// The bus notices the mock's exit on its own schedule; until it has, a call
// could still be routed to the dead connection and end in NoReply instead of
// ServiceUnknown. Follows NameOwnerChanged until the name has no owner.
bool wait_for_name_release(std::string *problem) {
  // The signal is dispatched in the thread-default context at subscription.
  g_autoptr(GMainContext) context = g_main_context_new();
  g_main_context_push_thread_default(context);
  ObjectPtr<GDBusConnection> connection = connect_privately(problem);
  bool released = false;
  bool owned = true;
  if (connection) {
    guint subscription = g_dbus_connection_signal_subscribe(
        connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", mock_protocol::kServiceName, G_DBUS_SIGNAL_FLAGS_NONE,
        on_name_owner_changed, &released, nullptr);
    // Asked after subscribing, over the same connection: the bus has added
    // the match rule by the time it answers, so no release goes unseen.
    if (name_has_owner(connection.get(), &owned, problem) && owned) {
      bool timed_out = false;
      g_autoptr(GSource) bound = g_timeout_source_new_seconds(kWaitBoundSeconds);
      g_source_set_callback(bound, on_wait_bound, &timed_out, nullptr);
      g_source_attach(bound, context);
      while (!released && !timed_out)
        g_main_context_iteration(context, TRUE);
      g_source_destroy(bound);
      if (!released)
        *problem =
            std::string(mock_protocol::kServiceName) + " still has an owner after the mock left";
    }
    g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    close_connection(connection);
  }
  // Nothing queued may outlive `released`.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  return released || (problem->empty() && !owned);
}

// The sanitizers' options for a mock run as another user, who may not reach
// a suppressions file in the caller's tree (under a home of mode 0700, say):
// each file copied into the harness's directory, which every user may read,
// and the options pointed at the copy. "NAME=value" for env(1).
bool options_for_another_user(std::vector<std::string> *assignments, std::string *problem) {
  for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const gchar *value = g_getenv(name);
    if (value == nullptr)
      continue;
    // The sanitizers split their options at these, too.
    g_auto(GStrv) options = g_strsplit_set(value, ": \t\n,", -1);
    std::string rewritten;
    for (gchar **option = options; *option != nullptr; option++) {
      if (**option == '\0')
        continue;
      std::string text = *option;
      if (g_str_has_prefix(*option, "suppressions=")) {
        const char *path = *option + strlen("suppressions=");
        g_autofree gchar *lower = g_ascii_strdown(name, -1);
        std::string copy = harness().temp_dir + "/" + lower + ".supp";
        g_autofree gchar *contents = nullptr;
        gsize size = 0;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(path, &contents, &size, &error) ||
            !g_file_set_contents(copy.c_str(), contents, static_cast<gssize>(size), &error)) {
          *problem = std::string("cannot copy ") + name + "'s suppressions: " + error->message;
          return false;
        }
        g_chmod(copy.c_str(), 0644);
        text = "suppressions=" + copy;
      }
      rewritten += (rewritten.empty() ? "" : ":") + text;
    }
    assignments->push_back(std::string(name) + "=" + rewritten);
  }
  return true;
}

bool start_mock_process(std::string *problem, const char *user = nullptr) {
  Harness &h = harness();
  if (h.mock)
    return true;
  const gchar *mock_path = g_getenv("KEYSTORE_TEST_MOCK");
  if (mock_path == nullptr) {
    *problem = "KEYSTORE_TEST_MOCK is not set; run the tests with meson test";
    return false;
  }
  if (h.address.empty()) {
    *problem = "there is no private bus for the mock in this setup";
    return false;
  }
  if (user == nullptr && h.setup == Setup::kRealPolicyAndMock)
    user = g_getenv("KEYSTORE_TEST_SERVICE_USER");
  std::vector<std::string> argv = {mock_path};
  if (user != nullptr) {
    argv.insert(argv.begin(), {"setpriv", std::string("--reuid=") + user,
                               std::string("--regid=") + user, "--clear-groups", "--"});
    // Set before setpriv: env run after it would have to reach the mock's
    // path as that user.
    std::vector<std::string> assignments;
    if (!options_for_another_user(&assignments, problem))
      return false;
    if (!assignments.empty()) {
      assignments.insert(assignments.begin(), "env");
      argv.insert(argv.begin(), assignments.begin(), assignments.end());
    }
  }
  private_bus::SubprocessPtr process = spawn(argv, problem);
  if (!process)
    return false;
  if (!read_until(
          process.get(), "keystore-mock",
          [](const gchar *line) { return g_strcmp0(line, "ready") == 0; }, problem))
    return false;
  h.mock = std::move(process);
  h.violations_seen = 0;
  return true;
}

// Adds the calls off the interface that the mock has seen to the harness's
// list. Nothing to add when no mock is running.
bool collect_violations(std::string *problem) {
  Harness &h = harness();
  if (h.address.empty())
    return true;
  if (!h.control) {
    h.control = connect_privately(problem);
    if (!h.control)
      return false;
  }
  g_autoptr(GError) error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      h.control.get(), mock_protocol::kServiceName, mock_protocol::kControlPath,
      mock_protocol::kControlInterface, "GetViolations", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error));
  if (!reply) {
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return true;
    *problem = std::string("mock GetViolations: ") + error->message;
    return false;
  }
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar *violation = nullptr;
  size_t count = 0;
  for (; g_variant_iter_next(iter, "&s", &violation); count++) {
    if (count >= h.violations_seen)
      h.violations.emplace_back(violation);
  }
  h.violations_seen = count;
  return true;
}

bool stop_mock_process(std::string *problem) {
  Harness &h = harness();
  // What the mock saw would go with it.
  bool collected = !h.mock || collect_violations(problem);
  close_connection(h.control);
  if (!h.mock)
    return true;
  bool stopped = stop_process(h.mock, "keystore-mock", problem) && collected;
  std::string release_problem;
  if (!h.address.empty() && !wait_for_name_release(&release_problem)) {
    if (stopped)
      *problem = release_problem;
    return false;
  }
  return stopped;
}

// setenv() rather than g_setenv(), which warns once the process has threads
// (GSubprocess has started one by now): tests that check GLib's log would
// see that warning. No other thread reads the environment at this point.
void set_system_bus_address(const std::string &address) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

// The environment variable that names the bus configuration of `setup`.
const char *bus_config_variable(Setup setup) {
  switch (setup) {
    case Setup::kDenyingBusAndMock:
      return "KEYSTORE_TEST_DENYING_BUS_CONFIG";
    case Setup::kActivatingBus:
      return "KEYSTORE_TEST_ACTIVATING_BUS_CONFIG";
    case Setup::kFailingActivationBus:
      return "KEYSTORE_TEST_FAILING_ACTIVATION_BUS_CONFIG";
    case Setup::kRealPolicyAndMock:
      return "KEYSTORE_TEST_REAL_POLICY";
    default:
      return "KEYSTORE_TEST_BUS_CONFIG";
  }
}

bool start_bus(Setup setup, std::string *problem) {
  Harness &h = harness();
  const char *variable = bus_config_variable(setup);
  const gchar *config = g_getenv(variable);
  if (config == nullptr) {
    *problem = std::string(variable) + " is not set; run the tests with meson test";
    return false;
  }
  if (!h.bus.start(config, h.temp_dir, problem))
    return false;
  h.address = h.bus.address();
  set_system_bus_address(h.address);

  g_autoptr(GError) error = nullptr;
  h.system_bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (!h.system_bus) {
    *problem = std::string("cannot connect to the private bus: ") + error->message;
    return false;
  }
  g_dbus_connection_set_exit_on_close(h.system_bus.get(), FALSE);
  return true;
}

void remove_temp_dir(const std::string &path) {
  g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir != nullptr) {
    while (const gchar *name = g_dir_read_name(dir)) {
      g_autofree gchar *file = g_build_filename(path.c_str(), name, nullptr);
      if (g_remove(file) != 0)
        g_printerr("keystore-test: cannot remove %s: %s\n", file, g_strerror(errno));
    }
  }
  if (g_rmdir(path.c_str()) != 0)
    g_printerr("keystore-test: cannot remove %s: %s\n", path.c_str(), g_strerror(errno));
}

// The bus of `setup` at the harness's socket, and the mock if the setup has it.
bool start_bus_and_mock(Setup setup, std::string *problem) {
  if (!start_bus(setup, problem))
    return false;
  return setup == Setup::kBusOnly || setup == Setup::kActivatingBus ||
         setup == Setup::kFailingActivationBus || start_mock_process(problem);
}

bool set_up(Setup setup, std::string *problem) {
  Harness &h = harness();
  h.setup = setup;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *temp_dir = g_dir_make_tmp("keystore-test-XXXXXX", &error);
  if (temp_dir == nullptr) {
    *problem = std::string("cannot make a temporary directory: ") + error->message;
    return false;
  }
  h.temp_dir = temp_dir;
  // Other users may reach the bus's socket, as on the system bus.
  g_chmod(temp_dir, 0755);
  if (setup == Setup::kNoBus) {
    std::string nowhere = "unix:path=" + h.temp_dir + "/no-such-socket";
    set_system_bus_address(nowhere);
    return true;
  }
  return start_bus_and_mock(setup, problem);
}

// Undoes whatever set_up() got done, in reverse. Returns the first problem.
std::string tear_down() {
  Harness &h = harness();
  std::string problem;
  stop_mock_process(&problem);
  std::string bus_problem;
  if (!h.bus.stop(&bus_problem) && problem.empty())
    problem = bus_problem;
  h.system_bus.reset();
  h.address.clear();
  if (!h.temp_dir.empty())
    remove_temp_dir(h.temp_dir);
  h.temp_dir.clear();
  return problem;
}

// Fails each test in which the library, or the test, made calls that do not
// fit the interface. Its OnTestEnd comes before the printer's, so the
// failure is the test's own.
class ContractListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo &) override {
    // Whatever came before belongs to no test.
    mock::take_violations();
    harness().off_contract_allowed = false;
  }

  void OnTestEnd(const ::testing::TestInfo &) override {
    resume_mock();
    expect_calls_on_contract();
  }
};

class HarnessEnvironment : public ::testing::Environment {
 public:
  // Qualified: ::testing::Environment has a member named Setup.
  explicit HarnessEnvironment(keystore_test::Setup setup) : setup_(setup) {}

  // A fatal failure here makes GoogleTest skip every test; TearDown still runs.
  void SetUp() override {
    std::string problem;
    if (!set_up(setup_, &problem))
      GTEST_FAIL() << problem;
  }

  void TearDown() override {
    std::string problem = tear_down();
    if (!problem.empty())
      ADD_FAILURE() << problem;
  }

 private:
  keystore_test::Setup setup_;
};

GDBusConnection *control_connection() {
  Harness &h = harness();
  if (!h.control) {
    std::string problem;
    h.control = connect_privately(&problem);
    if (!h.control) {
      ADD_FAILURE() << "mock controls: " << problem;
      return nullptr;
    }
  }
  return h.control.get();
}

// Calls a control method of the mock; `args` is consumed if floating.
// A null `reply_type` takes any reply.
VariantPtr control_call(const char *method, GVariant *args, const char *reply_type,
                        gint timeout_ms = -1) {
  VariantPtr owned_args(args != nullptr ? g_variant_ref_sink(args) : nullptr);
  GDBusConnection *connection = control_connection();
  if (connection == nullptr)
    return nullptr;
  GError *error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      connection, mock_protocol::kServiceName, mock_protocol::kControlPath,
      mock_protocol::kControlInterface, method, owned_args.get(),
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      timeout_ms, nullptr, &error));
  if (!reply) {
    ErrorPtr owned_error(error);
    ADD_FAILURE() << "mock " << method << ": " << error->message;
  }
  return reply;
}

}  // namespace

int run_tests(int argc, char **argv, Setup setup) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest owns the environment.
  ::testing::AddGlobalTestEnvironment(new HarnessEnvironment(setup));
  ::testing::UnitTest::GetInstance()->listeners().Append(new ContractListener);
  return RUN_ALL_TESTS();
}

TestEnvironment::TestEnvironment(Setup setup) {
  std::string problem;
  if (!set_up(setup, &problem)) {
    g_printerr("keystore-test: %s\n", problem.c_str());
    tear_down();
    std::exit(1);
  }
}

TestEnvironment::~TestEnvironment() {
  std::string problem = tear_down();
  if (!problem.empty())
    g_printerr("keystore-test: %s\n", problem.c_str());
}

BusKind bus_kind() {
  BusKind kind = BusKind::kDbusDaemon;
  std::string problem;
  if (!private_bus::bus_kind_from_environment(&kind, &problem))
    ADD_FAILURE() << problem;
  return kind;
}

const std::string &bus_address() { return harness().address; }

bool wait_until(const char *what, const std::function<bool()> &done, GMainContext *context) {
  if (context == nullptr)
    context = g_main_context_get_thread_default();
  const gint64 deadline = g_get_monotonic_time() + gint64{kWaitBoundSeconds} * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) {
      ADD_FAILURE() << "still waiting for " << what << " after " << kWaitBoundSeconds << " s";
      return false;
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_usleep(1000);
  }
  return true;
}

void start_mock() {
  std::string problem;
  if (!start_mock_process(&problem))
    ADD_FAILURE() << problem;
}

void start_mock_as(const char *user) {
  std::string problem;
  if (!start_mock_process(&problem, user))
    ADD_FAILURE() << problem;
}

void stop_mock() {
  std::string problem;
  if (!stop_mock_process(&problem))
    ADD_FAILURE() << problem;
}

void suspend_mock() {
  if (harness().mock)
    g_subprocess_send_signal(harness().mock.get(), SIGSTOP);
}

void resume_mock() {
  if (harness().mock)
    g_subprocess_send_signal(harness().mock.get(), SIGCONT);
}

bool service_has_owner() {
  std::string problem;
  ObjectPtr<GDBusConnection> connection = connect_privately(&problem);
  bool owned = false;
  if (!connection || !name_has_owner(connection.get(), &owned, &problem))
    ADD_FAILURE() << problem;
  close_connection(connection);
  return owned;
}

InterfaceInfoPtr keystore_interface() {
  g_autoptr(GError) error = nullptr;
  InterfaceInfoPtr interface(mock_protocol::load_interface(KEYSTORE_INTERFACE_XML, &error));
  if (!interface)
    ADD_FAILURE() << "cannot read the interface: " << error->message;
  return interface;
}

void expect_calls_on_contract() {
  std::vector<std::string> seen = mock::take_violations();
  if (seen.empty() || harness().off_contract_allowed)
    return;
  // A fault in one function can put thousands of calls here; a few tell.
  constexpr size_t kShown = 5;
  std::string shown;
  for (size_t i = 0; i < seen.size() && i < kShown; i++)
    shown += "\n  " + seen[i];
  ADD_FAILURE() << seen.size() << (seen.size() == 1 ? " call" : " calls")
                << " to the service did not fit its interface:" << shown
                << (seen.size() > kShown ? "\n  ..." : "");
}

void reload_bus_config() {
  GDBusConnection *connection = control_connection();
  if (connection == nullptr)
    return;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReloadConfig", nullptr, G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
      kWaitBoundSeconds * 1000, nullptr, &error);
  if (reply == nullptr)
    ADD_FAILURE() << "ReloadConfig: " << error->message;
}

void kill_bus() {
  Harness &h = harness();
  if (!h.bus.running())
    return;
  // What the mock saw would go with it.
  std::string problem;
  if (!collect_violations(&problem))
    ADD_FAILURE() << problem;
  if (!h.bus.kill(&problem))
    ADD_FAILURE() << problem;
  // The mock leaves when it loses the bus.
  close_connection(h.control);
  if (h.mock && !private_bus::reap(h.mock, "keystore-mock", &problem))
    ADD_FAILURE() << problem;
  // Nothing is left to release a name on or to connect to.
  h.address.clear();
}

void restart_bus() {
  Harness &h = harness();
  // The shared connection to the old bus is closed, and GLib hands it out
  // until its "closed" signal has been dispatched; exit-on-close is off here.
  h.system_bus.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::string problem;
  if (!start_bus_and_mock(h.setup, &problem))
    ADD_FAILURE() << "restarting the bus: " << problem;
}

bool same_value(GVariant *one, GVariant *two) {
  if (!g_variant_type_equal(g_variant_get_type(one), g_variant_get_type(two)))
    return false;
  g_autoptr(GVariant) normal_one = g_variant_get_normal_form(one);
  g_autoptr(GVariant) normal_two = g_variant_get_normal_form(two);
  gsize size = g_variant_get_size(normal_one);
  return size == g_variant_get_size(normal_two) &&
         memcmp(g_variant_get_data(normal_one), g_variant_get_data(normal_two), size) == 0;
}

namespace mock {

// The mock's own default answers each method from its arguments, and has
// every keystore; the tests script their answers from an empty reply and no
// keystore.
void reset() {
  control_call("Reset", nullptr, "()");
  control_call("ReplyWith", nullptr, "()");
  control_call("SetKeystores", g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)), "()");
}

void add_keystore(const char *name) {
  // The service has no keystore of another name, which the mock refuses.
  // Tests of refused names add them all the same, some not even UTF-8.
  if (!mock_protocol::is_keystore_name(name))
    return;
  control_call("AddKeystore", g_variant_new("(s)", name), "()");
}

void reply_with(GVariant *body) {
  VariantPtr owned(g_variant_ref_sink(body));
  // D-Bus has no empty tuple inside a variant; the mock takes no argument as "()".
  if (g_variant_is_of_type(owned.get(), G_VARIANT_TYPE_UNIT))
    control_call("ReplyWith", nullptr, "()");
  else
    control_call("ReplyWith", g_variant_new("(v)", owned.get()), "()");
}

void fail_with(const char *error_name, const char *message) {
  control_call("FailWith", g_variant_new("(ss)", error_name, message), "()");
}

void ignore_calls() { control_call("IgnoreCalls", nullptr, "()"); }

void echo_calls() { control_call("EchoCalls", nullptr, "()"); }

void hold_answers() { control_call("HoldAnswers", nullptr, "()"); }

void release_answers() { control_call("ReleaseAnswers", nullptr, "()"); }

void wait_for_calls(guint count) {
  control_call("WaitForCalls", g_variant_new("(u)", count), "()", kWaitBoundSeconds * 1000);
}

std::vector<Call> calls() {
  std::vector<Call> result;
  VariantPtr reply = control_call("GetCalls", nullptr, "(a(sssss))");
  if (!reply)
    return result;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply.get(), "(a(sssss))", &iter);
  const gchar *path, *interface, *method, *signature, *arguments;
  while (
      g_variant_iter_next(iter, "(&s&s&s&s&s)", &path, &interface, &method, &signature, &arguments))
    result.push_back(Call{path, interface, method, signature, arguments});
  return result;
}

VariantPtr body(guint index) {
  // The mock replies with the body itself.
  return control_call("GetBody", g_variant_new("(u)", index), nullptr);
}

std::vector<std::string> take_violations() {
  std::string problem;
  if (!collect_violations(&problem))
    ADD_FAILURE() << problem;
  return std::exchange(harness().violations, {});
}

void allow_off_contract_calls() { harness().off_contract_allowed = true; }

}  // namespace mock

}  // namespace keystore_test
