// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The installed tree: meson install into a temporary DESTDIR puts every file
// in place, and a C and a C++ program built from that tree through
// `pkg-config --cflags --libs keystore-1` alone run against the mock.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library-test.h"

using namespace keystore_test;

namespace {

struct StrvDeleter {
  void operator()(gchar **strv) const { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar *, StrvDeleter>;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The pkg-config modules installed, one per library.
const char *const kModules[] = {"keystore-1", "keystore-async-1"};

// A setting meson test passes in the environment.
std::string setting(const char *name) {
  const gchar *value = g_getenv(name);
  return value != nullptr ? value : "";
}

// The words of a command line in a setting, such as "ccache cc".
std::vector<std::string> words(const std::string &command) {
  std::vector<std::string> result;
  gchar **argv = nullptr;
  if (!command.empty() && g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) {
    StrvPtr owned(argv);
    for (gchar **word = argv; *word != nullptr; word++)
      result.emplace_back(*word);
  }
  return result;
}

struct Outcome {
  bool succeeded = false;
  std::string out;
  std::string problem;  // what went wrong, with the program's stderr
};

// Runs `argv` with this process's environment plus `environment`.
Outcome run(const std::vector<std::string> &argv, const Environment &environment = {}) {
  std::vector<gchar *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);
  StrvPtr envp(g_get_environ());
  for (const auto &[name, value] : environment)
    envp.reset(g_environ_setenv(envp.release(), name.c_str(), value.c_str(), TRUE));

  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  const bool spawned = g_spawn_sync(nullptr, args.data(), envp.get(), G_SPAWN_SEARCH_PATH, nullptr,
                                    nullptr, &out, &err, &status, &error);
  CharPtr owned_out(out);
  CharPtr owned_err(err);
  ErrorPtr owned_error(error);

  Outcome outcome;
  const std::string command = argv.empty() ? "" : argv[0];
  if (!spawned) {
    outcome.problem = "cannot run " + command + ": " + error->message;
    return outcome;
  }
  outcome.out = out;
  outcome.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!outcome.succeeded)
    outcome.problem = command + " failed (wait status " + std::to_string(status) + "):\n" + err;
  return outcome;
}

bool is_symlink_to(const std::string &path, const std::string &target) {
  CharPtr read(g_file_read_link(path.c_str(), nullptr));
  return read && target == read.get();
}

bool is_regular_file(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One DESTDIR install for the whole suite.
class InstallTest : public MockTest {
 protected:
  static void SetUpTestSuite() {
    GError *error = nullptr;
    CharPtr dir(g_dir_make_tmp("keystore-install-XXXXXX", &error));
    ErrorPtr owned(error);
    ASSERT_TRUE(dir) << error->message;
    destdir_ = dir.get();
    install_ = run({setting("KEYSTORE_TEST_MESON"), "install", "-C",
                    setting("KEYSTORE_TEST_BUILD_ROOT"), "--destdir", destdir_, "--no-rebuild"});
    for (const char *module : kModules) {
      if (install_.succeeded)
        install_ = move_pc_prefix_into_destdir(module);
    }
  }

  // A DESTDIR install keeps the configured prefix in each .pc file. Point
  // that one line at the DESTDIR, as a packager moving the tree would, and
  // leave every other line as installed.
  static Outcome move_pc_prefix_into_destdir(const std::string &module) {
    Outcome outcome;
    const std::string pc = installed("KEYSTORE_TEST_LIBDIR") + "/pkgconfig/" + module + ".pc";
    const std::string prefix_line = "prefix=" + setting("KEYSTORE_TEST_PREFIX") + "\n";
    gchar *contents = nullptr;
    GError *error = nullptr;
    if (!g_file_get_contents(pc.c_str(), &contents, nullptr, &error)) {
      outcome.problem = ErrorPtr(error)->message;
      return outcome;
    }
    std::string text = CharPtr(contents).get();
    // The first line, or the first after comments.
    std::string::size_type at = 0;
    if (!text.starts_with(prefix_line)) {
      at = text.find("\n" + prefix_line);
      if (at == std::string::npos) {
        outcome.problem = pc + " has no line " + prefix_line + text;
        return outcome;
      }
      at++;
    }
    text.replace(at, prefix_line.size(), "prefix=" + destdir_ + prefix_line.substr(7));
    if (!g_file_set_contents(pc.c_str(), text.c_str(), -1, &error)) {
      outcome.problem = ErrorPtr(error)->message;
      return outcome;
    }
    outcome.succeeded = true;
    return outcome;
  }

  static void TearDownTestSuite() {
    if (!destdir_.empty())
      run({"rm", "-rf", "--", destdir_});
  }

  void SetUp() override {
    MockTest::SetUp();
    ASSERT_TRUE(install_.succeeded) << install_.problem;
  }

  // Where an installed directory, given by its setting, is in the DESTDIR.
  static std::string installed(const char *setting_name) {
    return destdir_ + setting(setting_name);
  }

  // Builds `source` from the installed tree into `program`, with flags from
  // pkg-config for `module` alone; the instrumented build adds its sanitizers, since the
  // installed library then needs their runtimes.
  static Outcome build(const char *compiler_setting, const std::string &standard,
                       const std::string &source, const std::string &program,
                       const char *module = "keystore-1") {
    Outcome flags = run({setting("KEYSTORE_TEST_PKG_CONFIG"), "--cflags", "--libs", module},
                        {{"PKG_CONFIG_PATH", installed("KEYSTORE_TEST_LIBDIR") + "/pkgconfig"}});
    if (!flags.succeeded)
      return flags;
    std::vector<std::string> argv = words(setting(compiler_setting));
    if (argv.empty()) {
      flags.succeeded = false;
      flags.problem = std::string(compiler_setting) + " is not set; run the tests with meson test";
      return flags;
    }
    const std::string sanitize = setting("KEYSTORE_TEST_SANITIZE");
    if (!sanitize.empty() && sanitize != "none")
      argv.push_back("-fsanitize=" + sanitize);
    for (const std::string &word :
         {standard, std::string("-Wall"), std::string("-Wextra"), std::string("-Werror")})
      argv.push_back(word);
    argv.push_back(setting("KEYSTORE_TEST_SOURCE_DIR") + "/" + source);
    argv.push_back("-o");
    argv.push_back(program);
    // Flags after the source, as a user's command line has them, so that
    // the libraries follow what needs them.
    for (const std::string &word : words(flags.out))
      argv.push_back(word);
    return run(argv);
  }

  // Runs a program built from the installed tree, finding the library there
  // only.
  static Outcome run_installed(const std::vector<std::string> &argv) {
    return run(argv, {{"LD_LIBRARY_PATH", installed("KEYSTORE_TEST_LIBDIR")}});
  }

  // Builds `source` into `program` as a Vala user would: valac --pkg `module`
  // alone, from the installed vapis and pkg-config files. Empty when built
  // without the vapis.
  static std::optional<Outcome> build_vala(const char *module, const std::string &source,
                                           const std::string &program) {
    const std::string valac = setting("KEYSTORE_TEST_VALAC");
    if (valac.empty())
      return std::nullopt;
    std::vector<std::string> argv = {
        valac,  "--vapidir", installed("KEYSTORE_TEST_DATADIR") + "/vala/vapi", "--pkg",
        module, "--cc",      words(setting("KEYSTORE_TEST_CC")).at(0)};
    const std::string sanitize = setting("KEYSTORE_TEST_SANITIZE");
    if (!sanitize.empty() && sanitize != "none") {
      argv.push_back("-X");
      argv.push_back("-fsanitize=" + sanitize);
    }
    argv.push_back("-o");
    argv.push_back(program);
    argv.push_back(setting("KEYSTORE_TEST_SOURCE_ROOT") + "/" + source);
    return run(argv, {{"PKG_CONFIG_PATH", installed("KEYSTORE_TEST_LIBDIR") + "/pkgconfig"}});
  }

  static std::string destdir_;
  static Outcome install_;
};

std::string InstallTest::destdir_;
Outcome InstallTest::install_;

TEST_F(InstallTest, PutsEveryFileInPlace) {
  const std::string lib = installed("KEYSTORE_TEST_LIBDIR");
  EXPECT_TRUE(is_regular_file(lib + "/libkeystore.so.1.2"));
  EXPECT_TRUE(is_symlink_to(lib + "/libkeystore.so.1", "libkeystore.so.1.2"));
  EXPECT_TRUE(is_symlink_to(lib + "/libkeystore.so", "libkeystore.so.1"));
  EXPECT_TRUE(is_regular_file(lib + "/libkeystore-async.so.1.0"));
  EXPECT_TRUE(is_symlink_to(lib + "/libkeystore-async.so.1", "libkeystore-async.so.1.0"));
  EXPECT_TRUE(is_symlink_to(lib + "/libkeystore-async.so", "libkeystore-async.so.1"));
  for (const char *module : kModules)
    EXPECT_TRUE(is_regular_file(lib + "/pkgconfig/" + module + ".pc")) << module;

  const std::string include = installed("KEYSTORE_TEST_INCLUDEDIR") + "/keystore-1";
  EXPECT_TRUE(is_regular_file(include + "/keystore.h"));
  EXPECT_TRUE(is_regular_file(include + "/keystore.hpp"));
  EXPECT_TRUE(is_regular_file(include + "/keystore-error-name.h"));
  EXPECT_TRUE(is_regular_file(include + "/keystore-async.h"));

  const std::string tool = installed("KEYSTORE_TEST_BINDIR") + "/keystore-tool";
  EXPECT_TRUE(is_regular_file(tool));
  EXPECT_EQ(access(tool.c_str(), X_OK), 0);
  EXPECT_TRUE(is_regular_file(installed("KEYSTORE_TEST_MANDIR") + "/man1/keystore-tool.1"));
  EXPECT_TRUE(is_regular_file(installed("KEYSTORE_TEST_DATADIR") +
                              "/bash-completion/completions/keystore-tool"));
  EXPECT_TRUE(is_regular_file(installed("KEYSTORE_TEST_DATADIR") +
                              "/dbus-1/interfaces/com.zelk.Keystore1.xml"));
}

// keystore-mock's man page names where this build puts its files, not
// /usr/share's.
TEST_F(InstallTest, MockManPageNamesTheConfiguredPaths) {
  gchar *contents = nullptr;
  GError *error = nullptr;
  const std::string page = installed("KEYSTORE_TEST_MANDIR") + "/man1/keystore-mock.1";
  ASSERT_TRUE(g_file_get_contents(page.c_str(), &contents, nullptr, &error))
      << ErrorPtr(error)->message;
  const std::string text = CharPtr(contents).get();
  const std::string datadir = setting("KEYSTORE_TEST_DATADIR") + "/keystore-mock/";
  for (const char *file : {"system-bus.conf", "keystore_mock.py", "answers.ini"})
    EXPECT_NE(text.find(datadir + file), std::string::npos) << datadir + file;
  if (datadir != "/usr/share/keystore-mock/") {
    EXPECT_EQ(text.find("/usr/share/keystore-mock/"), std::string::npos);
  }
  EXPECT_EQ(text.find('@'), std::string::npos);
}

TEST_F(InstallTest, PkgConfigRequiresGio) {
  const Outcome required =
      run({setting("KEYSTORE_TEST_PKG_CONFIG"), "--print-requires", "keystore-1"},
          {{"PKG_CONFIG_PATH", installed("KEYSTORE_TEST_LIBDIR") + "/pkgconfig"}});
  ASSERT_TRUE(required.succeeded) << required.problem;
  EXPECT_NE(required.out.find("gio-2.0"), std::string::npos) << required.out;
  EXPECT_NE(required.out.find("glib-2.0"), std::string::npos) << required.out;
}

// Both as the files are laid out, whatever Meson's own libdir option says.
TEST_F(InstallTest, PkgConfigNamesTheInstalledDirectories) {
  const Environment path = {{"PKG_CONFIG_PATH", installed("KEYSTORE_TEST_LIBDIR") + "/pkgconfig"}};
  for (const char *module : kModules) {
    SCOPED_TRACE(module);
    const Outcome libdir =
        run({setting("KEYSTORE_TEST_PKG_CONFIG"), "--variable=libdir", module}, path);
    ASSERT_TRUE(libdir.succeeded) << libdir.problem;
    EXPECT_EQ(libdir.out, installed("KEYSTORE_TEST_LIBDIR") + "\n");
    const Outcome cflags =
        run({setting("KEYSTORE_TEST_PKG_CONFIG"), "--cflags-only-I", module}, path);
    ASSERT_TRUE(cflags.succeeded) << cflags.problem;
    const std::vector<std::string> flags = words(cflags.out);
    EXPECT_NE(std::find(flags.begin(), flags.end(),
                        "-I" + installed("KEYSTORE_TEST_INCLUDEDIR") + "/keystore-1"),
              flags.end())
        << cflags.out;
  }
}

TEST_F(InstallTest, CProgramBuildsAndCallsTheService) {
  const std::string program = destdir_ + "/program-c";
  const Outcome built = build("KEYSTORE_TEST_CC", "-std=c11", "program.c", program);
  ASSERT_TRUE(built.succeeded) << built.problem;

  mock::add_keystore("vault");
  mock::reply_with(g_variant_new("(s)", "installed handle"));
  const Outcome ran = run_installed({program, "my secret key", "vault"});
  ASSERT_TRUE(ran.succeeded) << ran.problem;
  EXPECT_EQ(ran.out, "installed handle\n");
  expect_one_call("/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "my secret key"));
}

TEST_F(InstallTest, CxxProgramBuildsAndCallsTheService) {
  const std::string program = destdir_ + "/program-cpp";
  const Outcome built = build("KEYSTORE_TEST_CXX", "-std=c++20", "program.cpp", program);
  ASSERT_TRUE(built.succeeded) << built.problem;

  const std::string signature("\x00\xabsig", 5);
  mock::reply_with(g_variant_new("(@ay)", byte_array(signature)));
  const Outcome ran = run_installed({program, "key-id", "digest"});
  ASSERT_TRUE(ran.succeeded) << ran.problem;
  EXPECT_EQ(ran.out, "00ab736967\n");
  expect_one_call(kRootPath, "ECSign",
                  g_variant_new("(ss@ay)", "key-id", "sha256", byte_array("digest")));
}

// Linked with libkeystore-async alone: the blocking library is not needed.
TEST_F(InstallTest, AsyncProgramBuildsAgainstKeystoreAsyncAlone) {
  const std::string program = destdir_ + "/program-async";
  const Outcome built =
      build("KEYSTORE_TEST_CC", "-std=c11", "program-async.c", program, "keystore-async-1");
  ASSERT_TRUE(built.succeeded) << built.problem;
  const Outcome needed = run({"readelf", "-d", program});
  ASSERT_TRUE(needed.succeeded) << needed.problem;
  EXPECT_NE(needed.out.find("[libkeystore-async.so.1]"), std::string::npos) << needed.out;
  EXPECT_EQ(needed.out.find("[libkeystore.so.1]"), std::string::npos) << needed.out;

  mock::reply_with(g_variant_new("(s)", "reference of the key"));
  const Outcome ran = run_installed({program, "key-id"});
  ASSERT_TRUE(ran.succeeded) << ran.problem;
  EXPECT_EQ(ran.out, "reference of the key\n");
  expect_one_call(kRootPath, "GetReferenceKey", g_variant_new("(s)", "key-id"));
}

TEST_F(InstallTest, ValaProgramBuildsWithPkgKeystore) {
  const std::string program = destdir_ + "/program-vala";
  const auto built = build_vala("keystore-1", "tests/install/program.vala", program);
  if (!built)
    GTEST_SKIP() << "built without the vapis";
  ASSERT_TRUE(built->succeeded) << built->problem;

  mock::add_keystore("vault");
  mock::reply_with(g_variant_new("(s)", "installed handle"));
  const Outcome ran = run_installed({program, "my secret key", "vault"});
  ASSERT_TRUE(ran.succeeded) << ran.problem;
  EXPECT_EQ(ran.out, "installed handle\n");
  expect_one_call("/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "my secret key"));
}

// The binding test, with blocking calls and a yield on an asynchronous
// one, through keystore-async-1.vapi and the keystore-1.vapi it depends on. It
// steers the mock itself.
TEST_F(InstallTest, ValaProgramBuildsWithPkgKeystoreAsync) {
  const std::string program = destdir_ + "/program-vala-async";
  const auto built = build_vala("keystore-async-1", "tests/gi/test-vala.vala", program);
  if (!built)
    GTEST_SKIP() << "built without the vapis";
  ASSERT_TRUE(built->succeeded) << built->problem;

  const Outcome ran = run_installed({program});
  ASSERT_TRUE(ran.succeeded) << ran.problem;
  EXPECT_NE(ran.out.find("ok: yield caught Keystore.Error.MISSING_KEY"), std::string::npos)
      << ran.out;
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
