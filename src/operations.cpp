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
                "Argument '%s' exceeds the bus limit of %" G_GSIZE_FORMAT " bytes", name,
                kMaxMessageSize);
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

bool error_location_is_clear(GError **error) { return error == nullptr || *error == nullptr; }

bool check_text(const char *name, const gchar *value, Argument *argument, GError **error) {
  if (value == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Argument '%s' must not be NULL",
                name);
    return false;
  }
  // Measured no further than the bus could take, so that a huge text costs
  // no pass over all of it.
  const gsize length = strnlen(value, kMaxMessageSize + 1);
  if (!check_size(name, length, error))
    return false;
  if (!g_utf8_validate_len(value, length, nullptr)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Argument '%s' is not valid UTF-8",
                name);
    return false;
  }
  *argument = {Argument::Type::kText, value, length};
  return true;
}

bool check_bytes(const char *name, const guint8 *data, gsize length, Argument *argument,
                 GError **error) {
  if (data == nullptr && length != 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Argument '%s' is NULL but '%s_len' is %" G_GSIZE_FORMAT, name, name, length);
    return false;
  }
  if (!check_size(name, length, error))
    return false;
  *argument = {Argument::Type::kBytes, data, length};
  return true;
}

bool check_output(const char *name, const void *output, GError **error) {
  if (output == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Argument '%s' must not be NULL",
                name);
    return false;
  }
  return true;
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

gboolean call_for_text(const gchar *method, std::span<const Argument> arguments,
                       const gchar *keystore, gchar **output, GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(method, arguments, G_VARIANT_TYPE("(s)"), keystore, error);
  return reply != nullptr && unpack_text_reply(reply, output, error);
}

gboolean call_for_bytes(const gchar *method, std::span<const Argument> arguments, guint8 **output,
                        gsize *output_len, GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(method, arguments, G_VARIANT_TYPE("(ay)"), nullptr, error);
  return reply != nullptr && unpack_bytes_reply(reply, output, output_len, error);
}

}  // namespace keystore
