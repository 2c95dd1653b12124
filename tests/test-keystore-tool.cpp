// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-tool against the mock: words, files and standard input go out as
// given; results come back raw, in hex or in base64; failures give one line
// on stderr and status 1, command-line mistakes a usage line and status 2.
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library-test.h"

using namespace keystore_test;
using namespace std::string_literals;

namespace {

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

struct File {
  std::string name;
  std::string content;
};

struct BytesDeleter {
  void operator()(GBytes *bytes) const { g_bytes_unref(bytes); }
};
using LauncherPtr = ObjectPtr<GSubprocessLauncher>;
using SubprocessPtr = ObjectPtr<GSubprocess>;
using BytesPtr = std::unique_ptr<GBytes, BytesDeleter>;

std::string text_of(GBytes *bytes) {
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  return std::string(data != nullptr ? data : "", size);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size())
    lines.push_back(text.substr(start));
  return lines;
}

// Runs the tool in a scratch directory of its own, so that tests name their
// input files plainly.
class ToolTest : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    GError *error = nullptr;
    CharPtr dir(g_dir_make_tmp("keystore-tool-test-XXXXXX", &error));
    ASSERT_TRUE(dir) << error->message;
    dir_ = dir.get();
  }

  void TearDown() override {
    for (const std::string &name : written_)
      g_remove((dir_ + "/" + name).c_str());
    g_rmdir(dir_.c_str());
  }

  void write_file(const File &file) {
    GError *error = nullptr;
    std::string path = dir_ + "/" + file.name;
    ASSERT_TRUE(g_file_set_contents(path.c_str(), file.content.data(),
                                    static_cast<gssize>(file.content.size()), &error))
        << error->message;
    written_.push_back(file.name);
  }

  // Standard input comes from `stdin_path` when given, else from `input`;
  // standard output goes to `stdout_path` when given, else it is captured.
  ToolRun run_tool(const std::vector<std::string> &args, const std::string &input = "",
                   const char *stdout_path = nullptr, const char *stdin_path = nullptr) {
    const char *tool = g_getenv("KEYSTORE_TEST_TOOL");
    EXPECT_NE(tool, nullptr);
    std::vector<const char *> argv = {tool != nullptr ? tool : "keystore-tool"};
    for (const std::string &arg : args)
      argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    int flags = G_SUBPROCESS_FLAGS_STDERR_PIPE;
    if (stdin_path == nullptr)
      flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
    if (stdout_path == nullptr)
      flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
    LauncherPtr launcher(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags)));
    g_subprocess_launcher_set_cwd(launcher.get(), dir_.c_str());
    for (const auto &[name, value] : env_)
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
    if (stdin_path != nullptr)
      g_subprocess_launcher_set_stdin_file_path(launcher.get(), stdin_path);
    if (stdout_path != nullptr)
      g_subprocess_launcher_set_stdout_file_path(launcher.get(), stdout_path);

    ToolRun run;
    GError *error = nullptr;
    SubprocessPtr process(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
    if (!process) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return run;
    }
    BytesPtr stdin_bytes(stdin_path == nullptr ? g_bytes_new(input.data(), input.size()) : nullptr);
    GBytes *out = nullptr;
    GBytes *err = nullptr;
    if (!g_subprocess_communicate(process.get(), stdin_bytes.get(), nullptr, &out, &err, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    BytesPtr out_owner(out), err_owner(err);
    if (out != nullptr)
      run.out = text_of(out);
    if (err != nullptr)
      run.err = text_of(err);
    if (g_subprocess_get_if_exited(process.get()))
      run.exit_status = g_subprocess_get_exit_status(process.get());
    return run;
  }

  std::string dir_;
  std::vector<std::string> written_;
  std::vector<std::pair<std::string, std::string>> env_;  // for run_tool
};

// A value written in GVariant text form; g_variant_parse() gives a full
// reference, not a floating one.
VariantPtr parse(const char *text) {
  GError *error = nullptr;
  VariantPtr value(g_variant_parse(nullptr, text, nullptr, nullptr, &error));
  EXPECT_TRUE(value) << text << ": " << error->message;
  if (error != nullptr)
    g_error_free(error);
  return value;
}

// One successful call: what the tool is given, what the mock answers, what
// the tool prints and what the mock must have received.
struct Success {
  const char *name;
  std::vector<std::string> args;
  std::string input;  // on standard input
  std::vector<File> files;
  const char *reply;  // the mock's answer, in GVariant text form
  std::string out;
  const char *path;
  const char *method;
  const char *body;  // in GVariant text form
};

