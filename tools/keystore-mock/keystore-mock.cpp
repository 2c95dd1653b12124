// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock: a stand-in for the keystore service on a private bus. It
// records every method call with its body as received, whatever the
// signature, and answers as its options and its control object say. It
// knows nothing of what the keystore methods mean, but it holds each call to
// the interface description: a call that does not fit is answered with
// GDBus's own error, as a real service would answer it, and is kept in a
// list for the harness or `run --strict` to fail the test that made it.
//
// `keystore-mock run` and `keystore-mock ctl` are in mock-run.cpp and
// mock-ctl.cpp.
//
// A message filter takes the calls before GDBus's own dispatch, so that the
// mock sees and records the calls that dispatch would refuse.
#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mock-commands.h"
#include "mock-protocol.h"
#include "mock-script.h"

namespace {

using mock_script::MethodScript;
using mock_script::VariantPtr;

using mock_protocol::kControlInterface;
using mock_protocol::kControlPath;
using mock_protocol::kInterface;
using mock_protocol::kRootPath;
using mock_protocol::kServiceName;

constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kFailed[] = "org.freedesktop.DBus.Error.Failed";

constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kPeer[] = "org.freedesktop.DBus.Peer";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// A log line longer than this many bytes is cut there: enough for the texts
// and a digest or signature of a usual call, whole.
constexpr gsize kLogLineBytes = 4096;

// The record keeps the bodies of the last kKeptBodies calls, no more than
// kKeptBytes of them in all besides the latest, which is always kept; of
// older calls it keeps the object, interface, method and signature.
constexpr size_t kKeptBodies = 4096;
constexpr gsize kKeptBytes = 16 * 1024 * 1024;

// What GDBus gives every object it exports.
constexpr char kStandardXml[] = R"xml(<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="GetAll">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="a{sv}" name="properties" direction="out"/>
    </method>
    <method name="Set">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg type="s" name="interface_name"/>
      <arg type="a{sv}" name="changed_properties"/>
      <arg type="as" name="invalidated_properties"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg type="s" name="xml_data" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg type="s" name="machine_uuid" direction="out"/>
    </method>
  </interface>
</node>
)xml";

constexpr char kControlXml[] = R"xml(<node>
  <interface name="org.libkeystore.Mock">
    <!-- Back to the options' keystores and answers; forgets the calls. -->
    <method name="Reset"/>
    <!-- Forgets the calls received, and keeps the keystores and answers. -->
    <method name="ClearCalls"/>
    <method name="AddKeystore">
      <arg name="name" type="s" direction="in"/>
    </method>
    <!-- Exactly these keystores exist from now on. -->
    <method name="SetKeystores">
      <arg name="names" type="as" direction="in"/>
    </method>
    <method name="ReplyWith">
      <arg name="body" type="v" direction="in"/>
    </method>
    <method name="FailWith">
      <arg name="error_name" type="s" direction="in"/>
      <arg name="message" type="s" direction="in"/>
    </method>
    <method name="IgnoreCalls"/>
    <!-- Keeps the answers to calls from now on until ReleaseAnswers. -->
    <method name="HoldAnswers"/>
    <!-- Gives the held calls their answers, in order, and holds no more. -->
    <method name="ReleaseAnswers"/>
    <!-- Answers once this many calls have arrived since the last Reset or ClearCalls. -->
    <method name="WaitForCalls">
      <arg name="count" type="u" direction="in"/>
    </method>
    <!-- Answers each call from its own arguments; see echo(). -->
    <method name="EchoCalls"/>
    <!-- Object, interface, method, signature and arguments as the log prints them. -->
    <method name="GetCalls">
      <arg name="calls" type="a(sssss)" direction="out"/>
    </method>
    <!-- Replies with the body of call `index` (from 0) itself, whatever its type. -->
    <method name="GetBody">
      <arg name="index" type="u" direction="in"/>
    </method>
    <!-- Every call that did not fit the interface since the mock started. -->
    <method name="GetViolations">
      <arg name="violations" type="as" direction="out"/>
    </method>
    <!-- The same as GetViolations, under its older name: it forgets nothing. -->
    <method name="TakeViolations">
      <arg name="violations" type="as" direction="out"/>
    </method>
    <!-- The method answers with the reply in GVariant text, from now on. -->
    <method name="SetReply">
      <arg name="method" type="s" direction="in"/>
      <arg name="reply" type="s" direction="in"/>
    </method>
    <!-- The method fails with the error (short or full name) from now on. -->
    <method name="SetError">
      <arg name="method" type="s" direction="in"/>
      <arg name="error_name" type="s" direction="in"/>
      <arg name="message" type="s" direction="in"/>
    </method>
    <!-- The method answers after this many milliseconds from now on. -->
    <method name="SetDelay">
      <arg name="method" type="s" direction="in"/>
      <arg name="milliseconds" type="u" direction="in"/>
    </method>
    <!-- The calls since the last Reset or ClearCalls, one line each as the log has them. -->
    <method name="GetCallLog">
      <arg name="lines" type="as" direction="out"/>
    </method>
  </interface>
</node>
)xml";

struct MessageDeleter {
  void operator()(GDBusMessage *m) const { g_object_unref(m); }
};
using MessagePtr = std::unique_ptr<GDBusMessage, MessageDeleter>;

struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo *info) const { g_dbus_node_info_unref(info); }
};
using NodePtr = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

struct Call {
  std::string path;
  std::string interface;
  std::string method;
  std::string signature;
  gsize size = 0;   // of the body's serialisation
  VariantPtr body;  // null once the record no longer keeps it
};

// A WaitForCalls that has not been answered yet.
struct Waiter {
  guint32 count;
  MessagePtr call;
};

// How methods without an answer of their own answer.
enum class Answer { kDefault, kReply, kFail, kIgnore, kEcho };

struct Mock;

// Calls from the GDBus worker thread, for the main loop. Guarded by a mutex
// of its own rather than only by GLib's, which ThreadSanitizer cannot see.
// The filter owns it: GDBus may still be running the filter when
// g_dbus_connection_remove_filter() returns, and frees it through the
// filter's destroy notify once it cannot be.
struct Inbox {
  Mock *mock = nullptr;
  std::mutex mutex;
  std::deque<MessagePtr> messages;
};

struct FileDeleter {
  void operator()(FILE *file) const { std::fclose(file); }
};

