// SPDX-FileCopyrightText: 2026 The libkeystore developers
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

// Both uses put the program's name in front: --help prints "keystore-mock " before it, and
// usage_error adds "keystore-mock: ". That is why it begins with "ctl" and has no final newline. A
// new command needs a line here, an entry in kCommands and a branch in ctl().
constexpr char kUsage[] =
    "ctl COMMAND [ARG...], COMMAND being one of\n"
    "  reset                          back to the options' keystores and answers, no calls\n"
    "  clear-calls                    forgets the calls received, keeps the rest\n"
    "  keystore NAME                  the keystore NAME exists\n"
    "  keystores [NAME...]            exactly these keystores exist\n"
    "  reply METHOD VALUE             METHOD answers with VALUE (GVariant text)\n"
    "  fail METHOD ERROR [MESSAGE]    METHOD fails with ERROR\n"
    "  delay METHOD MS                METHOD answers after MS milliseconds\n"
    "  reply-all VALUE                methods without an answer of their own answer VALUE\n"
    "  fail-all ERROR [MESSAGE]       methods without an answer of their own fail\n"
    "  ignore                         methods without an answer of their own never answer\n"
    "  echo                           default answers, but a first argument 'error:NAME ...'\n"
    "                                 fails with NAME\n"
    "  hold                           keeps the answers from now on, until release\n"
    "  release                        gives the held calls their answers\n"
    "  calls                          prints the calls received, as --log has them\n"
    "  body INDEX                     prints call INDEX's body (from 0) in GVariant text\n"
    "  wait COUNT [SECONDS]           returns once COUNT calls have arrived (default 20 s)\n"
    "  off-contract                   prints the calls off the interface; exits 3 if any\n"
    "  stop, start                    stops or starts the mock service (under run only)";

// The commands and their arguments, for the messages.
constexpr const char *kCommands[][2] = {
    {"reset", ""},
    {"clear-calls", ""},
    {"keystore", " NAME"},
    {"keystores", " [NAME...]"},
    {"reply", " METHOD VALUE"},
    {"fail", " METHOD ERROR [MESSAGE]"},
    {"delay", " METHOD MS"},
    {"reply-all", " VALUE"},
    {"fail-all", " ERROR [MESSAGE]"},
    {"ignore", ""},
    {"echo", ""},
    {"hold", ""},
    {"release", ""},
    {"calls", ""},
    {"body", " INDEX"},
    {"wait", " COUNT [SECONDS]"},
    {"off-contract", ""},
    {"stop", ""},
    {"start", ""},
};

// Used when wait gets no SECONDS; the 20 s in kUsage repeats this number and has to change with
// it.
constexpr guint kDefaultWaitSeconds = 20;

// Calls the control method; prints the mock's refusal and returns null.
GVariant *control(GDBusConnection *connection, const char *method, GVariant *args,
                  const char *reply_type, gint timeout_ms = -1) {
  g_autoptr(GError) error = nullptr;
  // A null reply_type accepts a reply of any type, while any other makes a reply of a different
  // type an error. NO_AUTO_START keeps the bus from launching a service, so a call fails when no
  // mock owns the name. A timeout of -1 is GDBus's default.
  GVariant *reply = g_dbus_connection_call_sync(
      connection, mock_protocol::kServiceName, mock_protocol::kControlPath,
      mock_protocol::kControlInterface, method, args,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      timeout_ms, nullptr, &error);
  // GDBus sets error exactly when it returns null, so the message can be read here. Stripping
  // removes the "GDBus.Error:NAME: " prefix of remote errors and leaves the text the mock sent.
  if (reply == nullptr) {
    g_dbus_error_strip_remote_error(error);
    g_printerr("keystore-mock: ctl %s: %s\n", method,
               mock_script::ascii_quotes(error->message).c_str());
  }
  // The caller owns the returned reference and must release it.
  return reply;
}

