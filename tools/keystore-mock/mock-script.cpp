// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "mock-script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "mock-protocol.h"

namespace mock_script {

namespace {

// Where the build puts the interface description among the program's resources.
constexpr char kInterfaceResource[] = "/org/libkeystore/Mock/com.zelk.Keystore1.xml";
// A key file, which builtin_answers() reads: a group "answers" with the separator, and one group
// for each method that has a reply type.
constexpr char kAnswersResource[] = "/org/libkeystore/Mock/answers.ini";
// The space at its end counts: what follows it in a group's name is taken as the method name, with
// nothing trimmed.
constexpr char kMethodGroupPrefix[] = "method ";

// METHOD=VALUE split at the first '='.
bool split_assignment(const std::string &text, std::string *method, std::string *value,
                      std::string *problem) {
  // Only the first '=' splits, so VALUE may hold more of them: "M=a=b" gives "M" and "a=b". "M="
  // passes with nothing as its value, which is for the option's own parser to judge; "=b" has no
  // method and is refused.
  std::string::size_type equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    *problem = quoted(text) + " is not METHOD=VALUE";
    return false;
  }
  *method = text.substr(0, equals);
  *value = text.substr(equals + 1);
  return true;
}

// Each option's values, in order, with the option's name for problems.
struct OptionValues {
  // A view for loops over several options: `values` refers to the vector inside an Options, which
  // must outlive it.
  const char *option;
  const std::vector<std::string> &values;
};

// GLib calls this for each scripting option it parses, with the Options given to option_group() as
// `data`. Values are only collected here, in the order given; build_script() checks them later,
// when the interface is at hand.
gboolean add_value(const gchar *option_name, const gchar *value, gpointer data, GError **error) {
  auto *options = static_cast<Options *>(data);
  std::string name = option_name;
  if (name == "--log-fd") {
    guint64 fd = 0;
    // From 3 up, so that the log can't be put on standard input, output or error. GLib sets
    // `error` for a number out of range or text that is not a number, and the parse then fails
    // with it.
    if (!g_ascii_string_to_unsigned(value, 10, 3, G_MAXINT, &fd, error))
      return FALSE;
    options->log_fd = static_cast<int>(fd);
    return TRUE;
  }
  if (name == "--keystore")
    options->keystores.emplace_back(value);
  else if (name == "--reply")
    options->replies.emplace_back(value);
  else if (name == "--fail")
    options->failures.emplace_back(value);
  else if (name == "--delay")
    options->delays.emplace_back(value);
  else
    options->log = value;
  return TRUE;
}

}  // namespace

InterfacePtr builtin_interface(std::string *problem) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) xml =
      g_resources_lookup_data(kInterfaceResource, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (xml == nullptr) {
    *problem = std::string("cannot read the interface description: ") + error->message;
    return nullptr;
  }
  // Resource data always ends in a zero byte.
  InterfacePtr interface(mock_protocol::parse_interface(
      static_cast<const char *>(g_bytes_get_data(xml, nullptr)), kInterfaceResource, &error));
  // parse_interface() sets `error` both for XML it cannot parse and for XML without the interface,
  // so there is a message to read in either case.
  if (!interface)
    *problem = std::string("cannot read the interface description: ") + error->message;
  return interface;
}

