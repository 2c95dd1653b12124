// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock: a stand-in for the keystore service on a private bus. It
// records every method call with its body as received, whatever the
// signature, and answers as its options and its control object say. It
// knows nothing of what the keystore methods mean, but it holds each call to
// the interface description and keeps a list of the calls that do not fit,
// for the harness or `run --strict` to fail the test that made them.
//
// `keystore-mock run` and `keystore-mock ctl` are in mock-run.cpp and
// mock-ctl.cpp.
//
// A message filter takes the calls before GDBus's own dispatch, which would
// refuse methods and signatures it has not been told of.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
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

// The log shortens printed bodies to this many characters, and does not print
// bodies larger than kLogMaxBodySize bytes at all (a call may carry 32 MiB).
// Control methods that take a method name accept any of the interface's.
constexpr glong kLogMaxChars = 200;
constexpr gsize kLogMaxBodySize = 64 * 1024;

constexpr char kControlXml[] = R"xml(<node>
  <interface name="org.libkeystore.Mock">
    <method name="Reset"/>
    <method name="AddKeystore">
      <arg name="name" type="s" direction="in"/>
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
    <!-- Answers once this many calls have arrived since the last Reset. -->
    <method name="WaitForCalls">
      <arg name="count" type="u" direction="in"/>
    </method>
    <!-- Answers each call from its own arguments; see echo(). -->
    <method name="EchoCalls"/>
    <method name="GetCalls">
      <arg name="calls" type="a(sssss)" direction="out"/>
    </method>
    <!-- Replies with the body itself, whatever its type. -->
    <method name="GetBody">
      <arg name="index" type="u" direction="in"/>
    </method>
    <!-- What did not fit the interface since the last time asked. -->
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
    <!-- The calls since the last Reset, one line each as the log has them. -->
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

struct Call {
  std::string path;
  std::string interface;
  std::string method;
  VariantPtr body;
  std::string body_sha256;
};

// A WaitForCalls that has not been answered yet.
struct Waiter {
  guint32 count;
  MessagePtr call;
};

// How methods without an answer of their own answer.
enum class Answer { kDefault, kReply, kFail, kIgnore, kEcho };

struct FileDeleter {
  void operator()(FILE *file) const { std::fclose(file); }
};

struct Mock {
  GDBusConnection *connection = nullptr;
  mock_script::InterfacePtr interface;
  mock_script::Answers answers;
  GMainLoop *loop = nullptr;
  std::unique_ptr<FILE, FileDeleter> log;
  int exit_status = 0;

  // As the options set it up, for Reset to go back to.
  mock_script::Script options;

  std::vector<Call> calls;
  std::set<std::string> keystore_paths;
  std::map<std::string, MethodScript> methods;
  Answer answer = Answer::kDefault;
  VariantPtr reply_body;  // null for "()"
  std::string error_name;
  std::string error_message;
  bool holding = false;
  std::vector<MessagePtr> held;
  std::vector<Waiter> waiters;
  // Kept across Reset, which a test may call halfway.
  std::vector<std::string> violations;

  // Calls from the GDBus worker thread, for the main loop. Guarded by a
  // mutex of its own rather than only by GLib's, which ThreadSanitizer
  // cannot see.
  std::mutex inbox_mutex;
  std::deque<MessagePtr> inbox;
};

std::string describe(GVariant *value) {
  if (g_variant_get_size(value) > kLogMaxBodySize) {
    return std::string("<") + g_variant_get_type_string(value) + " of " +
           std::to_string(g_variant_get_size(value)) + " bytes>";
  }
  g_autofree gchar *printed = g_variant_print(value, FALSE);
  glong length = g_utf8_strlen(printed, -1);
  if (length <= kLogMaxChars)
    return printed;
  g_autofree gchar *head = g_utf8_substring(printed, 0, kLogMaxChars);
  return std::string(head) + "… (" + std::to_string(length) + " characters)";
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
    send_error(mock, call, "org.freedesktop.DBus.Error.Failed", message);
  }
}

void fail(const Mock &mock, GDBusMessage *call, const char *name, const char *message) {
  if (wants_reply(call))
    send_error(mock, call, name, message);
}

