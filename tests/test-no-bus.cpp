// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// With no bus to reach: the bus layer's error comes through unchanged, and
// everything refused before the bus is refused without it. Registration of
// the error names waits for the first call that passes the name check.
#include <keystore.hpp>

#include "library-test.h"

using namespace keystore_test;

namespace {

// Whether `code` of the keystore domain is mapped to its D-Bus error name.
bool is_registered(gint code, const char *dbus_name) {
  ErrorPtr error(g_error_new_literal(KEYSTORE_ERROR, code, "probe"));
  CharPtr encoded(g_dbus_error_encode_gerror(error.get()));
  return g_strcmp0(encoded.get(), dbus_name) == 0;
}

bool any_registered() {
  return is_registered(KEYSTORE_ERROR_COMMAND, "com.zelk.Keystore1.Error.Command") ||
         is_registered(KEYSTORE_ERROR_INTERNAL, "com.zelk.Keystore1.Error.Internal");
}

void expect_no_such_keystore(GError *error) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, KEYSTORE_ERROR, KEYSTORE_ERROR_NO_SUCH_KEYSTORE));
  EXPECT_STREQ(error->message, "No such keystore");
}

// One sequence, since registration happens once per process.
TEST(NoBus, RefusalsNeedNoBusAndRegistrationWaitsForAnAcceptedName) {
  EXPECT_FALSE(any_registered());

  const char *refused[] = {"", "a.b", "x-y"};
  for (const char *name : refused) {
    SCOPED_TRACE(name);
    gchar *output = nullptr;
    GError *error = nullptr;
    // The bus is unreachable, so code 3 shows that it was never asked.
    EXPECT_FALSE(keystore_generate_key_pair("ec", name, &output, &error));
    ErrorPtr owned(error);
    expect_no_such_keystore(error);
    EXPECT_EQ(output, nullptr);
  }
  EXPECT_FALSE(keystore_protect_aes_key(nullptr, 0, "", nullptr, nullptr));
  EXPECT_FALSE(any_registered());

  gchar *output = nullptr;
  GError *error = nullptr;
  EXPECT_FALSE(keystore_protect_key("key", "fine_name", &output, &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(g_quark_to_string(error->domain), g_quark_to_string(G_IO_ERROR)) << error->message;
  EXPECT_EQ(output, nullptr);
  EXPECT_TRUE(is_registered(KEYSTORE_ERROR_COMMAND, "com.zelk.Keystore1.Error.Command"));
  EXPECT_TRUE(is_registered(KEYSTORE_ERROR_DISABLED_BY_POLICY,
                            "com.zelk.Keystore1.Error.DisabledByPolicy"));
  EXPECT_TRUE(is_registered(KEYSTORE_ERROR_INTERNAL, "com.zelk.Keystore1.Error.Internal"));
}

// A bus that is not there, and addresses that are not addresses. setenv()
// rather than g_setenv(), which warns once there are threads; no other
// thread reads the environment meanwhile.
TEST(NoBus, EveryFunctionReportsTheBusLayersError) {
  const std::string nowhere = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const struct {
    std::string address;
    bool malformed;  // then G_IO_ERROR_INVALID_ARGUMENT, like a refused argument
  } cases[] = {
      {nowhere, false},
      {"nonsense", true},
      {"unix:nopath=1", true},
  };
  for (const auto &c : cases) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
    for (const Operation &operation : all_operations()) {
      SCOPED_TRACE(std::string(operation.function) + " with the address " + c.address);
      GError *error = nullptr;
      EXPECT_FALSE(operation.call("payload", &error));
      ErrorPtr owned(error);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(g_quark_to_string(error->domain), g_quark_to_string(G_IO_ERROR)) << error->message;
      EXPECT_EQ(error->code == G_IO_ERROR_INVALID_ARGUMENT, c.malformed) << error->message;
      EXPECT_NE(error->code, G_IO_ERROR_MESSAGE_TOO_LARGE);
      EXPECT_FALSE(operation.call("payload", nullptr));
    }
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);
}

TEST(NoBus, BadArgumentsAndOversizeAreRefusedWithoutTheBus) {
  GError *error = nullptr;
  EXPECT_FALSE(keystore_delete_key(nullptr, &error));
  ErrorPtr bad_argument(error);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));

  error = nullptr;
  const std::string large(kBusLimit, 'x');
  EXPECT_FALSE(keystore_get_certificate_chain(large.c_str(), nullptr, &error));
  ErrorPtr too_large(error);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE));
}

TEST(NoBus, SessionThrowsTheBusLayersError) {
  try {
    keystore::Session session;
    ADD_FAILURE() << "a session without a bus";
  } catch (const keystore::Error &error) {
    EXPECT_EQ(error.domain(), G_IO_ERROR) << error;
    EXPECT_FALSE(error.code());
  }
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kNoBus); }