// On false, `answers` may be partly filled: the separator and the methods read before the problem
// stay in it.
bool builtin_answers(Answers *answers, std::string *problem) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) data =
      g_resources_lookup_data(kAnswersResource, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  g_autoptr(GKeyFile) file = g_key_file_new();
  // The load is skipped when the lookup failed, so `error` is set just once, by whichever of the
  // two went wrong.
  if (data == nullptr || !g_key_file_load_from_bytes(file, data, G_KEY_FILE_NONE, &error)) {
    *problem = std::string("cannot read the default answers: ") + error->message;
    return false;
  }
  // The raw value, not g_key_file_get_string(), which would interpret backslash escapes and so
  // change the text.
  g_autofree gchar *separator = g_key_file_get_value(file, "answers", "separator", &error);
  if (separator == nullptr) {
    *problem = std::string("cannot read the default answers: ") + error->message;
    return false;
  }
  answers->separator = separator;
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (gchar **group = groups; *group != nullptr; group++) {
    if (!g_str_has_prefix(*group, kMethodGroupPrefix))
      continue;
    // A method group without a reply key fails the whole read, rather than leaving that method
    // without a type. For a reply value of "su", the type kept for the method is "(su)", the same
    // form that reply_type() gives.
    g_autofree gchar *reply = g_key_file_get_value(file, *group, "reply", &error);
    if (reply == nullptr) {
      *problem = std::string("cannot read the default answers: ") + error->message;
      return false;
    }
    answers->reply_types[*group + strlen(kMethodGroupPrefix)] = std::string("(") + reply + ")";
  }
  return true;
}

// The result belongs to `interface` and is valid only as long as that is. An unknown name is
// answered with the list of the names there are, so that a misspelt option can be put right from
// the message alone.
GDBusMethodInfo *find_method(GDBusInterfaceInfo *interface, const std::string &name,
                             std::string *problem) {
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(interface, name.c_str());
  if (method != nullptr)
    return method;
  std::string known;
  for (GDBusMethodInfo **m = interface->methods; m != nullptr && *m != nullptr; m++)
    known += std::string(known.empty() ? "" : ", ") + (*m)->name;
  *problem = "no method " + quoted(name) + " in " + mock_protocol::kInterface + " (" + known + ")";
  return nullptr;
}

bool check_keystore_name(const std::string &name, std::string *problem) {
  bool valid = mock_protocol::is_keystore_name(name);
  if (!valid)
    *problem = quoted(name) + " is not a keystore name (1 to 64 ASCII letters, digits or _)";
  return valid;
}

// Each mark is three bytes in UTF-8 and becomes one, so the text shrinks as it goes, and the
// search resumes just behind the character put in. Two letters between a pair of curly double
// quotes go from 8 bytes to 4.
std::string ascii_quotes(std::string text) {
  const std::pair<std::string_view, char> marks[] = {
      {"\u201c", '"'}, {"\u201d", '"'}, {"\u2018", '\''}, {"\u2019", '\''}};
  for (const auto &[mark, ascii] : marks) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
      text.replace(at, mark.size(), 1, ascii);
  }
  return text;
}

// For text from outside in messages: bytes that are not UTF-8 are replaced, and long text is cut,
// so that a message stays printable and short whatever was passed in.
std::string quoted(const std::string &text) {
  if (text.size() <= kMaxQuoted) {
    g_autofree gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return std::string("'") + valid + "'";
  }
  // Cut at a character's start, so that UTF-8 stays UTF-8.
  gsize end = kMaxQuoted;
  // A byte of the form 10xxxxxx continues a character. If the cut falls on the second byte of one,
  // `end` steps back to its first byte, and the whole character is left out. The index is in
  // range, since the text is longer than kMaxQuoted here.
  while (end > 0 && (static_cast<guchar>(text[end]) & 0xC0) == 0x80)
    end--;
  g_autofree gchar *head = g_utf8_make_valid(text.data(), static_cast<gssize>(end));
  return std::string("'") + head + "'... (" + std::to_string(text.size()) + " bytes)";
}

std::string reply_type(const GDBusMethodInfo *method) {
  return mock_protocol::tuple_of(method->out_args);
}

