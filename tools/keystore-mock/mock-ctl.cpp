// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock ctl: the control interface as commands, for shell tests.
// Each command is one call of org.libkeystore.Mock on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names; values are checked here as the mock would
// check them, so that a bad one exits 2 as it would at start.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mock-commands.h"
#include "mock-protocol.h"
#include "mock-script.h"

namespace {

using mock_commands::usage_error;

constexpr char kUsage[] =
    "ctl COMMAND [ARG...], COMMAND being one of\n"
    "  reset                          back to the options' answers, no calls recorded\n"
    "  keystore NAME                  the keystore object NAME exists\n"
    "  reply METHOD VALUE             METHOD answers with VALUE (GVariant text)\n"
    "  fail METHOD ERROR [MESSAGE]    METHOD fails with ERROR\n"
    "  delay METHOD MS                METHOD answers after MS milliseconds\n"
    "  calls                          prints the calls received, as --log has them\n"
    "  wait COUNT [SECONDS]           returns once COUNT calls have arrived (default 20 s)\n"
    "  off-contract                   prints the calls off the interface; exits 3 if any\n"
    "  stop, start                    stops or starts the mock service (under run only)";

constexpr guint kDefaultWaitSeconds = 20;

// Calls the control method; prints the mock's refusal and returns null.
GVariant *control(GDBusConnection *connection, const char *method, GVariant *args,
                  const char *reply_type, gint timeout_ms = -1) {
  g_autoptr(GError) error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      connection, mock_protocol::kServiceName, mock_protocol::kControlPath,
      mock_protocol::kControlInterface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    g_dbus_error_strip_remote_error(error);
    g_printerr("keystore-mock: ctl %s: %s\n", method, error->message);
  }
  return reply;
}

// Prints each string of an "(as)" reply on a line of its own; their number.
gsize print_lines(GVariant *reply) {
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar *line = nullptr;
  gsize count = 0;
  while (g_variant_iter_next(iter, "&s", &line)) {
    std::printf("%s\n", line);
    count++;
  }
  return count;
}

}  // namespace

int mock_commands::ctl(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    if (args.empty())
      return usage_error(kUsage);
    std::printf("Usage:\n  keystore-mock %s\n", kUsage);
    return 0;
  }
  const std::string &command = args[0];
  auto arity = [&](size_t least, size_t most) {
    return args.size() >= least + 1 && args.size() <= most + 1;
  };

  // Not calls of the mock, which may not be running: requests to `run`.
  if ((command == "stop" || command == "start") && arity(0, 0))
    return mock_commands::run_control(command);

  std::string problem;
  mock_script::InterfacePtr interface = mock_script::builtin_interface(&problem);
  if (!interface)
    return usage_error(problem);
  // What to call, checked before anything is sent.
  const char *method = nullptr;
  GVariant *call_args = nullptr;
  const char *reply_type = "()";
  gint timeout_ms = -1;
  if (command == "reset" && arity(0, 0)) {
    method = "Reset";
  } else if (command == "keystore" && arity(1, 1)) {
    if (!mock_script::check_keystore_name(args[1], &problem))
      return usage_error("ctl keystore: " + problem);
    method = "AddKeystore";
    call_args = g_variant_new("(s)", args[1].c_str());
  } else if (command == "reply" && arity(2, 2)) {
    mock_script::VariantPtr body;
    if (!mock_script::parse_reply(interface.get(), args[1], args[2], &body, &problem))
      return usage_error("ctl reply: " + problem);
    method = "SetReply";
    call_args = g_variant_new("(ss)", args[1].c_str(), args[2].c_str());
  } else if (command == "fail" && arity(2, 3)) {
    std::string name;
    if (mock_script::find_method(interface.get(), args[1], &problem) == nullptr ||
        !mock_script::parse_error_name(interface.get(), args[2], &name, &problem))
      return usage_error("ctl fail: " + problem);
    method = "SetError";
    call_args = g_variant_new("(sss)", args[1].c_str(), name.c_str(),
                              args.size() > 3 ? args[3].c_str() : "");
  } else if (command == "delay" && arity(2, 2)) {
    guint ms = 0;
    if (mock_script::find_method(interface.get(), args[1], &problem) == nullptr ||
        !mock_script::parse_delay(args[2], &ms, &problem))
      return usage_error("ctl delay: " + problem);
    method = "SetDelay";
    call_args = g_variant_new("(su)", args[1].c_str(), ms);
  } else if (command == "calls" && arity(0, 0)) {
    method = "GetCallLog";
    reply_type = "(as)";
  } else if (command == "wait" && arity(1, 2)) {
    guint64 count = 0;
    guint64 seconds = kDefaultWaitSeconds;
    if (!g_ascii_string_to_unsigned(args[1].c_str(), 10, 0, G_MAXUINT32, &count, nullptr) ||
        (args.size() > 2 &&
         !g_ascii_string_to_unsigned(args[2].c_str(), 10, 1, 3600, &seconds, nullptr)))
      return usage_error("ctl wait: COUNT is a number of calls, SECONDS from 1 to 3600");
    method = "WaitForCalls";
    call_args = g_variant_new("(u)", static_cast<guint32>(count));
    timeout_ms = static_cast<gint>(seconds * 1000);
  } else if (command == "off-contract" && arity(0, 0)) {
    method = "TakeViolations";
    reply_type = "(as)";
  } else {
    return usage_error("cannot run 'ctl " + command + "' with " + std::to_string(args.size() - 1) +
                       " arguments; keystore-mock " + kUsage);
  }
  g_autoptr(GVariant) owned_args = call_args != nullptr ? g_variant_ref_sink(call_args) : nullptr;

  if (!mock_script::check_private_bus(&problem))
    return usage_error(problem);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("keystore-mock: ctl: cannot connect to the bus: %s\n", error->message);
    return 1;
  }
  g_autoptr(GVariant) reply = control(connection, method, owned_args, reply_type, timeout_ms);
  if (reply == nullptr)
    return 1;
  if (command == "calls")
    print_lines(reply);
  if (command == "off-contract" && print_lines(reply) > 0)
    return kExitOffContract;
  return 0;
}
