// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the library's tests: the table of all eleven functions,
// and checks of what the mock received.
#pragma once

#include <keystore.h>

#include <mutex>
#include <string>
#include <vector>

#include "keystore-operations.h"
#include "keystore-test.h"

namespace keystore_test {

inline constexpr char kRootPath[] = "/com/zelk/Keystore1";
inline constexpr char kInterface[] = "com.zelk.Keystore1";
inline constexpr gsize kBusLimit = 33554432;

// A floating byte array of `data`.
inline GVariant *byte_array(const std::string &data) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

// Expects that the mock received exactly one call, to `path` and `method`
// with `expected_body` (consumed if floating).
inline void expect_one_call(const char *path, const char *method, GVariant *expected_body) {
  VariantPtr expected(g_variant_ref_sink(expected_body));
  std::vector<mock::Call> calls = mock::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, path);
  EXPECT_EQ(calls[0].interface, kInterface);
  EXPECT_EQ(calls[0].method, method);
  EXPECT_EQ(calls[0].signature, g_variant_get_type_string(expected.get()));
  VariantPtr received = mock::body(0);
  ASSERT_TRUE(received);
  CharPtr printed(g_variant_print(received.get(), TRUE));
  EXPECT_TRUE(g_variant_equal(received.get(), expected.get())) << printed.get();
}

// Expects the error of an argument refused before sending, naming `argument`.
inline void expect_invalid_argument(const GError *error, const char *argument) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << error->message;
  EXPECT_NE(std::string(error->message).find(std::string("'") + argument + "'"), std::string::npos)
      << error->message;
}

// Expects the bus layer's G_DBUS_ERROR `code`, with the remote-error prefix
// stripped from its message.
inline void expect_stripped_dbus_error(const GError *error, gint code) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, code)) << error->message;
  EXPECT_EQ(std::string(error->message).find("GDBus.Error:"), std::string::npos) << error->message;
}

// GLib's log, recorded instead of written, for tests that the library logs
// nothing. Debug messages are GLib's own and hidden unless asked for; anything
// above them would reach the program's log. Install it in main(), before
// anything logs.
class LogRecorder {
 public:
  static void install() { g_log_set_writer_func(write, nullptr, nullptr); }

  // Expects that nothing has been logged so far.
  static void expect_nothing_logged() {
    std::lock_guard<std::mutex> lock(mutex());
    EXPECT_TRUE(recorded().empty()) << recorded().front();
  }

 private:
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                gpointer) {
    if (level & G_LOG_LEVEL_DEBUG)
      return G_LOG_WRITER_HANDLED;
    std::lock_guard<std::mutex> lock(mutex());
    for (gsize i = 0; i < n_fields; i++) {
      if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
        recorded().emplace_back(static_cast<const char *>(fields[i].value));
    }
    return G_LOG_WRITER_HANDLED;
  }
  static std::mutex &mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::vector<std::string> &recorded() {
    static std::vector<std::string> instance;
    return instance;
  }
};

// The bytes of `data`, for the byte arguments of the functions.
inline const guint8 *bytes_of(const std::string &data) {
  return reinterpret_cast<const guint8 *>(data.data());
}

}  // namespace keystore_test
