// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A real system bus's policy, on either bus: a copy of the system's own
// system.conf (KEYSTORE_TEST_REAL_POLICY) with a private socket, the
// service's policy in the system.d beside it, the mock run as the service's
// user, and the library's calls made by other users, through this program
// run again as each of them. Needs root and the users below;
// tools/check-debian.sh makes them in a throwaway Debian root. Skipped
// when KEYSTORE_TEST_REAL_POLICY is not set.
#include <algorithm>
#include <cstring>
#include <map>

#include "library-test.h"

using namespace keystore_test;

namespace {

constexpr char kClient[] = "keystore-client";  // in no group of the service's
constexpr char kMember[] = "keystore-member";  // in kGroup
constexpr char kGroup[] = "keystore-users";

// The harness's own controls of the mock, for root alone.
constexpr char kControlPolicy[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow send_destination="com.zelk.Keystore1" send_interface="org.libkeystore.Mock"/>
  </policy>
</busconfig>
)";

std::string read_file(const char *path) {
  g_autofree gchar *contents = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, &error)) {
    ADD_FAILURE() << error->message;
    return "";
  }
  return contents;
}

void write_file(const std::string &path, const std::string &contents) {
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(path.c_str(), contents.c_str(), -1, &error))
    ADD_FAILURE() << error->message;
}

// Writes `policy` as the service's policy, beside the harness's own.
void write_policy(const std::string &policy) {
  g_autofree gchar *dir = g_path_get_dirname(g_getenv("KEYSTORE_TEST_REAL_POLICY"));
  const std::string system_d = std::string(dir) + "/system.d";
  write_file(system_d + "/com.zelk.Keystore1.conf", policy);
  write_file(system_d + "/zz-mock-controls.conf", kControlPolicy);
}

// Makes `policy` the service's policy, and has the bus read it.
void install_policy(const std::string &policy) {
  write_policy(policy);
  reload_bus_config();
}

// The sample policy with its default context's allow element moved under
// `context`, an attribute of <policy>.
std::string sample_policy_for(const std::string &context) {
  std::string policy = read_file(KEYSTORE_POLICY_SAMPLE);
  const std::string from = "<policy context=\"default\">";
  size_t at = policy.find(from);
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? policy
                                 : policy.replace(at, from.size(), "<policy " + context + ">");
}

// A policy that lets everyone call `methods` of the keystore interface alone.
std::string policy_allowing(const std::vector<std::string> &methods) {
  std::string allowed;
  for (const std::string &method : methods)
    allowed +=
        "    <allow send_destination=\"com.zelk.Keystore1\" "
        "send_interface=\"com.zelk.Keystore1\" send_member=\"" +
        method + "\"/>\n";
  return std::string(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="keystore">
    <allow own="com.zelk.Keystore1"/>
  </policy>
  <policy context="default">
)") + allowed +
         "  </policy>\n</busconfig>\n";
}

// What a client of this program prints for a call: "ok", or the error's
// domain and code.
std::string outcome(const GError *error) {
  if (error == nullptr)
    return "ok";
  return std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code);
}

std::string dbus_error(gint code) {
  return std::string(g_quark_to_string(G_DBUS_ERROR)) + " " + std::to_string(code);
}

// Runs this program as `user` with `mode` (--client or --own), and returns
// what it printed: each function and its outcome, or the outcome of asking
// for the service's name.
std::map<std::string, std::string> run_as(const char *user, const char *mode) {
  std::map<std::string, std::string> seen;
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  const gchar *argv[] = {"setpriv",       "--reuid", user, "--regid", user,
                         "--init-groups", "--",      self, mode,      nullptr};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  g_autofree gchar *out = nullptr;
  if (process == nullptr ||
      !g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, nullptr, &error)) {
    ADD_FAILURE() << "running as " << user << ": " << error->message;
    return seen;
  }
  EXPECT_TRUE(g_subprocess_get_successful(process)) << "as " << user;
  g_auto(GStrv) lines = g_strsplit(out, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++) {
    const gchar *space = std::strchr(*line, ' ');
    if (space != nullptr)
      seen[std::string(*line, static_cast<size_t>(space - *line))] = space + 1;
  }
  return seen;
}

