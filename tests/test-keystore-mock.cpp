// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock as an application's test uses it: `run` around a program,
// the options seen through the library, the log, --strict, the exit status
// and the cleanup. This binary is also that program: with --client it calls
// the library and prints what it got, one line per call.
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "keystore-operations.h"
#include "keystore-test.h"
#include "mock-protocol.h"
#include "mock-runner.h"

using namespace keystore_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The arguments the client gives each function: its texts, then its byte
// strings (the first with a zero byte in it).
std::vector<std::string> client_values(const Operation &op) {
  std::vector<std::string> values;
  int texts = 0;
  int arrays = 0;
  for (const GVariantType *t = g_variant_type_first(G_VARIANT_TYPE(op.in_signature)); t != nullptr;
       t = g_variant_type_next(t)) {
    if (g_variant_type_equal(t, G_VARIANT_TYPE_STRING))
      values.push_back("t" + std::to_string(++texts));
    else
      values.push_back(++arrays == 1 ? std::string("\0b1", 3) : "b2");
  }
  return values;
}

// One line per call: "METHOD ok OUTPUT" or "METHOD error DOMAIN CODE MESSAGE",
// the output escaped as C text.
std::string client_line(const Operation &op, const Result &result) {
  if (result.ok) {
    // g_strescape stops at a zero byte; the output may hold some.
    std::string printable;
    for (char c : result.output) {
      char one[2] = {c, '\0'};
      CharPtr part(c == '\0' ? g_strdup("\\000") : g_strescape(one, nullptr));
      printable += part.get();
    }
    return std::string(op.method) + " ok " + printable;
  }
  return std::string(op.method) + " error " + g_quark_to_string(result.error->domain) + " " +
         std::to_string(result.error->code) + " " + result.error->message;
}

// The client: every function once, with `keystore` for those that take one.
int run_client(const char *keystore) {
  for (const Operation &op : all_operations()) {
    std::vector<std::string> values = client_values(op);
    std::printf("%s\n", client_line(op, op.result(arguments_from(op, values), keystore)).c_str());
  }
  return 0;
}

// A delayed method holds up no other call: the second call is answered
// while the first still waits.
int run_delay_client() {
  const Operation &delayed = operation("keystore_get_reference_key");
  const Operation &other = operation("keystore_ec_sign");
  std::atomic<bool> first_done = false;
  std::thread first([&] {
    std::vector<std::string> values = client_values(delayed);
    Result result = delayed.result(arguments_from(delayed, values));
    std::printf("%s\n", client_line(delayed, result).c_str());
    first_done = true;
  });
  std::vector<std::string> values = client_values(other);
  Result result = other.result(arguments_from(other, values));
  bool overtaken = !first_done;
  first.join();
  std::printf("%s\n%s\n", client_line(other, result).c_str(),
              overtaken ? "not held up" : "held up");
  return 0;
}

