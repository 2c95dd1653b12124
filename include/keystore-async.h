// SPDX-License-Identifier: LGPL-2.1-or-later
/* libkeystore-async: the eleven keystore operations without blocking.
 *
 * Each operation X of keystore.h has a pair in GIO's usual form:
 *
 *   keystore_X_async (X's inputs, cancellable, callback, user_data)
 *   keystore_X_finish (result, X's outputs, error)
 *
 * The call is the one X makes, to the same object and method with the same
 * body and timeout, and _finish gives the same result, outputs and errors as
 * X, in the keystore error domain of keystore.h or GIO's.
 *
 * - _async never blocks. It copies what it needs from its arguments before
 *   it returns, so the caller may free or reuse them at once.
 * - The callback runs exactly once, in the thread-default main context of the
 *   thread that called _async (g_main_context_push_thread_default()), never
 *   from within _async itself. It calls the matching _finish.
 * - Bad arguments, a refused keystore name and an oversize message fail
 *   through the callback too, with nothing sent.
 * - @cancellable (may be NULL): cancelling it makes _finish fail with
 *   G_IO_ERROR_CANCELLED promptly, whether the call had been sent or not. A
 *   call already sent cannot be taken back: the service may still carry it
 *   out, though its answer is dropped.
 * - The library starts no threads and keeps no lock across a call. Calls in
 *   flight share GLib's system-bus connection, on which the system bus allows
 *   128 pending calls per connection; more fail with
 *   G_DBUS_ERROR_LIMITS_EXCEEDED.
 *
 * The byte outputs of the cryptographic operations must not be NULL; a NULL
 * one makes _finish fail with G_IO_ERROR_INVALID_ARGUMENT, the call having
 * been made by then. A @result of another function fails the same way.
 */
#ifndef KEYSTORE_ASYNC_H
#define KEYSTORE_ASYNC_H

#include <gio/gio.h>
#include <keystore.h>

G_BEGIN_DECLS

/* Key management. */

void keystore_protect_key_async(const gchar *input, const gchar *keystore,
                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);
gboolean keystore_protect_key_finish(GAsyncResult *result, gchar **output, GError **error);

void keystore_generate_key_pair_async(const gchar *input, const gchar *keystore,
                                      GCancellable *cancellable, GAsyncReadyCallback callback,
                                      gpointer user_data);
gboolean keystore_generate_key_pair_finish(GAsyncResult *result, gchar **output, GError **error);

void keystore_protect_aes_key_async(const guint8 *data, gsize data_len, const gchar *keystore,
                                    GCancellable *cancellable, GAsyncReadyCallback callback,
                                    gpointer user_data);
gboolean keystore_protect_aes_key_finish(GAsyncResult *result, gchar **output, GError **error);

void keystore_delete_key_async(const gchar *input, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data);
gboolean keystore_delete_key_finish(GAsyncResult *result, GError **error);

void keystore_get_reference_key_async(const gchar *input, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data);
gboolean keystore_get_reference_key_finish(GAsyncResult *result, gchar **output, GError **error);

void keystore_get_certificate_chain_async(const gchar *input, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data);
gboolean keystore_get_certificate_chain_finish(GAsyncResult *result, gchar **output,
                                               GError **error);

/* Cryptographic operations, always on the root keystore. */

void keystore_rsa_decrypt_async(const gchar *param1, const gchar *param2, const guint8 *data,
                                gsize data_len, GCancellable *cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);
gboolean keystore_rsa_decrypt_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                     GError **error);

void keystore_ec_sign_async(const gchar *param1, const gchar *param2, const guint8 *data,
                            gsize data_len, GCancellable *cancellable, GAsyncReadyCallback callback,
                            gpointer user_data);
gboolean keystore_ec_sign_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                 GError **error);

void keystore_ec_derive_key_async(const gchar *param1, const gchar *param2, const guint8 *data,
                                  gsize data_len, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);
gboolean keystore_ec_derive_key_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                       GError **error);

void keystore_aes_encrypt_async(const gchar *param1, const gchar *param2, const guint8 *data1,
                                gsize data1_len, const guint8 *data2, gsize data2_len,
                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);
gboolean keystore_aes_encrypt_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                     GError **error);

void keystore_aes_decrypt_async(const gchar *param1, const gchar *param2, const guint8 *data1,
                                gsize data1_len, const guint8 *data2, gsize data2_len,
                                GCancellable *cancellable, GAsyncReadyCallback callback,
                                gpointer user_data);
gboolean keystore_aes_decrypt_finish(GAsyncResult *result, guint8 **output, gsize *output_len,
                                     GError **error);

G_END_DECLS

#endif /* KEYSTORE_ASYNC_H */