void fail_control(const Mock &mock, GDBusMessage *call, const char *name, const char *message) {
  fail(mock, call, name, message);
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
    fail(mock, message.get(), "org.freedesktop.DBus.Error.Failed", "The mock was reset");
  mock.held.clear();
  for (const Waiter &waiter : mock.waiters)
    fail_control(mock, waiter.call.get(), "org.freedesktop.DBus.Error.Failed",
                 "The mock was reset");
  mock.waiters.clear();
}

std::string keystore_path(const std::string &name) { return std::string(kRootPath) + "/" + name; }

// Back to the keystores and answers that the options set up.
void restore_options(Mock &mock) {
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
  mock.calls.clear();
  restore_options(mock);
  mock.answer = Answer::kDefault;
  mock.reply_body.reset();
  mock.error_name.clear();
  mock.error_message.clear();
  reply_control(mock, call, g_variant_new("()"));
}

void do_add_keystore(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *name = nullptr;
  g_variant_get(body, "(&s)", &name);
  std::string path = keystore_path(name);
  if (!g_variant_is_object_path(path.c_str())) {
    g_autofree gchar *message = g_strdup_printf("Not an object path: %s", path.c_str());
    fail_control(mock, call, kInvalidArgs, message);
    return;
  }
  mock.keystore_paths.insert(path);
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
    g_autofree gchar *message = g_strdup_printf("A reply body must be a tuple, not “%s”",
                                                g_variant_get_type_string(inner.get()));
    fail_control(mock, call, kInvalidArgs, message);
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
    g_autofree gchar *text = g_strdup_printf("Not a D-Bus error name: “%s”", name);
    fail_control(mock, call, kInvalidArgs, text);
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
                          c.method.c_str(), g_variant_get_type_string(c.body.get()),
                          c.body_sha256.c_str());
  }
  reply_control(mock, call, g_variant_new("(a(sssss))", &builder));
}

void do_get_body(Mock &mock, GDBusMessage *call, GVariant *body) {
  guint32 index = 0;
  g_variant_get(body, "(u)", &index);
  if (index >= mock.calls.size()) {
    g_autofree gchar *message =
        g_strdup_printf("No call %u: %" G_GSIZE_FORMAT " recorded", index, mock.calls.size());
    fail_control(mock, call, kInvalidArgs, message);
    return;
  }
  // The body as it came, rather than in a variant: a variant cannot hold "()".
  reply_control(mock, call, mock.calls[index].body.get());
}

void do_set_reply(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *method = nullptr;
  const gchar *text = nullptr;
  g_variant_get(body, "(&s&s)", &method, &text);
  VariantPtr reply_body;
  std::string problem;
  if (!mock_script::parse_reply(mock.interface.get(), method, text, &reply_body, &problem)) {
    fail_control(mock, call, kInvalidArgs, problem.c_str());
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
    fail_control(mock, call, kInvalidArgs, problem.c_str());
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
    fail_control(mock, call, kInvalidArgs, problem.c_str());
    return;
  }
  mock.methods[method].delay_ms = ms;
  reply_control(mock, call, g_variant_new("()"));
}

// One line of the log: method, object and arguments.
std::string log_line_of(const Call &c) {
  return c.method + " " + c.path + " " + describe(c.body.get());
}

void do_get_call_log(Mock &mock, GDBusMessage *call, GVariant *) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const Call &c : mock.calls)
    g_variant_builder_add(&builder, "s", log_line_of(c).c_str());
  reply_control(mock, call, g_variant_new("(as)", &builder));
}

void do_take_violations(Mock &mock, GDBusMessage *call, GVariant *) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string &violation : mock.violations)
    g_variant_builder_add(&builder, "s", violation.c_str());
  mock.violations.clear();
  reply_control(mock, call, g_variant_new("(as)", &builder));
}

struct ControlMethod {
  const char *name;
  const char *signature;
  void (*handle)(Mock &mock, GDBusMessage *call, GVariant *body);
};

constexpr ControlMethod kControlMethods[] = {
    {"Reset", "()", do_reset},
    {"AddKeystore", "(s)", do_add_keystore},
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
    {"TakeViolations", "()", do_take_violations},
    {"SetReply", "(ss)", do_set_reply},
    {"SetError", "(sss)", do_set_error},
    {"SetDelay", "(su)", do_set_delay},
    {"GetCallLog", "()", do_get_call_log},
};

