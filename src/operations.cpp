// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "operations.h"

#include <cstring>

#include "dbus-channel.h"
#include "message-size.h"

namespace keystore {

namespace {

// The one check of a reply's type, for blocking and asynchronous calls alike.
bool check_reply_type(GVariant *reply, const gchar *type, GError **error) {
  // The match is exact for these types: a reply with an empty body has type "()" and is refused,
  // so the unpackers can take member 0 without looking first.
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(type))) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Reply of type '%s' where '%s' was expected", g_variant_get_type_string(reply),
                type);
    return false;
  }
  return true;
}

}  // namespace

// A NULL location counts as clear, since a GLib caller passes NULL to ignore errors.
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
  // A text over the limit arrives here as kMaxMessageSize + 1 = 33554433, where strnlen stopped,
  // and is refused; a cut-short length therefore never reaches the Argument.
  if (!check_argument_size(name, length, error))
    return false;
  // Comes after the size check, so it scans at most kMaxMessageSize bytes. An empty text passes
  // with length 0.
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
  // NULL with length 0 is a valid empty byte string; NULL with length 5 is refused.
  if (data == nullptr && length != 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "Argument '%s' is NULL but '%s_len' is %" G_GSIZE_FORMAT, name, name, length);
    return false;
  }
  // Looks at the length alone. The Argument then keeps the caller's pointer, so the buffer must
  // stay alive as long as the Argument is used.
  if (!check_argument_size(name, length, error))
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
  // Checked even when `output` is NULL, so a caller that ignores the text still learns of a wrong
  // reply.
  if (!check_reply_type(reply, "(s)", error))
    return FALSE;
  if (output != nullptr) {
    g_autoptr(GVariant) text = g_variant_get_child_value(reply, 0);
    *output = g_variant_dup_string(text, nullptr);
  }
  return TRUE;
}

// Writes through both outputs without testing them, so check_byte_outputs must have passed before.
gboolean unpack_bytes_reply(GVariant *reply, guint8 **output, gsize *output_len, GError **error) {
  if (!check_reply_type(reply, "(ay)", error))
    return FALSE;
  // Has to stay referenced until the copy below is made, because `data` points into its storage.
  g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
  gsize length = 0;
  gconstpointer data = g_variant_get_fixed_array(bytes, &length, sizeof(guint8));
  *output = static_cast<guint8 *>(g_memdup2(data, length));
  *output_len = length;
  return TRUE;
}

gboolean call_for_text(const Request &request, gchar **output, GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(request.method, request.body(), request.keystore, error);
  // A null reply stops here, leaving `error` as the call set it and never reaching the type check.
  return reply != nullptr && unpack_text_reply(reply, output, error);
}

gboolean call_for_bytes(const Request &request, guint8 **output, gsize *output_len,
                        GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(request.method, request.body(), request.keystore, error);
  return reply != nullptr && unpack_bytes_reply(reply, output, output_len, error);
}

// Any method return counts as success, so its body is not read.
gboolean call_for_nothing(const Request &request, GError **error) {
  g_autoptr(GVariant) reply =
      keystore_dbus_call(request.method, request.body(), request.keystore, error);
  return reply != nullptr;
}

bool check_byte_outputs(guint8 **output, gsize *output_len, GError **error) {
  // Stops at the first refusal, so `error` is set once; with both NULL it names "output".
  return check_output("output", output, error) && check_output("output_len", output_len, error);
}

namespace {

// Resetting the count lets a Request be filled again: body() covers only the first `count` slots,
// so older arguments beyond them are not sent. Both strings are kept as pointers and must outlive
// the request.
void begin_request(Request *request, const gchar *method, const gchar *keystore) {
  request->method = method;
  request->keystore = keystore;
  request->count = 0;
}

bool add_text(Request *request, const char *name, const gchar *value, GError **error) {
  // The slot is counted before its check, so after a refusal the count includes an unfilled slot
  // and the request must not be sent. The longest signature, ssayay, uses all four slots; a longer
  // one needs a larger array.
  return check_text(name, value, &request->arguments[request->count++], error);
}

bool add_bytes(Request *request, const char *name, const guint8 *data, gsize length,
               GError **error) {
  return check_bytes(name, data, length, &request->arguments[request->count++], error);
}

}  // namespace

bool build_request(Request *request, const gchar *method, const gchar *input, const gchar *keystore,
                   GError **error) {
  begin_request(request, method, keystore);
  return add_text(request, "input", input, error);
}

bool build_request(Request *request, const gchar *method, const guint8 *data, gsize data_len,
                   const gchar *keystore, GError **error) {
  begin_request(request, method, keystore);
  return add_bytes(request, "data", data, data_len, error);
}

bool build_request(Request *request, const gchar *method, const gchar *param1, const gchar *param2,
                   const guint8 *data, gsize data_len, const gchar *keystore, GError **error) {
  begin_request(request, method, keystore);
  // The order of these calls is the order of the body, here "ssay": the count goes from 0 to 3.
  return add_text(request, "param1", param1, error) && add_text(request, "param2", param2, error) &&
         add_bytes(request, "data", data, data_len, error);
}

bool build_request(Request *request, const gchar *method, const gchar *param1, const gchar *param2,
                   const guint8 *data1, gsize data1_len, const guint8 *data2, gsize data2_len,
                   const gchar *keystore, GError **error) {
  begin_request(request, method, keystore);
  // Each name must match its parameter, as check_bytes derives the length's name from it: "data1"
  // is reported with "data1_len".
  return add_text(request, "param1", param1, error) && add_text(request, "param2", param2, error) &&
         add_bytes(request, "data1", data1, data1_len, error) &&
         add_bytes(request, "data2", data2, data2_len, error);
}

}  // namespace keystore
