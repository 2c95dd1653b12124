// SPDX-License-Identifier: LGPL-2.1-or-later
/* libkeystore: client library for the keystore service on the D-Bus system bus.
 *
 * Every function makes one blocking call to the service "com.zelk.Keystore1"
 * and returns TRUE on success. On failure it returns FALSE, sets @error (which
 * may be NULL) and leaves every output untouched. Results are fresh
 * allocations that the caller frees with g_free().
 *
 * Errors come either from the keystore domain below or from GIO: G_IO_ERROR
 * and G_DBUS_ERROR for bus failures, G_IO_ERROR_INVALID_ARGUMENT for a bad
 * argument, G_IO_ERROR_MESSAGE_TOO_LARGE for a call larger than the bus
 * accepts. Bad arguments are refused before any bus traffic.
 *
 * All functions may be called from any thread.
 */
#ifndef KEYSTORE_H
#define KEYSTORE_H

#include <glib.h>

G_BEGIN_DECLS

/* The error domain of errors the keystore service reports. GLib keeps its own
 * copy of the name, so the quark outlives any module that evaluated this,
 * such as an unloaded plugin. */
#define KEYSTORE_ERROR (g_quark_from_string("keystore_dbus_error"))

/* Codes of KEYSTORE_ERROR, one per error name of the service. */
typedef enum {
  KEYSTORE_ERROR_COMMAND = 1,             /* com.zelk.Keystore1.Error.Command */
  KEYSTORE_ERROR_INIT = 2,                /* com.zelk.Keystore1.Error.Init */
  KEYSTORE_ERROR_NO_SUCH_KEYSTORE = 3,    /* com.zelk.Keystore1.Error.NoSuchKeystore;
                                             also a refused keystore name */
  KEYSTORE_ERROR_NO_SPACE_LEFT = 4,       /* com.zelk.Keystore1.Error.NoSpaceLeft */
  KEYSTORE_ERROR_NOT_SUPPORTED = 5,       /* com.zelk.Keystore1.Error.NotSupported */
  KEYSTORE_ERROR_INCOMPATIBLE_KEY = 6,    /* com.zelk.Keystore1.Error.IncompatibleKey */
  KEYSTORE_ERROR_INVALID_ARGS = 7,        /* com.zelk.Keystore1.Error.InvalidArgs */
  KEYSTORE_ERROR_MISSING_KEY = 8,         /* com.zelk.Keystore1.Error.MissingKey */
  KEYSTORE_ERROR_UNDELETABLE_KEY = 9,     /* com.zelk.Keystore1.Error.UndeletableKey */
  KEYSTORE_ERROR_DISABLED_BY_POLICY = 10, /* com.zelk.Keystore1.Error.DisabledByPolicy */
  KEYSTORE_ERROR_INTERNAL = 11            /* com.zelk.Keystore1.Error.Internal */
} KeystoreError;

/* Key management.
 *
 * @input: zero-terminated UTF-8 text, passed to the service unchanged.
 * @keystore: name of a keystore (1 to 64 ASCII letters, digits or
 *   underscores), or NULL for the root keystore. Any other name fails with
 *   KEYSTORE_ERROR_NO_SUCH_KEYSTORE.
 * @output: (out) (optional): receives the service's text answer, to be freed
 *   with g_free(). May be NULL to discard the answer.
 */

gboolean keystore_protect_key(const gchar *input, const gchar *keystore, gchar **output,
                              GError **error);

gboolean keystore_generate_key_pair(const gchar *input, const gchar *keystore, gchar **output,
                                    GError **error);

/* @data: @data_len bytes, which may be NULL when @data_len is 0. */
gboolean keystore_protect_aes_key(const guint8 *data, gsize data_len, const gchar *keystore,
                                  gchar **output, GError **error);

/* Any answer of the service that is not an error counts as success. */
gboolean keystore_delete_key(const gchar *input, GError **error);

gboolean keystore_get_reference_key(const gchar *input, gchar **output, GError **error);

gboolean keystore_get_certificate_chain(const gchar *input, gchar **output, GError **error);

/* Cryptographic operations, always on the root keystore.
 *
 * @param1, @param2: zero-terminated UTF-8 texts, passed unchanged.
 * @data, @data1, @data2: byte strings of the given lengths; they may hold
 *   zero bytes, and a pointer may be NULL when its length is 0.
 * @output: (out) (not optional): receives the result bytes, to be freed with
 *   g_free(); NULL for an empty result.
 * @output_len: (out) (not optional): receives the number of result bytes.
 */

gboolean keystore_rsa_decrypt(const gchar *param1, const gchar *param2, const guint8 *data,
                              gsize data_len, guint8 **output, gsize *output_len, GError **error);

gboolean keystore_ec_sign(const gchar *param1, const gchar *param2, const guint8 *data,
                          gsize data_len, guint8 **output, gsize *output_len, GError **error);

gboolean keystore_ec_derive_key(const gchar *param1, const gchar *param2, const guint8 *data,
                                gsize data_len, guint8 **output, gsize *output_len, GError **error);

gboolean keystore_aes_encrypt(const gchar *param1, const gchar *param2, const guint8 *data1,
                              gsize data1_len, const guint8 *data2, gsize data2_len,
                              guint8 **output, gsize *output_len, GError **error);

gboolean keystore_aes_decrypt(const gchar *param1, const gchar *param2, const guint8 *data1,
                              gsize data1_len, const guint8 *data2, gsize data2_len,
                              guint8 **output, gsize *output_len, GError **error);

G_END_DECLS

#endif /* KEYSTORE_H */