// Prints each string of an "(as)" reply on a line of its own; their number.
gsize print_lines(GVariant *reply) {
  // "(as)" allocates a new iterator, which the autoptr frees. "&s" below lends a pointer into the
  // reply instead of copying, so line must not be freed or outlive the reply.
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
  // argv[0] is skipped, so args[0] is the command and its own arguments start at args[1].
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    // A missing command is an error with status 2, whereas asking for help prints the same text to
    // stdout and returns 0.
    if (args.empty())
      return usage_error(kUsage);
    std::printf("Usage:\n  keystore-mock %s\n", kUsage);
    return 0;
  }
  const std::string &command = args[0];
  // Null means the command is unknown; a known command without arguments has "" instead. The loop
  // doesn't stop at a match, so that names lists the whole table for the message below.
  const char *synopsis = nullptr;
  std::string names;
  for (const auto &[name, arguments] : kCommands) {
    names += std::string(names.empty() ? "" : ", ") + name;
    if (command == name)
      synopsis = arguments;
  }
  if (synopsis == nullptr)
    return usage_error("unknown command " + mock_script::quoted(command) + " (" + names + ")");
  // Counts the arguments after the command's name. For "fail M E", args.size() is 3, and arity(2,
  // 3) holds as 3 >= 3 and 3 <= 4. A wrong count matches no branch below and ends in the final
  // else, which prints the synopsis.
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
  // Stays null for methods without arguments. Values from g_variant_new are floating until
  // owned_args takes them, so no branch may return after setting this, or the value would leak.
  GVariant *call_args = nullptr;
  const char *reply_type = "()";
  gint timeout_ms = -1;
  if (command == "reset" && arity(0, 0)) {
    method = "Reset";
  } else if (command == "clear-calls" && arity(0, 0)) {
    method = "ClearCalls";
  } else if (command == "keystore" && arity(1, 1)) {
    if (!mock_script::check_keystore_name(args[1], &problem))
      return usage_error("ctl keystore: " + problem);
    method = "AddKeystore";
    call_args = g_variant_new("(s)", args[1].c_str());
  } else if (command == "keystores") {
    // Any number of names is valid, none giving an empty array, so there is no arity check.
    // g_variant_new consumes the builder; the early return has to clear it itself.
    GVariantBuilder names_builder;
    g_variant_builder_init(&names_builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (size_t i = 1; i < args.size(); i++) {
      if (!mock_script::check_keystore_name(args[i], &problem)) {
        g_variant_builder_clear(&names_builder);
        return usage_error("ctl keystores: " + problem);
      }
      g_variant_builder_add(&names_builder, "s", args[i].c_str());
    }
    method = "SetKeystores";
    call_args = g_variant_new("(as)", &names_builder);
  } else if (command == "reply" && arity(2, 2)) {
    mock_script::VariantPtr body;
    // The parsed body serves only as a check: the mock is sent the text as typed.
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
    // Without MESSAGE this sends an empty string, while fail-all sends the error's name as the
    // message.
    call_args = g_variant_new("(sss)", args[1].c_str(), name.c_str(),
                              args.size() > 3 ? args[3].c_str() : "");
  } else if (command == "delay" && arity(2, 2)) {
    guint ms = 0;
    if (mock_script::find_method(interface.get(), args[1], &problem) == nullptr ||
        !mock_script::parse_delay(args[2], &ms, &problem))
      return usage_error("ctl delay: " + problem);
    method = "SetDelay";
    call_args = g_variant_new("(su)", args[1].c_str(), ms);
  } else if (command == "reply-all" && arity(1, 1)) {
    g_autoptr(GError) error = nullptr;
    // With no expected type, the type comes from the text: "(true,)" is a tuple, but "'x'" parses
    // as a string and is refused below with error still null, hence the null test in the message.
    g_autoptr(GVariant) body = g_variant_parse(nullptr, args[1].c_str(), nullptr, nullptr, &error);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE))
      return usage_error("ctl reply-all: " + mock_script::quoted(args[1]) +
                         " is not GVariant text of a tuple" +
                         (error != nullptr ? std::string(": ") + error->message : ""));
    method = "ReplyWith";
    // A variant cannot hold "()": the mock takes no argument for it.
    call_args = g_variant_n_children(body) == 0 ? nullptr : g_variant_new("(v)", body);
  } else if (command == "fail-all" && arity(1, 2)) {
    std::string name;
    if (!mock_script::parse_error_name(interface.get(), args[1], &name, &problem))
      return usage_error("ctl fail-all: " + problem);
    method = "FailWith";
    call_args =
        g_variant_new("(ss)", name.c_str(), args.size() > 2 ? args[2].c_str() : name.c_str());
  } else if (command == "ignore" && arity(0, 0)) {
    method = "IgnoreCalls";
  } else if (command == "echo" && arity(0, 0)) {
    method = "EchoCalls";
  } else if (command == "hold" && arity(0, 0)) {
    method = "HoldAnswers";
  } else if (command == "release" && arity(0, 0)) {
    method = "ReleaseAnswers";
  } else if (command == "calls" && arity(0, 0)) {
    method = "GetCallLog";
    reply_type = "(as)";
  } else if (command == "body" && arity(1, 1)) {
    guint64 index = 0;
    // The upper bound makes the cast to guint32 lossless.
    if (!g_ascii_string_to_unsigned(args[1].c_str(), 10, 0, G_MAXUINT32, &index, nullptr))
      return usage_error("ctl body: INDEX is the number of a call, counted from 0");
    method = "GetBody";
    call_args = g_variant_new("(u)", static_cast<guint32>(index));
    // A body's type depends on the call recorded, so the reply's type can't be fixed in advance.
    reply_type = nullptr;
  } else if (command == "wait" && arity(1, 2)) {
    guint64 count = 0;
    guint64 seconds = kDefaultWaitSeconds;
    if (!g_ascii_string_to_unsigned(args[1].c_str(), 10, 0, G_MAXUINT32, &count, nullptr) ||
        (args.size() > 2 &&
         !g_ascii_string_to_unsigned(args[2].c_str(), 10, 1, 3600, &seconds, nullptr)))
      return usage_error("ctl wait: COUNT is a number of calls, SECONDS from 1 to 3600");
    method = "WaitForCalls";
    call_args = g_variant_new("(u)", static_cast<guint32>(count));
    // The limit is kept on this side only, as the mock is sent just COUNT. 5 seconds become 5000
    // ms, and the maximum of 3600 gives 3600000, which fits a gint. When time runs out, control()
    // prints the error and ctl returns 1.
    timeout_ms = static_cast<gint>(seconds * 1000);
  } else if (command == "off-contract" && arity(0, 0)) {
    // Leaves the list to --strict, which reads it at the end.
    method = "GetViolations";
    reply_type = "(as)";
  } else {
    // Reached by a known command with the wrong number of arguments, so synopsis is not null. It
    // brings its own leading space: "reply" alone gives "ctl reply METHOD VALUE".
    return usage_error("usage: keystore-mock ctl " + command + synopsis);
  }
  // Sinking turns the floating reference into one owned here. The call then takes its own
  // reference, and the autoptr frees this one on every return below.
  g_autoptr(GVariant) owned_args = call_args != nullptr ? g_variant_ref_sink(call_args) : nullptr;

  // Comes before connecting, so a refusal returns 2 with nothing sent.
  if (!mock_script::check_private_bus(&problem))
    return usage_error(problem);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("keystore-mock: ctl: cannot connect to the bus: %s\n", error->message);
    return 1;
  }
  // control() has already printed the reason when this is null.
  g_autoptr(GVariant) reply = control(connection, method, owned_args, reply_type, timeout_ms);
  if (reply == nullptr)
    return 1;
  if (command == "calls")
    print_lines(reply);
  if (command == "body") {
    // TRUE adds type annotations where the text alone would be ambiguous, such as "uint32 5". The
    // whole reply is printed, including its outer tuple.
    g_autofree gchar *printed = g_variant_print(reply, TRUE);
    std::printf("%s\n", printed);
  }
  // The command is tested first because print_lines prints as it counts. An empty list prints
  // nothing and falls through to 0.
  if (command == "off-contract" && print_lines(reply) > 0)
    return kExitOffContract;
  return 0;
}
