// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore-mock run as a shared machine and a test runner meet it: its log
// file, its standard input, its end by SIGKILL, what it refuses as the
// machine's own bus, its exit status under --strict, other names on its bus,
// the service absent or restarted, and its bus in a bare container. This
// binary is also the program run: with --own, --service or --off-contract
// it talks to the bus and prints what it saw.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keystore-test.h"
#include "mock-protocol.h"
#include "mock-runner.h"
#include "mock-script.h"

using namespace keystore_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using mock_protocol::kInterface;
using mock_protocol::kRootPath;
using mock_protocol::kServiceName;

// The clients, run as COMMAND.

GDBusConnection *system_bus() {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr)
    std::printf("no bus: %s\n", error->message);
  return connection;
}

std::string error_name(GError *error) {
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  return name != nullptr ? name : error->message;
}

// Owns `name`, then calls it from a second connection: "owned pinged", or
// what was refused.
int run_owner(const char *name) {
  g_autoptr(GDBusConnection) owner = system_bus();
  if (owner == nullptr)
    return 1;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::printf("refused %s\n", error_name(error).c_str());
    return 0;
  }
  g_autoptr(GDBusConnection) caller = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // GDBus answers Peer.Ping on every connection by itself.
  g_autoptr(GVariant) pong =
      caller == nullptr ? nullptr
                        : g_dbus_connection_call_sync(
                              caller, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  std::printf("owned %s\n", pong != nullptr ? "pinged" : error_name(error).c_str());
  return 0;
}

// Whether the service has an owner and answers: "present answered ...",
// "absent".
int run_service_check() {
  g_autoptr(GDBusConnection) bus = system_bus();
  if (bus == nullptr)
    return 1;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  gboolean has_owner = FALSE;
  if (owned != nullptr)
    g_variant_get(owned, "(b)", &has_owner);
  if (!has_owner) {
    std::printf("absent\n");
    return 0;
  }
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kServiceName, kRootPath, kInterface, "GetReferenceKey", g_variant_new("(s)", "k"),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  const gchar *answer = nullptr;
  if (reply != nullptr)
    g_variant_get(reply, "(&s)", &answer);
  std::printf("present %s\n", reply != nullptr ? answer : error_name(error).c_str());
  return 0;
}

// A call that does not fit the interface, then exits with `status`.
int run_off_contract(const char *status) {
  g_autoptr(GDBusConnection) bus = system_bus();
  if (bus == nullptr)
    return 1;
  // ECSign takes (ssay); whatever the mock answers, it has the call.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kServiceName, kRootPath, kInterface, "ECSign", g_variant_new("(s)", "k"), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
  return atoi(status);
}

// The tests.

std::string &self() {
  static std::string path;
  return path;
}

class TempDir {
 public:
  TempDir() : path_(g_dir_make_tmp("keystore-mock-run-test-XXXXXX", nullptr)) {}
  ~TempDir() { remove_tree(path_.get()); }
  std::string path() const { return path_.get(); }
  std::string file(const char *name) const { return path() + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    GDir *dir = g_dir_open(path_.get(), 0, nullptr);
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr)
      names.emplace_back(name);
    if (dir != nullptr)
      g_dir_close(dir);
    return names;
  }

 private:
  static void remove_tree(const std::string &path) {
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
      std::string child = path + "/" + name;
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
          !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
        remove_tree(child);
      else
        g_remove(child.c_str());
    }
    if (dir != nullptr)
      g_dir_close(dir);
    g_rmdir(path.c_str());
  }
  CharPtr path_;
};

std::string read_fd(int fd) {
  std::string text;
  char buffer[256];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t size; (size = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(size));
  return text;
}

constexpr uid_t kOtherUser = 65534;  // nobody

