// SPDX-License-Identifier: LGPL-2.1-or-later
#include "operations.h"

#include <cstring>

#include "dbus-channel.h"

namespace keystore {

namespace {

// An argument that alone exceeds the bus limit is refused before it is
// copied into a message, however large its length claims to be.
bool check_size(const char *name, gsize length, GError **error) {
  if (length > kMaxMessageSize) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                "Argument '%s' of %" G_GSIZE_FORMAT
                " bytes exceeds the bus limit of %" G_GSIZE_FORMAT " bytes",
                name, length, kMaxMessageSize);
    return false;
  }
  return true;
}

// The bus call already imposes the type; the unpackers check it again so that
// they never depend on where the reply came from.
bool check_reply_type(GVariant *reply, const gchar *type, GError **error) {
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(type))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Reply of type '%s' where '%s' was expected", g_variant_get_type_string(reply),
                type);
    return false;
  }
  return true;
}

}  // namespace

bool check_text(const char *name, const gchar *value, GError **error) {
  if (value == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Argument '%s' must not be NULL",
                name);
    return false;
  }
  const gchar *end = nullptr;
  if (!g_utf8_validate(value, -1, &end)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Argument '%s' is not valid UTF-8",
                name);
    return false;
  }
  return check_size(name, static_cast<gsize>(end - value), error);
}

bool check_bytes(const char *name, const guint8 *data, gsize length, GError **error) {
  if (data == nullptr && length != 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Argument '%s' is NULL but '%s_len' is %" G_GSIZE_FORMAT, name, name, length);
    return false;
  }
  return check_size(name, length, error);
}

bool check_output(const char *name, const void *output, GError **error) {
  if (output == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Argument '%s' must not be NULL",
                name);
    return false;
  }
  return true;
}

GVariant *new_byte_array(const guint8 *data, gsize length) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, length, sizeof(guint8));
}

GVariant *new_text(const gchar *value) {
  g_autoptr(GBytes) bytes = g_bytes_new(value, std::strlen(value) + 1);
  return g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
}

// Both take the member directly: g_variant_get would parse and check its
// format string on every call.
gboolean unpack_text_reply(GVariant *reply, gchar **output, GError **error) {
  if (!check_reply_type(reply, "(s)", error))
    return FALSE;
  if (output != nullptr) {
    g_autoptr(GVariant) text = g_variant_get_child_value(reply, 0);
    *output = g_variant_dup_string(text, nullptr);
  }
  return TRUE;
}

gboolean unpack_bytes_reply(GVariant *reply, guint8 **output, gsize *output_len, GError **error) {
  if (!check_reply_type(reply, "(ay)", error))
    return FALSE;
  g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
  gsize length = 0;
  gconstpointer data = g_variant_get_fixed_array(bytes, &length, sizeof(guint8));
  *output = static_cast<guint8 *>(g_memdup2(data, length));
  *output_len = length;
  return TRUE;
}

gboolean call_for_text(const gchar *method, GVariant *body, const gchar *keystore, gchar **output,
                       GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(method, body, G_VARIANT_TYPE("(s)"), keystore, error);
  return reply != nullptr && unpack_text_reply(reply, output, error);
}

gboolean call_for_bytes(const gchar *method, GVariant *body, guint8 **output, gsize *output_len,
                        GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(method, body, G_VARIANT_TYPE("(ay)"), nullptr, error);
  return reply != nullptr && unpack_bytes_reply(reply, output, output_len, error);
}

}  // namespace keystore