struct Mock {
  GDBusConnection *connection = nullptr;
  mock_script::InterfacePtr interface;
  // The interface as keystore objects have it: the methods called there.
  mock_script::InterfacePtr keystore_object_interface;
  mock_script::InterfacePtr control_interface;
  NodePtr standard;
  mock_script::Answers answers;
  GMainLoop *loop = nullptr;
  std::unique_ptr<FILE, FileDeleter> log;
  int exit_status = 0;

  // As the options set it up, for Reset to go back to.
  mock_script::Script options;

  std::vector<Call> calls;
  size_t first_kept = 0;  // the oldest call whose body is kept
  gsize kept_bytes = 0;
  // Every well-formed keystore name exists, or those in keystore_paths only.
  bool any_keystore = true;
  std::set<std::string> keystore_paths;
  std::map<std::string, MethodScript> methods;
  Answer answer = Answer::kDefault;
  VariantPtr reply_body;  // null for "()"
  std::string error_name;
  std::string error_message;
  bool holding = false;
  std::vector<MessagePtr> held;
  std::vector<Waiter> waiters;
  // Kept across Reset, which a test may call halfway, and never forgotten,
  // so that reading them leaves them for `run --strict`.
  std::vector<std::string> violations;

  Inbox *inbox = nullptr;  // the filter's, while the loop runs
};

// Cuts `text` to at most `limit` bytes, at the start of a UTF-8 character.
void cut_utf8(std::string *text, gsize limit) {
  if (text->size() <= limit)
    return;
  gsize end = limit;
  while (end > 0 && (static_cast<guchar>((*text)[end]) & 0xC0) == 0x80)
    end--;
  text->resize(end);
}

// Appends `value` in GVariant text, but byte strings as x'0aff' (two hex
// digits a byte), to `out`; stops early once `out` is longer than `limit`,
// so that a large body costs no more than the part that is shown.
void print_value(GVariant *value, std::string *out, gsize limit) {
  if (out->size() > limit)
    return;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    static constexpr char kHex[] = "0123456789abcdef";
    gsize length = 0;
    const auto *data = static_cast<const guchar *>(g_variant_get_fixed_array(value, &length, 1));
    gsize shown = std::min(length, (limit - out->size()) / 2 + 1);
    *out += "x'";
    for (gsize i = 0; i < shown; i++) {
      *out += kHex[data[i] >> 4];
      *out += kHex[data[i] & 0xF];
    }
    if (shown == length)
      *out += '\'';
    return;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    gsize length = 0;
    const gchar *text = g_variant_get_string(value, &length);
    // Cut, if at all, at the start of a character.
    gsize taken = std::min(length, limit - out->size() + 1);
    while (taken < length && taken > 0 && (static_cast<guchar>(text[taken]) & 0xC0) == 0x80)
      taken--;
    std::string head(text, taken);
    g_autoptr(GVariant) shown = g_variant_ref_sink(g_variant_new_string(head.c_str()));
    g_autofree gchar *printed = g_variant_print(shown, FALSE);
    *out += printed;
    return;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE)) {
    gsize n = g_variant_n_children(value);
    *out += '(';
    for (gsize i = 0; i < n && out->size() <= limit; i++) {
      g_autoptr(GVariant) child = g_variant_get_child_value(value, i);
      if (i > 0)
        *out += ", ";
      print_value(child, out, limit);
    }
    *out += n == 1 ? ",)" : ")";
    return;
  }
  // Off the interface: anything, printed whole only if it is small.
  if (g_variant_get_size(value) > limit) {
    *out += std::string("<") + g_variant_get_type_string(value) + " of " +
            std::to_string(g_variant_get_size(value)) + " bytes>";
    return;
  }
  g_autofree gchar *printed = g_variant_print(value, FALSE);
  *out += printed;
}

// The call's arguments as the log prints them.
std::string arguments_of(const Call &c, gsize limit) {
  if (!c.body)
    return "<" + std::to_string(c.size) + " bytes, no longer kept>";
  std::string out;
  print_value(c.body.get(), &out, limit);
  return out;
}

// One line of the log: method, object and arguments, cut after
// kLogLineBytes bytes.
std::string log_line_of(const Call &c) {
  std::string line = c.method + " " + c.path + " ";
  line += arguments_of(c, kLogLineBytes - std::min(line.size(), kLogLineBytes));
  if (line.size() > kLogLineBytes) {
    cut_utf8(&line, kLogLineBytes);
    line += "... (cut; the body has " + std::to_string(c.size) + " bytes)";
  }
  return line;
}

