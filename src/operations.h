// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What the exported functions share, blocking or not: argument checks, the
// request of each argument signature, and copying the reply out.
#pragma once

#include <gio/gio.h>

#include "operation-table.h"
#include "request.h"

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

// The blocking call of a request, its reply copied out as
// unpack_text_reply, unpack_bytes_reply, or not at all says.
gboolean call_for_text(const Request &request, gchar **output, GError **error);
gboolean call_for_bytes(const Request &request, guint8 **output, gsize *output_len, GError **error);
gboolean call_for_nothing(const Request &request, GError **error);

// Both byte outputs must be given: for the blocking form before the call,
// for the asynchronous one when it finishes.
bool check_byte_outputs(guint8 **output, gsize *output_len, GError **error);

// Outputs as each reply kind of the table has them, checked before the
// arguments: both byte outputs must be given, a text's may be NULL.
inline bool check_outputs(gchar **, GError **) { return true; }
inline bool check_outputs(guint8 **output, gsize *output_len, GError **error) {
  return check_byte_outputs(output, output_len, error);
}
inline bool check_outputs(GError **) { return true; }

// The request of `method`, one for each argument signature of the table.
// Each checks the arguments, refusing with `error` set, or fills `request`;
// `keystore` is NULL for the root object.
bool build_request(Request *request, const gchar *method, const gchar *input, const gchar *keystore,
                   GError **error);
bool build_request(Request *request, const gchar *method, const guint8 *data, gsize data_len,
                   const gchar *keystore, GError **error);
bool build_request(Request *request, const gchar *method, const gchar *param1, const gchar *param2,
                   const guint8 *data, gsize data_len, const gchar *keystore, GError **error);
bool build_request(Request *request, const gchar *method, const gchar *param1, const gchar *param2,
                   const guint8 *data1, gsize data1_len, const guint8 *data2, gsize data2_len,
                   const gchar *keystore, GError **error);

}  // namespace keystore

// The names of KEYSTORE_PARAMETERS_<signature> (operation-table.h) passed
// on; then the parameters that the object and the reply column add to an
// exported function, each with its names passed on.
#define KEYSTORE_ARGUMENTS_s input
#define KEYSTORE_ARGUMENTS_ay data, data_len
#define KEYSTORE_ARGUMENTS_ssay param1, param2, data, data_len
#define KEYSTORE_ARGUMENTS_ssayay param1, param2, data1, data1_len, data2, data2_len

#define KEYSTORE_OBJECT_PARAMETER_keystore , const gchar *keystore
#define KEYSTORE_OBJECT_PARAMETER_root
#define KEYSTORE_OBJECT_ARGUMENT_keystore keystore
#define KEYSTORE_OBJECT_ARGUMENT_root nullptr

#define KEYSTORE_OUTPUT_PARAMETERS_text gchar **output,
#define KEYSTORE_OUTPUT_PARAMETERS_bytes guint8 **output, gsize *output_len,
#define KEYSTORE_OUTPUT_PARAMETERS_nothing
#define KEYSTORE_OUTPUT_ARGUMENTS_text output,
#define KEYSTORE_OUTPUT_ARGUMENTS_bytes output, output_len,
#define KEYSTORE_OUTPUT_ARGUMENTS_nothing
