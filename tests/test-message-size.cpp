// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The size the library predicts for a method call must be exactly what GDBus
// puts on the wire, or the bus limit is misjudged by a few bytes.
#include "message-size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keystore::Argument;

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

// A body of texts ('s') and byte strings ('b'), each `length` bytes of 'x'.
struct Body {
  std::string shape;
  std::vector<gsize> lengths;
};

void expect_same_size(const char *path, const char *method, const Body &body) {
  const std::string data(64, 'x');
  std::vector<Argument> arguments;
  g_auto(GVariantBuilder) builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (gsize i = 0; i < body.shape.size(); i++) {
    const std::string member = data.substr(0, body.lengths[i]);
    if (body.shape[i] == 's') {
      arguments.push_back({Argument::Type::kText, nullptr, member.size()});
      g_variant_builder_add(&builder, "s", member.c_str());
    } else {
      arguments.push_back({Argument::Type::kBytes, nullptr, member.size()});
      g_variant_builder_add_value(
          &builder,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, member.data(), member.size(), 1));
    }
  }
  g_autoptr(GVariant) variant = g_variant_ref_sink(g_variant_builder_end(&builder));
  EXPECT_EQ(keystore::method_call_size("com.zelk.Keystore1", path, "com.zelk.Keystore1", method,
                                       arguments),
            serialised_size(path, method, variant))
      << path << " " << method << " " << g_variant_get_type_string(variant);
}

// Every padding case: texts and byte strings of each length modulo 8, in the
// bodies the library sends, behind paths and method names of each length
// modulo 8.
TEST(MessageSize, MatchesGDBusForEveryAlignment) {
  const char *paths[] = {"/com/zelk/Keystore1", "/com/zelk/Keystore1/a", "/com/zelk/Keystore1/ab",
                         "/com/zelk/Keystore1/abc", "/com/zelk/Keystore1/abcd"};
  const char *methods[] = {"ECSign", "DeleteKey", "AesEncrypt", "ProtectAesKey", "GenerateKeyPair"};
  for (const char *path : paths) {
    for (const char *method : methods) {
      for (gsize n = 0; n < 9; n++) {
        expect_same_size(path, method, {"s", {n}});
        expect_same_size(path, method, {"b", {n}});
        expect_same_size(path, method, {"ssb", {n, 1, n}});
        expect_same_size(path, method, {"ssbb", {1, n, n, n + 3}});
        expect_same_size(path, method, {"bsbs", {n, n + 1, n + 2, n + 5}});
      }
    }
  }
}

// Lengths no call could have saturate rather than wrap round to a small size.
TEST(MessageSize, HugeLengthsDoNotWrap) {
  const gsize huge[] = {G_MAXSIZE, G_MAXSIZE - 3, G_MAXSIZE / 2 + 1};
  for (gsize length : huge) {
    const Argument arguments[] = {{Argument::Type::kBytes, nullptr, length},
                                  {Argument::Type::kText, nullptr, length}};
    EXPECT_EQ(keystore::method_call_size("com.zelk.Keystore1", "/com/zelk/Keystore1",
                                         "com.zelk.Keystore1", "AesEncrypt", arguments),
              G_MAXSIZE)
        << length;
  }
}

}  // namespace