bool wants_reply(GDBusMessage *call) {
  return (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
}

bool send(const Mock &mock, GDBusMessage *message, GError **error) {
  return g_dbus_connection_send_message(mock.connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                        nullptr, error);
}

void send_error(const Mock &mock, GDBusMessage *call, const char *name, const char *message) {
  g_autoptr(GDBusMessage) answer = g_dbus_message_new_method_error_literal(call, name, message);
  g_autoptr(GError) error = nullptr;
  if (!send(mock, answer, &error))
    g_printerr("keystore-mock: cannot send an error: %s\n", error->message);
}

// Replies with `body`, a tuple (consumed if floating).
void reply(const Mock &mock, GDBusMessage *call, GVariant *body) {
  g_autoptr(GVariant) owned = g_variant_ref_sink(body);
  if (!wants_reply(call))
    return;
  g_autoptr(GDBusMessage) answer = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_body(answer, owned);
  g_autoptr(GError) error = nullptr;
  if (!send(mock, answer, &error)) {
    // D-Bus cannot carry every GVariant; say so rather than leave the caller waiting.
    g_autofree gchar *message =
        g_strdup_printf("keystore-mock cannot send the reply: %s", error->message);
    g_printerr("%s\n", message);
    send_error(mock, call, kFailed, message);
  }
}

void fail(const Mock &mock, GDBusMessage *call, const char *name, const char *message) {
  if (wants_reply(call))
    send_error(mock, call, name, message);
}

void fail_control(const Mock &mock, GDBusMessage *call, const char *name,
                  const std::string &message) {
  fail(mock, call, name, message.c_str());
}

void reply_control(const Mock &mock, GDBusMessage *call, GVariant *body) {
  reply(mock, call, body);
}

// Defined with the handling of calls to the service, below.
void answer(Mock &mock, GDBusMessage *call);
void answer_waiters(Mock &mock);

// The control methods. `body` has the signature the table gives.

// Fails the calls that are still held and the waits that are still open, so
// that nobody is left waiting on what a reset forgets.
void drop_pending(Mock &mock) {
  mock.holding = false;
  for (const MessagePtr &message : mock.held)
    fail(mock, message.get(), kFailed, "The mock was reset");
  mock.held.clear();
  for (const Waiter &waiter : mock.waiters)
    fail_control(mock, waiter.call.get(), kFailed, "The mock was reset");
  mock.waiters.clear();
}

std::string keystore_path(const std::string &name) { return std::string(kRootPath) + "/" + name; }

void clear_calls(Mock &mock) {
  mock.calls.clear();
  mock.first_kept = 0;
  mock.kept_bytes = 0;
}

// Back to the keystores and answers that the options set up.
void restore_options(Mock &mock) {
  mock.any_keystore = mock.options.keystores.empty();
  mock.keystore_paths.clear();
  for (const std::string &name : mock.options.keystores)
    mock.keystore_paths.insert(keystore_path(name));
  mock.methods.clear();
  for (const auto &[name, script] : mock.options.methods) {
    MethodScript &copy = mock.methods[name];
    if (script.reply)
      copy.reply.reset(g_variant_ref(script.reply.get()));
    copy.error_name = script.error_name;
    copy.error_message = script.error_message;
    copy.delay_ms = script.delay_ms;
  }
}

void do_reset(Mock &mock, GDBusMessage *call, GVariant *) {
  drop_pending(mock);
  clear_calls(mock);
  restore_options(mock);
  mock.answer = Answer::kDefault;
  mock.reply_body.reset();
  mock.error_name.clear();
  mock.error_message.clear();
  reply_control(mock, call, g_variant_new("()"));
}

// Held calls stay held, and open waits count the calls from now on.
void do_clear_calls(Mock &mock, GDBusMessage *call, GVariant *) {
  clear_calls(mock);
  reply_control(mock, call, g_variant_new("()"));
}

void do_add_keystore(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *name = nullptr;
  g_variant_get(body, "(&s)", &name);
  std::string problem;
  if (!mock_script::check_keystore_name(name, &problem)) {
    fail_control(mock, call, kInvalidArgs, problem);
    return;
  }
  if (!mock.any_keystore)
    mock.keystore_paths.insert(keystore_path(name));
  reply_control(mock, call, g_variant_new("()"));
}

void do_set_keystores(Mock &mock, GDBusMessage *call, GVariant *body) {
  g_autofree const gchar **names = nullptr;
  g_variant_get(body, "(^a&s)", &names);
  std::set<std::string> paths;
  std::string problem;
  for (const gchar **name = names; *name != nullptr; name++) {
    if (!mock_script::check_keystore_name(*name, &problem)) {
      fail_control(mock, call, kInvalidArgs, problem);
      return;
    }
    paths.insert(keystore_path(*name));
  }
  mock.any_keystore = false;
  mock.keystore_paths = std::move(paths);
  reply_control(mock, call, g_variant_new("()"));
}

void do_reply_with(Mock &mock, GDBusMessage *call, GVariant *body) {
  VariantPtr inner;
  {
    GVariant *value = nullptr;
    g_variant_get(body, "(v)", &value);
    inner.reset(value);
  }
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_TUPLE)) {
    fail_control(mock, call, kInvalidArgs,
                 std::string("A reply body must be a tuple, not '") +
                     g_variant_get_type_string(inner.get()) + "'");
    return;
  }
  mock.answer = Answer::kReply;
  mock.reply_body = std::move(inner);
  reply_control(mock, call, g_variant_new("()"));
}

// A variant cannot hold "()" on D-Bus, so an empty reply is asked for by
// calling ReplyWith without arguments.
void do_reply_empty(Mock &mock, GDBusMessage *call, GVariant *) {
  mock.answer = Answer::kReply;
  mock.reply_body.reset();
  reply_control(mock, call, g_variant_new("()"));
}

void do_fail_with(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *name = nullptr;
  const gchar *message = nullptr;
  g_variant_get(body, "(&s&s)", &name, &message);
  // Error names follow the rules of interface names.
  if (!g_dbus_is_interface_name(name)) {
    fail_control(mock, call, kInvalidArgs, "Not a D-Bus error name: " + mock_script::quoted(name));
    return;
  }
  mock.answer = Answer::kFail;
  mock.error_name = name;
  mock.error_message = message;
  reply_control(mock, call, g_variant_new("()"));
}

void do_ignore_calls(Mock &mock, GDBusMessage *call, GVariant *) {
  mock.answer = Answer::kIgnore;
  reply_control(mock, call, g_variant_new("()"));
}

void do_hold_answers(Mock &mock, GDBusMessage *call, GVariant *) {
  mock.holding = true;
  reply_control(mock, call, g_variant_new("()"));
}

void do_release_answers(Mock &mock, GDBusMessage *call, GVariant *) {
  mock.holding = false;
  std::vector<MessagePtr> held = std::move(mock.held);
  mock.held.clear();
  for (const MessagePtr &message : held)
    answer(mock, message.get());
  reply_control(mock, call, g_variant_new("()"));
}

void do_wait_for_calls(Mock &mock, GDBusMessage *call, GVariant *body) {
  guint32 count = 0;
  g_variant_get(body, "(u)", &count);
  mock.waiters.push_back(Waiter{count, MessagePtr(G_DBUS_MESSAGE(g_object_ref(call)))});
  answer_waiters(mock);
}

void do_echo_calls(Mock &mock, GDBusMessage *call, GVariant *) {
  mock.answer = Answer::kEcho;
  reply_control(mock, call, g_variant_new("()"));
}

void do_get_calls(Mock &mock, GDBusMessage *call, GVariant *) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sssss)"));
  for (const Call &c : mock.calls) {
    g_variant_builder_add(&builder, "(sssss)", c.path.c_str(), c.interface.c_str(),
                          c.method.c_str(), c.signature.c_str(),
                          arguments_of(c, kLogLineBytes).c_str());
  }
  reply_control(mock, call, g_variant_new("(a(sssss))", &builder));
}

