// SPDX-License-Identifier: LGPL-2.1-or-later
// A stand-in for the keystore service on the private bus. It records every
// method call with its body as received, whatever the signature, and answers
// as the tests ask through its control object. It knows nothing of what the
// keystore methods mean, but it holds each call to the interface's XML
// description and keeps a list of the calls that do not fit, for the
// harness to fail the test that made them.
//
// A message filter takes the calls before GDBus's own dispatch, which would
// refuse methods and signatures it has not been told of.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mock-protocol.h"

namespace {

using mock_protocol::kControlInterface;
using mock_protocol::kControlPath;
using mock_protocol::kInterface;
using mock_protocol::kRootPath;
using mock_protocol::kServiceName;

constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// The log shortens printed bodies to this many characters, and does not print
// bodies larger than kLogMaxBodySize bytes at all (a call may carry 32 MiB).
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
  </interface>
</node>
)xml";

struct VariantDeleter {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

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

enum class Answer { kReply, kFail, kIgnore, kEcho };

struct InterfaceInfoDeleter {
  void operator()(GDBusInterfaceInfo *info) const { g_dbus_interface_info_unref(info); }
};

struct Mock {
  GDBusConnection *connection = nullptr;
  std::unique_ptr<GDBusInterfaceInfo, InterfaceInfoDeleter> interface;
  GMainLoop *loop = nullptr;
  bool log = false;
  int exit_status = 0;

