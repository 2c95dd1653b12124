// SPDX-License-Identifier: LGPL-2.1-or-later
// What the two families of exported functions share: argument checks, byte
// packing, and typed calls that copy the reply out for the caller.
#pragma once

#include <gio/gio.h>

#define KEYSTORE_EXPORT __attribute__((visibility("default")))

namespace keystore {

// Each check refuses with G_IO_ERROR_INVALID_ARGUMENT and names the argument.
// They run before anything is sent, since GVariant would otherwise log and
// substitute a bad string. check_text and check_bytes also refuse, with
// G_IO_ERROR_MESSAGE_TOO_LARGE, an argument larger than any message the bus
// takes, so that it is never copied.
bool check_text(const char *name, const gchar *value, GError **error);
bool check_bytes(const char *name, const guint8 *data, gsize length, GError **error);
bool check_output(const char *name, const void *output, GError **error);

// A floating byte array holding a copy of the `length` bytes at `data`.
GVariant *new_byte_array(const guint8 *data, gsize length);

// A floating string holding a copy of `value`, which check_text has passed.
// It is not validated again, as g_variant_new would do.
GVariant *new_text(const gchar *value);

// Copy a reply's result out for the caller. A reply of another type than
// "(s)" or "(ay)" fails with G_IO_ERROR_INVALID_ARGUMENT, and the outputs are
// written only on success: the string into `output` unless it is NULL, the
// bytes (NULL when empty) and their count into `output` and `output_len`.
gboolean unpack_text_reply(GVariant *reply, gchar **output, GError **error);
gboolean unpack_bytes_reply(GVariant *reply, guint8 **output, gsize *output_len, GError **error);

// Calls the service with a floating `body`, expecting a reply of "(s)". On
// success stores a copy of the string in `output` unless it is NULL.
gboolean call_for_text(const gchar *method, GVariant *body, const gchar *keystore, gchar **output,
                       GError **error);

// Calls the root object with a floating `body`, expecting a reply of "(ay)".
// On success stores a copy of the bytes (NULL when empty) and their count.
gboolean call_for_bytes(const gchar *method, GVariant *body, guint8 **output, gsize *output_len,
                        GError **error);

}  // namespace keystore