void do_get_body(Mock &mock, GDBusMessage *call, GVariant *body) {
  guint32 index = 0;
  g_variant_get(body, "(u)", &index);
  if (index >= mock.calls.size()) {
    fail_control(mock, call, kInvalidArgs,
                 "No call " + std::to_string(index) + ": " + std::to_string(mock.calls.size()) +
                     " recorded, counted from 0");
    return;
  }
  const Call &c = mock.calls[index];
  if (!c.body) {
    fail_control(mock, call, kInvalidArgs,
                 "The body of call " + std::to_string(index) +
                     " is no longer kept: only the last " + std::to_string(kKeptBodies) +
                     " calls' bodies are, up to " + std::to_string(kKeptBytes >> 20) +
                     " MiB besides the latest");
    return;
  }
  // The body as it came, rather than in a variant: a variant cannot hold "()".
  reply_control(mock, call, c.body.get());
}

void do_set_reply(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *method = nullptr;
  const gchar *text = nullptr;
  g_variant_get(body, "(&s&s)", &method, &text);
  VariantPtr reply_body;
  std::string problem;
  if (!mock_script::parse_reply(mock.interface.get(), method, text, &reply_body, &problem)) {
    fail_control(mock, call, kInvalidArgs, problem);
    return;
  }
  MethodScript &script = mock.methods[method];
  script.reply = std::move(reply_body);
  script.error_name.clear();
  reply_control(mock, call, g_variant_new("()"));
}

void do_set_error(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *method = nullptr;
  const gchar *name = nullptr;
  const gchar *message = nullptr;
  g_variant_get(body, "(&s&s&s)", &method, &name, &message);
  std::string error_name;
  std::string problem;
  if (mock_script::find_method(mock.interface.get(), method, &problem) == nullptr ||
      !mock_script::parse_error_name(mock.interface.get(), name, &error_name, &problem)) {
    fail_control(mock, call, kInvalidArgs, problem);
    return;
  }
  MethodScript &script = mock.methods[method];
  script.reply.reset();
  script.error_name = error_name;
  script.error_message = message[0] != '\0' ? message : error_name;
  reply_control(mock, call, g_variant_new("()"));
}

void do_set_delay(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *method = nullptr;
  guint32 ms = 0;
  g_variant_get(body, "(&su)", &method, &ms);
  std::string problem;
  if (mock_script::find_method(mock.interface.get(), method, &problem) == nullptr ||
      !mock_script::parse_delay(std::to_string(ms), &ms, &problem)) {
    fail_control(mock, call, kInvalidArgs, problem);
    return;
  }
  mock.methods[method].delay_ms = ms;
  reply_control(mock, call, g_variant_new("()"));
}

void do_get_call_log(Mock &mock, GDBusMessage *call, GVariant *) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const Call &c : mock.calls)
    g_variant_builder_add(&builder, "s", log_line_of(c).c_str());
  reply_control(mock, call, g_variant_new("(as)", &builder));
}

void do_get_violations(Mock &mock, GDBusMessage *call, GVariant *) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string &violation : mock.violations)
    g_variant_builder_add(&builder, "s", violation.c_str());
  reply_control(mock, call, g_variant_new("(as)", &builder));
}

struct ControlMethod {
  const char *name;
  const char *signature;
  void (*handle)(Mock &mock, GDBusMessage *call, GVariant *body);
};

constexpr ControlMethod kControlMethods[] = {
    {"Reset", "()", do_reset},
    {"ClearCalls", "()", do_clear_calls},
    {"AddKeystore", "(s)", do_add_keystore},
    {"SetKeystores", "(as)", do_set_keystores},
    {"ReplyWith", "(v)", do_reply_with},
    {"ReplyWith", "()", do_reply_empty},
    {"FailWith", "(ss)", do_fail_with},
    {"IgnoreCalls", "()", do_ignore_calls},
    {"GetCalls", "()", do_get_calls},
    {"GetBody", "(u)", do_get_body},
    {"EchoCalls", "()", do_echo_calls},
    {"HoldAnswers", "()", do_hold_answers},
    {"ReleaseAnswers", "()", do_release_answers},
    {"WaitForCalls", "(u)", do_wait_for_calls},
    {"GetViolations", "()", do_get_violations},
    {"TakeViolations", "()", do_get_violations},
    {"SetReply", "(ss)", do_set_reply},
    {"SetError", "(sss)", do_set_error},
    {"SetDelay", "(su)", do_set_delay},
    {"GetCallLog", "()", do_get_call_log},
};

// GDBus's own answers to calls that its dispatch refuses.
std::string no_such_interface(const char *interface, const char *path) {
  return std::string("No such interface \u201c") + interface + "\u201d on object at path " + path;
}

std::string no_such_method(const char *member) {
  return std::string("No such method \u201c") + member + "\u201d";
}

std::string wrong_type(const char *signature, const std::string &expected) {
  return std::string("Type of message, \u201c") + signature +
         "\u201d, does not match expected type \u201c" + expected + "\u201d";
}

void handle_control(Mock &mock, GDBusMessage *call) {
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  GVariant *body = g_dbus_message_get_body(call);
  g_autoptr(GVariant) args = g_variant_ref_sink(body != nullptr ? body : g_variant_new("()"));

  if (g_strcmp0(interface, kControlInterface) != 0) {
    fail_control(mock, call, kUnknownMethod,
                 no_such_interface(interface != nullptr ? interface : "", kControlPath));
    return;
  }
  const char *signature = g_variant_get_type_string(args);
  const char *expected = nullptr;
  for (const ControlMethod &method : kControlMethods) {
    if (g_strcmp0(member, method.name) != 0)
      continue;
    if (expected == nullptr)
      expected = method.signature;
    if (g_strcmp0(signature, method.signature) == 0) {
      method.handle(mock, call, args);
      return;
    }
  }
  if (expected != nullptr)
    fail_control(mock, call, kInvalidArgs, wrong_type(signature, expected));
  else
    fail_control(mock, call, kUnknownMethod, no_such_method(member));
}

// Whether `path` is a keystore object: the root, "/", and a keystore name.
bool is_keystore_object(std::string_view path) {
  constexpr std::string_view root = kRootPath;
  return path.size() > root.size() + 1 && path.substr(0, root.size()) == root &&
         path[root.size()] == '/' && mock_protocol::is_keystore_name(path.substr(root.size() + 1));
}

bool is_exported_keystore(const Mock &mock, const char *path) {
  return mock.any_keystore ? is_keystore_object(path) : mock.keystore_paths.count(path) > 0;
}

