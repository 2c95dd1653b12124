// SPDX-License-Identifier: LGPL-2.1-or-later
// What the exported functions share, blocking or not: argument checks, the
// request of each operation, and copying the reply out.
#pragma once

#include <gio/gio.h>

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

// The eleven requests. Each checks the arguments, refusing with `error` set,
// or fills `request`.
bool protect_key_request(const gchar *input, const gchar *keystore, Request *request,
                         GError **error);
bool generate_key_pair_request(const gchar *input, const gchar *keystore, Request *request,
                               GError **error);
bool protect_aes_key_request(const guint8 *data, gsize data_len, const gchar *keystore,
                             Request *request, GError **error);
bool delete_key_request(const gchar *input, Request *request, GError **error);
bool get_reference_key_request(const gchar *input, Request *request, GError **error);
bool get_certificate_chain_request(const gchar *input, Request *request, GError **error);
bool rsa_decrypt_request(const gchar *param1, const gchar *param2, const guint8 *data,
                         gsize data_len, Request *request, GError **error);
bool ec_sign_request(const gchar *param1, const gchar *param2, const guint8 *data, gsize data_len,
                     Request *request, GError **error);
bool ec_derive_key_request(const gchar *param1, const gchar *param2, const guint8 *data,
                           gsize data_len, Request *request, GError **error);
bool aes_encrypt_request(const gchar *param1, const gchar *param2, const guint8 *data1,
                         gsize data1_len, const guint8 *data2, gsize data2_len, Request *request,
                         GError **error);
bool aes_decrypt_request(const gchar *param1, const gchar *param2, const guint8 *data1,
                         gsize data1_len, const guint8 *data2, gsize data2_len, Request *request,
                         GError **error);

}  // namespace keystore