const Success kSuccesses[] = {
    {"ProtectKeyInKeystore",
     {"protect-key", "--keystore", "vault", "my key"},
     "",
     {},
     "('handle-1',)",
     "handle-1\n",
     "/com/zelk/Keystore1/vault",
     "ProtectKey",
     "('my key',)"},
    {"WordAfterDoubleDashIsNotAnOption",
     {"protect-key", "--", "--keystore"},
     "",
     {},
     "('handle-2',)",
     "handle-2\n",
     kRootPath,
     "ProtectKey",
     "('--keystore',)"},
    {"GenerateKeyPairOptionAfterWord",
     {"generate-key-pair", "ec:p256", "--keystore", "vault"},
     "",
     {},
     "('pair-1',)",
     "pair-1\n",
     "/com/zelk/Keystore1/vault",
     "GenerateKeyPair",
     "('ec:p256',)"},
    // --input gives the text of a key-management command byte for byte:
    // newlines, tabs, spaces, a leading dash and emptiness included.
    {"ProtectKeyFromStdin",
     {"protect-key", "--keystore", "vault", "--input", "-"},
     "my secret\nkey\n",
     {},
     "('handle-3',)",
     "handle-3\n",
     "/com/zelk/Keystore1/vault",
     "ProtectKey",
     "('my secret\\nkey\\n',)"},
    {"GenerateKeyPairFromFile",
     {"generate-key-pair", "--input", "pair.txt", "--keystore", "vault"},
     "",
     {{"pair.txt", "ec:p256 caf\u00e9"}},
     "('pair-2',)",
     "pair-2\n",
     "/com/zelk/Keystore1/vault",
     "GenerateKeyPair",
     "('ec:p256 caf\u00e9',)"},
    {"DeleteKeyFromStdin",
     {"delete-key", "--input", "-"},
     " key-1\t",
     {},
     "()",
     "",
     kRootPath,
     "DeleteKey",
     "(' key-1\\t',)"},
    {"GetReferenceKeyFromFile",
     {"get-reference-key", "--input", "name.txt"},
     "",
     {{"name.txt", "--keystore"}},
     "('ref-2',)",
     "ref-2\n",
     kRootPath,
     "GetReferenceKey",
     "('--keystore',)"},
    {"GetCertificateChainFromEmptyFile",
     {"get-certificate-chain", "--input", "empty.txt"},
     "",
     {{"empty.txt", ""}},
     "('chain',)",
     "chain\n",
     kRootPath,
     "GetCertificateChain",
     "('',)"},
    {"ProtectAesKeyFromFile",
     {"protect-aes-key", "--data", "key.bin"},
     "",
     {{"key.bin", "\x00\x01\xff"s}},
     "('aes-1',)",
     "aes-1\n",
     kRootPath,
     "ProtectAesKey",
     "([byte 0x00, 0x01, 0xff],)"},
    {"ProtectAesKeyFromStdin",
     {"protect-aes-key", "--keystore", "vault", "--data", "-"},
     "\x10\x00"s,
     {},
     "('aes-2',)",
     "aes-2\n",
     "/com/zelk/Keystore1/vault",
     "ProtectAesKey",
     "([byte 0x10, 0x00],)"},
    {"DeleteKeyPrintsNothing",
     {"delete-key", "key-1"},
     "",
     {},
     "('whatever', 7)",
     "",
     kRootPath,
     "DeleteKey",
     "('key-1',)"},
    {"GetReferenceKey",
     {"get-reference-key", "key-1"},
     "",
     {},
     "('ref-1',)",
     "ref-1\n",
     kRootPath,
     "GetReferenceKey",
     "('key-1',)"},
    {"GetCertificateChainOfSeveralLines",
     {"get-certificate-chain", "key-1"},
     "",
     {},
     "('-----BEGIN-----\\nMIIB\\n-----END-----',)",
     "-----BEGIN-----\nMIIB\n-----END-----\n",
     kRootPath,
     "GetCertificateChain",
     "('key-1',)"},
    {"RsaDecryptRawWithZeroBytes",
     {"rsa-decrypt", "--data", "in.bin", "key-1", "oaep"},
     "",
     {{"in.bin", "\xde\xad\x00\xef"s}},
     "([byte 0x00, 0x41, 0x00],)",
     "\x00\x41\x00"s,
     kRootPath,
     "RSADecrypt",
     "('key-1', 'oaep', [byte 0xde, 0xad, 0x00, 0xef])"},
    // To a pipe or a file, results go exactly as they came, escape
    // sequences included (see ToolTerminalTest.ResultsOnATerminal).
    {"TextWithEscapeSequencesAsItIs",
     {"get-reference-key", "key-1"},
     "",
     {},
     "('ProtectKey:\\u001b]0;title\\u0007\\u001b[31mred',)",
     "ProtectKey:\x1b]0;title\x07\x1b[31mred\n",
     kRootPath,
     "GetReferenceKey",
     "('key-1',)"},
    {"RawBytesWithEscapeSequencesAsTheyAre",
     {"ec-sign", "--data", "in.bin", "key-1", "sha256"},
     "",
     {{"in.bin", "\x01"s}},
     "([byte 0x1b, 0x5d, 0x30, 0x3b, 0x07, 0x00],)",
     "\x1b]0;\x07\x00"s,
     kRootPath,
     "ECSign",
     "('key-1', 'sha256', [byte 0x01])"},
    {"EcSignFromStdinInHex",
     {"ec-sign", "key-1", "sha256", "--data", "-", "--hex"},
     "hello",
     {},
     "([byte 0x30, 0x45, 0x02, 0xff],)",
     "304502ff\n",
     kRootPath,
     "ECSign",
     "('key-1', 'sha256', [byte 0x68, 0x65, 0x6c, 0x6c, 0x6f])"},
    {"EcDeriveKeyInBase64",
     {"ec-derive-key", "--base64", "--data", "peer.bin", "key-1", "x963"},
     "",
     {{"peer.bin", "\x04\x01"s}},
     "([byte 0x68, 0x65, 0x6c, 0x6c, 0x6f],)",
     "aGVsbG8=\n",
     kRootPath,
     "ECDeriveKey",
     "('key-1', 'x963', [byte 0x04, 0x01])"},
    {"AesEncryptFileAndStdin",
     {"aes-encrypt", "--data", "plain.bin", "--data2", "-", "--hex", "key-2", "cbc"},
     "\x00\x01"s,
     {{"plain.bin", "\xff\x00\xff"s}},
     "([byte 0xab, 0x00],)",
     "ab00\n",
     kRootPath,
     "AesEncrypt",
     "('key-2', 'cbc', [byte 0xff, 0x00, 0xff], [byte 0x00, 0x01])"},
    {"AesDecryptEmptyInputsEmptyResult",
     {"aes-decrypt", "--data", "-", "--data2", "empty.bin", "--hex", "key-2", "cbc"},
     "",
     {{"empty.bin", ""}},
     "(@ay [],)",
     "\n",
     kRootPath,
     "AesDecrypt",
     "('key-2', 'cbc', @ay [], @ay [])"},
};

void PrintTo(const Success &c, std::ostream *os) { *os << c.name; }

class ToolSuccess : public ToolTest, public ::testing::WithParamInterface<Success> {};

TEST_P(ToolSuccess, SendsAndPrints) {
  const Success &c = GetParam();
  for (const File &file : c.files)
    write_file(file);
  mock::add_keystore("vault");
  VariantPtr reply = parse(c.reply);
  mock::reply_with(reply.get());

  ToolRun run = run_tool(c.args, c.input);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, c.out);
  VariantPtr body = parse(c.body);
  expect_one_call(c.path, c.method, body.get());
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolSuccess, ::testing::ValuesIn(kSuccesses),
                         [](const auto &info) { return std::string(info.param.name); });

// Standard input is read to its end, however it arrives.
TEST_F(ToolTest, LargeStdinArrivesWhole) {
  std::string input(300000, '\0');
  for (std::string::size_type i = 0; i < input.size(); i++)
    input[i] = static_cast<char>(i * 7);
  mock::reply_with(g_variant_new("(@ay)", byte_array("ok")));
  ToolRun run = run_tool({"ec-sign", "--data", "-", "key-1", "sha256"}, input);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "ok");
  expect_one_call(kRootPath, "ECSign",
                  g_variant_new("(ss@ay)", "key-1", "sha256", byte_array(input)));
}

// Standard input without end is refused as a file without end is.
TEST_F(ToolTest, EndlessStdinIsRefused) {
  ToolRun run = run_tool({"ec-sign", "--data", "-", "key-1", "sha256"}, "", nullptr, "/dev/zero");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "keystore-tool: Standard input exceeds the bus limit of 33554432 bytes "
            "(g-io-error-quark, message-too-large)\n");
  EXPECT_TRUE(mock::calls().empty());
}

TEST_F(ToolTest, VersionIsPrinted) {
  ToolRun run = run_tool({"--version"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "keystore-tool 1.2.0\n");
  EXPECT_EQ(run.err, "");
}

// A bus that cannot be reached is named with its address, on the one line.
// The tool gives up before it reads its input, so that comes from a file: a
// pipe's writer could meet the tool gone and get SIGPIPE.
TEST_F(ToolTest, UnreachableBusIsNamedWithItsAddress) {
  const std::string address = "unix:path=" + dir_ + "/no-bus-here";
  env_.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", address);
  write_file({"key.txt", "key-1"});
  const std::string key_path = dir_ + "/key.txt";
  ToolRun run = run_tool({"delete-key", "--input", "-"}, "", nullptr, key_path.c_str());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "keystore-tool: cannot reach the system bus at " + address +
                         ": No such file or directory (g-io-error-quark, not-found)\n");
}

// In the C locale GLib's punctuation (…, “ ”) comes out in ASCII, not as '?'.
TEST_F(ToolTest, CLocaleOutputIsAscii) {
  env_.emplace_back("LC_ALL", "C");
  const std::vector<std::string> command_lines[] = {
      {"--help"},
      {"ec-sign", "--help"},
      {"--bogus"},
      {"ec-sign", "--data", "no-such-file", "key-1", "sha256"},
  };
  for (const auto &args : command_lines) {
    SCOPED_TRACE(args[0] + " " + args.back());
    ToolRun run = run_tool(args);
    const std::string shown = run.out + run.err;
    EXPECT_NE(shown, "");
    EXPECT_EQ(shown.find('?'), std::string::npos) << shown;
    for (unsigned char c : shown)
      ASSERT_LT(c, 0x80) << shown;
  }
  EXPECT_NE(run_tool({"--help"}).out.find("[OPTION...]"), std::string::npos);
}