// The interfaces of the object at `path`, besides the standard ones; none
// where the mock has no object.
std::vector<GDBusInterfaceInfo *> interfaces_at(const Mock &mock, const char *path) {
  if (g_strcmp0(path, kRootPath) == 0)
    return {mock.interface.get()};
  if (g_strcmp0(path, kControlPath) == 0)
    return {mock.control_interface.get()};
  if (is_exported_keystore(mock, path))
    return {mock.keystore_object_interface.get()};
  return {};
}

// The names of the nodes just below `path` on the way to an object, as
// GDBus lists them; with any keystore name, the keystores are not listed.
std::set<std::string> children_of(const Mock &mock, const std::string &path) {
  std::vector<std::string> objects = {kRootPath, kControlPath};
  objects.insert(objects.end(), mock.keystore_paths.begin(), mock.keystore_paths.end());
  if (mock.any_keystore)
    objects.resize(2);
  std::string prefix = path == "/" ? path : path + "/";
  std::set<std::string> children;
  for (const std::string &object : objects) {
    if (object.size() > prefix.size() && object.compare(0, prefix.size(), prefix) == 0)
      children.insert(
          object.substr(prefix.size(), object.find('/', prefix.size()) - prefix.size()));
  }
  return children;
}

std::string introspection_of(const Mock &mock, const char *path) {
  g_autoptr(GString) xml = g_string_new(
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "                      \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n");
  std::vector<GDBusInterfaceInfo *> interfaces = interfaces_at(mock, path);
  if (!interfaces.empty()) {
    for (GDBusInterfaceInfo **standard = mock.standard->interfaces; *standard != nullptr;
         standard++)
      g_dbus_interface_info_generate_xml(*standard, 2, xml);
  }
  for (GDBusInterfaceInfo *interface : interfaces)
    g_dbus_interface_info_generate_xml(interface, 2, xml);
  for (const std::string &child : children_of(mock, path))
    g_string_append_printf(xml, "  <node name=\"%s\"/>\n", child.c_str());
  g_string_append(xml, "</node>\n");
  return xml->str;
}

// The D-Bus machine ID, as GDBus reads it.
bool machine_id(std::string *id, std::string *problem) {
  for (const char *file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    g_autofree gchar *contents = nullptr;
    if (g_file_get_contents(file, &contents, nullptr, nullptr)) {
      *id = g_strstrip(contents);
      if (!id->empty())
        return true;
    }
  }
  *problem = "Unable to load /var/lib/dbus/machine-id or /etc/machine-id";
  return false;
}

// The interface that `body`'s first argument names at the object, if any.
GDBusInterfaceInfo *named_interface(const Mock &mock, const char *path, GVariant *body) {
  const gchar *name = nullptr;
  g_variant_get_child(body, 0, "&s", &name);
  for (GDBusInterfaceInfo *interface : interfaces_at(mock, path)) {
    if (g_strcmp0(interface->name, name) == 0)
      return interface;
  }
  return nullptr;
}

// Answers what GDBus answers for every service by itself, so that generic
// tools (gdbus introspect, D-Bus proxies) work: Introspectable and Peer on
// every path, Properties on every object (which have no properties). True if
// it was such a call; these are not calls to the service.
bool answer_standard(const Mock &mock, GDBusMessage *call) {
  const gchar *interface = g_dbus_message_get_interface(call);
  if (g_strcmp0(interface, kIntrospectable) != 0 && g_strcmp0(interface, kPeer) != 0 &&
      g_strcmp0(interface, kProperties) != 0)
    return false;
  const gchar *path = g_dbus_message_get_path(call);
  const gchar *member = g_dbus_message_get_member(call);
  GVariant *received = g_dbus_message_get_body(call);
  g_autoptr(GVariant) body =
      g_variant_ref_sink(received != nullptr ? received : g_variant_new("()"));
  const char *signature = g_variant_get_type_string(body);
  if (g_strcmp0(interface, kProperties) == 0 && interfaces_at(mock, path).empty()) {
    fail_control(mock, call, kUnknownMethod, no_such_interface(interface, path));
    return true;
  }
  GDBusInterfaceInfo *standard = g_dbus_node_info_lookup_interface(mock.standard.get(), interface);
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(standard, member);
  if (method == nullptr) {
    fail_control(mock, call, kUnknownMethod, no_such_method(member));
    return true;
  }
  std::string expected = mock_protocol::tuple_of(method->in_args);
  if (expected != signature) {
    fail_control(mock, call, kInvalidArgs, wrong_type(signature, expected));
    return true;
  }
  std::string text;
  if (g_str_equal(member, "Introspect")) {
    reply(mock, call, g_variant_new("(s)", introspection_of(mock, path).c_str()));
  } else if (g_str_equal(member, "Ping")) {
    reply(mock, call, g_variant_new("()"));
  } else if (g_str_equal(member, "GetMachineId")) {
    std::string problem;
    if (machine_id(&text, &problem))
      reply(mock, call, g_variant_new("(s)", text.c_str()));
    else
      fail_control(mock, call, kFailed, problem);
  } else if (GDBusInterfaceInfo *named = named_interface(mock, path, body); named == nullptr) {
    const gchar *name = nullptr;
    g_variant_get_child(body, 0, "&s", &name);
    fail_control(mock, call, kInvalidArgs,
                 std::string("No such interface \u201c") + name + "\u201d");
  } else if (g_str_equal(member, "GetAll")) {
    reply(mock, call,
          g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
  } else {
    // Get or Set: no interface of the mock has properties.
    const gchar *property = nullptr;
    g_variant_get_child(body, 1, "&s", &property);
    fail_control(mock, call, kInvalidArgs,
                 std::string("No such property \u201c") + property + "\u201d");
  }
  return true;
}

// How a call to the service departs from the interface, or "" if it does not.
std::string violation_of(const Mock &mock, const char *path, const char *interface,
                         const char *member, const char *signature) {
  if (g_strcmp0(interface, kInterface) != 0)
    return std::string("interface '") + interface + "' is not " + kInterface;
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(mock.interface.get(), member);
  if (method == nullptr)
    return std::string("no method '") + member + "' in " + kInterface;
  std::string expected = mock_protocol::tuple_of(method->in_args);
  if (expected != signature)
    return std::string("arguments ") + signature + ", where " + member + " takes " + expected;
  if (g_strcmp0(path, kRootPath) == 0)
    return "";
  if (!is_keystore_object(path))
    return std::string("object ") + path + " is neither the root nor a keystore object";
  if (!mock_protocol::on_keystore_objects(method))
    return std::string(member) + " is called on the root object only";
  return "";
}

// GDBus's refusal of a call that no object, interface or method of the
// mock's takes as it is: false, with the error's name and message set.
bool dispatchable(const Mock &mock, const char *path, const char *interface, const char *member,
                  const char *signature, const char **name, std::string *message) {
  GDBusInterfaceInfo *found = nullptr;
  for (GDBusInterfaceInfo *info : interfaces_at(mock, path)) {
    if (g_strcmp0(info->name, interface) == 0)
      found = info;
  }
  *name = kUnknownMethod;
  if (found == nullptr) {
    *message = no_such_interface(interface, path);
    return false;
  }
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(found, member);
  if (method == nullptr) {
    *message = no_such_method(member);
    return false;
  }
  std::string expected = mock_protocol::tuple_of(method->in_args);
  if (expected != signature) {
    *name = kInvalidArgs;
    *message = wrong_type(signature, expected);
    return false;
  }
  return true;
}

// The bytes of one argument: a string's text, a byte array's bytes, anything
// else printed.
std::string argument_bytes(GVariant *value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    gsize length = 0;
    const gchar *text = g_variant_get_string(value, &length);
    return std::string(text, length);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    gsize length = 0;
    const void *data = g_variant_get_fixed_array(value, &length, 1);
    return std::string(static_cast<const char *>(data), length);
  }
  g_autofree gchar *printed = g_variant_print(value, FALSE);
  return printed;
}