// A call that is not on the interface, as a faulty program would make it.
int run_off_contract_client() {
  GError *error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  VariantPtr reply(bus ? g_dbus_connection_call_sync(bus.get(), "com.zelk.Keystore1",
                                                     "/com/zelk/Keystore1", "com.zelk.Keystore1",
                                                     "ECSign", g_variant_new("(s)", "k"), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                       : nullptr);
  ErrorPtr owned(error);
  return reply ? 0 : 1;
}

// A call that a program or a generic D-Bus tool may make, and what a GDBus
// service answers to it: "reply TEXT" or "error NAME MESSAGE".
struct RawCall {
  const char *description;
  const char *path;
  const char *interface;
  const char *method;
  std::string body;  // GVariant text
  bool off_contract;
  std::string answer;
};

using mock_protocol::kControlInterface;
using mock_protocol::kControlPath;
using mock_protocol::kInterface;
using mock_protocol::kRootPath;
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kPeer[] = "org.freedesktop.DBus.Peer";

const std::vector<RawCall> &raw_calls() {
  static const std::vector<RawCall> calls = {
      {"unknown method", kRootPath, kInterface, "Frob", "('x',)", true,
       "error org.freedesktop.DBus.Error.UnknownMethod No such method “Frob”"},
      {"wrong arguments", kRootPath, kInterface, "ECSign", "('p', 'q', 1)", true,
       "error org.freedesktop.DBus.Error.InvalidArgs Type of message, “(ssi)”, does not match "
       "expected type “(ssay)”"},
      {"unknown interface", kRootPath, "org.example.Other", "ECSign", "('p', 'q', b'x')", true,
       "error org.freedesktop.DBus.Error.UnknownMethod No such interface “org.example.Other” on "
       "object at path /com/zelk/Keystore1"},
      {"unknown object", "/com/zelk/Other", kInterface, "ProtectKey", "('k',)", true,
       "error org.freedesktop.DBus.Error.UnknownMethod No such interface “com.zelk.Keystore1” on "
       "object at path /com/zelk/Other"},
      {"a root method on a keystore object", "/com/zelk/Keystore1/vault", kInterface, "DeleteKey",
       "('k',)", true, "error org.freedesktop.DBus.Error.UnknownMethod No such method “DeleteKey”"},
      {"on the interface", "/com/zelk/Keystore1/vault", kInterface, "ProtectKey", "('k',)", false,
       "reply ('ProtectKey:k',)"},
      {"GetAll", kRootPath, kProperties, "GetAll", "('com.zelk.Keystore1',)", false,
       "reply (@a{sv} {},)"},
      {"GetAll of a keystore object", "/com/zelk/Keystore1/vault", kProperties, "GetAll",
       "('com.zelk.Keystore1',)", false, "reply (@a{sv} {},)"},
      {"GetAll of another interface", kRootPath, kProperties, "GetAll", "('org.example.Other',)",
       false, "error org.freedesktop.DBus.Error.InvalidArgs No such interface “org.example.Other”"},
      {"Get", kRootPath, kProperties, "Get", "('com.zelk.Keystore1', 'Version')", false,
       "error org.freedesktop.DBus.Error.InvalidArgs No such property “Version”"},
      {"Set", kRootPath, kProperties, "Set", "('com.zelk.Keystore1', 'Version', <1>)", false,
       "error org.freedesktop.DBus.Error.InvalidArgs No such property “Version”"},
      {"Get with wrong arguments", kRootPath, kProperties, "Get", "('com.zelk.Keystore1',)", false,
       "error org.freedesktop.DBus.Error.InvalidArgs Type of message, “(s)”, does not match "
       "expected type “(ss)”"},
      {"GetAll where there is no object", "/com/zelk", kProperties, "GetAll",
       "('com.zelk.Keystore1',)", false,
       "error org.freedesktop.DBus.Error.UnknownMethod No such interface "
       "“org.freedesktop.DBus.Properties” on object at path /com/zelk"},
      {"Ping", kRootPath, kPeer, "Ping", "()", false, "reply ()"},
      {"Ping where there is no object", "/", kPeer, "Ping", "()", false, "reply ()"},
      {"GetAll of the controls", kControlPath, kProperties, "GetAll", "('org.libkeystore.Mock',)",
       false, "reply (@a{sv} {},)"},
      {"AddKeystore of a name too long", kControlPath, kControlInterface, "AddKeystore",
       "('a12345678901234567890123456789012345678901234567890123456789abcde',)", false,
       "error org.freedesktop.DBus.Error.InvalidArgs "
       "'a12345678901234567890123456789012345678901234567890123456789'... (65 bytes) is not a "
       "keystore name (1 to 64 ASCII letters, digits or _)"},
      {"AddKeystore of a path", kControlPath, kControlInterface, "AddKeystore", "('a/b',)", false,
       "error org.freedesktop.DBus.Error.InvalidArgs 'a/b' is not a keystore name (1 to 64 ASCII "
       "letters, digits or _)"},
      {"SetKeystores of a bad name", kControlPath, kControlInterface, "SetKeystores",
       "(['ok', ''],)", false,
       "error org.freedesktop.DBus.Error.InvalidArgs '' is not a keystore name (1 to 64 ASCII "
       "letters, digits or _)"},
      {"SetReply of a long value", kControlPath, kControlInterface, "SetReply",
       "('GetReferenceKey', '" + std::string(200, 'x') + "')", false,
       "error org.freedesktop.DBus.Error.InvalidArgs '" + std::string(60, 'x') +
           "'... (200 bytes) is not GVariant text of a GetReferenceKey reply (s): "},
  };
  return calls;
}

// Makes each of raw_calls() and prints its answer, one line each.
int run_raw_client() {
  GError *error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  ErrorPtr owned(error);
  if (!bus)
    return 1;
  for (const RawCall &c : raw_calls()) {
    error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), "com.zelk.Keystore1", c.path,
                                                 c.interface, c.method,
                                                 g_variant_new_parsed(c.body.c_str()), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    ErrorPtr call_error(error);
    if (reply) {
      CharPtr printed(g_variant_print(reply.get(), TRUE));
      std::printf("reply %s\n", printed.get());
    } else {
      CharPtr name(g_dbus_error_get_remote_error(error));
      g_dbus_error_strip_remote_error(error);
      std::printf("error %s %s\n", name.get(), error->message);
    }
  }
  return 0;
}