void handle_control(Mock &mock, GDBusMessage *call) {
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  GVariant *body = g_dbus_message_get_body(call);
  g_autoptr(GVariant) args = g_variant_ref_sink(body != nullptr ? body : g_variant_new("()"));

  // gdbus call introspects before calling; answer it so that it learns the types.
  if (g_strcmp0(interface, "org.freedesktop.DBus.Introspectable") == 0 &&
      g_strcmp0(member, "Introspect") == 0) {
    reply_control(mock, call, g_variant_new("(s)", kControlXml));
    return;
  }
  if (g_strcmp0(interface, kControlInterface) != 0) {
    g_autofree gchar *message =
        g_strdup_printf("No such interface “%s” on object at path %s",
                        interface != nullptr ? interface : "", kControlPath);
    fail_control(mock, call, kUnknownMethod, message);
    return;
  }
  const char *signature = g_variant_get_type_string(args);
  bool known = false;
  for (const ControlMethod &method : kControlMethods) {
    if (g_strcmp0(member, method.name) != 0)
      continue;
    known = true;
    if (g_strcmp0(signature, method.signature) == 0) {
      method.handle(mock, call, args);
      return;
    }
  }
  g_autofree gchar *message =
      known ? g_strdup_printf("Type of message, “%s”, does not fit method “%s”", signature, member)
            : g_strdup_printf("No such method “%s”", member);
  fail_control(mock, call, known ? kInvalidArgs : kUnknownMethod, message);
}

bool is_exported(const Mock &mock, const char *path) {
  return g_strcmp0(path, kRootPath) == 0 || mock.keystore_paths.count(path) > 0;
}

// Whether `path` is a keystore object: the root, "/", and a keystore name of
// 1 to 64 ASCII letters, digits or underscores.
bool is_keystore_object(std::string_view path) {
  constexpr std::string_view root = kRootPath;
  if (path.size() < root.size() + 2 || path.substr(0, root.size()) != root ||
      path[root.size()] != '/')
    return false;
  std::string_view name = path.substr(root.size() + 1);
  if (name.size() > 64)
    return false;
  for (char c : name) {
    if (!g_ascii_isalnum(c) && c != '_')
      return false;
  }
  return true;
}