// The answer made from the call alone, so that concurrent callers can each
// check their own: "METHOD:ARG1|ARG2|...", typed as answers.ini gives the
// method's reply (text for "(s)", bytes for "(ay)", nothing for "()").
GVariant *default_reply(const Mock &mock, const char *method, GVariant *body) {
  // Gathered first and copied once: an argument may be megabytes long.
  gsize n = g_variant_n_children(body);
  std::vector<VariantPtr> children;
  std::vector<std::string> printed(n);
  std::vector<std::string_view> parts = {method, ":"};
  for (gsize i = 0; i < n; i++) {
    children.emplace_back(g_variant_get_child_value(body, i));
    GVariant *child = children.back().get();
    if (i > 0)
      parts.emplace_back(mock.answers.separator);
    gsize length = 0;
    if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) {
      const gchar *text = g_variant_get_string(child, &length);
      parts.emplace_back(text, length);
    } else if (g_variant_is_of_type(child, G_VARIANT_TYPE_BYTESTRING)) {
      const void *data = g_variant_get_fixed_array(child, &length, 1);
      parts.emplace_back(static_cast<const char *>(data), length);
    } else {
      printed[i] = argument_bytes(child);
      parts.emplace_back(printed[i]);
    }
  }
  gsize total = 0;
  for (std::string_view part : parts)
    total += part.size();
  auto *buffer = static_cast<char *>(g_malloc(total > 0 ? total : 1));
  gsize at = 0;
  for (std::string_view part : parts) {
    // An empty byte array has no data at all.
    if (!part.empty())
      std::memcpy(buffer + at, part.data(), part.size());
    at += part.size();
  }
  g_autoptr(GBytes) text = g_bytes_new_take(buffer, total);

  auto listed = mock.answers.reply_types.find(method);
  std::string type = listed != mock.answers.reply_types.end() ? listed->second : "(s)";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (const char *t = type.c_str() + 1; *t != ')' && *t != '\0';) {
    if (g_str_has_prefix(t, "ay")) {
      g_variant_builder_add_value(&builder,
                                  g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE));
    } else {
      // The interface's replies are texts or bytes; anything else is answered as text.
      g_autofree gchar *valid = g_utf8_make_valid(buffer, static_cast<gssize>(total));
      g_variant_builder_add_value(&builder, g_variant_new_string(valid));
    }
    const char *end = nullptr;
    g_variant_type_string_scan(t, nullptr, &end);
    t = end;
  }
  return g_variant_builder_end(&builder);
}

// EchoCalls: the default answer, but a first argument "error:NAME rest"
// fails with the D-Bus error NAME and the whole argument as message.
void echo(const Mock &mock, GDBusMessage *call, const char *method, GVariant *body) {
  constexpr char kErrorPrefix[] = "error:";
  if (g_variant_n_children(body) > 0) {
    g_autoptr(GVariant) child = g_variant_get_child_value(body, 0);
    std::string first = argument_bytes(child);
    if (g_str_has_prefix(first.c_str(), kErrorPrefix)) {
      std::string rest = first.substr(sizeof kErrorPrefix - 1);
      std::string name = rest.substr(0, rest.find(' '));
      g_autofree gchar *message = g_utf8_make_valid(first.c_str(), -1);
      if (g_dbus_is_interface_name(name.c_str())) {
        fail(mock, call, name.c_str(), message);
        return;
      }
    }
  }
  reply(mock, call, default_reply(mock, method, body));
}

// A call's body, "()" for none.
VariantPtr body_of(GDBusMessage *call) {
  GVariant *received = g_dbus_message_get_body(call);
  return VariantPtr(g_variant_ref_sink(received != nullptr ? received : g_variant_new("()")));
}

// Answers a call to the service as the mock is told to, at once.
void answer_now(const Mock &mock, GDBusMessage *call) {
  const gchar *path = g_dbus_message_get_path(call);
  const gchar *member = g_dbus_message_get_member(call);
  if (!is_exported_keystore(mock, path) && g_strcmp0(path, kRootPath) != 0) {
    // The keystore went while the call waited.
    fail(mock, call, kUnknownMethod, no_such_interface(kInterface, path).c_str());
    return;
  }
  auto own = mock.methods.find(member);
  if (own != mock.methods.end() && own->second.reply) {
    reply(mock, call, own->second.reply.get());
    return;
  }
  if (own != mock.methods.end() && !own->second.error_name.empty()) {
    fail(mock, call, own->second.error_name.c_str(), own->second.error_message.c_str());
    return;
  }
  switch (mock.answer) {
    case Answer::kDefault:
      reply(mock, call, default_reply(mock, member, body_of(call).get()));
      break;
    case Answer::kReply:
      reply(mock, call, mock.reply_body ? mock.reply_body.get() : g_variant_new("()"));
      break;
    case Answer::kFail:
      fail(mock, call, mock.error_name.c_str(), mock.error_message.c_str());
      break;
    case Answer::kIgnore:
      break;
    case Answer::kEcho:
      echo(mock, call, member, body_of(call).get());
      break;
  }
}