// A plain GDBusProxy, which loads the properties, calls a method through it,
// and introspects the objects as `gdbus introspect` does: one line each,
// "INTERFACE..." then "| NODE..."; then the machine ID.
int run_proxy_client() {
  GError *error = nullptr;
  ObjectPtr<GDBusProxy> proxy(g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, "com.zelk.Keystore1", kRootPath,
      "com.zelk.Keystore1", nullptr, &error));
  ErrorPtr owned(error);
  if (!proxy) {
    std::printf("proxy: %s\n", error->message);
    return 1;
  }
  VariantPtr reply(g_dbus_proxy_call_sync(proxy.get(), "ProtectKey", g_variant_new("(s)", "k"),
                                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  ErrorPtr call_error(error);
  CharPtr printed(reply ? g_variant_print(reply.get(), FALSE) : g_strdup(error->message));
  std::printf("%s\n", printed.get());
  for (const char *path :
       {"/", kRootPath, "/com/zelk/Keystore1/vault", "/com/zelk/Keystore1/other"}) {
    error = nullptr;
    // The proxy is at the root; other objects through its connection.
    VariantPtr xml(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy.get()), "com.zelk.Keystore1", path,
        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    ErrorPtr introspect_error(error);
    if (!xml) {
      std::printf("%s: %s\n", path, error->message);
      continue;
    }
    const gchar *text = nullptr;
    g_variant_get(xml.get(), "(&s)", &text);
    error = nullptr;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(text, &error);
    ErrorPtr parse_error(error);
    if (node == nullptr) {
      std::printf("%s: %s\n", path, error->message);
      continue;
    }
    std::string line = path;
    for (GDBusInterfaceInfo **i = node->interfaces; *i != nullptr; i++) {
      line += std::string(" ") + (*i)->name;
      if (g_str_equal((*i)->name, "com.zelk.Keystore1")) {
        for (GDBusMethodInfo **m = (*i)->methods; *m != nullptr; m++)
          line += std::string(m == (*i)->methods ? "(" : ",") + (*m)->name;
        line += ")";
      }
    }
    line += " |";
    for (GDBusNodeInfo **n = node->nodes; *n != nullptr; n++)
      line += std::string(" ") + (*n)->path;
    g_dbus_node_info_unref(node);
    std::printf("%s\n", line.c_str());
  }
  error = nullptr;
  VariantPtr id(g_dbus_proxy_call_sync(proxy.get(), "org.freedesktop.DBus.Peer.GetMachineId",
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  ErrorPtr id_error(error);
  CharPtr id_text(id ? g_variant_print(id.get(), FALSE) : g_dbus_error_get_remote_error(error));
  std::printf("%s\n", id_text.get());
  return 0;
}

// GetMachineId's answer as a GDBus service gives it, from the same files.
std::string machine_id_answer() {
  for (const char *file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    gchar *contents = nullptr;
    if (g_file_get_contents(file, &contents, nullptr, nullptr)) {
      CharPtr owned(contents);
      std::string id = g_strstrip(contents);
      if (!id.empty())
        return "('" + id + "',)";
    }
  }
  return "org.freedesktop.DBus.Error.Failed";
}

// ECSign of a SHA-256 digest, bytes 0 to 31, then a text too long to log
// whole, of two-byte characters.
int run_log_client() {
  const Operation &sign = operation("keystore_ec_sign");
  std::string digest;
  for (int i = 0; i < 32; i++)
    digest += static_cast<char>(i * 8);
  std::vector<std::string> sign_values = {"pair-7", "sha256", digest};
  Result signed_result = sign.result(arguments_from(sign, sign_values));
  const Operation &protect = operation("keystore_protect_key");
  std::string long_text;
  for (int i = 0; i < 2500; i++)
    long_text += "é";
  std::vector<std::string> protect_values = {long_text};
  Result protected_result = protect.result(arguments_from(protect, protect_values));
  return signed_result.ok && protected_result.ok ? 0 : 1;
}

// The resident memory of process `pid` in KiB, from /proc; -1 if unknown.
long resident_kib(guint32 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

// `count` ECSign calls of `size` bytes each, after 50 to warm up; prints the
// mock's resident memory in KiB before and after them.
int run_memory_client(int count, gsize size) {
  GError *error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  ErrorPtr owned(error);
  if (!bus)
    return 1;
  VariantPtr pid_reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "com.zelk.Keystore1"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!pid_reply)
    return 1;
  guint32 pid = 0;
  g_variant_get(pid_reply.get(), "(u)", &pid);
  std::string data(size, 'd');
  long before = 0;
  constexpr int kWarmUp = 50;
  for (int i = 0; i < kWarmUp + count; i++) {
    if (i == kWarmUp)
      before = resident_kib(pid);
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "com.zelk.Keystore1", kRootPath, kInterface, "ECSign",
        g_variant_new("(ss@ay)", "key", "sha256",
                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), size, 1)),
        G_VARIANT_TYPE("(ay)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply)
      return 1;
  }
  std::printf("%ld %ld\n", before, resident_kib(pid));
  return 0;
}

// Prints the process IDs of itself, the bus and the mock, and the bus's
// address, then waits to be killed (for a bounded time).
int run_waiting_client() {
  GError *error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  ErrorPtr owned(error);
  if (!bus)
    return 1;
  auto pid_of = [&](const char *name) {
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    guint32 pid = 0;
    if (reply)
      g_variant_get(reply.get(), "(u)", &pid);
    return pid;
  };
  std::printf("%d %u %u %s\n", getpid(), pid_of("org.freedesktop.DBus"),
              pid_of("com.zelk.Keystore1"), g_getenv("DBUS_SYSTEM_BUS_ADDRESS"));
  std::fflush(stdout);
  g_usleep(60 * G_USEC_PER_SEC);
  return 0;
}

// This program, to run as the client; from argv[0], since under valgrind
// /proc/self/exe is valgrind's.
std::string &self() {
  static std::string path;
  return path;
}
std::string self_path() { return self(); }

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// The client's line for `op` when it gets the default answer.
std::string default_line(const Operation &op) {
  std::string answer = std::string(op.method) + ":";
  std::vector<std::string> values = client_values(op);
  for (size_t i = 0; i < values.size(); i++)
    answer += (i > 0 ? "|" : "") + values[i];
  Result result;
  result.ok = true;
  if (g_str_equal(op.reply_type, "(s)")) {
    // Zero bytes and invalid UTF-8 cannot be in a D-Bus text.
    CharPtr valid(g_utf8_make_valid(answer.data(), static_cast<gssize>(answer.size())));
    result.output = valid.get();
  } else {
    result.output = op.has_output() ? answer : "";
  }
  return client_line(op, result);
}

// The client's lines, by method.
std::map<std::string, std::string> by_method(const std::string &out) {
  std::map<std::string, std::string> lines;
  for (const std::string &line : lines_of(out))
    lines[line.substr(0, line.find(' '))] = line;
  return lines;
}

class TempDir {
 public:
  TempDir() : path_(g_dir_make_tmp("keystore-mock-test-XXXXXX", nullptr)) {}
  ~TempDir() {
    GDir *dir = g_dir_open(path_.get(), 0, nullptr);
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
      CharPtr file(g_build_filename(path_.get(), name, nullptr));
      g_remove(file.get());
    }
    if (dir != nullptr)
      g_dir_close(dir);
    g_rmdir(path_.get());
  }
  std::string path() const { return path_.get(); }
  std::string file(const char *name) const { return path() + "/" + name; }
  bool empty() const {
    GDir *dir = g_dir_open(path_.get(), 0, nullptr);
    bool none = dir == nullptr || g_dir_read_name(dir) == nullptr;
    if (dir != nullptr)
      g_dir_close(dir);
    return none;
  }

 private:
  CharPtr path_;
};

// answers.ini, which the mock and the python-dbusmock template answer from,
// says of each method what the interface description says.
TEST(KeystoreMockAnswers, DescribeEachMethodAsTheInterfaceDoes) {
  InterfaceInfoPtr interface = keystore_interface();
  ASSERT_TRUE(interface);
  GKeyFile *file = g_key_file_new();
  std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> owned(file, g_key_file_unref);
  GError *error = nullptr;
  ASSERT_TRUE(
      g_key_file_load_from_file(file, g_getenv("KEYSTORE_TEST_ANSWERS"), G_KEY_FILE_NONE, &error))
      << error->message;
  auto value = [&](const std::string &group, const char *key) {
    CharPtr text(g_key_file_get_value(file, group.c_str(), key, nullptr));
    return text ? std::string(text.get()) : std::string("<none>");
  };
  EXPECT_EQ(value("answers", "separator"), "|");
  EXPECT_EQ(value("answers", "errors"),
            g_dbus_annotation_info_lookup(interface->annotations, "com.zelk.Keystore1.Errors"));
  std::vector<std::string> expected_groups = {"answers"};
  for (GDBusMethodInfo **m = interface->methods; *m != nullptr; m++) {
    std::string group = std::string("method ") + (*m)->name;
    SCOPED_TRACE(group);
    expected_groups.push_back(group);
    auto types = [](GDBusArgInfo **args) {
      std::string joined;
      for (; args != nullptr && *args != nullptr; args++)
        joined += (*args)->signature;
      return joined;
    };
    EXPECT_EQ(value(group, "arguments"), types((*m)->in_args));
    EXPECT_EQ(value(group, "reply"), types((*m)->out_args));
    EXPECT_EQ(value(group, "objects"),
              g_dbus_annotation_info_lookup((*m)->annotations, "com.zelk.Keystore1.Objects"));
  }
  gchar **groups = g_key_file_get_groups(file, nullptr);
  EXPECT_EQ(std::vector<std::string>(groups, groups + g_strv_length(groups)), expected_groups);
  g_strfreev(groups);
}

TEST(KeystoreMockRun, PassesTheExitStatusOn) {
  const struct {
    const char *script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    Outcome outcome = run_mock(run_args({}, {"sh", "-c", c.script}));
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
  }
}

TEST(KeystoreMockRun, SetsTheBusAddressForCommandOnly) {
  Outcome outcome = run_mock(run_args({}, {"sh", "-c", "echo \"$DBUS_SYSTEM_BUS_ADDRESS\""}));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, StartsWith("unix:path="));
  EXPECT_THAT(outcome.out, HasSubstr("/keystore-mock-"));
}

