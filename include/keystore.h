// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* libkeystore: client library for the keystore service on the D-Bus system bus.
 *
 * Every function makes one blocking call to the service "com.zelk.Keystore1"
 * and returns TRUE on success. On failure it returns FALSE, sets @error (which
 * may be NULL) and leaves every output untouched. Results are fresh
 * allocations that the caller frees with g_free().
 *
 * The one copy the library makes of the arguments, the call's body, is wiped
 * before it is freed; what GDBus copies from it to send it is not, nor are
 * the results, which are the caller's to wipe.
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

#include <gio/gio.h>

G_BEGIN_DECLS

/**
 * KEYSTORE_ERROR:
 *
 * The error domain of the errors that the keystore service reports: the quark
 * of "keystore_dbus_error". Its codes are those of #KeystoreError. The library
 * exports no function for it; bindings know it as the domain of the
 * `Keystore.Error` enumeration. GLib keeps its own copy of the name, so the
 * quark outlives any module that evaluated this, such as an unloaded plugin.
 *
 * Since: 1.2
 */
#define KEYSTORE_ERROR (g_quark_from_string("keystore_dbus_error"))

/**
 * KeystoreError:
 * @KEYSTORE_ERROR_COMMAND: `com.zelk.Keystore1.Error.Command`: the service
 *   could not carry out the command
 * @KEYSTORE_ERROR_INIT: `com.zelk.Keystore1.Error.Init`: the service could not
 *   initialise
 * @KEYSTORE_ERROR_NO_SUCH_KEYSTORE: `com.zelk.Keystore1.Error.NoSuchKeystore`:
 *   no such keystore; also raised by the library itself, always with the
 *   message "No such keystore", for a refused keystore name and for the
 *   service's `org.freedesktop.DBus.Error.UnknownMethod`, whatever object and
 *   method the call addressed (how GDBus answers for an object that a service
 *   does not export)
 * @KEYSTORE_ERROR_NO_SPACE_LEFT: `com.zelk.Keystore1.Error.NoSpaceLeft`: the
 *   keystore is full
 * @KEYSTORE_ERROR_NOT_SUPPORTED: `com.zelk.Keystore1.Error.NotSupported`: the
 *   operation or algorithm is not supported
 * @KEYSTORE_ERROR_INCOMPATIBLE_KEY: `com.zelk.Keystore1.Error.IncompatibleKey`:
 *   the key does not fit the operation
 * @KEYSTORE_ERROR_INVALID_ARGS: `com.zelk.Keystore1.Error.InvalidArgs`: the
 *   service refused the arguments
 * @KEYSTORE_ERROR_MISSING_KEY: `com.zelk.Keystore1.Error.MissingKey`: no such
 *   key
 * @KEYSTORE_ERROR_UNDELETABLE_KEY: `com.zelk.Keystore1.Error.UndeletableKey`:
 *   the key cannot be deleted
 * @KEYSTORE_ERROR_DISABLED_BY_POLICY:
 *   `com.zelk.Keystore1.Error.DisabledByPolicy`: a policy forbids the
 *   operation
 * @KEYSTORE_ERROR_INTERNAL: `com.zelk.Keystore1.Error.Internal`: the service
 *   failed internally
 *
 * The codes of the keystore error domain, one per D-Bus error name of the
 * service. In C the domain is %KEYSTORE_ERROR, the quark of
 * "keystore_dbus_error"; the library exports no function for it. The
 * message of such an error is the service's own text, without the
 * remote-error prefix. The names are registered with GDBus on the first call
 * that reaches the bus, so that an error reply with one of them arrives in
 * this domain with its code.
 *
 * Failures of the bus and bad arguments come in the domains of GIO
 * (`G_IO_ERROR`, `G_DBUS_ERROR`) instead; the overview lists them.
 *
 * Since: 1.2
 */
typedef enum {
  KEYSTORE_ERROR_COMMAND = 1,
  KEYSTORE_ERROR_INIT = 2,
  KEYSTORE_ERROR_NO_SUCH_KEYSTORE = 3,
  KEYSTORE_ERROR_NO_SPACE_LEFT = 4,
  KEYSTORE_ERROR_NOT_SUPPORTED = 5,
  KEYSTORE_ERROR_INCOMPATIBLE_KEY = 6,
  KEYSTORE_ERROR_INVALID_ARGS = 7,
  KEYSTORE_ERROR_MISSING_KEY = 8,
  KEYSTORE_ERROR_UNDELETABLE_KEY = 9,
  KEYSTORE_ERROR_DISABLED_BY_POLICY = 10,
  KEYSTORE_ERROR_INTERNAL = 11
} KeystoreError;

/* Key management: text answers. */