// Expects every function to have had `expected`, except those in `others`.
void expect_outcomes(const std::map<std::string, std::string> &seen, const std::string &expected,
                     const std::map<std::string, std::string> &others = {}) {
  EXPECT_EQ(seen.size(), all_operations().size());
  for (const Operation &operation : all_operations()) {
    auto other = others.find(operation.method);
    auto got = seen.find(operation.function);
    EXPECT_EQ(got != seen.end() ? got->second : "nothing",
              other != others.end() ? other->second : expected)
        << operation.function;
  }
}

std::vector<std::string> methods_received() {
  std::vector<std::string> methods;
  for (const mock::Call &call : mock::calls())
    methods.push_back(call.method);
  return methods;
}

class RealPolicy : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    mock::echo_calls();
  }
};

TEST_F(RealPolicy, TheSamplePolicyAllowsEveryFunction) {
  install_policy(read_file(KEYSTORE_POLICY_SAMPLE));
  mock::echo_calls();
  expect_outcomes(run_as(kClient, "--client"), "ok");
  EXPECT_EQ(mock::calls().size(), all_operations().size());
}

TEST_F(RealPolicy, MethodsThePolicyLeavesOutAreDenied) {
  install_policy(policy_allowing({"GetReferenceKey", "ECSign"}));
  mock::echo_calls();
  expect_outcomes(run_as(kClient, "--client"), dbus_error(G_DBUS_ERROR_ACCESS_DENIED),
                  {{"GetReferenceKey", "ok"}, {"ECSign", "ok"}});
  // What the policy refused never reached the service.
  std::vector<std::string> received = methods_received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"ECSign", "GetReferenceKey"}));
}

TEST_F(RealPolicy, AGroupPolicyAdmitsItsMembersOnly) {
  install_policy(sample_policy_for(std::string("group=\"") + kGroup + "\""));
  mock::echo_calls();
  expect_outcomes(run_as(kMember, "--client"), "ok");
  expect_outcomes(run_as(kClient, "--client"), dbus_error(G_DBUS_ERROR_ACCESS_DENIED));
  EXPECT_EQ(mock::calls().size(), all_operations().size());
}

TEST_F(RealPolicy, OtherUsersCannotOwnTheServicesName) {
  install_policy(read_file(KEYSTORE_POLICY_SAMPLE));
  std::map<std::string, std::string> seen = run_as(kClient, "--own");
  EXPECT_EQ(seen["RequestName"], dbus_error(G_DBUS_ERROR_ACCESS_DENIED));
}

// Last: it stops the mock.
TEST_F(RealPolicy, TheServiceNotRunningAndNotActivatableIsUnknown) {
  install_policy(read_file(KEYSTORE_POLICY_SAMPLE));
  stop_mock();
  expect_outcomes(run_as(kClient, "--client"), dbus_error(G_DBUS_ERROR_SERVICE_UNKNOWN));
  start_mock();
}

// As a client: calls every function, or asks for the service's name, and
// prints each outcome.
int run_client(const char *mode) {
  if (g_str_equal(mode, "--own")) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_autoptr(GVariant) reply =
        bus == nullptr
            ? nullptr
            : g_dbus_connection_call_sync(
                  bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "RequestName", g_variant_new("(su)", "com.zelk.Keystore1", 0u),
                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_print("RequestName %s\n", outcome(error).c_str());
    return 0;
  }
  for (const Operation &operation : all_operations()) {
    GError *error = nullptr;
    operation.call("payload", &error);
    ErrorPtr owned(error);
    g_print("%s %s\n", operation.function, outcome(error).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (g_str_equal(argv[1], "--client") || g_str_equal(argv[1], "--own")))
    return run_client(argv[1]);
  if (g_getenv("KEYSTORE_TEST_REAL_POLICY") == nullptr) {
    g_print("KEYSTORE_TEST_REAL_POLICY is not set: no real policy to test\n");
    return 77;
  }
  // The mock owns the service's name from the start.
  write_policy(read_file(KEYSTORE_POLICY_SAMPLE));
  return run_tests(argc, argv, Setup::kRealPolicyAndMock);
}
