// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* libkeystore-async: the eleven keystore operations without blocking.
 *
 * Each operation X of keystore.h has a pair in GIO's usual form:
 *
 *   keystore_X_async (X's inputs, cancellable, callback, user_data)
 *   keystore_X_finish (result, X's outputs, error)
 *
 * The call is the one X makes, to the same object and method with the same
 * body, and _finish gives the same result, outputs and errors as
 * X, in the keystore error domain of keystore.h or GIO's.
 *
 * - _async never blocks. It copies what it needs from its arguments before
 *   it returns, so the caller may free or reuse them at once. That copy, the
 *   call's body, is kept until the call is answered or ends unsent, and
 *   wiped before it is freed, as the blocking call's is.
 * - The callback runs exactly once, in the thread-default main context of the
 *   thread that called _async (g_main_context_push_thread_default()), never
 *   from within _async itself. It calls the matching _finish.
 * - Bad arguments, a refused keystore name and an oversize message fail
 *   through the callback too, with nothing sent.
 * - @cancellable (may be NULL): cancelling it makes _finish fail with
 *   G_IO_ERROR_CANCELLED promptly, whether the call had been sent or not. A
 *   call already sent cannot be taken back: the service may still carry it
 *   out, though its answer is dropped.
 * - The library keeps no lock across a call, and one thread of its own
 *   for deadlines and connections. At most 64 of its calls are in flight on
 *   a connection (the system bus allows 128 pending calls per connection);
 *   the others wait in order, and a call's 480 s count from its _async, its
 *   wait included. A context that is not iterated delays only its own
 *   callbacks.
 *
 * The byte outputs of the cryptographic operations must not be NULL; a NULL
 * one makes _finish fail with G_IO_ERROR_INVALID_ARGUMENT, the call having
 * been made by then. A @result of another function, or one already
 * finished, fails the same way.
 */
#ifndef KEYSTORE_ASYNC_H
#define KEYSTORE_ASYNC_H

#include <gio/gio.h>
#include <keystore.h>

G_BEGIN_DECLS

/* Key management. */

/**
 * keystore_protect_key_async:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @keystore: (nullable): the name of a keystore, or %NULL for the root keystore
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_protect_key() without blocking; @callback then calls
 * keystore_protect_key_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_protect_key(). Cancelling @cancellable
 * makes the finish function fail with %G_IO_ERROR_CANCELLED; a call already
 * sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_protect_key_async(const gchar *input, const gchar *keystore,
                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);

/**
 * keystore_protect_key_finish:
 * @result: the #GAsyncResult that the callback of keystore_protect_key_async()
 *   got
 * @output: (out) (optional) (transfer full): return location for the service's
 *   text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_protect_key_async(): its outputs and errors are those of
 * keystore_protect_key().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_protect_key_finish(GAsyncResult *result, gchar **output, GError **error);

/**
 * keystore_generate_key_pair_async:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @keystore: (nullable): the name of a keystore, or %NULL for the root keystore
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_generate_key_pair() without blocking; @callback then calls
 * keystore_generate_key_pair_finish() for its result. The call, and what the
 * finish function gives, are those of keystore_generate_key_pair(). Cancelling
 * @cancellable makes the finish function fail with %G_IO_ERROR_CANCELLED; a
 * call already sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_generate_key_pair_async(const gchar *input, const gchar *keystore,
                                      GCancellable *cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data);

/**
 * keystore_generate_key_pair_finish:
 * @result: the #GAsyncResult that the callback of
 *   keystore_generate_key_pair_async() got
 * @output: (out) (optional) (transfer full): return location for the service's
 *   text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_generate_key_pair_async(): its outputs and errors are those
 * of keystore_generate_key_pair().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_generate_key_pair_finish(GAsyncResult *result, gchar **output, GError **error);

/**
 * keystore_protect_aes_key_async:
 * @data: (nullable) (array length=data_len): the byte argument; it may hold
 *   zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @keystore: (nullable): the name of a keystore, or %NULL for the root keystore
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_protect_aes_key() without blocking; @callback then calls
 * keystore_protect_aes_key_finish() for its result. The call, and what the
 * finish function gives, are those of keystore_protect_aes_key(). Cancelling
 * @cancellable makes the finish function fail with %G_IO_ERROR_CANCELLED; a
 * call already sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_protect_aes_key_async(const guint8 *data, gsize data_len, const gchar *keystore,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data);

/**
 * keystore_protect_aes_key_finish:
 * @result: the #GAsyncResult that the callback of
 *   keystore_protect_aes_key_async() got
 * @output: (out) (optional) (transfer full): return location for the service's
 *   text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_protect_aes_key_async(): its outputs and errors are those
 * of keystore_protect_aes_key().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_protect_aes_key_finish(GAsyncResult *result, gchar **output, GError **error);

/**
 * keystore_delete_key_async:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_delete_key() without blocking; @callback then calls
 * keystore_delete_key_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_delete_key(). Cancelling @cancellable
 * makes the finish function fail with %G_IO_ERROR_CANCELLED; a call already
 * sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_delete_key_async(const gchar *input, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data);

/**
 * keystore_delete_key_finish:
 * @result: the #GAsyncResult that the callback of keystore_delete_key_async()
 *   got
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_delete_key_async(): its outputs and errors are those of
 * keystore_delete_key().
 *
 * Returns: %TRUE on success; %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_delete_key_finish(GAsyncResult *result, GError **error);

/**
 * keystore_get_reference_key_async:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_get_reference_key() without blocking; @callback then calls
 * keystore_get_reference_key_finish() for its result. The call, and what the
 * finish function gives, are those of keystore_get_reference_key(). Cancelling
 * @cancellable makes the finish function fail with %G_IO_ERROR_CANCELLED; a
 * call already sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_get_reference_key_async(const gchar *input, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data);

/**
 * keystore_get_reference_key_finish:
 * @result: the #GAsyncResult that the callback of
 *   keystore_get_reference_key_async() got
 * @output: (out) (optional) (transfer full): return location for the service's
 *   text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_get_reference_key_async(): its outputs and errors are those
 * of keystore_get_reference_key().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_get_reference_key_finish(GAsyncResult *result, gchar **output, GError **error);

/**
 * keystore_get_certificate_chain_async:
 * @input: the service's input, zero-terminated UTF-8 text passed unchanged
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_get_certificate_chain() without blocking; @callback then
 * calls keystore_get_certificate_chain_finish() for its result. The call, and
 * what the finish function gives, are those of
 * keystore_get_certificate_chain(). Cancelling @cancellable makes the finish
 * function fail with %G_IO_ERROR_CANCELLED; a call already sent may still be
 * carried out by the service.
 *
 * Since: 1.2
 */
void keystore_get_certificate_chain_async(const gchar *input, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data);

/**
 * keystore_get_certificate_chain_finish:
 * @result: the #GAsyncResult that the callback of
 *   keystore_get_certificate_chain_async() got
 * @output: (out) (optional) (transfer full): return location for the service's
 *   text answer, or %NULL to discard it
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_get_certificate_chain_async(): its outputs and errors are
 * those of keystore_get_certificate_chain().
 *
 * Returns: %TRUE on success, with the answer in @output; %FALSE with @error
 *   set on failure
 *
 * Since: 1.2
 */
gboolean keystore_get_certificate_chain_finish(GAsyncResult *result, gchar **output,
                                               GError **error);

/* Cryptographic operations, always on the root keystore. */

/**
 * keystore_rsa_decrypt_async:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data: (nullable) (array length=data_len): the byte argument; it may hold
 *   zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_rsa_decrypt() without blocking; @callback then calls
 * keystore_rsa_decrypt_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_rsa_decrypt(). Cancelling @cancellable
 * makes the finish function fail with %G_IO_ERROR_CANCELLED; a call already
 * sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_rsa_decrypt_async(const gchar *param1, const gchar *param2, const guint8 *data,
                                gsize data_len, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);

/**
 * keystore_rsa_decrypt_finish:
 * @result: the #GAsyncResult that the callback of keystore_rsa_decrypt_async()
 *   got
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location for
 *   the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_rsa_decrypt_async(): its outputs and errors are those of
 * keystore_rsa_decrypt().
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_rsa_decrypt_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                     GError **error);

/**
 * keystore_ec_sign_async:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data: (nullable) (array length=data_len): the byte argument, such as a
 *   digest; it may hold zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_ec_sign() without blocking; @callback then calls
 * keystore_ec_sign_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_ec_sign(). Cancelling @cancellable
 * makes the finish function fail with %G_IO_ERROR_CANCELLED; a call already
 * sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_ec_sign_async(const gchar *param1, const gchar *param2, const guint8 *data,
                            gsize data_len, GCancellable *cancellable, GAsyncReadyCallback callback,
                            gpointer user_data);

/**
 * keystore_ec_sign_finish:
 * @result: the #GAsyncResult that the callback of keystore_ec_sign_async() got
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location for
 *   the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_ec_sign_async(): its outputs and errors are those of
 * keystore_ec_sign().
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_ec_sign_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                 GError **error);

/**
 * keystore_ec_derive_key_async:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data: (nullable) (array length=data_len): the byte argument; it may hold
 *   zero bytes, and may be %NULL when @data_len is 0
 * @data_len: the number of bytes at @data
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_ec_derive_key() without blocking; @callback then calls
 * keystore_ec_derive_key_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_ec_derive_key(). Cancelling
 * @cancellable makes the finish function fail with %G_IO_ERROR_CANCELLED; a
 * call already sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_ec_derive_key_async(const gchar *param1, const gchar *param2, const guint8 *data,
                                  gsize data_len, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);

/**
 * keystore_ec_derive_key_finish:
 * @result: the #GAsyncResult that the callback of
 *   keystore_ec_derive_key_async() got
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location for
 *   the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_ec_derive_key_async(): its outputs and errors are those of
 * keystore_ec_derive_key().
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_ec_derive_key_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                       GError **error);

/**
 * keystore_aes_encrypt_async:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data1: (nullable) (array length=data1_len): the first byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data1_len is 0
 * @data1_len: the number of bytes at @data1
 * @data2: (nullable) (array length=data2_len): the second byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data2_len is 0
 * @data2_len: the number of bytes at @data2
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_aes_encrypt() without blocking; @callback then calls
 * keystore_aes_encrypt_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_aes_encrypt(). Cancelling @cancellable
 * makes the finish function fail with %G_IO_ERROR_CANCELLED; a call already
 * sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_aes_encrypt_async(const gchar *param1, const gchar *param2, const guint8 *data1,
                                gsize data1_len, const guint8 *data2, gsize data2_len,
                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);

/**
 * keystore_aes_encrypt_finish:
 * @result: the #GAsyncResult that the callback of keystore_aes_encrypt_async()
 *   got
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location for
 *   the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_aes_encrypt_async(): its outputs and errors are those of
 * keystore_aes_encrypt().
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_aes_encrypt_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                     GError **error);

/**
 * keystore_aes_decrypt_async:
 * @param1: the first text argument, zero-terminated UTF-8 passed unchanged
 * @param2: the second text argument, zero-terminated UTF-8 passed unchanged
 * @data1: (nullable) (array length=data1_len): the first byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data1_len is 0
 * @data1_len: the number of bytes at @data1
 * @data2: (nullable) (array length=data2_len): the second byte string, passed
 *   unchanged; it may hold zero bytes, and may be %NULL when @data2_len is 0
 * @data2_len: the number of bytes at @data2
 * @cancellable: (nullable): a #GCancellable to give up the call, or %NULL
 * @callback: (scope async) (nullable): called once, in the thread-default main context of
 *   the calling thread, when the call is done
 * @user_data: data for @callback
 *
 * Starts keystore_aes_decrypt() without blocking; @callback then calls
 * keystore_aes_decrypt_finish() for its result. The call, and what the finish
 * function gives, are those of keystore_aes_decrypt(). Cancelling @cancellable
 * makes the finish function fail with %G_IO_ERROR_CANCELLED; a call already
 * sent may still be carried out by the service.
 *
 * Since: 1.2
 */
void keystore_aes_decrypt_async(const gchar *param1, const gchar *param2, const guint8 *data1,
                                gsize data1_len, const guint8 *data2, gsize data2_len,
                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);

/**
 * keystore_aes_decrypt_finish:
 * @result: the #GAsyncResult that the callback of keystore_aes_decrypt_async()
 *   got
 * @output: (out) (array length=output_len) (transfer full) (nullable): return location for
 *   the result bytes; %NULL for an empty result
 * @output_len: (out): return location for the number of result bytes
 * @error: return location for a #GError, or %NULL
 *
 * Finishes keystore_aes_decrypt_async(): its outputs and errors are those of
 * keystore_aes_decrypt().
 *
 * Returns: %TRUE on success, with the result in @output and @output_len;
 *   %FALSE with @error set on failure
 *
 * Since: 1.2
 */
gboolean keystore_aes_decrypt_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                     GError **error);

G_END_DECLS

#endif /* KEYSTORE_ASYNC_H */