// `body` is set only on success. The text must be a whole tuple, even for one value: a method
// returning a single string takes "('a',)", with the comma that GVariant text needs there.
bool parse_reply(GDBusInterfaceInfo *interface, const std::string &method, const std::string &text,
                 VariantPtr *body, std::string *problem) {
  GDBusMethodInfo *info = find_method(interface, method, problem);
  if (info == nullptr)
    return false;
  std::string type = reply_type(info);
  g_autoptr(GError) error = nullptr;
  // Given the type, the parser reads each literal as the method declares it: the 1 in "('a', 1)"
  // becomes a uint32 for "(su)", where without a type it would be an int32.
  GVariant *value =
      g_variant_parse(G_VARIANT_TYPE(type.c_str()), text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    *problem = quoted(text) + " is not GVariant text of a " + method + " reply " + type + ": " +
               error->message;
    return false;
  }
  // g_variant_parse gives a full reference, not a floating one.
  body->reset(value);
  return true;
}

// Takes a listed error by its full name or by the part behind its last dot, or an unlisted one by
// its full name, so that a test can also script errors that the interface doesn't declare.
bool parse_error_name(GDBusInterfaceInfo *interface, const std::string &text, std::string *name,
                      std::string *problem) {
  const gchar *listed =
      g_dbus_annotation_info_lookup(interface->annotations, mock_protocol::kErrorsAnnotation);
  g_auto(GStrv) names = g_strsplit(listed != nullptr ? listed : "", " ", -1);
  std::string short_names;
  for (gchar **n = names; *n != nullptr; n++) {
    // "com.zelk.Keystore1.MissingKey" is matched by "MissingKey" too. Where two listed names end
    // alike, the short form means the first one listed.
    const char *last = strrchr(*n, '.');
    last = last != nullptr ? last + 1 : *n;
    if (text == *n || text == last) {
      *name = *n;
      return true;
    }
    short_names += std::string(short_names.empty() ? "" : ", ") + last;
  }
  // Error names follow the rules of interface names.
  if (text.find('.') != std::string::npos && g_dbus_is_interface_name(text.c_str())) {
    *name = text;
    return true;
  }
  *problem = quoted(text) + " is neither one of " + short_names + " nor a full D-Bus error name";
  return false;
}

// The whole text must be digits: "250" passes, but "250ms", "+5" and " 5" do not. `ms` is left as
// it was on failure.
bool parse_delay(const std::string &text, guint *ms, std::string *problem) {
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned(text.c_str(), 10, 0, kMaxDelayMs, &value, nullptr)) {
    *problem =
        quoted(text) + " is not a number of milliseconds from 0 to " + std::to_string(kMaxDelayMs);
    return false;
  }
  *ms = static_cast<guint>(value);
  return true;
}

// Stops at the first problem, with `script` filled up to there, so a caller must not use it after
// false. mock_commands::run() calls this before it starts the bus, so that a bad option ends as a
// usage error.
bool build_script(GDBusInterfaceInfo *interface, const Options &options, Script *script,
                  std::string *problem) {
  std::string why;
  // Takes the reason from `why` by reference, so `why` has to be set before the call. It returns
  // false so that a caller can return its result directly.
  auto refuse = [&](const char *option, const std::string &value) {
    *problem = std::string(option) + " " + quoted(value) + ": " + why;
    return false;
  };
  for (const std::string &name : options.keystores) {
    if (!check_keystore_name(name, &why))
      return refuse("--keystore", name);
    script->keystores.push_back(name);
  }
  std::string method;
  std::string value;
  // Values arrive as raw bytes, so this runs before any of them is parsed into names, messages or
  // GVariant text. --log is not in the list: a file name may hold bytes that are not UTF-8.
  const OptionValues texts[] = {{"--keystore", options.keystores},
                                {"--reply", options.replies},
                                {"--fail", options.failures},
                                {"--delay", options.delays}};
  for (const OptionValues &option : texts) {
    for (const std::string &value : option.values) {
      if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
        why = "not UTF-8";
        return refuse(option.option, value);
      }
    }
  }
  for (const std::string &reply : options.replies) {
    VariantPtr body;
    if (!split_assignment(reply, &method, &value, &why) ||
        !parse_reply(interface, method, value, &body, &why))
      return refuse("--reply", reply);
    // The first option for a method creates its entry. A second --reply for the same method
    // replaces the first.
    script->methods[method].reply = std::move(body);
  }
  for (const std::string &failure : options.failures) {
    // Only whether the method exists matters here. For --reply, parse_reply() makes the same
    // check.
    if (!split_assignment(failure, &method, &value, &why) ||
        find_method(interface, method, &why) == nullptr)
      return refuse("--fail", failure);
    // The first colon ends the error name, so the message may hold more: "MissingKey:no: such" has
    // the message "no: such". With no colon, substr() takes the whole value as the name.
    std::string::size_type colon = value.find(':');
    std::string error_name;
    if (!parse_error_name(interface, value.substr(0, colon), &error_name, &why))
      return refuse("--fail", failure);
    MethodScript &entry = script->methods[method];
    // This relies on the --reply loop having run first: a reply found here means that both options
    // name the method, and a call can have only one outcome.
    if (entry.reply) {
      why = "--reply scripts " + method + " too";
      return refuse("--fail", failure);
    }
    entry.error_name = error_name;
    // Without a message the full error name stands in, not the short form that was typed.
    // "MissingKey:", with nothing behind the colon, gives an empty message.
    entry.error_message = colon != std::string::npos ? value.substr(colon + 1) : error_name;
  }
  for (const std::string &delay : options.delays) {
    guint ms = 0;
    if (!split_assignment(delay, &method, &value, &why) ||
        find_method(interface, method, &why) == nullptr || !parse_delay(value, &ms, &why))
      return refuse("--delay", delay);
    // Kept beside a reply or a failure, not instead of it. A delay alone also creates an entry,
    // with neither of them set.
    script->methods[method].delay_ms = ms;
  }
  return true;
}