  std::vector<Call> calls;
  std::set<std::string> keystore_paths;
  Answer answer = Answer::kReply;
  VariantPtr reply_body;  // null for the default "()"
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

void log_line(const Mock &mock, const std::string &line) {
  if (!mock.log)
    return;
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
void reply(const Mock &mock, GDBusMessage *call, GVariant *body, bool logged) {
  g_autoptr(GVariant) owned = g_variant_ref_sink(body);
  if (!wants_reply(call))
    return;
  g_autoptr(GDBusMessage) answer = g_dbus_message_new_method_reply(call);
  g_dbus_message_set_body(answer, owned);
  if (logged)
    log_line(mock, "<< " + describe(owned));
  g_autoptr(GError) error = nullptr;
  if (!send(mock, answer, &error)) {
    // D-Bus cannot carry every GVariant; say so rather than leave the caller waiting.
    g_autofree gchar *message =
        g_strdup_printf("keystore-mock cannot send the reply: %s", error->message);
    g_printerr("%s\n", message);
    if (logged)
      log_line(mock, std::string("<< error org.freedesktop.DBus.Error.Failed ") + message);
    send_error(mock, call, "org.freedesktop.DBus.Error.Failed", message);
  }
}

void fail(const Mock &mock, GDBusMessage *call, const char *name, const char *message,
          bool logged) {
  if (!wants_reply(call))
    return;
  if (logged) {
    g_autoptr(GVariant) text = g_variant_ref_sink(g_variant_new_string(message));
    log_line(mock, std::string("<< error ") + name + " " + describe(text));
  }
  send_error(mock, call, name, message);
}

void fail_control(const Mock &mock, GDBusMessage *call, const char *name, const char *message) {
  fail(mock, call, name, message, false);
}

void reply_control(const Mock &mock, GDBusMessage *call, GVariant *body) {
  reply(mock, call, body, false);
}

// Defined with the handling of calls to the service, below.
void answer(const Mock &mock, GDBusMessage *call);
void answer_waiters(Mock &mock);

// The control methods. `body` has the signature the table gives.

// Fails the calls that are still held and the waits that are still open, so
// that nobody is left waiting on what a reset forgets.
void drop_pending(Mock &mock) {
  mock.holding = false;
  for (const MessagePtr &message : mock.held)
    fail(mock, message.get(), "org.freedesktop.DBus.Error.Failed", "The mock was reset", true);
  mock.held.clear();
  for (const Waiter &waiter : mock.waiters)
    fail_control(mock, waiter.call.get(), "org.freedesktop.DBus.Error.Failed",
                 "The mock was reset");
  mock.waiters.clear();
}

void do_reset(Mock &mock, GDBusMessage *call, GVariant *) {
  drop_pending(mock);
  mock.calls.clear();
  mock.keystore_paths.clear();
  mock.answer = Answer::kReply;
  mock.reply_body.reset();
  mock.error_name.clear();
  mock.error_message.clear();
  reply_control(mock, call, g_variant_new("()"));
}

void do_add_keystore(Mock &mock, GDBusMessage *call, GVariant *body) {
  const gchar *name = nullptr;
  g_variant_get(body, "(&s)", &name);
  std::string path = std::string(kRootPath) + "/" + name;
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

// An answer made from the call alone, so that concurrent callers can each
// check their own. A first argument "error:NAME rest" fails with the D-Bus
// error NAME and the whole argument as message. Otherwise the answer is
// "METHOD:ARG1|ARG2|...": as a string "(s)" to a call of one argument, as
// bytes "(ay)" to a call of more.
void echo(const Mock &mock, GDBusMessage *call, const char *method, GVariant *body) {
  std::string text = method;
  text += ':';
  std::string first;
  gsize n = g_variant_n_children(body);
  for (gsize i = 0; i < n; i++) {
    g_autoptr(GVariant) child = g_variant_get_child_value(body, i);
    std::string bytes = argument_bytes(child);
    if (i == 0)
      first = bytes;
    else
      text += '|';
    text += bytes;
  }
  constexpr char kErrorPrefix[] = "error:";
  if (g_str_has_prefix(first.c_str(), kErrorPrefix)) {
    std::string rest = first.substr(sizeof kErrorPrefix - 1);
    std::string name = rest.substr(0, rest.find(' '));
    g_autofree gchar *message = g_utf8_make_valid(first.c_str(), -1);
    if (g_dbus_is_interface_name(name.c_str())) {
      fail(mock, call, name.c_str(), message, true);
      return;
    }
  }
  if (n <= 1) {
    g_autofree gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    reply(mock, call, g_variant_new("(s)", valid), true);
  } else {
    reply(mock, call,
          g_variant_new(
              "(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1)),
          true);
  }
}

// A call's body, "()" for none.
VariantPtr body_of(GDBusMessage *call) {
  GVariant *received = g_dbus_message_get_body(call);
  return VariantPtr(g_variant_ref_sink(received != nullptr ? received : g_variant_new("()")));
}

// Answers a call to the service as the mock is told to.
void answer(const Mock &mock, GDBusMessage *call) {
  const gchar *path = g_dbus_message_get_path(call);
  const gchar *interface = g_dbus_message_get_interface(call);
  if (interface == nullptr)
    interface = "";
  if (!is_exported(mock, path)) {
    // GDBus's own answer for an object it does not export.
    g_autofree gchar *message =
        g_strdup_printf("No such interface “%s” on object at path %s", interface, path);
    fail(mock, call, kUnknownMethod, message, true);
    return;
  }
  switch (mock.answer) {
    case Answer::kReply:
      reply(mock, call, mock.reply_body ? mock.reply_body.get() : g_variant_new("()"), true);
      break;
    case Answer::kFail:
      fail(mock, call, mock.error_name.c_str(), mock.error_message.c_str(), true);
      break;
    case Answer::kIgnore:
      log_line(mock, "<< no answer");
      break;
    case Answer::kEcho:
      echo(mock, call, g_dbus_message_get_member(call), body_of(call).get());
      break;
  }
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

// Records a call to the service and answers it, now or on release.
void handle_call(Mock &mock, GDBusMessage *call) {
  const gchar *path = g_dbus_message_get_path(call);
  const gchar *interface = g_dbus_message_get_interface(call);
  const gchar *member = g_dbus_message_get_member(call);
  if (interface == nullptr)
    interface = "";
  VariantPtr body = body_of(call);
  log_line(mock, std::string(">> ") + member + " " + path + " " + describe(body.get()));
  std::string violation =
      violation_of(mock, path, interface, member, g_variant_get_type_string(body.get()));
  if (!violation.empty()) {
    std::string line = std::string(member) + " on " + path + ": " + violation;
    log_line(mock, "!! off the interface: " + line);
    mock.violations.push_back(std::move(line));
  }
  std::string digest = mock_protocol::body_digest(body.get());
  mock.calls.push_back(Call{path, interface, member, std::move(body), std::move(digest)});

  if (mock.holding)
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
    std::lock_guard<std::mutex> lock(mock->inbox_mutex);
    message = std::move(mock->inbox.front());
    mock->inbox.pop_front();
  }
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

}  // namespace

int main(int argc, char **argv) {
  Mock mock;
  // Started by the bus rather than the harness: the bus that started it is
  // the one to join, and nobody reads the standard output.
  bool activated = false;
  for (int i = 1; i < argc; i++) {
    if (g_strcmp0(argv[i], "--log") == 0) {
      mock.log = true;
    } else if (g_strcmp0(argv[i], "--activated") == 0) {
      activated = true;
    } else {
      g_printerr("usage: %s [--log] [--activated]\n", argv[0]);
      return 2;
    }
  }

  g_autoptr(GError) error = nullptr;
  mock.interface.reset(mock_protocol::load_interface(KEYSTORE_INTERFACE_XML, &error));
  if (!mock.interface) {
    g_printerr("keystore-mock: cannot read the interface: %s\n", error->message);
    return 1;
  }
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
  guint int_id = g_unix_signal_add(SIGINT, on_signal, &mock);

  if (!activated) {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
  }
  g_main_loop_run(loop);

  g_source_remove(term_id);
  g_source_remove(int_id);
  g_signal_handler_disconnect(connection, closed_id);
  g_dbus_connection_remove_filter(connection, filter_id);
  // Answers already queued still go out.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return mock.exit_status;
}