// The bash completion, loaded into a bash of its own, completes what the
// tool's help lists: commands, a command's options, and file names after an
// option that reads a file.
TEST_F(ToolTest, BashCompletion) {
  write_file({"digest.bin", "d"});
  const char *script = g_getenv("KEYSTORE_TEST_COMPLETION");
  ASSERT_NE(script, nullptr);
  const struct {
    std::vector<std::string> words;  // the last one is being completed
    std::string completions;
  } cases[] = {
      {{""},
       "protect-key generate-key-pair protect-aes-key delete-key get-reference-key "
       "get-certificate-chain rsa-decrypt ec-sign ec-derive-key aes-encrypt aes-decrypt"},
      {{"pro"}, "protect-key protect-aes-key"},
      {{"--v"}, "--version"},
      {{"ec-sign", "--"}, "--help --data --hex --base64"},
      {{"protect-key", "--k"}, "--keystore"},
      {{"ec-sign", "--data", "dig"}, "digest.bin"},
      {{"protect-key", "--keystore", ""}, ""},
  };
  for (const auto &c : cases) {
    std::string words = "\"$KEYSTORE_TEST_TOOL\"";
    for (const std::string &word : c.words)
      words += " '" + word + "'";
    SCOPED_TRACE(words);
    const std::string program =
        "source \"$1\" && complete -p keystore-tool >/dev/null && COMP_WORDS=(" + words +
        ") && COMP_CWORD=" + std::to_string(c.words.size()) +
        " && _keystore_tool && echo \"${COMPREPLY[*]}\"";
    const char *argv[] = {"bash",          "--norc", "--noprofile", "-c",
                          program.c_str(), "bash",   script,        nullptr};
    GError *error = nullptr;
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(dir_.c_str(), const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                             nullptr, nullptr, &out, &err, &status, &error))
        << error->message;
    CharPtr out_owner(out), err_owner(err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_EQ(std::string(out), c.completions + "\n") << err;
  }
}