// The reverse of parsing with option_group(), for the command line of the mock's process. A
// keystore "a" and log_fd 3 give "--keystore=a" and "--log-fd=3". The order between different
// options is lost, which changes nothing, since build_script() takes each kind by itself.
std::vector<std::string> to_arguments(const Options &options) {
  std::vector<std::string> arguments;
  const OptionValues all[] = {{"--keystore=", options.keystores},
                              {"--reply=", options.replies},
                              {"--fail=", options.failures},
                              {"--delay=", options.delays}};
  for (const OptionValues &option : all) {
    for (const std::string &value : option.values)
      arguments.push_back(option.option + value);
  }
  if (!options.log.empty())
    arguments.push_back("--log=" + options.log);
  if (options.log_fd >= 0)
    arguments.push_back("--log-fd=" + std::to_string(options.log_fd));
  return arguments;
}

// The values come as they are, whatever the locale: a file name for --log,
// UTF-8 for the others, which build_script() checks.
GOptionGroup *option_group(Options *options) {
  static const GOptionEntry entries[] = {
      {"keystore", 'k', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(add_value), "The keystore object NAME exists (repeatable)",
       "NAME"},
      {"reply", 'r', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(add_value),
       "METHOD answers with VALUE, GVariant text of its reply tuple", "METHOD=VALUE"},
      {"fail", 'f', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(add_value),
       "METHOD fails with ERROR (MissingKey, or a full D-Bus error name)",
       "METHOD=ERROR[:MESSAGE]"},
      {"delay", 'd', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(add_value), "METHOD answers after MS milliseconds", "METHOD=MS"},
      {"log", 'l', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(add_value), "Write one line per call received to FILE", "FILE"},
      // run's log, opened once for every mock it starts.
      {"log-fd", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(add_value), nullptr, nullptr},
      {},
  };
  // `options` is what add_value() gets as its data. The group does not own it, having no destroy
  // function, so it must stay alive until parsing is done.
  GOptionGroup *group =
      g_option_group_new("script", "Scripting options:", "How the mock answers", options, nullptr);
  g_option_group_add_entries(group, entries);
  return group;
}