// A call whose answer waits for its method's delay.
struct Delayed {
  Mock *mock;
  MessagePtr call;
};

gboolean answer_delayed(gpointer data) {
  auto *delayed = static_cast<Delayed *>(data);
  answer_now(*delayed->mock, delayed->call.get());
  return G_SOURCE_REMOVE;
}

// Answers now, or after the method's delay without holding up other calls.
void answer(Mock &mock, GDBusMessage *call) {
  auto own = mock.methods.find(g_dbus_message_get_member(call));
  if (own == mock.methods.end() || own->second.delay_ms == 0) {
    answer_now(mock, call);
    return;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, own->second.delay_ms, answer_delayed,
                     new Delayed{&mock, MessagePtr(G_DBUS_MESSAGE(g_object_ref(call)))},
                     [](gpointer data) { delete static_cast<Delayed *>(data); });
}

// Answers the WaitForCalls whose count has been reached.
void answer_waiters(Mock &mock) {
  std::erase_if(mock.waiters, [&mock](const Waiter &waiter) {
    if (mock.calls.size() < waiter.count)
      return false;
    reply_control(mock, waiter.call.get(), g_variant_new("()"));
    return true;
  });
}

// Adds a call to the record, which then forgets the oldest bodies beyond
// its bounds.
void record(Mock &mock, Call call) {
  mock.kept_bytes += call.size;
  mock.calls.push_back(std::move(call));
  while (mock.first_kept + 1 < mock.calls.size() &&
         (mock.calls.size() - mock.first_kept > kKeptBodies || mock.kept_bytes > kKeptBytes)) {
    Call &oldest = mock.calls[mock.first_kept++];
    mock.kept_bytes -= oldest.size;
    oldest.body.reset();
  }
}

// Records a call to the service, writes it to the log and answers it: at
// once with GDBus's error if the mock has no such object, interface or
// method, else now or on release. The log line is out before the answer, so
// that a caller that has its answer finds its call in the log.
void handle_call(Mock &mock, GDBusMessage *call) {
  const gchar *path = g_dbus_message_get_path(call);
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  if (interface == nullptr)
    interface = "";
  VariantPtr body = body_of(call);
  const char *signature = g_variant_get_type_string(body.get());
  std::string violation = violation_of(mock, path, interface, member, signature);
  if (!violation.empty())
    mock.violations.push_back(std::string(member) + " on " + path + ": " + violation);
  const char *error_name = nullptr;
  std::string error_message;
  bool taken = dispatchable(mock, path, interface, member, signature, &error_name, &error_message);
  gsize size = g_variant_get_size(body.get());
  record(mock, Call{path, interface, member, signature, size, std::move(body)});
  if (mock.log) {
    std::fprintf(mock.log.get(), "%s\n", log_line_of(mock.calls.back()).c_str());
    std::fflush(mock.log.get());
  }

  if (!taken)
    fail(mock, call, error_name, error_message.c_str());
  else if (mock.holding)
    mock.held.emplace_back(G_DBUS_MESSAGE(g_object_ref(call)));
  else
    answer(mock, call);
  answer_waiters(mock);
}

// Takes the oldest call that the filter has handed over.
gboolean dispatch(gpointer data) {
  auto *mock = static_cast<Mock *>(data);
  MessagePtr message;
  {
    std::lock_guard<std::mutex> lock(mock->inbox->mutex);
    message = std::move(mock->inbox->messages.front());
    mock->inbox->messages.pop_front();
  }
  if (answer_standard(*mock, message.get()))
    return G_SOURCE_REMOVE;
  if (g_strcmp0(g_dbus_message_get_path(message.get()), kControlPath) == 0)
    handle_control(*mock, message.get());
  else
    handle_call(*mock, message.get());
  return G_SOURCE_REMOVE;
}

// Runs in the GDBus worker thread. g_idle_add always queues on the main
// context, in arrival order, even while the main thread is not in the loop;
// each idle takes one call from the inbox.
GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                     gpointer user_data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto *inbox = static_cast<Inbox *>(user_data);
  Mock *mock = nullptr;
  {
    // The filter owns `message`; the inbox takes that reference over.
    std::lock_guard<std::mutex> lock(inbox->mutex);
    inbox->messages.emplace_back(message);
    mock = inbox->mock;
  }
  g_idle_add(dispatch, mock);
  return nullptr;
}

void free_inbox(gpointer data) {
  auto *inbox = static_cast<Inbox *>(data);
  // Orders this after the filter's last use, for ThreadSanitizer.
  { std::lock_guard<std::mutex> lock(inbox->mutex); }
  delete inbox;
}

gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<Mock *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

void on_closed(GDBusConnection *, gboolean, GError *error, gpointer data) {
  auto *mock = static_cast<Mock *>(data);
  g_printerr("keystore-mock: lost the bus: %s\n",
             error != nullptr ? error->message : "connection closed");
  mock->exit_status = 1;
  g_main_loop_quit(mock->loop);
}

// The interface with only the methods called on keystore objects.
mock_script::InterfacePtr keystore_object_interface(GDBusInterfaceInfo *interface) {
  auto *info = g_new0(GDBusInterfaceInfo, 1);
  info->ref_count = 1;
  info->name = g_strdup(interface->name);
  std::vector<GDBusMethodInfo *> methods;
  for (GDBusMethodInfo **m = interface->methods; m != nullptr && *m != nullptr; m++) {
    if (mock_protocol::on_keystore_objects(*m))
      methods.push_back(g_dbus_method_info_ref(*m));
  }
  methods.push_back(nullptr);
  info->methods = static_cast<GDBusMethodInfo **>(
      g_memdup2(methods.data(), methods.size() * sizeof methods[0]));
  info->signals = g_new0(GDBusSignalInfo *, 1);
  info->properties = g_new0(GDBusPropertyInfo *, 1);
  info->annotations = g_new0(GDBusAnnotationInfo *, 1);
  return mock_script::InterfacePtr(info);
}

// The interfaces of the control object and the standard ones, parsed once.
bool load_builtin_interfaces(Mock &mock, std::string *problem) {
  g_autoptr(GError) error = nullptr;
  NodePtr control(g_dbus_node_info_new_for_xml(kControlXml, &error));
  if (control)
    mock.standard.reset(g_dbus_node_info_new_for_xml(kStandardXml, &error));
  if (!control || !mock.standard) {
    *problem = std::string("cannot read a built-in interface: ") + error->message;
    return false;
  }
  mock.control_interface.reset(g_dbus_interface_info_ref(
      g_dbus_node_info_lookup_interface(control.get(), kControlInterface)));
  mock.keystore_object_interface = keystore_object_interface(mock.interface.get());
  return true;
}

