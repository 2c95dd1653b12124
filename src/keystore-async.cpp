// SPDX-License-Identifier: LGPL-2.1-or-later
// The eleven operations without blocking: each _async builds the request the
// blocking function builds and starts it; each _finish reads the reply as the
// blocking function does.
#include "keystore-async.h"

#include "async-call.h"

using namespace keystore;

namespace {

template <typename Function>
gpointer tag(Function *function) {
  return reinterpret_cast<gpointer>(function);
}

// Builds the request with `build`, which is given the request and where to
// put a refusal, and starts it for the _async function `async`.
template <typename Async, typename Build>
void start(Async *async, Build build, GCancellable *cancellable, GAsyncReadyCallback callback,
           gpointer user_data) {
  Request request;
  GError *refusal = nullptr;
  bool built = build(&request, &refusal);
  call_async(built, request, refusal, tag(async), cancellable, callback, user_data);
}

}  // namespace

KEYSTORE_EXPORT void keystore_protect_key_async(const gchar *input, const gchar *keystore,
                                                GCancellable *cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data) {
  start(
      keystore_protect_key_async,
      [&](Request *request, GError **refusal) {
        return protect_key_request(input, keystore, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_protect_key_finish(GAsyncResult *result, gchar **output,
                                                     GError **error) {
  return finish_text(result, tag(keystore_protect_key_async), output, error);
}

KEYSTORE_EXPORT void keystore_generate_key_pair_async(const gchar *input, const gchar *keystore,
                                                      GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data) {
  start(
      keystore_generate_key_pair_async,
      [&](Request *request, GError **refusal) {
        return generate_key_pair_request(input, keystore, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_generate_key_pair_finish(GAsyncResult *result, gchar **output,
                                                           GError **error) {
  return finish_text(result, tag(keystore_generate_key_pair_async), output, error);
}

KEYSTORE_EXPORT void keystore_protect_aes_key_async(const guint8 *data, gsize data_len,
                                                    const gchar *keystore,
                                                    GCancellable *cancellable,
                                                    GAsyncReadyCallback callback,
                                                    gpointer user_data) {
  start(
      keystore_protect_aes_key_async,
      [&](Request *request, GError **refusal) {
        return protect_aes_key_request(data, data_len, keystore, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_protect_aes_key_finish(GAsyncResult *result, gchar **output,
                                                         GError **error) {
  return finish_text(result, tag(keystore_protect_aes_key_async), output, error);
}

KEYSTORE_EXPORT void keystore_delete_key_async(const gchar *input, GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data) {
  start(
      keystore_delete_key_async,
      [&](Request *request, GError **refusal) {
        return delete_key_request(input, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_delete_key_finish(GAsyncResult *result, GError **error) {
  return finish_nothing(result, tag(keystore_delete_key_async), error);
}

KEYSTORE_EXPORT void keystore_get_reference_key_async(const gchar *input, GCancellable *cancellable,
                                                      GAsyncReadyCallback callback,
                                                      gpointer user_data) {
  start(
      keystore_get_reference_key_async,
      [&](Request *request, GError **refusal) {
        return get_reference_key_request(input, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_get_reference_key_finish(GAsyncResult *result, gchar **output,
                                                           GError **error) {
  return finish_text(result, tag(keystore_get_reference_key_async), output, error);
}

KEYSTORE_EXPORT void keystore_get_certificate_chain_async(const gchar *input,
                                                          GCancellable *cancellable,
                                                          GAsyncReadyCallback callback,
                                                          gpointer user_data) {
  start(
      keystore_get_certificate_chain_async,
      [&](Request *request, GError **refusal) {
        return get_certificate_chain_request(input, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_get_certificate_chain_finish(GAsyncResult *result, gchar **output,
                                                               GError **error) {
  return finish_text(result, tag(keystore_get_certificate_chain_async), output, error);
}

KEYSTORE_EXPORT void keystore_rsa_decrypt_async(const gchar *param1, const gchar *param2,
                                                const guint8 *data, gsize data_len,
                                                GCancellable *cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data) {
  start(
      keystore_rsa_decrypt_async,
      [&](Request *request, GError **refusal) {
        return rsa_decrypt_request(param1, param2, data, data_len, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_rsa_decrypt_finish(GAsyncResult *result, guint8 **output,
                                                     gsize *output_len, GError **error) {
  return finish_bytes(result, tag(keystore_rsa_decrypt_async), output, output_len, error);
}

KEYSTORE_EXPORT void keystore_ec_sign_async(const gchar *param1, const gchar *param2,
                                            const guint8 *data, gsize data_len,
                                            GCancellable *cancellable, GAsyncReadyCallback callback,
                                            gpointer user_data) {
  start(
      keystore_ec_sign_async,
      [&](Request *request, GError **refusal) {
        return ec_sign_request(param1, param2, data, data_len, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_ec_sign_finish(GAsyncResult *result, guint8 **output,
                                                 gsize *output_len, GError **error) {
  return finish_bytes(result, tag(keystore_ec_sign_async), output, output_len, error);
}

KEYSTORE_EXPORT void keystore_ec_derive_key_async(const gchar *param1, const gchar *param2,
                                                  const guint8 *data, gsize data_len,
                                                  GCancellable *cancellable,
                                                  GAsyncReadyCallback callback,
                                                  gpointer user_data) {
  start(
      keystore_ec_derive_key_async,
      [&](Request *request, GError **refusal) {
        return ec_derive_key_request(param1, param2, data, data_len, request, refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_ec_derive_key_finish(GAsyncResult *result, guint8 **output,
                                                       gsize *output_len, GError **error) {
  return finish_bytes(result, tag(keystore_ec_derive_key_async), output, output_len, error);
}

KEYSTORE_EXPORT void keystore_aes_encrypt_async(const gchar *param1, const gchar *param2,
                                                const guint8 *data1, gsize data1_len,
                                                const guint8 *data2, gsize data2_len,
                                                GCancellable *cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data) {
  start(
      keystore_aes_encrypt_async,
      [&](Request *request, GError **refusal) {
        return aes_encrypt_request(param1, param2, data1, data1_len, data2, data2_len, request,
                                   refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_aes_encrypt_finish(GAsyncResult *result, guint8 **output,
                                                     gsize *output_len, GError **error) {
  return finish_bytes(result, tag(keystore_aes_encrypt_async), output, output_len, error);
}

KEYSTORE_EXPORT void keystore_aes_decrypt_async(const gchar *param1, const gchar *param2,
                                                const guint8 *data1, gsize data1_len,
                                                const guint8 *data2, gsize data2_len,
                                                GCancellable *cancellable,
                                                GAsyncReadyCallback callback, gpointer user_data) {
  start(
      keystore_aes_decrypt_async,
      [&](Request *request, GError **refusal) {
        return aes_decrypt_request(param1, param2, data1, data1_len, data2, data2_len, request,
                                   refusal);
      },
      cancellable, callback, user_data);
}

KEYSTORE_EXPORT gboolean keystore_aes_decrypt_finish(GAsyncResult *result, guint8 **output,
                                                     gsize *output_len, GError **error) {
  return finish_bytes(result, tag(keystore_aes_decrypt_async), output, output_len, error);
}
