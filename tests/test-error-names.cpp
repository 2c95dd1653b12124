// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// One error, as keystore::Error and keystore-tool print it: the same line,
// the code named the same way, whatever its domain.
#include <keystore.hpp>

#include "library-test.h"

using namespace keystore_test;

namespace {

struct Case {
  const char *label;
  const char *error_name;  // what the service answers
  const char *shown;       // the domain and code, as both print them
};

// The UnmappedGError names follow GDBus's own encoding of an error domain and code: "_2d" stands
// for "-" and "_5f" for "_", so "_g_2dio_2derror_2dquark.Code1" arrives as code 1 of
// g-io-error-quark, shown as not-found. A code with no name in its enum, or in a domain without
// known names, is shown as its number.
const Case kCases[] = {
    {"KeystoreCode", "com.zelk.Keystore1.Error.MissingKey", "keystore_dbus_error, missing-key"},
    {"KeystoreCodeOutsideTheEnum",
     "org.gtk.GDBus.UnmappedGError.Quark._keystore_5fdbus_5ferror.Code42",
     "keystore_dbus_error, 42"},
    {"DBusCode", "org.freedesktop.DBus.Error.AccessDenied", "g-dbus-error-quark, access-denied"},
    {"IoCode", "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code1",
     "g-io-error-quark, not-found"},
    {"IoCodeOfAnUnknownName", "com.example.Odd", "g-io-error-quark, dbus-error"},
    {"IoCodeOutsideTheEnum", "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code9999",
     "g-io-error-quark, 9999"},
    {"OtherDomain", "org.gtk.GDBus.UnmappedGError.Quark._odd_2ddomain.Code3", "odd-domain, 3"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

// What keystore-tool writes to standard error for `args`.
std::string tool_error(const std::vector<const char *> &args) {
  std::vector<const char *> argv = {g_getenv("KEYSTORE_TEST_TOOL")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  gchar *err = nullptr;
  GError *error = nullptr;
  // The null environment lets the child inherit this process's, and with it the private bus's
  // address. Without G_SPAWN_SEARCH_PATH, PATH is not searched for the tool.
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                   nullptr, nullptr, nullptr, &err, nullptr, &error);
  CharPtr owned(err);
  ErrorPtr owned_error(error);
  EXPECT_TRUE(ran) << error->message;
  // The returned string is copied before `owned` frees `err`, which stays null if the spawn
  // failed.
  return err != nullptr ? err : "";
}

class ErrorNames : public MockTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ErrorNames, CxxAndToolPrintTheSameCodeName) {
  const Case &c = GetParam();
  // Set once, this answers both the library's call and the tool's.
  mock::fail_with(c.error_name, "it failed");
  std::string what;
  try {
    (void)keystore::get_reference_key("key-1");
    ADD_FAILURE() << "no keystore::Error thrown";
  } catch (const keystore::Error &error) {
    what = error.what();
  }
  EXPECT_EQ(what, std::string("it failed (") + c.shown + ")");
  // For MissingKey: "keystore-tool: it failed (keystore_dbus_error, missing-key)" and a newline.
  EXPECT_EQ(tool_error({"get-reference-key", "key-1"}), "keystore-tool: " + what + "\n");
}

// Labels become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Domains, ErrorNames, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