/**
 * keystore_protect_key:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @keystore: (nullable): the name of a keystore, or %NULL for the root
 *   keystore
 * @output: (out) (optional) (transfer full): return location for the
 *   service's text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to protect a key: calls `ProtectKey` on the keystore's
 * object, or on the root object when @keystore is %NULL, with @input.
 *
 * A keystore name is 1 to 64 ASCII letters, digits or underscores; any other
 * name is refused with %KEYSTORE_ERROR_NO_SUCH_KEYSTORE and nothing is sent.
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_protect_key(const gchar *input, const gchar *keystore, gchar **output,
                              GError **error);

/**
 * keystore_generate_key_pair:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @keystore: (nullable): the name of a keystore, or %NULL for the root
 *   keystore
 * @output: (out) (optional) (transfer full): return location for the
 *   service's text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to generate a key pair: calls `GenerateKeyPair` on the
 * keystore's object, or on the root object when @keystore is %NULL, with
 * @input. Keystore names are checked as by keystore_protect_key().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_generate_key_pair(const gchar *input, const gchar *keystore, gchar **output,
                                    GError **error);

/**
 * keystore_protect_aes_key:
 * @data: (nullable) (array length=data_len): the byte argument; it may hold
 *   zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @keystore: (nullable): the name of a keystore, or %NULL for the root
 *   keystore
 * @output: (out) (optional) (transfer full): return location for the
 *   service's text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to protect an AES key: calls `ProtectAesKey` on the
 * keystore's object, or on the root object when @keystore is %NULL, with the
 * bytes of @data. Keystore names are checked as by keystore_protect_key().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_protect_aes_key(const guint8 *data, gsize data_len, const gchar *keystore,
                                  gchar **output, GError **error);

/**
 * keystore_delete_key:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to delete a key: calls `DeleteKey` on the root object with
 * @input. Any answer of the service that is not an error counts as success.
 *
 * Returns: %TRUE on success; %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_delete_key(const gchar *input, GError **error);

/**
 * keystore_get_reference_key:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @output: (out) (optional) (transfer full): return location for the
 *   service's text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service for a reference key: calls `GetReferenceKey` on the root
 * object with @input.
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_get_reference_key(const gchar *input, gchar **output, GError **error);

/**
 * keystore_get_certificate_chain:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @output: (out) (optional) (transfer full): return location for the
 *   service's text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service for a certificate chain: calls `GetCertificateChain` on the
 * root object with @input.
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_get_certificate_chain(const gchar *input, gchar **output, GError **error);

/* Cryptographic operations: byte answers, always on the root keystore. */

/**
 * keystore_rsa_decrypt:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data: (nullable) (array length=data_len): the byte argument; it may hold
 *   zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location
 *   for the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to decrypt with an RSA key: calls `RSADecrypt` on the root
 * object with @param1, @param2 and the bytes of @data.
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_rsa_decrypt(const gchar *param1, const gchar *param2, const guint8 *data,
                              gsize data_len, guint8 **output, gsize *output_len, GError **error);

/**
 * keystore_ec_sign:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data: (nullable) (array length=data_len): the byte argument, such as a
 *   digest; it may hold zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location
 *   for the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to sign with an EC key: calls `ECSign` on the root object
 * with @param1, @param2 and the bytes of @data.
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_ec_sign(const gchar *param1, const gchar *param2, const guint8 *data,
                          gsize data_len, guint8 **output, gsize *output_len, GError **error);

/**
 * keystore_ec_derive_key:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data: (nullable) (array length=data_len): the byte argument; it may hold
 *   zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location
 *   for the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to derive a key with an EC key: calls `ECDeriveKey` on the
 * root object with @param1, @param2 and the bytes of @data.
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_ec_derive_key(const gchar *param1, const gchar *param2, const guint8 *data,
                                gsize data_len, guint8 **output, gsize *output_len, GError **error);

/**
 * keystore_aes_encrypt:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data1: (nullable) (array length=data1_len): the first byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data1_len is 0
 * @data1_len: the number of bytes at @data1
 * @data2: (nullable) (array length=data2_len): the second byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data2_len is 0
 * @data2_len: the number of bytes at @data2
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location
 *   for the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to encrypt with an AES key: calls `AesEncrypt` on the root
 * object with @param1, @param2 and the bytes of @data1 and @data2.
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_aes_encrypt(const gchar *param1, const gchar *param2, const guint8 *data1,
                              gsize data1_len, const guint8 *data2, gsize data2_len,
                              guint8 **output, gsize *output_len, GError **error);

/**
 * keystore_aes_decrypt:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data1: (nullable) (array length=data1_len): the first byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data1_len is 0
 * @data1_len: the number of bytes at @data1
 * @data2: (nullable) (array length=data2_len): the second byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data2_len is 0
 * @data2_len: the number of bytes at @data2
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location
 *   for the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to decrypt with an AES key: calls `AesDecrypt` on the root
 * object with @param1, @param2 and the bytes of @data1 and @data2.
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_aes_decrypt(const gchar *param1, const gchar *param2, const guint8 *data1,
                              gsize data1_len, const guint8 *data2, gsize data2_len,
                              guint8 **output, gsize *output_len, GError **error);

G_END_DECLS

#endif /* KEYSTORE_H */