// A pseudo-terminal for the tool's standard input and error, as an
// interactive shell gives them.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    close_slave();
    if (master_ >= 0)
      close(master_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  bool opened() const { return slave_ >= 0; }
  int slave() const { return slave_; }
  std::string path() const { return ptsname(master_); }

  bool echo_on() const {
    struct termios mode;
    return tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  }

  void type(const std::string &keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the tool shows until `text` has appeared `count` times in
  // all. The bound keeps a tool that never asks from hanging the test
  // past its timeout.
  bool wait_for(const std::string &text, int count) {
    while (occurrences(text) < count) {
      struct pollfd ready = {master_, POLLIN, 0};
      if (poll(&ready, 1, 5000) != 1 || !read_some())
        return false;
    }
    return true;
  }

  // Whether `text` has appeared, reading only what is there already.
  bool shows(const std::string &text) {
    struct pollfd ready = {master_, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1 && read_some()) {
    }
    return occurrences(text) > 0;
  }

  // What was read so far.
  const std::string &seen() const { return shown_; }

  // How often `text` has appeared in what was read so far.
  int count(const std::string &text) const { return occurrences(text); }

  // What was typed and is left unread, a line not ended included (which a
  // terminal in canonical mode holds back).
  std::string unread() {
    struct termios mode;
    if (tcgetattr(slave_, &mode) != 0)
      return "(no terminal)";
    struct termios uncooked = mode;
    uncooked.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    uncooked.c_cc[VMIN] = 0;
    uncooked.c_cc[VTIME] = 0;
    std::string left;
    if (tcsetattr(slave_, TCSANOW, &uncooked) == 0) {
      char buffer[256];
      for (ssize_t n; (n = read(slave_, buffer, sizeof buffer)) > 0;)
        left.append(buffer, static_cast<size_t>(n));
    }
    tcsetattr(slave_, TCSANOW, &mode);
    return left;
  }

  // Everything the tool showed, once it is gone and the slave closed.
  const std::string &shown() {
    close_slave();
    while (read_some()) {
    }
    return shown_;
  }

 private:
  bool read_some() {
    char buffer[256];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    shown_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int occurrences(const std::string &text) const {
    int n = 0;
    for (auto at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + 1))
      n++;
    return n;
  }
  void close_slave() {
    if (slave_ >= 0)
      close(slave_);
    slave_ = -1;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string shown_;
};

// The signals at their defaults whatever the test runner set, and a core
// limit that lets a core be written, so that only the tool's own setting can
// keep it from being written.
void with_default_signals() {
  const struct rlimit cores = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &cores);
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) {
    signal(signal_number, SIG_DFL);
    sigaddset(&signals, signal_number);
  }
  sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

// In a process group of its own, so that a stop signal stops it.
void as_interactive_child(gpointer) {
  setpgid(0, 0);
  with_default_signals();
}

// In a session of its own, whose controlling terminal (/dev/tty) is the one
// on its standard error.
void as_session_leader(gpointer) {
  setsid();
  ioctl(STDERR_FILENO, TIOCSCTTY, 0);
  with_default_signals();
}

class ToolTerminalTest : public ToolTest {
 protected:
  static constexpr char kPrompt[] = "INPUT for protect-key: ";

  // How a run meets the terminal, which always has its standard error.
  struct Wiring {
    std::vector<std::string> args = {"protect-key", "--keystore", "vault", "--input", "-"};
    std::string prompt = kPrompt;     // awaited by start(); empty for none
    bool stdin_on_terminal = true;    // else /dev/null
    bool stdout_on_terminal = false;  // else a pipe, which finish() returns
    bool controlling = false;         // the terminal is the tool's /dev/tty
  };

  // A tool left running by a failed test ends here, not in the next test.
  void TearDown() override {
    if (process_ && g_subprocess_get_identifier(process_.get()) != nullptr) {
      g_subprocess_force_exit(process_.get());
      g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
    ToolTest::TearDown();
  }

  // Starts the tool on the terminal; whether its prompt, if any, came.
  bool start(const Wiring &wiring) {
    std::vector<const char *> argv = {g_getenv("KEYSTORE_TEST_TOOL")};
    for (const std::string &arg : wiring.args)
      argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // The prompts of earlier runs were seen already.
    prompt_ = wiring.prompt;
    prompts_ = terminal_.count(prompt_);
    stdout_piped_ = !wiring.stdout_on_terminal;
    {
      // The launcher holds its copies of the slave until it goes.
      LauncherPtr launcher(g_subprocess_launcher_new(stdout_piped_ ? G_SUBPROCESS_FLAGS_STDOUT_PIPE
                                                                   : G_SUBPROCESS_FLAGS_NONE));
      g_subprocess_launcher_set_cwd(launcher.get(), dir_.c_str());
      if (wiring.stdin_on_terminal)
        g_subprocess_launcher_take_stdin_fd(launcher.get(), dup(terminal_.slave()));
      if (wiring.stdout_on_terminal)
        g_subprocess_launcher_take_stdout_fd(launcher.get(), dup(terminal_.slave()));
      g_subprocess_launcher_take_stderr_fd(launcher.get(), dup(terminal_.slave()));
      g_subprocess_launcher_set_child_setup(
          launcher.get(), wiring.controlling ? as_session_leader : as_interactive_child, nullptr,
          nullptr);
      GError *error = nullptr;
      process_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
      if (!process_) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
      }
    }
    if (!prompt_.empty() && !wait_for_prompt()) {
      g_subprocess_force_exit(process_.get());
      finish();
      ADD_FAILURE() << "no prompt \"" << prompt_ << "\" in: " << terminal_.seen();
      return false;
    }
    return true;
  }

  // Starts protect-key --input - on the terminal; whether its prompt came.
  bool start_on_terminal() { return start(Wiring{}); }

  // Waits for the next prompt on the terminal.
  bool wait_for_prompt() { return terminal_.wait_for(prompt_, ++prompts_); }

  // Waits for the tool's end; its standard output, when that is a pipe.
  std::string finish() {
    GBytes *out = nullptr;
    GError *error = nullptr;
    if (!g_subprocess_communicate(process_.get(), nullptr, nullptr, stdout_piped_ ? &out : nullptr,
                                  nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    BytesPtr out_owner(out);
    return out != nullptr ? text_of(out) : "";
  }

  int exit_status() {
    return g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get())
                                                      : -1;
  }

  Terminal terminal_;
  SubprocessPtr process_;
  std::string prompt_;
  int prompts_ = 0;
  bool stdout_piped_ = true;
};

// On a terminal the secret is asked for on stderr and typed without echo; the
// typed line goes out without its newline, and the terminal is as before.
TEST_F(ToolTerminalTest, AsksWithoutEcho) {
  ASSERT_TRUE(terminal_.opened());
  ASSERT_TRUE(terminal_.echo_on());
  mock::add_keystore("vault");
  mock::reply_with(g_variant_new("(s)", "handle-t"));
  ASSERT_TRUE(start_on_terminal());
  EXPECT_FALSE(terminal_.echo_on());
  terminal_.type("s3cret key\n");
  EXPECT_EQ(finish(), "handle-t\n");
  EXPECT_EQ(g_subprocess_get_exit_status(process_.get()), 0);
  EXPECT_TRUE(terminal_.echo_on());
  EXPECT_EQ(terminal_.shown(), std::string(kPrompt) + "\r\n");
  expect_one_call("/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "s3cret key"));
}

// A signal that ends the tool at the prompt finds the terminal restored, and
// leaves no core with the partly typed secret in it.
TEST_F(ToolTerminalTest, SignalRestoresEchoAndLeavesNoCore) {
  ASSERT_TRUE(terminal_.opened());
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(g_strsignal(signal_number));
    ASSERT_TRUE(start_on_terminal());
    EXPECT_FALSE(terminal_.echo_on());
    terminal_.type("partly typed");
    g_subprocess_send_signal(process_.get(), signal_number);
    finish();
    ASSERT_TRUE(g_subprocess_get_if_signaled(process_.get()));
    EXPECT_EQ(g_subprocess_get_term_sig(process_.get()), signal_number);
    EXPECT_FALSE(WCOREDUMP(g_subprocess_get_status(process_.get())));
    EXPECT_TRUE(terminal_.echo_on());
    // Not left for the shell to read.
    EXPECT_EQ(terminal_.unread(), "");
  }
  EXPECT_TRUE(mock::calls().empty());
}

// The same when the signal reaches GDBus's thread, which does not hold it
// back as the prompt's own thread does while it reads what was typed.
TEST_F(ToolTerminalTest, SignalToGDBusThreadEndsThePrompt) {
  ASSERT_TRUE(terminal_.opened());
  ASSERT_TRUE(start_on_terminal());
  const std::string process = "/proc/" + std::string(g_subprocess_get_identifier(process_.get()));
  const pid_t pid = atoi(g_subprocess_get_identifier(process_.get()));
  pid_t gdbus = 0;
  GDir *tasks = g_dir_open((process + "/task").c_str(), 0, nullptr);
  ASSERT_NE(tasks, nullptr);
  for (const char *task; gdbus == 0 && (task = g_dir_read_name(tasks)) != nullptr;) {
    gchar *name = nullptr;
    g_file_get_contents((process + "/task/" + task + "/comm").c_str(), &name, nullptr, nullptr);
    CharPtr owner(name);
    if (g_strcmp0(name, "gdbus\n") == 0)
      gdbus = atoi(task);
  }
  g_dir_close(tasks);
  ASSERT_NE(gdbus, 0) << "the tool has no GDBus thread";
  ASSERT_EQ(syscall(SYS_tgkill, pid, gdbus, SIGINT), 0);
  // Bounded: a prompt that never hears of the signal waits for ever.
  auto running = [&process] {
    gchar *stat = nullptr;
    g_file_get_contents((process + "/stat").c_str(), &stat, nullptr, nullptr);
    CharPtr owner(stat);
    const char *state = stat != nullptr ? strrchr(stat, ')') : nullptr;
    return state != nullptr && state[1] == ' ' && state[2] != 'Z';
  };
  for (int i = 0; i < 500 && running(); i++)
    g_usleep(10000);
  ASSERT_FALSE(running()) << "the tool is still asking";
  finish();
  ASSERT_TRUE(g_subprocess_get_if_signaled(process_.get()));
  EXPECT_EQ(g_subprocess_get_term_sig(process_.get()), SIGINT);
  EXPECT_TRUE(terminal_.echo_on());
  EXPECT_TRUE(mock::calls().empty());
}

// End of input before a line, and an empty line, send nothing: one error
// line and status 1.
TEST_F(ToolTerminalTest, NothingTypedSendsNothing) {
  ASSERT_TRUE(terminal_.opened());
  const struct {
    const char *keys;
    const char *error;
  } cases[] = {
      {"\x04",
       "keystore-tool: Standard input ended before a line was typed; nothing was sent "
       "(g-io-error-quark, cancelled)"},
      {"\n",
       "keystore-tool: An empty INPUT is not taken at the prompt; nothing was sent "
       "(g-io-error-quark, invalid-argument)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(start_on_terminal());
    terminal_.type(c.keys);
    EXPECT_EQ(finish(), "");
    EXPECT_EQ(g_subprocess_get_exit_status(process_.get()), 1);
    ASSERT_TRUE(terminal_.wait_for(c.error, 1));
    EXPECT_TRUE(terminal_.echo_on());
  }
  EXPECT_TRUE(mock::calls().empty());
}

// Stopped at the prompt, the tool leaves the terminal restored; continued, it
// asks again with echo off.
TEST_F(ToolTerminalTest, StopRestoresEchoAndContinueAsksAgain) {
  ASSERT_TRUE(terminal_.opened());
  mock::add_keystore("vault");
  mock::reply_with(g_variant_new("(s)", "handle-s"));
  ASSERT_TRUE(start_on_terminal());
  pid_t pid =
      static_cast<pid_t>(g_ascii_strtoll(g_subprocess_get_identifier(process_.get()), nullptr, 10));
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED), 0);
  EXPECT_EQ(info.si_code, CLD_STOPPED);
  EXPECT_TRUE(terminal_.echo_on());

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(wait_for_prompt());
  EXPECT_FALSE(terminal_.echo_on());
  terminal_.type("after stop\n");
  EXPECT_EQ(finish(), "handle-s\n");
  EXPECT_EQ(g_subprocess_get_exit_status(process_.get()), 0);
  EXPECT_TRUE(terminal_.echo_on());
  expect_one_call("/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "after stop"));
}

// Several lines pasted at a prompt send nothing, not the first line alone,
// and leave nothing behind for the shell to read and run.
TEST_F(ToolTerminalTest, SeveralLinesAtThePromptSendNothing) {
  ASSERT_TRUE(terminal_.opened());
  write_file({"in.bin", "\x01"s});
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *prompt;
    std::string keys;   // in one write, as a paste comes
    const char *reply;  // that a call would have, in GVariant text form
    const char *error;
  } cases[] = {
      {"key of three lines",
       {"protect-key", "--input", "-"},
       kPrompt,
       "-----BEGIN KEY-----\nMIIEvQIBADANBg\n-----END KEY-----\n",
       "('handle',)",
       "keystore-tool: More than one line came for INPUT at the prompt; nothing was sent, and "
       "the rest was discarded (a secret of several lines goes in a file: --input FILE) "
       "(g-io-error-quark, invalid-argument)"},
      {"second line not ended",
       {"protect-key", "--input", "/dev/stdin"},
       kPrompt,
       "-----BEGIN KEY-----\nMIIEvQIBADANBg",
       "('handle',)",
       "keystore-tool: More than one line came for INPUT at the prompt; nothing was sent, and "
       "the rest was discarded (a secret of several lines goes in a file: --input FILE) "
       "(g-io-error-quark, invalid-argument)"},
      {"bytes of --data2",
       {"aes-encrypt", "--data", "in.bin", "--data2", "-", "--hex", "key-1", "cbc"},
       "DATA2 for aes-encrypt: ",
       "first\nsecond\n",
       "([byte 0x01],)",
       "keystore-tool: More than one line came for DATA2 at the prompt; nothing was sent, and "
       "the rest was discarded (a secret of several lines goes in a file: --data2 FILE) "
       "(g-io-error-quark, invalid-argument)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VariantPtr reply = parse(c.reply);
    mock::reply_with(reply.get());
    const int errors = terminal_.count(c.error);
    Wiring wiring;
    wiring.args = c.args;
    wiring.prompt = c.prompt;
    ASSERT_TRUE(start(wiring));
    terminal_.type(c.keys);
    EXPECT_EQ(finish(), "");
    EXPECT_EQ(exit_status(), 1);
    EXPECT_TRUE(terminal_.wait_for(c.error, errors + 1));
    EXPECT_TRUE(terminal_.echo_on());
    EXPECT_EQ(terminal_.unread(), "");
  }
  EXPECT_TRUE(mock::calls().empty());
}

// Every input that is a terminal, however it is named, is asked for as
// --input - is: without echo, and sent without its newline.
TEST_F(ToolTerminalTest, EveryTerminalInputIsAskedWithoutEcho) {
  ASSERT_TRUE(terminal_.opened());
  write_file({"in.bin", "\x01"s});
  const struct {
    const char *name;
    std::vector<std::string> args;  // "TTY" stands for the terminal's path
    const char *prompt;
    bool stdin_on_terminal;
    bool controlling;
    std::string typed;  // and a newline; the call's last argument
    const char *method;
    const char *reply;  // in GVariant text form
  } cases[] = {
      {"--data -",
       {"protect-aes-key", "--data", "-"},
       "DATA for protect-aes-key: ",
       true,
       false,
       "AesKeyTyped",
       "ProtectAesKey",
       "('aes',)"},
      {"--input /dev/stdin",
       {"protect-key", "--input", "/dev/stdin"},
       kPrompt,
       true,
       false,
       "DevStdinSecret",
       "ProtectKey",
       "('handle',)"},
      {"--input with the terminal's path",
       {"get-reference-key", "--input", "TTY"},
       "INPUT for get-reference-key: ",
       false,
       false,
       "PathSecret",
       "GetReferenceKey",
       "('ref',)"},
      {"--data2 /dev/tty",
       {"aes-encrypt", "--data", "in.bin", "--data2", "/dev/tty", "--hex", "key-1", "cbc"},
       "DATA2 for aes-encrypt: ",
       false,
       true,
       "DevTtySecret",
       "AesEncrypt",
       "([byte 0x01],)"},
  };
  std::string prompts;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mock::reset();
    VariantPtr reply = parse(c.reply);
    mock::reply_with(reply.get());
    Wiring wiring;
    wiring.args = c.args;
    for (std::string &arg : wiring.args) {
      if (arg == "TTY")
        arg = terminal_.path();
    }
    wiring.prompt = c.prompt;
    wiring.stdin_on_terminal = c.stdin_on_terminal;
    wiring.controlling = c.controlling;
    if (!start(wiring))
      continue;
    EXPECT_FALSE(terminal_.echo_on());
    terminal_.type(c.typed + "\n");
    finish();
    EXPECT_EQ(exit_status(), 0);
    EXPECT_TRUE(terminal_.echo_on());
    EXPECT_FALSE(terminal_.shows(c.typed));
    prompts += std::string(c.prompt) + "\r\n";

    std::vector<mock::Call> calls = mock::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    VariantPtr body = mock::body(0);
    VariantPtr last(g_variant_get_child_value(body.get(), g_variant_n_children(body.get()) - 1));
    gsize length = 0;
    const char *sent =
        g_variant_is_of_type(last.get(), G_VARIANT_TYPE_STRING)
            ? g_variant_get_string(last.get(), &length)
            : static_cast<const char *>(g_variant_get_fixed_array(last.get(), &length, 1));
    EXPECT_EQ(std::string(sent, length), c.typed);
  }
  // Nothing typed was shown.
  EXPECT_EQ(terminal_.shown(), prompts);
}

// On a terminal, text results are escaped as error lines are, their
// newlines kept, and raw result bytes are refused before anything is sent;
// what is written to a pipe or a file is exact (see kSuccesses).
TEST_F(ToolTerminalTest, ResultsOnATerminal) {
  ASSERT_TRUE(terminal_.opened());
  write_file({"in.bin", "\x01"s});
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *reply;  // in GVariant text form
    int exit_status;
    std::string shown;  // the terminal turns each newline into \r\n
    size_t calls;
  } cases[] = {
      {"text with escape sequences",
       {"get-reference-key", "key-1"},
       "('ProtectKey:\\u001b]0;title\\u0007\\u001b[31mred\\r\\t\\u0085 caf\u00e9',)",
       0,
       "ProtectKey:\\x1b]0;title\\x07\\x1b[31mred\\x0d\\t\\xc2\\x85 caf\u00e9\r\n",
       1},
      {"text of several lines",
       {"get-certificate-chain", "key-1"},
       "('-----BEGIN-----\\nMIIB\\n-----END-----',)",
       0,
       "-----BEGIN-----\r\nMIIB\r\n-----END-----\r\n",
       1},
      {"raw bytes",
       {"ec-sign", "--data", "in.bin", "key-1", "sha256"},
       "([byte 0x1b, 0x5d, 0x30, 0x3b, 0x07],)",
       1,
       "keystore-tool: Raw result bytes are not written to a terminal; nothing was sent. Use "
       "--hex or --base64, or redirect standard output to a file or a pipe "
       "(g-io-error-quark, not-supported)\r\n",
       0},
      {"bytes in hex",
       {"ec-sign", "--hex", "--data", "in.bin", "key-1", "sha256"},
       "([byte 0x1b, 0x5d, 0x30, 0x3b, 0x07],)",
       0,
       "1b5d303b07\r\n",
       1},
  };
  std::string shown;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    mock::reset();
    VariantPtr reply = parse(c.reply);
    mock::reply_with(reply.get());
    Wiring wiring;
    wiring.args = c.args;
    wiring.prompt = "";
    wiring.stdin_on_terminal = false;
    wiring.stdout_on_terminal = true;
    ASSERT_TRUE(start(wiring));
    finish();
    EXPECT_EQ(exit_status(), c.exit_status);
    EXPECT_EQ(mock::calls().size(), c.calls);
    shown += c.shown;
  }
  EXPECT_EQ(terminal_.shown(), shown);
}