namespace {

// Why an existing log file is not replaced, or empty if it may be: only a
// regular file of this user's is. Where others may write to the directory,
// they could swap the entry between this check and the unlink, but all that
// unlinkat() can then remove is a name that they could remove themselves, and
// the log is only ever written to the file that O_EXCL creates.
std::string why_not_replaced(int dir, const char *name) {
  struct stat existing = {};
  // Not following links is what lets the next check see a link at all. If the entry has vanished
  // since the failed open, the reason is ENOENT's text, and the log is not opened.
  if (fstatat(dir, name, &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return g_strerror(errno);
  if (S_ISLNK(existing.st_mode))
    return "a symbolic link, which the log never follows";
  if (!S_ISREG(existing.st_mode))
    return "exists and is not a regular file";
  if (existing.st_uid != geteuid())
    return "exists and belongs to another user (uid " + std::to_string(existing.st_uid) + ")";
  return "";
}

}  // namespace

// Creates a new file that only this user may read or write. The caller closes the result with
// fclose(); on null, `problem` has the reason.
FILE *open_log(const std::string &path, std::string *problem) {
  // Relative to its directory, so that the check and the opens below all see
  // the one directory.
  g_autofree gchar *dir_name = g_path_get_dirname(path.c_str());
  g_autofree gchar *name = g_path_get_basename(path.c_str());
  std::string why;
  int dir = -1;
  int fd = -1;
  // With O_EXCL the open fails with EEXIST for whatever has the name already, a dangling link
  // included, so an existing file is never opened, let alone truncated.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The path's own end is tested because g_path_get_basename() drops trailing slashes: "logs/"
  // would otherwise pass as a file "logs".
  if (path.empty() || path.back() == '/' || g_str_equal(name, ".") || g_str_equal(name, "..")) {
    why = "not a file name";
  } else if ((dir = open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    why = g_strerror(errno);
  } else if ((fd = openat(dir, name, kFlags, 0600)) < 0 && errno == EEXIST) {
    // A log from an earlier run: replaced by a new file, never reused.
    why = why_not_replaced(dir, name);
    // ENOENT is no failure here: someone else removed the entry first, and the name is free all
    // the same.
    if (why.empty() && unlinkat(dir, name, 0) != 0 && errno != ENOENT)
      why = std::string("cannot replace it: ") + g_strerror(errno);
    // Tried once more and no further: if another process keeps creating the name, the caller gets
    // an error instead of a loop.
    if (why.empty() && (fd = openat(dir, name, kFlags, 0600)) < 0)
      why = errno == EEXIST ? "appeared again while being replaced" : g_strerror(errno);
  } else if (fd < 0) {
    why = g_strerror(errno);
  }
  // By now `why` holds the reason for any failed open, so it doesn't matter if close() changes
  // errno.
  if (dir >= 0)
    close(dir);
  FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    // Only a failed fdopen() gets here without a reason, and errno is still its own.
    if (why.empty())
      why = g_strerror(errno);
    *problem = "--log " + path + ": " + why;
    // The stream owns the descriptor only if fdopen() succeeded; after a failure it must be closed
    // here.
    if (fd >= 0)
      close(fd);
  }
  return file;
}

// Chooses between a log of its own by path and a descriptor passed down by the run. Unlike
// fopen(), fdopen() with "w" does not truncate. A number that is not an open descriptor already
// fails in fcntl(), and is reported with errno's text.
FILE *open_log(const Options &options, std::string *problem) {
  if (options.log_fd < 0)
    return open_log(options.log, problem);
  // Written on from where the last mock of the run left it.
  FILE *file =
      fcntl(options.log_fd, F_SETFD, FD_CLOEXEC) == 0 ? fdopen(options.log_fd, "w") : nullptr;
  if (file == nullptr)
    *problem = "--log-fd " + std::to_string(options.log_fd) + ": " + g_strerror(errno);
  return file;
}

namespace {

// The part of `path` that names a directory resolved as the kernel would
// resolve it, where that directory exists.
std::string resolved_path(const std::string &path) {
  // The last component is kept as written, so the socket itself need not exist. Where /var/run is
  // a link to /run, "/var/run/dbus/system_bus_socket" becomes "/run/dbus/system_bus_socket".
  g_autofree gchar *dir_name = g_path_get_dirname(path.c_str());
  g_autofree gchar *name = g_path_get_basename(path.c_str());
  char *dir = realpath(dir_name, nullptr);
  // With no such directory, the path is only made absolute and cleared of "." and "..", without
  // looking at links.
  if (dir == nullptr) {
    g_autofree gchar *canonical = g_canonicalize_filename(path.c_str(), nullptr);
    return canonical;
  }
  g_autofree gchar *joined = g_build_filename(dir, name, nullptr);
  // realpath() allocates with malloc(), hence free() and not g_free().
  free(dir);
  return joined;
}

// Whether the socket path `path` reaches the socket at `reference`: the same
// file where both exist, or else the same resolved name.
bool same_socket(const std::string &path, const std::string &reference) {
  struct stat one = {};
  struct stat other = {};
  // stat() follows links, so a link to the socket counts as the socket: device and inode together
  // identify the file. If either path is missing there is nothing to compare, and the names
  // decide.
  if (stat(path.c_str(), &one) == 0 && stat(reference.c_str(), &other) == 0)
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
  return resolved_path(path) == resolved_path(reference);
}

// The unescaped paths of the address's unix:path= entries, which are the
// only ones that can reach a socket file. False for a malformed address.
bool unix_socket_paths(const char *address, std::vector<std::string> *paths) {
  if (!g_dbus_is_address(address))
    return false;
  // An address may list several entries, separated by semicolons, for a client to try in turn;
  // each has to be looked at.
  g_auto(GStrv) entries = g_strsplit(address, ";", -1);
  for (gchar **entry = entries; *entry != nullptr; entry++) {
    const gchar *colon = strchr(*entry, ':');
    if (colon == nullptr || !g_str_has_prefix(*entry, "unix:") || colon != *entry + 4)
      continue;
    // Split before unescaping: a comma inside a value is written %2C, so "path=/tmp/a%2Cb" stays
    // one pair and gives "/tmp/a,b".
    g_auto(GStrv) pairs = g_strsplit(colon + 1, ",", -1);
    for (gchar **pair = pairs; *pair != nullptr; pair++) {
      if (!g_str_has_prefix(*pair, "path="))
        continue;
      g_autofree gchar *path = g_uri_unescape_string(*pair + strlen("path="), nullptr);
      // A broken escape makes the whole address malformed, instead of dropping one entry unseen.
      // `paths` may then hold earlier entries.
      if (path == nullptr)
        return false;
      paths->emplace_back(path);
    }
  }
  return true;
}

}  // namespace

bool check_private_address(const char *address, const std::vector<std::string> &system_sockets,
                           std::string *problem) {
  if (address == nullptr || *address == '\0') {
    *problem =
        "DBUS_SYSTEM_BUS_ADDRESS is not set, and the machine's own system bus is never used "
        "(keystore-mock run starts a private one)";
    return false;
  }
  std::vector<std::string> paths;
  if (!unix_socket_paths(address, &paths)) {
    *problem = std::string("DBUS_SYSTEM_BUS_ADDRESS is not a D-Bus address: ") + address;
    return false;
  }
  // One match refuses the whole address, even when the other entries are private, because a client
  // may end up on any entry of the list.
  for (const std::string &path : paths) {
    for (const std::string &system_socket : system_sockets) {
      if (same_socket(path, system_socket)) {
        *problem = std::string("DBUS_SYSTEM_BUS_ADDRESS names the machine's own system bus (") +
                   address + "), which keystore-mock never uses";
        return false;
      }
    }
  }
  return true;
}

// The variable is the one that mock_commands::run() sets to its private bus before it starts the
// mock. Both usual places of the system socket are compared, as /var/run need not be a link to
// /run.
bool check_private_bus(std::string *problem) {
  return check_private_address(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
                               {"/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket"},
                               problem);
}

}  // namespace mock_script