// On the root and, without --keystore, on a keystore of any name.
TEST(KeystoreMockRun, DefaultAnswersMakeEveryFunctionSucceed) {
  std::vector<std::string> expected;
  for (const Operation &op : all_operations())
    expected.push_back(default_line(op));
  for (const char *keystore : {"", "vault"}) {
    SCOPED_TRACE(keystore);
    std::vector<std::string> client = {self_path(), "--client"};
    if (*keystore != '\0')
      client.push_back(keystore);
    Outcome outcome = run_mock(run_args({"--strict"}, client));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(lines_of(outcome.out), expected);
  }
}

// Whether or not --strict is given, as a GDBus service answers; --strict adds
// the status and the list of the calls off the interface, which leaves out
// the standard interfaces. The control interface refuses what the options
// refuse, and quotes no long value whole.
TEST(KeystoreMockRun, AnswersEveryCallAsAGDBusServiceWould) {
  size_t off_contract = 0;
  for (const RawCall &c : raw_calls())
    off_contract += c.off_contract ? 1 : 0;
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "lax");
    std::vector<std::string> options = {"--keystore=vault"};
    if (strict)
      options.push_back("--strict");
    // In the C locale too, the mock's own messages are readable.
    Outcome outcome =
        run_mock(run_args(options, {self_path(), "--raw-client"}), Start().with_env("LC_ALL", "C"));
    EXPECT_EQ(outcome.status, strict ? 3 : 0) << outcome.err;
    std::vector<std::string> lines = lines_of(outcome.out);
    ASSERT_EQ(lines.size(), raw_calls().size()) << outcome.out;
    for (size_t i = 0; i < lines.size(); i++) {
      SCOPED_TRACE(raw_calls()[i].description);
      EXPECT_THAT(lines[i], StartsWith(raw_calls()[i].answer));
      EXPECT_LT(lines[i].size(), 400u);
    }
    size_t told = 0;
    for (const std::string &line : lines_of(outcome.err)) {
      if (line.rfind("keystore-mock: off the interface: ", 0) == 0)
        told++;
      // The mock's own lines; the bus's (dbus-broker's statistics) are its own.
      if (line.rfind("keystore-mock: ", 0) == 0) {
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
      }
    }
    EXPECT_EQ(told, strict ? off_contract : 0) << outcome.err;
  }
}

// A plain GDBusProxy loads the properties, and introspection shows the
// objects there are, with the methods each is called with.
TEST(KeystoreMockRun, GenericClientsPassStrict) {
  InterfaceInfoPtr interface = keystore_interface();
  ASSERT_TRUE(interface);
  std::string all = "com.zelk.Keystore1(";
  std::string on_keystores = "com.zelk.Keystore1(";
  for (GDBusMethodInfo **m = interface->methods; *m != nullptr; m++) {
    all += std::string(m == interface->methods ? "" : ",") + (*m)->name;
    if (g_str_equal(g_dbus_annotation_info_lookup((*m)->annotations, "com.zelk.Keystore1.Objects"),
                    "root keystore"))
      on_keystores += std::string(on_keystores.back() == '(' ? "" : ",") + (*m)->name;
  }
  const std::string standard =
      "org.freedesktop.DBus.Properties org.freedesktop.DBus.Introspectable "
      "org.freedesktop.DBus.Peer ";
  Outcome outcome =
      run_mock(run_args({"--strict", "--keystore=vault"}, {self_path(), "--proxy-client"}));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(lines_of(outcome.out),
            (std::vector<std::string>{
                "('ProtectKey:k',)",
                "/ | com org",
                "/com/zelk/Keystore1 " + standard + all + ") | vault",
                "/com/zelk/Keystore1/vault " + standard + on_keystores + ") |",
                "/com/zelk/Keystore1/other |",
                machine_id_answer(),
            }));
}