// A result that cannot be written is a failure, not a success.
TEST_F(ToolTest, UnwritableOutputFails) {
  mock::reply_with(g_variant_new("(s)", "ref-1"));
  ToolRun run = run_tool({"get-reference-key", "key-1"}, "", "/dev/full");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "keystore-tool: Cannot write standard output: No space left on device "
            "(g-io-error-quark, no-space)\n");
}

// One failing command line: how the mock is steered, the status, the first
// line on stderr (its end, for texts that GLib words) and the calls made.
struct Failure {
  const char *name;
  std::vector<std::string> args;
  const char *fail_name;  // the mock answers with this D-Bus error, if set
  const char *fail_message;
  int exit_status;
  std::string first_line_end;
  size_t calls;
};

const Failure kFailures[] = {
    // Failures of the call: one line, status 1.
    {"ServiceError",
     {"ec-sign", "--data", "in.bin", "key-9", "sha256"},
     "com.zelk.Keystore1.Error.MissingKey",
     "no key named key-9",
     1,
     "keystore-tool: no key named key-9 (keystore_dbus_error, missing-key)",
     1},
    {"LastKeystoreCode",
     {"delete-key", "key-1"},
     "com.zelk.Keystore1.Error.Internal",
     "broken",
     1,
     "keystore-tool: broken (keystore_dbus_error, internal)",
     1},
    {"RefusedKeystoreName",
     {"protect-key", "--keystore", "../etc", "key"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: No such keystore (keystore_dbus_error, no-such-keystore)",
     0},
    {"EmptyKeystoreName",
     {"protect-aes-key", "--keystore", "", "--data", "in.bin"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: No such keystore (keystore_dbus_error, no-such-keystore)",
     0},
    {"KeystoreNotExported",
     {"generate-key-pair", "--keystore", "other", "ec:p256"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: No such keystore (keystore_dbus_error, no-such-keystore)",
     1},
    {"BusErrorByName",
     {"get-reference-key", "key-1"},
     "org.freedesktop.DBus.Error.AccessDenied",
     "not for you",
     1,
     "keystore-tool: not for you (g-dbus-error-quark, access-denied)",
     1},
    {"UnknownErrorName",
     {"get-certificate-chain", "key-1"},
     "com.example.Odd",
     "odd",
     1,
     "keystore-tool: odd (g-io-error-quark, dbus-error)",
     1},
    // A message or domain from the service stays on one line.
    {"ServiceMessageWithControls",
     {"delete-key", "key-1"},
     "com.zelk.Keystore1.Error.Internal",
     "two\nlines\tand\r\x01\x1b[31m\x7f\u0085 caf\u00e9",
     1,
     "keystore-tool: two\\nlines\\tand\\x0d\\x01\\x1b[31m\\x7f\\xc2\\x85 caf\u00e9 "
     "(keystore_dbus_error, internal)",
     1},
    {"ServiceDomainWithControls",
     {"delete-key", "key-1"},
     "org.gtk.GDBus.UnmappedGError.Quark._odd_0adomain.Code7",
     "odd",
     1,
     "keystore-tool: odd (odd\\ndomain, 7)",
     1},
    {"TextNotUtf8",
     {"get-reference-key", "key-\xff"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: Argument 'input' is not valid UTF-8 (g-io-error-quark, invalid-argument)",
     0},
    {"MissingInputFile",
     {"rsa-decrypt", "--data", "missing.bin", "key-1", "oaep"},
     nullptr,
     nullptr,
     1,
     "missing.bin: No such file or directory (g-io-error-quark, not-found)",
     0},
    // Inputs without end are read no further than the bus limit and a byte.
    {"EndlessData",
     {"protect-aes-key", "--data", "/dev/zero"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: /dev/zero exceeds the bus limit of 33554432 bytes "
     "(g-io-error-quark, message-too-large)",
     0},
    {"EndlessData2",
     {"aes-decrypt", "--data", "in.bin", "--data2", "/dev/zero", "key-1", "cbc"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: /dev/zero exceeds the bus limit of 33554432 bytes "
     "(g-io-error-quark, message-too-large)",
     0},
    {"EndlessInput",
     {"delete-key", "--input", "/dev/zero"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: /dev/zero exceeds the bus limit of 33554432 bytes "
     "(g-io-error-quark, message-too-large)",
     0},
    // A text read with --input is refused where a word could not carry it.
    {"InputWithZeroByte",
     {"protect-key", "--input", "zero.txt"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: zero.txt holds a zero byte (g-io-error-quark, invalid-argument)",
     0},
    {"InputNotUtf8",
     {"protect-key", "--input", "latin1.txt"},
     nullptr,
     nullptr,
     1,
     "keystore-tool: latin1.txt is not valid UTF-8 (g-io-error-quark, invalid-argument)",
     0},
    {"InputIsDirectory",
     {"aes-encrypt", "--data", "in.bin", "--data2", ".", "key-1", "cbc"},
     nullptr,
     nullptr,
     1,
     "(g-io-error-quark, is-directory)",
     0},
    // Command lines that cannot run: a message and a usage line, status 2.
    {"NoCommand", {}, nullptr, nullptr, 2, "keystore-tool: no command given", 0},
    {"UnknownCommand",
     {"frobnicate", "key"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: unknown command 'frobnicate'",
     0},
    {"UnknownCommandWithControls",
     {"frob\nicate\x1b", "key"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: unknown command 'frob\\nicate\\x1b'",
     0},
    {"UnknownToolOption",
     {"--verbose", "delete-key", "key"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: Unknown option --verbose",
     0},
    {"TooFewWords",
     {"ec-sign", "--data", "in.bin", "key-1"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: ec-sign takes 2 words, not 1",
     0},
    {"TooManyWords",
     {"delete-key", "key-1", "key-2"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: delete-key takes 1 word, not 2",
     0},
    {"InputAndWord",
     {"delete-key", "--input", "in.bin", "key-1"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: delete-key takes 0 words with --input, not 1",
     0},
    {"InputWhereNoneIsTaken",
     {"protect-aes-key", "--input", "in.bin", "--data", "in.bin"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: Unknown option --input",
     0},
    {"WordForCommandWithout",
     {"protect-aes-key", "--data", "in.bin", "vault"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: protect-aes-key takes 0 words, not 1",
     0},
    {"OptionOfAnotherCommand",
     {"protect-key", "--hex", "key"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: Unknown option --hex",
     0},
    {"KeystoreWhereNoneIsTaken",
     {"delete-key", "--keystore", "vault", "key"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: Unknown option --keystore",
     0},
    {"OptionWithoutValue",
     {"ec-sign", "key-1", "sha256", "--data"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: Missing argument for --data",
     0},
    {"TwoEncodings",
     {"ec-sign", "--hex", "--base64", "--data", "in.bin", "key-1", "sha256"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: --hex and --base64 exclude each other",
     0},
    {"DataMissing",
     {"ec-derive-key", "key-1", "x963"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: --data FILE is missing",
     0},
    {"Data2Missing",
     {"aes-decrypt", "--data", "in.bin", "key-1", "cbc"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: --data2 FILE is missing",
     0},
    {"StdinTwice",
     {"aes-encrypt", "--data", "-", "--data2", "-", "key-1", "cbc"},
     nullptr,
     nullptr,
     2,
     "keystore-tool: only one input can be standard input",
     0},
};

void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

class ToolFailure : public ToolTest, public ::testing::WithParamInterface<Failure> {};

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_P(ToolFailure, ReportsAndExits) {
  const Failure &c = GetParam();
  write_file({"in.bin", "\x01\x02"s});
  write_file({"zero.txt", "key\x00more"s});
  write_file({"latin1.txt", "caf\xe9"});
  if (c.fail_name != nullptr)
    mock::fail_with(c.fail_name, c.fail_message);

  ToolRun run = run_tool(c.args);
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.out, "");
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), c.exit_status == 2 ? 2u : 1u) << run.err;
  EXPECT_EQ(lines[0].rfind("keystore-tool: ", 0), 0u) << lines[0];
  EXPECT_TRUE(ends_with(lines[0], c.first_line_end)) << lines[0];
  if (c.exit_status == 2) {
    EXPECT_EQ(lines[1].rfind("usage: keystore-tool ", 0), 0u) << lines[1];
  }
  EXPECT_EQ(mock::calls().size(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ToolFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// --help, for the tool and for each command, goes to stdout with status 0
// and calls nothing.
struct Help {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> shown;
  std::vector<std::string> not_shown;
};

const Help kHelps[] = {
    {"Tool",
     {"--help"},
     {"protect-key", "generate-key-pair", "protect-aes-key", "delete-key", "get-reference-key",
      "get-certificate-chain", "rsa-decrypt", "ec-sign", "ec-derive-key", "aes-encrypt",
      "aes-decrypt", "--input -"},
     {}},
    {"EcSign",
     {"ec-sign", "--help"},
     {"PARAM1 PARAM2", "--data", "--hex", "--base64"},
     {"--data2", "--keystore", "--input"}},
    {"AesEncrypt", {"aes-encrypt", "--help"}, {"--data", "--data2"}, {"--keystore"}},
    {"ProtectKey",
     {"protect-key", "-h"},
     {"INPUT", "--keystore", "--input FILE", "--input -"},
     {"--data", "--hex"}},
    {"DeleteKeyAfterWord", {"delete-key", "key-1", "--help"}, {"INPUT"}, {"--keystore"}},
};

void PrintTo(const Help &c, std::ostream *os) { *os << c.name; }

class ToolHelp : public ToolTest, public ::testing::WithParamInterface<Help> {};

TEST_P(ToolHelp, PrintsUsage) {
  const Help &c = GetParam();
  ToolRun run = run_tool(c.args);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  for (const std::string &text : c.shown)
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " in:\n" << run.out;
  for (const std::string &text : c.not_shown)
    EXPECT_EQ(run.out.find(text), std::string::npos) << text << " in:\n" << run.out;
  EXPECT_TRUE(mock::calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Options, ToolHelp, ::testing::ValuesIn(kHelps),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What the tool's memory holds. These run keystore-tool over a stand-in
// for the library that keeps no copy of anything, so that a secret found in
// the tool's memory is in a buffer of the tool's own.

std::string random_secret() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret = "s3cret-";
  for (int i = 0; i < 200; i++)
    secret += letters[g_random_int_range(0, sizeof letters - 1)];
  return secret;
}

std::string reversed(const std::string &text) { return std::string(text.rbegin(), text.rend()); }

std::string hex_of(const std::string &data) {
  std::string hex;
  for (unsigned char c : data) {
    char digits[3];
    g_snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// The environment of a traced child: without glibc's filling of freed
// memory, which would hide a buffer freed unwiped; and without the leak
// check of AddressSanitizer, which cannot stop the threads of a process that
// is traced already (the tool's other tests check its leaks).
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  const char *asan_options = g_getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan_options != nullptr ? asan_options : "") +
                ":detect_leaks=0");
  for (char **variable = environ; *variable != nullptr; variable++) {
    if (!g_str_has_prefix(*variable, "MALLOC_PERTURB_=") &&
        !g_str_has_prefix(*variable, "ASAN_OPTIONS="))
      env.emplace_back(*variable);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char *> pointers_to(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

size_t count_of(const std::string &haystack, const std::string &needle) {
  size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    n++;
  return n;
}

// How often each of `needles` occurs in the readable mappings of process
// `pid`, read through /proc/PID/mem; empty if its memory cannot be read.
// Mappings beyond a gibibyte (a sanitizer's shadow memory) are left out.
std::vector<size_t> search_memory(pid_t pid, const std::vector<std::string> &needles) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0)
    return {};
  std::vector<size_t> found(needles.size(), 0);
  size_t read_in_all = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
        end - start > (1ul << 30))
      continue;
    std::string region(end - start, '\0');
    ssize_t n = pread(mem, region.data(), region.size(), static_cast<off_t>(start));
    if (n <= 0)
      continue;
    region.resize(static_cast<size_t>(n));
    read_in_all += region.size();
    for (size_t i = 0; i < needles.size(); i++)
      found[i] += count_of(region, needles[i]);
  }
  close(mem);
  if (read_in_all == 0)
    return {};
  return found;
}

// Runs the stand-in tool with `args` in `dir`, standard input from `input`
// (or, given a terminal, standard input and error on it, with `input` typed
// at the prompt, and standard output too if `out_on_terminal`), traced, and takes its memory when
// it stops in its exit (PTRACE_EVENT_EXIT, inside exit_group, its last system call). Reading it
// needs CAP_SYS_PTRACE, as the tool is not dumpable: empty memory without it.
struct ExitDump {
  int status = -1;
  std::vector<size_t> found;  // of each needle; empty if unreadable
};

ExitDump dump_at_exit(const std::string &dir, const std::vector<std::string> &args,
                      const std::string &input, const std::vector<std::string> &needles,
                      Terminal *terminal = nullptr, bool out_on_terminal = false) {
  ExitDump dump;
  std::vector<std::string> argv = {g_getenv("KEYSTORE_TEST_FAKE_TOOL")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> argv_pointers = pointers_to(argv);
  std::vector<std::string> env = child_environment({});
  std::vector<char *> env_pointers = pointers_to(env);
  const std::string out_path = dir + "/out";
  int in[2] = {-1, -1};
  if (terminal != nullptr) {
    in[0] = dup(terminal->slave());
  } else if (pipe2(in, O_CLOEXEC) != 0 ||
             write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "no pipe for standard input";
    return dump;
  } else {
    close(in[1]);
  }
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out_on_terminal ? in[0] : out, STDOUT_FILENO);
    if (terminal != nullptr)
      dup2(in[0], STDERR_FILENO);
    if (chdir(dir.c_str()) == 0 && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0)
      execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  close(in[0]);
  close(out);
  EXPECT_GT(pid, 0);
  if (pid <= 0)
    return dump;
  // Bounded: the tool is killed if it has not ended within ten seconds.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  bool options_set = false;
  bool typed = terminal == nullptr;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG | __WALL);
    if (!typed && terminal->shows("INPUT for ")) {
      terminal->type(input + "\n");
      typed = true;
    }
    if (got == 0) {
      if (g_get_monotonic_time() > deadline) {
        ADD_FAILURE() << "the tool did not end" << (typed ? "" : " nor ask");
        kill(pid, SIGKILL);
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG | __WALL) == 0; i++)
          g_usleep(10000);
        return dump;
      }
      g_usleep(5000);
      continue;
    }
    if (got != pid || WIFEXITED(status) || WIFSIGNALED(status)) {
      dump.status = status;
      return dump;
    }
    int deliver = 0;
    if (!options_set) {
      // Stopped after execve.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      dump.found = search_memory(pid, needles);
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(deliver)));
  }
}

struct MemoryCase {
  const char *name;
  std::vector<std::string> args;
  bool secret_on_stdin;                    // else in the file "secret"
  enum Form { kRaw, kHex, kBase64 } form;  // of the result on standard output
};

const MemoryCase kMemoryCases[] = {
    {"TextFromFile", {"protect-key", "--input", "secret"}, false, MemoryCase::kRaw},
    {"TextFromPipe",
     {"generate-key-pair", "--keystore", "vault", "--input", "-"},
     true,
     MemoryCase::kRaw},
    {"BytesRaw", {"rsa-decrypt", "--data", "secret", "key-1", "oaep"}, false, MemoryCase::kRaw},
    {"BytesInHex",
     {"ec-derive-key", "--hex", "--data", "-", "key-1", "x963"},
     true,
     MemoryCase::kHex},
    {"BytesInBase64",
     {"aes-decrypt", "--base64", "--data", "secret", "--data2", "-", "key-1", "gcm"},
     false,
     MemoryCase::kBase64},
};

void PrintTo(const MemoryCase &c, std::ostream *os) { *os << c.name; }

class ToolMemory : public ToolTest, public ::testing::WithParamInterface<MemoryCase> {};

// At its exit the tool's memory holds no copy of a secret input, nor of the
// result: not raw, not in hex, not in base64.
TEST_P(ToolMemory, HoldsNoSecretAtExit) {
  const MemoryCase &c = GetParam();
  const std::string secret = random_secret();
  const std::string second = random_secret();
  write_file({"secret", c.secret_on_stdin ? second : secret});
  const std::string stdin_text = c.secret_on_stdin ? secret : second;
  const std::string result = reversed(secret);
  gchar *base64 = g_base64_encode(reinterpret_cast<const guchar *>(result.data()), result.size());
  const std::string forms[] = {result, hex_of(result), base64};
  g_free(base64);
  // The second half of each: malloc writes its own pointers over the start
  // of a freed buffer.
  std::vector<std::string> needles;
  for (const std::string &form : {secret, second, forms[0], forms[1], forms[2]})
    needles.push_back(form.substr(form.size() / 2));
  ExitDump dump = dump_at_exit(dir_, c.args, stdin_text, needles);
  written_.push_back("out");
  ASSERT_TRUE(WIFEXITED(dump.status) && WEXITSTATUS(dump.status) == 0) << dump.status;
  if (dump.found.empty())
    GTEST_SKIP() << "reading a process that is not dumpable needs CAP_SYS_PTRACE";
  for (size_t i = 0; i < needles.size(); i++)
    EXPECT_EQ(dump.found[i], 0u) << needles[i];
  // The result did reach standard output.
  std::ifstream out(dir_ + "/out");
  std::stringstream shown;
  shown << out.rdbuf();
  EXPECT_NE(shown.str().find(forms[c.form]), std::string::npos) << shown.str();
}

// The same for a secret typed at a prompt, and for a result escaped for the
// terminal.
TEST_F(ToolTest, HoldsNoTypedSecretAtExit) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool out_on_terminal;
  } cases[] = {
      {"typed", {"protect-key", "--input", "-"}, false},
      {"typed, result on the terminal", {"get-reference-key", "--input", "/dev/stdin"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal;
    ASSERT_TRUE(terminal.opened());
    const std::string secret = random_secret();
    const std::vector<std::string> needles = {secret.substr(secret.size() / 2),
                                              reversed(secret).substr(secret.size() / 2)};
    ExitDump dump = dump_at_exit(dir_, c.args, secret, needles, &terminal, c.out_on_terminal);
    written_.push_back("out");
    ASSERT_TRUE(WIFEXITED(dump.status) && WEXITSTATUS(dump.status) == 0)
        << dump.status << terminal.shown();
    if (dump.found.empty())
      GTEST_SKIP() << "reading a process that is not dumpable needs CAP_SYS_PTRACE";
    for (size_t i = 0; i < needles.size(); i++)
      EXPECT_EQ(dump.found[i], 0u) << needles[i];
    if (c.out_on_terminal) {
      EXPECT_NE(terminal.shown().find(reversed(secret)), std::string::npos) << terminal.shown();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ToolMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Another process of the tool's user, while the tool waits for its
// call, cannot read the tool's memory. Root could (CAP_SYS_PTRACE), so as
// root both run as nobody. The reader is the tool's parent, which Yama's
// ptrace scope would allow; a process of the same user that is dumpable, as
// a control, shows that such reads work here at all.

constexpr uid_t kNobody = 65534;

// Syscalls only from here on: these run in a child forked from a process
// with threads.
void append_number(char *text, long number) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  char *end = text;
  while (*end != '\0')
    end++;
  while (n > 0)
    *end++ = digits[--n];
  *end = '\0';
}

void proc_path(char *path, pid_t pid, const char *file) {
  path[0] = '\0';
  strcat(path, "/proc/");
  append_number(path, pid);
  strcat(path, file);
}

// 0 if /proc/PID/mem of `pid` could be opened and a byte read at its first
// mapping, else the errno of the step that failed.
int probe_memory(pid_t pid) {
  char path[64];
  proc_path(path, pid, "/mem");
  int mem = open(path, O_RDONLY | O_CLOEXEC);
  if (mem < 0)
    return errno;
  proc_path(path, pid, "/maps");
  int maps = open(path, O_RDONLY | O_CLOEXEC);
  char line[32] = {};
  if (maps < 0 || read(maps, line, sizeof line - 1) <= 0) {
    int error = errno;
    close(mem);
    return error;
  }
  close(maps);
  unsigned long start = 0;
  for (const char *c = line; g_ascii_isxdigit(*c); c++)
    start = start * 16 + static_cast<unsigned long>(g_ascii_xdigit_value(*c));
  char byte;
  int result = pread(mem, &byte, 1, static_cast<off_t>(start)) == 1 ? 0 : errno;
  close(mem);
  return result;
}

bool wait_readable(int fd, int timeout_ms) {
  struct pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, timeout_ms) == 1;
}

struct ReaderResults {
  int control = -1;  // probe of a dumpable process of the user
  int tool = -1;     // probe of the tool while its call waits
  int tool_status = -1;
};

class ToolMemoryAccess : public ToolTest {
 protected:
  void TearDown() override {
    if (!copy_.empty()) {
      g_remove(copy_.c_str());
      g_rmdir(copy_dir_.c_str());
    }
    ToolTest::TearDown();
  }

  // The stand-in tool where any user can run it, for a reader as nobody.
  bool copy_tool() {
    CharPtr dir(g_dir_make_tmp("keystore-tool-copy-XXXXXX", nullptr));
    if (!dir)
      return false;
    copy_dir_ = dir.get();
    copy_ = copy_dir_ + "/keystore-tool";
    std::ifstream in(g_getenv("KEYSTORE_TEST_FAKE_TOOL"), std::ios::binary);
    std::ofstream out(copy_, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return chmod(copy_dir_.c_str(), 0755) == 0 && chmod(copy_.c_str(), 0755) == 0;
  }

  std::string copy_dir_;
  std::string copy_;
};

TEST_F(ToolMemoryAccess, IsNotReadableByAnotherProcessOfItsUser) {
  const bool as_root = getuid() == 0;
  std::string tool = g_getenv("KEYSTORE_TEST_FAKE_TOOL");
  if (as_root) {
    ASSERT_TRUE(copy_tool());
    tool = copy_;
    // The private bus's socket, reachable by nobody.
    const std::string address = bus_address();
    const std::string socket = address.substr(address.find('=') + 1);
    CharPtr socket_dir(g_path_get_dirname(socket.c_str()));
    ASSERT_EQ(chmod(socket_dir.get(), 0711), 0);
  }
  std::vector<std::string> argv = {tool, "protect-key", "--input", "-"};
  std::vector<char *> argv_pointers = pointers_to(argv);
  std::vector<std::string> env = child_environment({"KEYSTORE_FAKE_HOLD=3,4"});
  std::vector<char *> env_pointers = pointers_to(env);
  char sleep_path[] = "/bin/sleep";
  char sleep_time[] = "30";
  char *sleep_argv[] = {sleep_path, sleep_time, nullptr};

  int in[2], held[2], release[2], results[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(results, O_CLOEXEC), 0);
  const std::string secret = random_secret();
  ASSERT_EQ(write(in[1], secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  close(in[1]);

  pid_t reader = fork();
  if (reader == 0) {
    ReaderResults r;
    if (as_root && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                    setresuid(kNobody, kNobody, kNobody) != 0))
      _exit(100);
    pid_t control = fork();
    if (control == 0) {
      execv(sleep_path, sleep_argv);
      _exit(127);
    }
    // Once the control has become sleep.
    for (int i = 0; i < 200 && r.control != 0; i++) {
      r.control = probe_memory(control);
      usleep(10000);
    }
    kill(control, SIGKILL);
    waitpid(control, nullptr, 0);
    pid_t child = fork();
    if (child == 0) {
      int null_out = open("/dev/null", O_WRONLY);
      dup2(in[0], STDIN_FILENO);
      dup2(null_out, STDOUT_FILENO);
      dup2(held[1], 3);
      dup2(release[0], 4);
      execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
      _exit(127);
    }
    char byte = 'r';
    if (wait_readable(held[0], 10000) && read(held[0], &byte, 1) == 1)
      r.tool = probe_memory(child);
    if (write(release[1], &byte, 1) != 1)
      _exit(101);
    int status = 0;
    close(release[1]);
    waitpid(child, &status, 0);
    r.tool_status = status;
    _exit(write(results[1], &r, sizeof r) == sizeof r ? 0 : 102);
  }
  ASSERT_GT(reader, 0);
  close(results[1]);
  close(in[0]);
  ReaderResults r;
  bool got = wait_readable(results[0], 30000) && read(results[0], &r, sizeof r) == sizeof r;
  if (!got)
    kill(reader, SIGKILL);
  int reader_status = 0;
  waitpid(reader, &reader_status, 0);
  for (int fd : {held[0], held[1], release[0], release[1], results[0]})
    close(fd);
  ASSERT_TRUE(got) << "reader status " << reader_status;
  EXPECT_TRUE(WIFEXITED(r.tool_status) && WEXITSTATUS(r.tool_status) == 0) << r.tool_status;
  if (r.control != 0)
    GTEST_SKIP() << "a process of the same user cannot read a dumpable one here either: "
                 << g_strerror(r.control);
  EXPECT_TRUE(r.tool == EACCES || r.tool == EPERM) << (r.tool == 0 ? "read" : g_strerror(r.tool));
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
