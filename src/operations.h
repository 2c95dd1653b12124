// SPDX-License-Identifier: LGPL-2.1-or-later
// What the two families of exported functions share: argument checks, and
// typed calls that copy the reply out for the caller.
#pragma once

#include <gio/gio.h>

#include <span>

#include "message-size.h"

#define KEYSTORE_EXPORT __attribute__((visibility("default")))

namespace keystore {

// GLib's rule is that `*error` is NULL on entry. A call that finds it set
// does nothing and returns FALSE: setting an error over it would make GLib
// log, and the library never logs.
bool error_location_is_clear(GError **error);

// Each check refuses with G_IO_ERROR_INVALID_ARGUMENT and names the argument.
// They run before anything is sent, since GVariant would otherwise log and
// substitute a bad string. check_text and check_bytes also refuse, with
// G_IO_ERROR_MESSAGE_TOO_LARGE, an argument larger than any message the bus
// takes; a text is measured only up to that limit. On success they describe
// the argument in `argument`.
bool check_text(const char *name, const gchar *value, Argument *argument, GError **error);
bool check_bytes(const char *name, const guint8 *data, gsize length, Argument *argument,
                 GError **error);
bool check_output(const char *name, const void *output, GError **error);

// Copy a reply's result out for the caller. A reply of another type than
// "(s)" or "(ay)" fails with G_IO_ERROR_INVALID_ARGUMENT, and the outputs are
// written only on success: the string into `output` unless it is NULL, the
// bytes (NULL when empty) and their count into `output` and `output_len`.
gboolean unpack_text_reply(GVariant *reply, gchar **output, GError **error);
gboolean unpack_bytes_reply(GVariant *reply, guint8 **output, gsize *output_len, GError **error);

// Calls the service with a body of `arguments`, expecting a reply of "(s)".
// On success stores a copy of the string in `output` unless it is NULL.
gboolean call_for_text(const gchar *method, std::span<const Argument> arguments,
                       const gchar *keystore, gchar **output, GError **error);

// Calls the root object with a body of `arguments`, expecting a reply of
// "(ay)". On success stores a copy of the bytes (NULL when empty) and their
// count.
gboolean call_for_bytes(const gchar *method, std::span<const Argument> arguments, guint8 **output,
                        gsize *output_len, GError **error);

}  // namespace keystore
