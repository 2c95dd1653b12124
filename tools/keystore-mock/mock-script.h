// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What keystore-mock's options and its control methods script, and the checks
// of their values, shared by the mock service, `run` and `ctl`, so that a
// value is refused the same way wherever it comes from.
#pragma once

#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mock_script {

struct VariantDeleter {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct InterfaceInfoDeleter {
  void operator()(GDBusInterfaceInfo *info) const { g_dbus_interface_info_unref(info); }
};
using InterfacePtr = std::unique_ptr<GDBusInterfaceInfo, InterfaceInfoDeleter>;

// The keystore interface built into the program from the interface
// description. Null, with `problem` set, if it cannot be read.
InterfacePtr builtin_interface(std::string *problem);

// How methods answer by default, as answers.ini (made at build time from the
// interface description, and built into the program) says: "METHOD:" and
// the arguments' bytes joined by `separator`, typed as the method's reply.
struct Answers {
  std::string separator;
  std::map<std::string, std::string> reply_types;  // by method, e.g. "(s)"
};

// The built-in answers.ini. False, with `problem` set, if it cannot be read.
bool builtin_answers(Answers *answers, std::string *problem);

// How one method answers, where it has an answer of its own.
struct MethodScript {
  VariantPtr reply;        // answers with this body, unless
  std::string error_name;  // non-empty: fails with this error
  std::string error_message;
  guint delay_ms = 0;  // waits this long before answering
};

// What the options set up: the keystore objects and the methods' answers.
struct Script {
  std::vector<std::string> keystores;
  std::map<std::string, MethodScript> methods;
};

// The options that script the mock, as given (METHOD=VALUE and so on).
struct Options {
  std::vector<std::string> keystores;
  std::vector<std::string> replies;
  std::vector<std::string> failures;
  std::vector<std::string> delays;
  std::string log;
  int log_fd = -1;  // the log as a descriptor that `run` passed on, if not -1
};

// The checks below return false with `problem` set to one line saying what
// is wrong with the value.

// The interface's method `name`.
GDBusMethodInfo *find_method(GDBusInterfaceInfo *interface, const std::string &name,
                             std::string *problem);

// A keystore name: 1 to 64 ASCII letters, digits or underscores.
bool check_keystore_name(const std::string &name, std::string *problem);

// `text` in single quotes for a message, made valid UTF-8, and cut after its
// first kMaxQuoted bytes, followed by "... (N bytes)": a refused value may be
// megabytes long.
inline constexpr size_t kMaxQuoted = 60;
std::string quoted(const std::string &text);

// `text` with GLib's typographic quotes made ASCII, which every locale can
// show: GLib's own messages have them, and in the C locale they print as '?'.
std::string ascii_quotes(std::string text);

// A reply of `method`: GVariant text of its reply tuple.
bool parse_reply(GDBusInterfaceInfo *interface, const std::string &method, const std::string &text,
                 VariantPtr *body, std::string *problem);

// An error: one of the interface's error names by its last element (such as
// MissingKey), or any full D-Bus error name.
bool parse_error_name(GDBusInterfaceInfo *interface, const std::string &text, std::string *name,
                      std::string *problem);

// A delay in milliseconds, 0 to kMaxDelayMs.
inline constexpr guint kMaxDelayMs = 3600000;
bool parse_delay(const std::string &text, guint *ms, std::string *problem);

// All options at once, each value checked. The problem names the option.
bool build_script(GDBusInterfaceInfo *interface, const Options &options, Script *script,
                  std::string *problem);

// The options again as command-line arguments, for a mock started by `run`.
std::vector<std::string> to_arguments(const Options &options);

// A group of the options, to which a command adds its own; `options` must
// outlive it.
GOptionGroup *option_group(Options *options);

// The reply tuple type of `method`, e.g. "(s)".
std::string reply_type(const GDBusMethodInfo *method);

// Opens the log FILE afresh, readable by its owner only: it holds what
// programs sent, keys included. A file already there is replaced by a new
// one if it is a regular file of this user's, and refused otherwise; a
// symbolic link is never followed. Null, with `problem` set, on failure.
FILE *open_log(const std::string &path, std::string *problem);

// The log that the options name, by name or as a descriptor.
FILE *open_log(const Options &options, std::string *problem);

// Refuses an address of which an entry reaches one of `system_sockets`
// (compared as files, not as text), a malformed address, or none.
bool check_private_address(const char *address, const std::vector<std::string> &system_sockets,
                           std::string *problem);

// The same for DBUS_SYSTEM_BUS_ADDRESS and the machine's own system bus: the
// mock and its controls only ever join a private bus.
bool check_private_bus(std::string *problem);

}  // namespace mock_script