// Reading the list leaves it for --strict.
TEST(KeystoreMockRun, StrictSurvivesReadingTheCallsOffTheInterface) {
  std::string script = "m=" + std::string(g_getenv("KEYSTORE_TEST_MOCK")) + "; " + self_path() +
                       " --off-contract-client; $m ctl off-contract; echo $?; $m ctl off-contract"
                       " | wc -l; exit 0";
  Outcome outcome = run_mock(run_args({"--strict"}, {"sh", "-c", script}));
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_EQ(
      lines_of(outcome.out),
      (std::vector<std::string>{
          "ECSign on /com/zelk/Keystore1: arguments (s), where ECSign takes (ssay)", "3", "1"}));
}

// What each option scripts, as the library reports it.
TEST(KeystoreMockRun, OptionsAnswerAsTheySay) {
  Outcome outcome = run_mock(
      run_args({"--keystore", "vault", "--reply=GetReferenceKey=('ref-1',)",
                "--reply=ECSign=(b'sig',)", "--reply=DeleteKey=()",
                "--fail=GenerateKeyPair=MissingKey:no key “k”", "--fail=AesEncrypt=org.example.Odd",
                "--fail=ProtectAesKey=com.zelk.Keystore1.Error.Internal"},
               {self_path(), "--client", "vault"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::map<std::string, std::string> lines = by_method(outcome.out);
  const int missing_key = KEYSTORE_ERROR_MISSING_KEY;
  const int internal = KEYSTORE_ERROR_INTERNAL;
  EXPECT_EQ(lines["ProtectKey"], "ProtectKey ok ProtectKey:t1");
  EXPECT_EQ(lines["GetReferenceKey"], "GetReferenceKey ok ref-1");
  EXPECT_EQ(lines["ECSign"], "ECSign ok sig\\000");
  EXPECT_EQ(lines["DeleteKey"], "DeleteKey ok ");
  EXPECT_EQ(lines["GenerateKeyPair"], "GenerateKeyPair error keystore_dbus_error " +
                                          std::to_string(missing_key) + " no key “k”");
  EXPECT_EQ(lines["ProtectAesKey"], "ProtectAesKey error keystore_dbus_error " +
                                        std::to_string(internal) +
                                        " com.zelk.Keystore1.Error.Internal");
  // An error name of no known domain reaches the caller in GDBus's own.
  EXPECT_THAT(lines["AesEncrypt"], StartsWith("AesEncrypt error g-io-error-quark "));
  EXPECT_EQ(lines["AesDecrypt"], default_line(operation("keystore_aes_decrypt")));
}

// Each of the service's errors by its short name, in the library's domain
// under its own code.
TEST(KeystoreMockRun, ShortErrorNamesGiveTheLibrarysCodes) {
  const struct {
    const char *name;
    KeystoreError code;
  } errors[] = {
      {"Command", KEYSTORE_ERROR_COMMAND},
      {"Init", KEYSTORE_ERROR_INIT},
      {"NoSuchKeystore", KEYSTORE_ERROR_NO_SUCH_KEYSTORE},
      {"NoSpaceLeft", KEYSTORE_ERROR_NO_SPACE_LEFT},
      {"NotSupported", KEYSTORE_ERROR_NOT_SUPPORTED},
      {"IncompatibleKey", KEYSTORE_ERROR_INCOMPATIBLE_KEY},
      {"InvalidArgs", KEYSTORE_ERROR_INVALID_ARGS},
      {"MissingKey", KEYSTORE_ERROR_MISSING_KEY},
      {"UndeletableKey", KEYSTORE_ERROR_UNDELETABLE_KEY},
      {"DisabledByPolicy", KEYSTORE_ERROR_DISABLED_BY_POLICY},
      {"Internal", KEYSTORE_ERROR_INTERNAL},
  };
  // One method per error, all in one run.
  ASSERT_EQ(std::size(errors), all_operations().size());
  std::vector<std::string> options;
  for (size_t i = 0; i < std::size(errors); i++)
    options.push_back(std::string("--fail=") + all_operations()[i].method + "=" + errors[i].name +
                      ":" + errors[i].name);
  Outcome outcome = run_mock(run_args(options, {self_path(), "--client"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::map<std::string, std::string> lines = by_method(outcome.out);
  for (size_t i = 0; i < std::size(errors); i++) {
    const char *method = all_operations()[i].method;
    EXPECT_EQ(lines[method], std::string(method) + " error keystore_dbus_error " +
                                 std::to_string(errors[i].code) + " " + errors[i].name);
  }
}

TEST(KeystoreMockRun, CallsOnOtherKeystoresFindNoKeystore) {
  Outcome outcome = run_mock(run_args({"--keystore=vault"}, {self_path(), "--client", "other"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::map<std::string, std::string> lines = by_method(outcome.out);
  for (const Operation &op : all_operations()) {
    SCOPED_TRACE(op.method);
    if (op.takes_keystore)
      EXPECT_EQ(lines[op.method], std::string(op.method) + " error keystore_dbus_error " +
                                      std::to_string(KEYSTORE_ERROR_NO_SUCH_KEYSTORE) +
                                      " No such keystore");
    else
      EXPECT_EQ(lines[op.method], default_line(op));
  }
}

// The arguments as the log has them: GVariant text, bytes as x'hex'.
std::string logged(GVariant *body) {
  std::string text = "(";
  for (gsize i = 0; i < g_variant_n_children(body); i++) {
    VariantPtr child(g_variant_get_child_value(body, i));
    text += i > 0 ? ", " : "";
    if (g_variant_is_of_type(child.get(), G_VARIANT_TYPE_BYTESTRING)) {
      gsize length = 0;
      const auto *data =
          static_cast<const guchar *>(g_variant_get_fixed_array(child.get(), &length, 1));
      text += "x'";
      for (gsize j = 0; j < length; j++) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", data[j]);
        text += hex;
      }
      text += "'";
    } else {
      CharPtr printed(g_variant_print(child.get(), FALSE));
      text += printed.get();
    }
  }
  return text + (g_variant_n_children(body) == 1 ? ",)" : ")");
}

TEST(KeystoreMockRun, LogsEachCallWithObjectAndArguments) {
  TempDir dir;
  std::string log = dir.file("calls.log");
  Outcome outcome =
      run_mock(run_args({"--keystore=vault", "--log", log}, {self_path(), "--client", "vault"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> expected;
  for (const Operation &op : all_operations()) {
    std::vector<std::string> values = client_values(op);
    VariantPtr body(g_variant_ref_sink(body_of(op, arguments_from(op, values))));
    expected.push_back(std::string(op.method) + " " + object_path(op, "vault") + " " +
                       logged(body.get()));
  }
  EXPECT_EQ(lines_of(read_file(log)), expected);
  // It holds what programs sent, keys included.
  GStatBuf info;
  ASSERT_EQ(g_stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KeystoreMockRun, DelayHoldsUpOnlyItsMethod) {
  Outcome outcome =
      run_mock(run_args({"--delay=GetReferenceKey=3000"}, {self_path(), "--delay-client"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(lines_of(outcome.out),
            (std::vector<std::string>{default_line(operation("keystore_get_reference_key")),
                                      default_line(operation("keystore_ec_sign")), "not held up"}));
}

// A SHA-256 digest, the usual ECSign argument, is logged whole; a line
// longer than 4096 bytes is cut there and says so.
TEST(KeystoreMockRun, LogsDigestsWholeAndCutsOnlyLongLines) {
  TempDir dir;
  std::string log = dir.file("calls.log");
  Outcome outcome = run_mock(run_args({"--log", log}, {self_path(), "--log-client"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> lines = lines_of(read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ECSign /com/zelk/Keystore1 ('pair-7', 'sha256', "
            "x'0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8')");
  // Cut at a character's start: 2031 two-byte characters after the head's 33
  // bytes.
  std::string line = "ProtectKey /com/zelk/Keystore1 ('";
  for (int i = 0; i < 2031; i++)
    line += "é";
  EXPECT_EQ(lines[1], line + "... (cut; the body has 5001 bytes)");
}

// The record of calls is bounded: 1,000 more calls of 1 MiB leave the mock's
// memory where it was (within a margin far below what they carried).
TEST(KeystoreMockRun, MemoryStaysFlatOverLargeCalls) {
#if defined(__SANITIZE_THREAD__)
  // Every byte copied goes through ThreadSanitizer's memcpy: a gigabyte each
  // way takes longer than the harness waits, and says nothing of threads.
  GTEST_SKIP() << "a gigabyte of calls is too slow under ThreadSanitizer";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, up to 256 MiB: what
  // the mock holds is measured in the plain build.
  GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
#endif
  TempDir dir;
  Outcome outcome =
      run_mock(run_args({"--log", dir.file("calls.log")},
                        {self_path(), "--memory-client", "1000", std::to_string(1 << 20)}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  long before = -1;
  long after = -1;
  ASSERT_EQ(std::sscanf(outcome.out.c_str(), "%ld %ld", &before, &after), 2) << outcome.out;
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 32 * 1024) << "KiB before " << before << ", after " << after;
}

TEST(KeystoreMockRun, StrictFailsAnOffContractCall) {
  // The client's call fails, and its own status 1 is kept; 3 would only
  // replace a 0. The list says why all the same.
  Outcome planted = run_mock(run_args({"--strict"}, {self_path(), "--off-contract-client"}));
  EXPECT_EQ(planted.status, 1);
  EXPECT_THAT(planted.err,
              HasSubstr("keystore-mock: off the interface: ECSign on /com/zelk/Keystore1: "
                        "arguments (s), where ECSign takes (ssay)\n"));

  Outcome clean = run_mock(run_args({"--strict"}, {self_path(), "--client"}));
  EXPECT_EQ(clean.status, 0) << clean.err;
  // Without --strict the status is the program's own: the call failed.
  Outcome lax = run_mock(run_args({}, {self_path(), "--off-contract-client"}));
  EXPECT_EQ(lax.status, 1) << lax.err;
}

// Nothing is left, however the run ends: no bus, no mock, no socket.
TEST(KeystoreMockRun, LeavesNothingBehind) {
  const struct {
    const char *description;
    bool to_command;  // the signal goes to COMMAND, not to run
    int signal;
    int status;
  } cases[] = {
      {"COMMAND killed", true, SIGKILL, 128 + SIGKILL},
      {"run interrupted", false, SIGINT, 128 + SIGINT},
      {"run terminated", false, SIGTERM, 128 + SIGTERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string> args = run_args({}, {self_path(), "--waiting-client"});
    std::vector<const char *> argv = {g_getenv("KEYSTORE_TEST_MOCK")};
    for (const std::string &arg : args)
      argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GError *error = nullptr;
    ObjectPtr<GSubprocess> run(
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error));
    ErrorPtr owned(error);
    ASSERT_TRUE(run) << error->message;
    ObjectPtr<GDataInputStream> out(
        g_data_input_stream_new(g_subprocess_get_stdout_pipe(run.get())));
    // The client prints its line at once; the read ends if run ends.
    CharPtr line(g_data_input_stream_read_line_utf8(out.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(line);
    int command = 0;
    unsigned bus = 0;
    unsigned mock = 0;
    char address[256] = "";
    ASSERT_EQ(std::sscanf(line.get(), "%d %u %u %255s", &command, &bus, &mock, address), 4)
        << line.get();
    ASSERT_GT(bus, 0u);
    ASSERT_GT(mock, 0u);
    pid_t target = c.to_command ? command : atoi(g_subprocess_get_identifier(run.get()));
    ASSERT_EQ(kill(target, c.signal), 0);
    bool done = false;
    g_subprocess_wait_async(
        run.get(), nullptr,
        [](GObject *, GAsyncResult *, gpointer data) { *static_cast<bool *>(data) = true; }, &done);
    ASSERT_TRUE(wait_until("run to end", [&] { return done; }));
    EXPECT_EQ(status_of(run.get()), c.status);
    EXPECT_EQ(kill(static_cast<pid_t>(bus), 0), -1) << "the bus is still there";
    EXPECT_EQ(kill(static_cast<pid_t>(mock), 0), -1) << "the mock is still there";
    std::string socket = std::string(address).substr(strlen("unix:path="));
    socket = socket.substr(0, socket.find(','));
    EXPECT_FALSE(g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) << socket;
    CharPtr dir(g_path_get_dirname(socket.c_str()));
    EXPECT_FALSE(g_file_test(dir.get(), G_FILE_TEST_EXISTS)) << dir.get();
  }
}

// A refused value stops everything before it starts: one line, status 2,
// no bus (no directory for its socket) and no COMMAND.
TEST(KeystoreMockRun, RefusesBadValuesBeforeStarting) {
  const std::vector<std::string> cases[] = {
      {"--reply=GetReferenceKey=('unterminated"},
      {"--reply=GetReferenceKey=(b'bytes',)"},
      {"--reply=GetReferenceKey='not a tuple'"},
      {"--reply=Sign=('x',)"},
      {"--reply", "no-equals-sign"},
      {"--fail=ECSign=NoSuchError"},
      {"--fail=Sign=MissingKey"},
      {"--fail=ECSign=MissingKey", "--reply=ECSign=(b'',)"},
      {"--delay=ECSign=soon"},
      {"--delay=ECSign=-1"},
      {"--keystore=../etc"},
      {"--keystore="},
      {"--bus-config=/nonexistent/bus.conf"},
      {"--no-such-option"},
  };
  for (const std::vector<std::string> &options : cases) {
    SCOPED_TRACE(options.back());
    TempDir tmp;
    std::string marker = tmp.file("command-ran");
    Outcome outcome =
        run_mock(run_args(options, {"touch", marker}), Start().with_tmpdir(tmp.path()));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, StartsWith("keystore-mock: "));
    EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
    EXPECT_TRUE(tmp.empty()) << "something started";
  }
}

// A refused value is quoted no longer than 60 bytes, and every message is
// readable in the C locale.
TEST(KeystoreMockRun, RefusalsQuoteValuesShortAndInAscii) {
  const std::string long_value(100000, 'x');
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {run_args({"--reply=GetReferenceKey=" + long_value}, {"true"}),
       "keystore-mock: --reply 'GetReferenceKey=" + std::string(44, 'x') +
           "'... (100016 bytes): '" + std::string(60, 'x') +
           "'... (100000 bytes) is not GVariant text of a GetReferenceKey reply (s): "},
      {run_args({"--keystore=" + long_value}, {"true"}),
       "keystore-mock: --keystore '" + std::string(60, 'x') + "'... (100000 bytes): '" +
           std::string(60, 'x') + "'... (100000 bytes) is not a keystore name"},
      {{"unexpected"}, "keystore-mock: unexpected argument 'unexpected'"},
      {{"ctl", "reply", "GetReferenceKey", "(1,)"},
       "keystore-mock: ctl reply: '(1,)' is not GVariant text of a GetReferenceKey reply (s): "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    Outcome outcome = run_mock(c.args, Start().with_env("LC_ALL", "C"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, StartsWith(c.message));
    EXPECT_LT(outcome.err.size(), 400u);
    EXPECT_EQ(outcome.err.find('?'), std::string::npos) << outcome.err;
  }
  // GLib's own texts too.
  Outcome help = run_mock({"--help"}, Start().with_env("LC_ALL", "C"));
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("keystore-mock [OPTION...]"));
  EXPECT_EQ(help.out.find('?'), std::string::npos) << help.out;
}

// Without run, the mock and its controls join only a bus that the caller
// names, and never the machine's own.
TEST(KeystoreMockServe, NeverJoinsTheMachinesSystemBus) {
  const char *const addresses[] = {nullptr, "unix:path=/run/dbus/system_bus_socket",
                                   "unix:path=/var/run/dbus/system_bus_socket"};
  for (const char *address : addresses) {
    SCOPED_TRACE(address != nullptr ? address : "unset");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"ctl", "calls"}}) {
      Outcome outcome = run_mock(args, Start().with_env("DBUS_SYSTEM_BUS_ADDRESS", address));
      EXPECT_EQ(outcome.status, 2);
      EXPECT_THAT(outcome.err, StartsWith("keystore-mock: DBUS_SYSTEM_BUS_ADDRESS "));
      EXPECT_EQ(outcome.out, "");
    }
  }
}

TEST(KeystoreMockRun, Exits125NamingWhatCannotStart) {
  TempDir dir;
  std::string garbage = dir.file("garbage.conf");
  ASSERT_TRUE(g_file_set_contents(garbage.c_str(), "<busconfig>", -1, nullptr));
  // The tests' bus without the service's hole: the mock cannot own its name.
  std::string config = read_file(g_getenv("KEYSTORE_TEST_BUS_CONFIG"));
  std::string hole = "<allow own=\"com.zelk.Keystore1\"/>";
  ASSERT_NE(config.find(hole), std::string::npos);
  config.erase(config.find(hole), hole.size());
  std::string no_own = dir.file("no-own.conf");
  ASSERT_TRUE(g_file_set_contents(no_own.c_str(), config.c_str(), -1, nullptr));

  const struct {
    std::string config;
    const char *cause;
  } cases[] = {
      {garbage, "keystore-mock: cannot start the bus: "},
      {no_own, "keystore-mock: cannot start the mock service: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cause);
    std::string marker = dir.file("command-ran");
    Outcome outcome = run_mock({"run", "--bus-config=" + c.config, "--", "touch", marker});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_THAT(outcome.err, HasSubstr(c.cause));
    EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
  }
}

// ctl, as a shell test steers the mock, and its refusals.
TEST(KeystoreMockCtl, ChangesAnswersAndReadsCalls) {
  std::string mock = g_getenv("KEYSTORE_TEST_MOCK");
  std::string script = "set -e; m=" + mock + "; c=" + self_path() +
                       "\n$m ctl keystore vault"
                       "\n$m ctl reply GetReferenceKey \"('ref-2',)\""
                       "\n$m ctl fail ECSign NoSpaceLeft 'disk full'"
                       "\n$c --client vault"
                       "\n$m ctl calls | wc -l"
                       "\n$m ctl wait 11 5"
                       "\n$m ctl reset"
                       "\n$m ctl calls | wc -l"
                       "\n$m ctl off-contract"
                       "\n$m ctl reply GetReferenceKey '(1,)' 2>/dev/null || echo refused $?";
  Outcome outcome = run_mock(run_args({}, {"sh", "-c", script}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> lines = lines_of(outcome.out);
  ASSERT_EQ(lines.size(), 11u + 3) << outcome.out;
  std::map<std::string, std::string> calls = by_method(outcome.out);
  EXPECT_EQ(calls["ProtectKey"], "ProtectKey ok ProtectKey:t1");
  EXPECT_EQ(calls["GetReferenceKey"], "GetReferenceKey ok ref-2");
  EXPECT_EQ(calls["ECSign"], "ECSign error keystore_dbus_error " +
                                 std::to_string(KEYSTORE_ERROR_NO_SPACE_LEFT) + " disk full");
  EXPECT_EQ(lines[11], "11");
  EXPECT_EQ(lines[12], "0");
  EXPECT_EQ(lines[13], "refused 2");
}

// The rest of the control interface through ctl: the answer of every
// method at once, holding, the keystores there are, and the record.
TEST(KeystoreMockCtl, CoversTheControlInterface) {
  std::string mock = g_getenv("KEYSTORE_TEST_MOCK");
  TempDir dir;
  std::string held = dir.file("held.out");
  std::string script = "set -e; m=" + mock + "; c=" + self_path() +
                       "\n$m ctl keystores vault"
                       "\n$c --client other | grep '^ProtectKey '"
                       "\n$m ctl reply-all \"(b'all',)\""
                       "\n$c --client | grep '^ECSign '"
                       "\n$m ctl fail-all Internal broken"
                       "\n$c --client | grep '^ECSign '"
                       "\n$m ctl echo"
                       "\n$c --client | grep '^GetReferenceKey '"
                       "\n$m ctl clear-calls"
                       "\n$m ctl calls | wc -l"
                       "\n$m ctl hold"
                       "\n$c --client vault > " +
                       held +
                       " &"
                       "\n$m ctl wait 1"
                       "\n$m ctl calls | wc -l"
                       "\n$m ctl release"
                       "\nwait $!"
                       "\nhead -1 " +
                       held +
                       "\n$m ctl body 0"
                       "\n$m ctl body 11 2>&1 || echo refused $?"
                       "\n$m ctl ignore";
  Outcome outcome = run_mock(run_args({}, {"sh", "-c", script}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(
      lines_of(outcome.out),
      (std::vector<std::string>{
          "ProtectKey error keystore_dbus_error " +
              std::to_string(KEYSTORE_ERROR_NO_SUCH_KEYSTORE) + " No such keystore",
          "ECSign ok all\\000",
          "ECSign error keystore_dbus_error " + std::to_string(KEYSTORE_ERROR_INTERNAL) + " broken",
          default_line(operation("keystore_get_reference_key")),
          "0",
          "1",
          "ProtectKey ok ProtectKey:t1",
          "('t1',)",
          "keystore-mock: ctl GetBody: No call 11: 11 recorded, counted from 0",
          "refused 1",
      }));
}

// What ctl cannot run it names, and says how to run it; exit status 2.
TEST(KeystoreMockCtl, NamesWhatItCannotRun) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"ctl", "frob"}, "keystore-mock: unknown command 'frob' (reset, clear-calls, keystore, "},
      {{"ctl", "reply", "GetReferenceKey"},
       "keystore-mock: usage: keystore-mock ctl reply METHOD VALUE\n"},
      {{"ctl", "body", "first"}, "keystore-mock: ctl body: INDEX is the number of a call"},
      {{"ctl", "keystores", "ok", "a/b"}, "keystore-mock: ctl keystores: 'a/b' is not a keystore"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    Outcome outcome = run_mock(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, StartsWith(c.message));
  }
  Outcome version = run_mock({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_THAT(version.out, ::testing::MatchesRegex("keystore-mock [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && g_strcmp0(argv[1], "--client") == 0)
    return run_client(argc > 2 ? argv[2] : nullptr);
  if (argc >= 2 && g_strcmp0(argv[1], "--delay-client") == 0)
    return run_delay_client();
  if (argc >= 2 && g_strcmp0(argv[1], "--off-contract-client") == 0)
    return run_off_contract_client();
  if (argc >= 2 && g_strcmp0(argv[1], "--waiting-client") == 0)
    return run_waiting_client();
  if (argc >= 2 && g_strcmp0(argv[1], "--raw-client") == 0)
    return run_raw_client();
  if (argc >= 2 && g_strcmp0(argv[1], "--proxy-client") == 0)
    return run_proxy_client();
  if (argc >= 2 && g_strcmp0(argv[1], "--log-client") == 0)
    return run_log_client();
  if (argc >= 4 && g_strcmp0(argv[1], "--memory-client") == 0)
    return run_memory_client(atoi(argv[2]), static_cast<gsize>(atol(argv[3])));
  CharPtr path(g_canonicalize_filename(argv[0], nullptr));
  self() = path.get();
  return run_tests(argc, argv, Setup::kNoBus);
}