bool own_name(GDBusConnection *connection) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) result = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kServiceName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (result == nullptr) {
    g_printerr("keystore-mock: cannot request %s: %s\n", kServiceName, error->message);
    return false;
  }
  guint32 answer = 0;
  g_variant_get(result, "(u)", &answer);
  constexpr guint32 kPrimaryOwner = 1;
  if (answer != kPrimaryOwner) {
    g_printerr("keystore-mock: %s is owned by someone else (RequestName answered %u)\n",
               kServiceName, answer);
    return false;
  }
  return true;
}

// Whether SIGINT was ignored when the program started, as it is for a mock
// started by `run`, which leaves an interrupt from the terminal to itself.
bool sigint_ignored() {
  struct sigaction current = {};
  return sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

int mock_commands::serve(int argc, char **argv) {
  Mock mock;
  mock_script::Options options;
  // Started by the bus rather than by a program: the bus that started it is
  // the one to join, and nobody reads the standard output.
  gboolean activated = FALSE;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {"activated", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &activated, nullptr, nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- the mock keystore service");
  g_option_context_set_summary(
      context,
      "Serves com.zelk.Keystore1 on the bus that DBUS_SYSTEM_BUS_ADDRESS "
      "names, and prints \"ready\" once it owns the name.\n"
      "  keystore-mock run [OPTION...] -- COMMAND [ARG...]\n"
      "  keystore-mock ctl COMMAND [ARG...]\n"
      "  keystore-mock template  (prints the python-dbusmock template's path)\n"
      "See keystore-mock(1).");
  // One group, so that --help shows every option.
  GOptionGroup *group = mock_script::option_group(&options);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context, group);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error))
    return usage_error(error->message);
  if (argc > 1)
    return usage_error("unexpected argument " + mock_script::quoted(argv[1]));
  if (version) {
    std::puts("keystore-mock " KEYSTORE_MOCK_VERSION);
    return 0;
  }

  std::string problem;
  mock.interface = mock_script::builtin_interface(&problem);
  if (!mock.interface || !load_builtin_interfaces(mock, &problem) ||
      !mock_script::builtin_answers(&mock.answers, &problem) ||
      !mock_script::build_script(mock.interface.get(), options, &mock.options, &problem))
    return usage_error(problem);
  if (!activated && !mock_script::check_private_bus(&problem))
    return usage_error(problem);
  if (!options.log.empty() || options.log_fd >= 0) {
    mock.log.reset(mock_script::open_log(options, &problem));
    if (!mock.log)
      return usage_error(problem);
  }
  restore_options(mock);

  // Made before GDBus starts its worker thread, which reads it.
  auto inbox = std::make_unique<Inbox>();
  inbox->mock = &mock;
  g_autoptr(GDBusConnection) connection =
      g_bus_get_sync(activated ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("keystore-mock: cannot connect to the %s bus: %s\n",
               activated ? "starter" : "system", error->message);
    return 1;
  }
  // Losing the bus ends the loop below rather than raising SIGTERM.
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  mock.connection = connection;
  mock.loop = loop;

  mock.inbox = inbox.release();
  guint filter_id = g_dbus_connection_add_filter(connection, filter, mock.inbox, free_inbox);
  gulong closed_id = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &mock);
  if (!own_name(connection)) {
    g_signal_handler_disconnect(connection, closed_id);
    g_dbus_connection_remove_filter(connection, filter_id);
    return 1;
  }
  guint term_id = g_unix_signal_add(SIGTERM, on_signal, &mock);
  guint int_id = sigint_ignored() ? 0 : g_unix_signal_add(SIGINT, on_signal, &mock);

  if (!activated) {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
  }
  g_main_loop_run(loop);

  g_source_remove(term_id);
  if (int_id != 0)
    g_source_remove(int_id);
  g_signal_handler_disconnect(connection, closed_id);
  g_dbus_connection_remove_filter(connection, filter_id);
  // Answers already queued still go out.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return mock.exit_status;
}

int mock_commands::usage_error(const std::string &problem) {
  g_printerr("keystore-mock: %s\n", mock_script::ascii_quotes(problem).c_str());
  return 2;
}

namespace {

// GLib's texts have typographic punctuation (…, “ ”). Where the locale's
// charset cannot show it, as in the C locale, GLib would print '?'; the text
// is then written in the charset if it fits, else in ASCII.
void print_in_locale(const gchar *text, FILE *stream) {
  g_autofree gchar *converted = nullptr;
  if (!g_get_charset(nullptr)) {
    converted = g_locale_from_utf8(text, -1, nullptr, nullptr, nullptr);
    if (converted == nullptr)
      converted = g_str_to_ascii(text, "C");
  }
  std::fputs(converted != nullptr ? converted : text, stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  g_set_print_handler([](const gchar *text) { print_in_locale(text, stdout); });
  g_set_printerr_handler([](const gchar *text) { print_in_locale(text, stderr); });
  if (argc > 1 && g_strcmp0(argv[1], "run") == 0) {
    // For run's --help and messages.
    g_set_prgname("keystore-mock run");
    return mock_commands::run(argc - 1, argv + 1);
  }
  if (argc > 1 && g_strcmp0(argv[1], "ctl") == 0)
    return mock_commands::ctl(argc - 1, argv + 1);
  // Where the python-dbusmock template is installed, for tests to find it.
  if (argc > 1 && g_strcmp0(argv[1], "template") == 0) {
    if (argc == 2) {
      std::puts(KEYSTORE_MOCK_TEMPLATE);
      return 0;
    }
    if (argc == 3 && (g_strcmp0(argv[2], "--help") == 0 || g_strcmp0(argv[2], "-h") == 0)) {
      std::printf(
          "Usage:\n  keystore-mock template\n\n"
          "Prints the path of the python-dbusmock template of the keystore service,\n"
          "which reads answers.ini from its own directory:\n  %s\n"
          "See keystore-mock(1).\n",
          KEYSTORE_MOCK_TEMPLATE);
      return 0;
    }
    return mock_commands::usage_error(
        "template takes no argument (see keystore-mock template --help)");
  }
  return mock_commands::serve(argc, argv);
}
