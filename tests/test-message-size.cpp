// SPDX-License-Identifier: LGPL-2.1-or-later
// The size the library predicts for a method call must be exactly what GDBus
// puts on the wire, or the bus limit is misjudged by a few bytes.
#include "message-size.h"

#include <gtest/gtest.h>

#include <string>

namespace {

gsize serialised_size(const char *path, const char *method, GVariant *body) {
  g_autoptr(GDBusMessage) message =
      g_dbus_message_new_method_call("com.zelk.Keystore1", path, "com.zelk.Keystore1", method);
  g_dbus_message_set_body(message, body);
  g_dbus_message_set_serial(message, 1);
  gsize size = 0;
  g_autoptr(GError) error = nullptr;
  g_autofree guchar *blob =
      g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
  EXPECT_NE(blob, nullptr) << error->message;
  return size;
}

void expect_same_size(const char *path, const char *method, GVariant *floating_body) {
  g_autoptr(GVariant) body = g_variant_ref_sink(floating_body);
  EXPECT_EQ(
      keystore::method_call_size("com.zelk.Keystore1", path, "com.zelk.Keystore1", method, body),
      serialised_size(path, method, body))
      << path << " " << method << " " << g_variant_get_type_string(body);
}

GVariant *bytes(gsize length) {
  std::string data(length, 'x');
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), length, 1);
}

// Every padding case: strings and arrays of each length modulo 8, behind
// paths and method names of each length modulo 8.
TEST(MessageSize, MatchesGDBusForEveryAlignment) {
  const char *paths[] = {"/com/zelk/Keystore1", "/com/zelk/Keystore1/a", "/com/zelk/Keystore1/ab",
                         "/com/zelk/Keystore1/abc", "/com/zelk/Keystore1/abcd"};
  const char *methods[] = {"ECSign", "DeleteKey", "AesEncrypt", "ProtectAesKey", "GenerateKeyPair"};
  for (const char *path : paths) {
    for (const char *method : methods) {
      for (gsize n = 0; n < 9; n++) {
        std::string text(n, 't');
        expect_same_size(path, method, g_variant_new("(s)", text.c_str()));
        expect_same_size(path, method, g_variant_new("(@ay)", bytes(n)));
        expect_same_size(path, method, g_variant_new("(ss@ay)", text.c_str(), "k", bytes(n)));
        expect_same_size(path, method,
                         g_variant_new("(ss@ay@ay)", "p", text.c_str(), bytes(n), bytes(n + 3)));
      }
    }
  }
}

TEST(MessageSize, MatchesGDBusForOtherTypes) {
  GVariant *bodies[] = {
      g_variant_new("()"),
      g_variant_new("(i)", 7),
      g_variant_new("(ybnqiuxtdh)", 1, TRUE, 2, 3, 4, 5, G_GINT64_CONSTANT(6),
                    G_GUINT64_CONSTANT(7), 8.0, 0),
      g_variant_new("(yx)", 1, G_GINT64_CONSTANT(2)),
      g_variant_new("(og)", "/a/b", "a{sv}"),
      g_variant_new("(yv)", 1, g_variant_new("(sx)", "abc", G_GINT64_CONSTANT(1))),
      g_variant_new_parsed("(@as ['a', 'bcd', ''], @ay [], @ax [], @a(yi) [(1, 2), (3, 4)])"),
      g_variant_new_parsed("({'key': <uint16 1>, 'k2': <'text'>},)"),
      g_variant_new_parsed("(byte 1, @ab [true, false, true], @aay [[1], [], [2, 3]])"),
  };
  for (GVariant *body : bodies)
    expect_same_size("/com/zelk/Keystore1", "Method", body);
}

}  // namespace