// What --log leaves to others: a log of its own, never a file of theirs or
// one reached through a link, whatever was at the path.
TEST(KeystoreMockRunLog, WritesOnlyAFileOfItsOwn) {
  const std::string kLine = "GetReferenceKey /com/zelk/Keystore1 ('k',)\n";
  enum class Planted { kOwnFile, kForeignFileInStickyDir, kSymlink, kDanglingSymlink };
  const struct {
    const char *description;
    Planted planted;
    const char *refusal;  // null: the log replaces what was there
  } cases[] = {
      {"an earlier log of mode 0644", Planted::kOwnFile, nullptr},
      {"another user's file of mode 0666 in a sticky directory", Planted::kForeignFileInStickyDir,
       "exists and belongs to another user (uid 65534)"},
      {"a symbolic link to another file", Planted::kSymlink,
       "a symbolic link, which the log never follows"},
      {"a symbolic link to no file yet", Planted::kDanglingSymlink,
       "a symbolic link, which the log never follows"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    TempDir tmp;
    std::string dir = tmp.path();
    if (c.planted == Planted::kForeignFileInStickyDir) {
      dir = tmp.file("shared");
      ASSERT_EQ(g_mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    }
    std::string log = dir + "/calls.log";
    std::string target = tmp.file("target");
    ASSERT_TRUE(g_file_set_contents(
        c.planted == Planted::kOwnFile || c.planted == Planted::kForeignFileInStickyDir
            ? log.c_str()
            : target.c_str(),
        "theirs\n", -1, nullptr));
    int before = -1;  // the planted file, as its owner holds it open
    if (c.planted == Planted::kOwnFile) {
      ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    } else if (c.planted == Planted::kForeignFileInStickyDir) {
      ASSERT_EQ(chmod(log.c_str(), 0666), 0);
      // Only root can give a file away.
      if (geteuid() != 0)
        continue;
      ASSERT_EQ(chown(log.c_str(), kOtherUser, kOtherUser), 0) << g_strerror(errno);
    } else {
      if (c.planted == Planted::kDanglingSymlink)
        g_remove(target.c_str());
      ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    }
    before =
        open(c.planted == Planted::kSymlink ? target.c_str() : log.c_str(), O_RDONLY | O_CLOEXEC);

    Outcome outcome = run_mock(run_args({"--log", log}, {self(), "--service"}));
    if (c.refusal == nullptr) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      struct stat st = {};
      ASSERT_EQ(lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(log), kLine);
    } else {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.err, "keystore-mock: --log " + log + ": " + c.refusal + "\n");
      struct stat st = {};
      ASSERT_EQ(lstat(log.c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode),
                c.planted == Planted::kSymlink || c.planted == Planted::kDanglingSymlink);
      if (c.planted == Planted::kDanglingSymlink) {
        EXPECT_FALSE(g_file_test(target.c_str(), G_FILE_TEST_EXISTS)) << "created through the link";
      }
    }
    // Not a byte written into what was there.
    if (before >= 0) {
      EXPECT_EQ(read_fd(before), "theirs\n");
      close(before);
    }
  }
}