// How a call to the service departs from the interface, or "" if it does not.
std::string violation_of(const Mock &mock, const char *path, const char *interface,
                         const char *member, const char *signature) {
  if (g_strcmp0(interface, kInterface) != 0)
    return std::string("interface “") + interface + "” is not " + kInterface;
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(mock.interface.get(), member);
  if (method == nullptr)
    return std::string("no method “") + member + "” in " + kInterface;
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

// The bytes of one argument: a string's text, a byte array's bytes, anything
// else printed.
std::string argument_bytes(GVariant *value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return g_variant_get_string(value, nullptr);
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
// method's reply (text for "(s)", bytes for "(ay)", nothing for "()"). A call
// off the interface gets text for one argument and bytes for more.
GVariant *default_reply(const Mock &mock, const char *method, GVariant *body) {
  std::string text = std::string(method) + ':';
  gsize n = g_variant_n_children(body);
  for (gsize i = 0; i < n; i++) {
    g_autoptr(GVariant) child = g_variant_get_child_value(body, i);
    if (i > 0)
      text += mock.answers.separator;
    text += argument_bytes(child);
  }
  auto listed = mock.answers.reply_types.find(method);
  std::string type = listed != mock.answers.reply_types.end() ? listed->second
                     : n <= 1                                 ? "(s)"
                                                              : "(ay)";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (const char *t = type.c_str() + 1; *t != ')' && *t != '\0';) {
    if (g_str_has_prefix(t, "ay")) {
      g_variant_builder_add_value(
          &builder, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1));
    } else {
      // The interface's replies are texts or bytes; anything else is answered as text.
      g_autofree gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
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
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  if (interface == nullptr)
    interface = "";
  if (!is_exported(mock, path)) {
    // GDBus's own answer for an object it does not export.
    g_autofree gchar *message =
        g_strdup_printf("No such interface “%s” on object at path %s", interface, path);
    fail(mock, call, kUnknownMethod, message);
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

// Records a call to the service, writes it to the log and answers it, now
// or on release. The log line is out before the answer, so that a caller
// that has its answer finds its call in the log.
void handle_call(Mock &mock, GDBusMessage *call) {
  const gchar *path = g_dbus_message_get_path(call);
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  if (interface == nullptr)
    interface = "";
  VariantPtr body = body_of(call);
  std::string violation =
      violation_of(mock, path, interface, member, g_variant_get_type_string(body.get()));
  if (!violation.empty())
    mock.violations.push_back(std::string(member) + " on " + path + ": " + violation);
  std::string digest = mock_protocol::body_digest(body.get());
  mock.calls.push_back(Call{path, interface, member, std::move(body), std::move(digest)});
  if (mock.log) {
    std::fprintf(mock.log.get(), "%s\n", log_line_of(mock.calls.back()).c_str());
    std::fflush(mock.log.get());
  }

  if (mock.holding)
    mock.held.emplace_back(G_DBUS_MESSAGE(g_object_ref(call)));
  else
    answer(mock, call);
  answer_waiters(mock);
}

// Answers what any GDBus service answers by itself, so that generic tools
// (gdbus call, D-Bus proxies) work: Introspect, with the interface on the
// objects the mock exports, and Ping. Not recorded as calls to the service.
bool answer_standard(const Mock &mock, GDBusMessage *call) {
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  if (g_strcmp0(interface, "org.freedesktop.DBus.Introspectable") == 0 &&
      g_strcmp0(member, "Introspect") == 0) {
    g_autoptr(GString) xml = g_string_new(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
    if (is_exported(mock, g_dbus_message_get_path(call)))
      g_dbus_interface_info_generate_xml(mock.interface.get(), 2, xml);
    g_string_append(xml, "</node>\n");
    reply(mock, call, g_variant_new("(s)", xml->str));
    return true;
  }
  if (g_strcmp0(interface, "org.freedesktop.DBus.Peer") == 0 && g_strcmp0(member, "Ping") == 0) {
    reply(mock, call, g_variant_new("()"));
    return true;
  }
  return false;
}

// Takes the oldest call that the filter has handed over.
gboolean dispatch(gpointer data) {
  auto *mock = static_cast<Mock *>(data);
  MessagePtr message;
  {
    std::lock_guard<std::mutex> lock(mock->inbox_mutex);
    message = std::move(mock->inbox.front());
    mock->inbox.pop_front();
  }
  if (g_strcmp0(g_dbus_message_get_path(message.get()), kControlPath) == 0)
    handle_control(*mock, message.get());
  else if (!answer_standard(*mock, message.get()))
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
  auto *mock = static_cast<Mock *>(user_data);
  {
    // The filter owns `message`; the inbox takes that reference over.
    std::lock_guard<std::mutex> lock(mock->inbox_mutex);
    mock->inbox.emplace_back(message);
  }
  g_idle_add(dispatch, mock);
  return nullptr;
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
  const GOptionEntry entries[] = {
      {"activated", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &activated, nullptr, nullptr},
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
    return usage_error(std::string("unexpected argument “") + argv[1] + "”");

  std::string problem;
  mock.interface = mock_script::builtin_interface(&problem);
  if (!mock.interface || !mock_script::builtin_answers(&mock.answers, &problem) ||
      !mock_script::build_script(mock.interface.get(), options, &mock.options, &problem))
    return usage_error(problem);
  if (!activated && !mock_script::check_private_bus(&problem))
    return usage_error(problem);
  if (!options.log.empty()) {
    mock.log.reset(mock_script::open_log(options.log, &problem));
    if (!mock.log)
      return usage_error(problem);
  }
  restore_options(mock);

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

  guint filter_id = g_dbus_connection_add_filter(connection, filter, &mock, nullptr);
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
  g_printerr("keystore-mock: %s\n", problem.c_str());
  return 2;
}

int main(int argc, char **argv) {
  if (argc > 1 && g_strcmp0(argv[1], "run") == 0) {
    // For run's --help and messages.
    g_set_prgname("keystore-mock run");
    return mock_commands::run(argc - 1, argv + 1);
  }
  if (argc > 1 && g_strcmp0(argv[1], "ctl") == 0)
    return mock_commands::ctl(argc - 1, argv + 1);
  // Where the python-dbusmock template is installed, for tests to find it.
  if (argc == 2 && g_strcmp0(argv[1], "template") == 0) {
    std::puts(KEYSTORE_MOCK_TEMPLATE);
    return 0;
  }
  return mock_commands::serve(argc, argv);
}