// COMMAND reads run's standard input, from a pipe or a terminal.
TEST(KeystoreMockRun, PassesStandardInputOn) {
  Outcome piped = run_mock(run_args({}, {"cat"}), Start().with_input("piped\n"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "piped\n");

  // A secret as keystore-tool reads it, and as the service receives it.
  TempDir tmp;
  std::string log = tmp.file("calls.log");
  Outcome secret = run_mock(
      run_args({"--log", log}, {g_getenv("KEYSTORE_TEST_TOOL"), "protect-key", "--input", "-"}),
      Start().with_input("secret"));
  EXPECT_EQ(secret.status, 0) << secret.err;
  EXPECT_EQ(read_file(log), "ProtectKey /com/zelk/Keystore1 ('secret',)\n");
}

// run is the session leader of a terminal, its foreground process group.
void take_terminal(gpointer) {
  setsid();
  ioctl(STDIN_FILENO, TIOCSCTTY, 0);
}

TEST(KeystoreMockRun, GivesCommandTheTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << g_strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << g_strerror(errno);

  std::vector<std::string> args = run_args({}, {"sh", "-c", "read line; echo \"got:$line\""});
  std::vector<const char *> argv = argv_of(args);
  ObjectPtr<GSubprocessLauncher> launcher(
      launcher_for(Start().with_setup(take_terminal), G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_take_stdin_fd(launcher.get(), dup(terminal));
  g_subprocess_launcher_take_stdout_fd(launcher.get(), dup(terminal));
  g_subprocess_launcher_take_stderr_fd(launcher.get(), dup(terminal));
  GError *error = nullptr;
  ObjectPtr<GSubprocess> run(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  ErrorPtr owned(error);
  close(terminal);
  ASSERT_TRUE(run) << error->message;
  // Typed ahead: the terminal keeps the line until COMMAND reads it.
  ASSERT_EQ(write(master, "typed\n", 6), 6);
  bool done = false;
  g_subprocess_wait_async(
      run.get(), nullptr,
      [](GObject *, GAsyncResult *, gpointer data) { *static_cast<bool *>(data) = true; }, &done);
  std::string screen;
  g_unix_set_fd_nonblocking(master, TRUE, nullptr);
  wait_until("run to end", [&] {
    char buffer[256];
    for (ssize_t size; (size = read(master, buffer, sizeof buffer)) > 0;)
      screen.append(buffer, static_cast<size_t>(size));
    return done;
  });
  close(master);
  EXPECT_EQ(status_of(run.get()), 0) << screen;
  EXPECT_THAT(screen, HasSubstr("got:typed")) << screen;
}

// Whether the process has ended; an orphan that nobody reaps stays a zombie.
bool gone(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string::size_type end = stat.rfind(')');
  return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
}

// A test runner's hard timeout kills run outright: COMMAND goes too, and
// the bus's directory with its socket.
TEST(KeystoreMockRun, LeavesNothingBehindAfterSigkill) {
  TempDir tmp;
  std::vector<std::string> args = run_args({}, {"sh", "-c", "echo $$; exec sleep 60"});
  std::vector<const char *> argv = argv_of(args);
  ObjectPtr<GSubprocessLauncher> launcher(
      launcher_for(Start().with_tmpdir(tmp.path()), G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  GError *error = nullptr;
  ObjectPtr<GSubprocess> run(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  ErrorPtr owned(error);
  ASSERT_TRUE(run) << error->message;
  ObjectPtr<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(run.get())));
  CharPtr line(g_data_input_stream_read_line_utf8(out.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(line);
  pid_t command = atoi(line.get());
  ASSERT_GT(command, 0);
  ASSERT_EQ(tmp.entries().size(), 1u);
  g_subprocess_force_exit(run.get());
  ASSERT_TRUE(g_subprocess_wait(run.get(), nullptr, nullptr));
  EXPECT_EQ(status_of(run.get()), 128 + SIGKILL);
  EXPECT_TRUE(wait_until("COMMAND to end", [&] { return gone(command); }));
  EXPECT_TRUE(wait_until("the bus's directory to go", [&] { return tmp.entries().empty(); }))
      << tmp.entries().front();
  if (!gone(command))
    kill(command, SIGKILL);
}

// The machine's own system bus, however its address is written.
TEST(KeystoreMockRefusal, ComparesTheSocketNotTheText) {
  TempDir tmp;
  // A stand-in for the system bus's socket, with /var/run a link to /run.
  std::string root = tmp.path();
  ASSERT_EQ(g_mkdir_with_parents((root + "/run/dbus").c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir_with_parents((root + "/var").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../run", (root + "/var/run").c_str()), 0);
  std::string system_socket = root + "/run/dbus/system_bus_socket";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(system_socket.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, system_socket.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(symlink(system_socket.c_str(), tmp.file("link").c_str()), 0);
  std::string other_socket = root + "/run/dbus/other_socket";
  CharPtr escaped(g_dbus_address_escape_value(system_socket.c_str()));
  std::string percent = "%2f" + system_socket.substr(1);

  const struct {
    std::string address;
    bool refused;
  } cases[] = {
      {"unix:path=" + system_socket, true},
      {"unix:path=" + root + "/run//dbus/system_bus_socket", true},
      {"unix:path=" + root + "/var/run/./dbus/system_bus_socket", true},
      {"unix:path=" + root + "/run/dbus/../dbus/system_bus_socket", true},
      {"unix:path=" + percent, true},
      {std::string("unix:path=") + escaped.get(), true},
      {"unix:path=" + tmp.file("link"), true},
      {"unix:path=" + system_socket + ",guid=0123456789abcdef0123456789abcdef", true},
      {"unix:path=" + other_socket + ";unix:path=" + system_socket, true},
      {"unix:path=" + other_socket, false},
      {"unix:abstract=" + system_socket, false},
      {"tcp:host=localhost,port=1", false},
      {"not an address", true},
      {"", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    std::string problem;
    EXPECT_EQ(mock_script::check_private_address(c.address.c_str(), {system_socket}, &problem),
              !c.refused)
        << problem;
  }
  close(listener);

  // The same with no socket there, as in a container without a system bus:
  // the resolved names are compared.
  for (const char *text :
       {"unix:path=/run//dbus/system_bus_socket", "unix:path=%2frun/dbus/system_bus_socket",
        "unix:path=/var/run/./dbus/system_bus_socket"}) {
    SCOPED_TRACE(text);
    Outcome outcome = run_mock({"ctl", "calls"}, Start().with_env("DBUS_SYSTEM_BUS_ADDRESS", text));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err,
                StartsWith("keystore-mock: DBUS_SYSTEM_BUS_ADDRESS names the machine's own "));
  }
  g_remove(system_socket.c_str());
  std::string problem;
  EXPECT_FALSE(mock_script::check_private_address(
      ("unix:path=" + root + "/var/run/./dbus/system_bus_socket").c_str(), {system_socket},
      &problem));
}

// --strict's 3 replaces a clean exit only: a failure, or meson's 77 for a
// skipped test, says more.
TEST(KeystoreMockRun, StrictKeepsCommandsOwnFailure) {
  for (const auto &[exit, status] : {std::pair{"0", 3}, {"1", 1}, {"77", 77}}) {
    SCOPED_TRACE(exit);
    Outcome outcome = run_mock(run_args({"--strict"}, {self(), "--off-contract", exit}));
    EXPECT_EQ(outcome.status, status) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("keystore-mock: off the interface: ECSign on "
                                       "/com/zelk/Keystore1: "));
  }
}

// Other mocked services beside the keystore's: a name that may be owned and
// called.
TEST(KeystoreMockRun, AllowOwnOpensANameOnTheBus) {
  const char *kName = "org.example.Other1";
  Outcome allowed = run_mock(run_args({"--allow-own", kName, "--allow-own", "org.example.Third"},
                                      {self(), "--own", kName}));
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "owned pinged\n");

  Outcome denied = run_mock(run_args({}, {self(), "--own", kName}));
  EXPECT_EQ(denied.status, 0) << denied.err;
  EXPECT_EQ(denied.out, "refused org.freedesktop.DBus.Error.AccessDenied\n");

  for (const char *name : {":1.7", "org", "org.example.<x>"}) {
    SCOPED_TRACE(name);
    Outcome refused = run_mock(run_args({"--allow-own", name}, {"true"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              std::string("keystore-mock: --allow-own ") + name + ": not a well-known bus name\n");
  }
}

// A program's paths for a service that is not there, goes, or comes back,
// none of which --strict holds against it.
TEST(KeystoreMockRun, ServiceCanBeAbsentStoppedAndStarted) {
  const std::string m = g_getenv("KEYSTORE_TEST_MOCK");
  const std::string c = self() + " --service";
  const struct {
    const char *description;
    std::vector<std::string> options;
    std::string script;
    const char *out;
    int status;
  } cases[] = {
      {"without the service",
       {"--strict", "--no-service"},
       c + "; " + m + " ctl start && " + c,
       "absent\npresent GetReferenceKey:k\n",
       0},
      {"stopped and started",
       {"--strict"},
       c + "; " + m + " ctl stop && " + c + "; " + m + " ctl start && " + c,
       "present GetReferenceKey:k\nabsent\npresent GetReferenceKey:k\n",
       0},
      {"stopped twice, started twice",
       {},
       m + " ctl stop; " + m + " ctl stop; echo $?; " + m + " ctl start; " + m +
           " ctl start; echo $?",
       "1\n1\n",
       0},
      {"an earlier service's calls off the interface",
       {"--strict"},
       self() + " --off-contract 0; " + m + " ctl stop && " + m + " ctl start",
       "",
       3},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.description);
    Outcome outcome = run_mock(run_args(test.options, {"sh", "-c", test.script}));
    EXPECT_EQ(outcome.status, test.status) << outcome.err;
    EXPECT_EQ(outcome.out, test.out) << outcome.err;
  }
  // The service started again writes on in the same log.
  TempDir tmp;
  std::string log = tmp.file("calls.log");
  Outcome logged = run_mock(run_args(
      {"--log", log}, {"sh", "-c", c + "; " + m + " ctl stop && " + m + " ctl start && " + c}));
  EXPECT_EQ(logged.status, 0) << logged.err;
  EXPECT_EQ(read_file(log),
            "GetReferenceKey /com/zelk/Keystore1 ('k',)\n"
            "GetReferenceKey /com/zelk/Keystore1 ('k',)\n");

  Outcome twice = run_mock(run_args({}, {"sh", "-c", m + " ctl stop; " + m + " ctl stop"}));
  EXPECT_THAT(twice.err, HasSubstr("keystore-mock: ctl stop: the mock service is not running\n"));
  Outcome outside =
      run_mock({"ctl", "stop"}, Start().with_env("KEYSTORE_MOCK_RUN_CONTROL", nullptr));
  EXPECT_EQ(outside.status, 1);
  EXPECT_THAT(outside.err, StartsWith("keystore-mock: ctl stop: only for a COMMAND of "
                                      "keystore-mock run"));
}

// A fresh container image's /etc/machine-id, empty or left out, in a mount
// namespace of the test's own, which run and its bus inherit: the empty
// file bound over the real one, or an overlay of /etc whose whiteout hides
// it.
struct MachineIdSetup {
  bool missing = false;
  std::string layer;  // the empty file, or the directory with the whiteout
  std::string options;
};

void machine_id_setup(gpointer data) {
  const auto *setup = static_cast<const MachineIdSetup *>(data);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    _exit(99);
  if (setup->missing
          ? mount("overlay", "/etc", "overlay", MS_RDONLY, setup->options.c_str()) != 0
          : mount(setup->layer.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0)
    _exit(99);
}

TEST(KeystoreMockRun, RunsWithoutAMachineId) {
  if (geteuid() != 0 || !g_file_test("/etc/machine-id", G_FILE_TEST_IS_REGULAR))
    GTEST_SKIP() << "needs root and an /etc/machine-id to lay a file over";
  const struct {
    const char *description;
    bool missing;
    const char *seen;  // what COMMAND finds at /etc/machine-id
  } cases[] = {
      {"an empty /etc/machine-id", false, "0\n"},
      {"no /etc/machine-id", true, "none\n"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.description);
    TempDir tmp;
    MachineIdSetup setup;
    setup.missing = test.missing;
    if (test.missing) {
      setup.layer = tmp.file("layer");
      ASSERT_EQ(mkdir(setup.layer.c_str(), 0755), 0) << g_strerror(errno);
      ASSERT_EQ(mknod((setup.layer + "/machine-id").c_str(), S_IFCHR, makedev(0, 0)), 0)
          << g_strerror(errno);
      setup.options = "lowerdir=" + setup.layer + ":/etc";
    } else {
      setup.layer = tmp.file("machine-id");
      ASSERT_TRUE(g_file_set_contents(setup.layer.c_str(), "", 0, nullptr));
    }
    Outcome outcome = run_mock(
        run_args({},
                 {"sh", "-c",
                  "if [ -e /etc/machine-id ]; then wc -c </etc/machine-id; else echo none; fi; " +
                      self() + " --service"}),
        Start().with_setup(machine_id_setup, &setup));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // COMMAND saw the machine as it is.
    EXPECT_EQ(outcome.out, std::string(test.seen) + "present GetReferenceKey:k\n") << outcome.err;
  }
}

// Why dbus-broker did not start, when its namespace cannot be set up.
TEST(KeystoreMockRun, SaysWhyTheBusDidNotStart) {
  if (bus_kind() != BusKind::kDbusBroker)
    GTEST_SKIP() << "the namespace is dbus-broker's";
  Outcome outcome = run_mock(run_args({}, {"true"}),
                             Start().with_env("KEYSTORE_TEST_DBUS_BROKER_ROOT", "/nonexistent"));
  EXPECT_EQ(outcome.status, 125);
  EXPECT_THAT(outcome.err,
              HasSubstr("keystore-mock: cannot start the bus: dbus-broker did not start: "
                        "dbus-broker-launch setup: laying the dbus-broker copy over /usr/bin: "));
}

// Root in a container whose descriptor limit is below 65536 and which may
// not raise it.
void low_fd_limit(gpointer) {
  prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
  struct rlimit limit = {1024, 4096};
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(KeystoreMockRun, PassesTheBusErrorsOnButNotItsFdLimit) {
  Outcome quiet = run_mock(run_args({}, {"true"}), Start().with_setup(low_fd_limit));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_THAT(quiet.err, Not(HasSubstr("fd limit")));

  // What the bus says when it cannot start still reaches the user.
  TempDir tmp;
  std::string garbage = tmp.file("garbage.conf");
  ASSERT_TRUE(g_file_set_contents(garbage.c_str(), "<busconfig>", -1, nullptr));
  Outcome failed =
      run_mock({"run", "--bus-config=" + garbage, "--", "true"}, Start().with_setup(low_fd_limit));
  EXPECT_EQ(failed.status, 125);
  EXPECT_THAT(failed.err, Not(HasSubstr("fd limit")));
  EXPECT_THAT(failed.err,
              HasSubstr(bus_kind() == BusKind::kDbusBroker ? "garbage.conf"
                                                           : "Failed to start message bus: "));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && g_strcmp0(argv[1], "--own") == 0)
    return run_owner(argv[2]);
  if (argc == 2 && g_strcmp0(argv[1], "--service") == 0)
    return run_service_check();
  if (argc == 3 && g_strcmp0(argv[1], "--off-contract") == 0)
    return run_off_contract(argv[2]);
  CharPtr path(g_canonicalize_filename(argv[0], nullptr));
  self() = path.get();
  return run_tests(argc, argv, Setup::kNoBus);
}
