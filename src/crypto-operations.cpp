// SPDX-License-Identifier: LGPL-2.1-or-later
// The cryptographic family: two texts and one or two byte strings go to the
// root object, and the result bytes come back.
#include "keystore.h"

#include "operations.h"

using keystore::Argument;
using keystore::call_for_bytes;
using keystore::check_bytes;
using keystore::check_output;
using keystore::check_text;
using keystore::error_location_is_clear;

namespace {

// The two texts go first in every body of this family.
bool check_common(const gchar *param1, const gchar *param2, guint8 **output, gsize *output_len,
                  Argument *arguments, GError **error) {
  return error_location_is_clear(error) && check_text("param1", param1, &arguments[0], error) &&
         check_text("param2", param2, &arguments[1], error) &&
         check_output("output", output, error) && check_output("output_len", output_len, error);
}

// RSADecrypt, ECSign and ECDeriveKey: "(ssay)".
gboolean call_with_one_array(const gchar *method, const gchar *param1, const gchar *param2,
                             const guint8 *data, gsize data_len, guint8 **output, gsize *output_len,
                             GError **error) {
  Argument arguments[3];
  if (!check_common(param1, param2, output, output_len, arguments, error) ||
      !check_bytes("data", data, data_len, &arguments[2], error))
    return FALSE;
  return call_for_bytes(method, arguments, output, output_len, error);
}

// AesEncrypt and AesDecrypt: "(ssayay)".
gboolean call_with_two_arrays(const gchar *method, const gchar *param1, const gchar *param2,
                              const guint8 *data1, gsize data1_len, const guint8 *data2,
                              gsize data2_len, guint8 **output, gsize *output_len, GError **error) {
  Argument arguments[4];
  if (!check_common(param1, param2, output, output_len, arguments, error) ||
      !check_bytes("data1", data1, data1_len, &arguments[2], error) ||
      !check_bytes("data2", data2, data2_len, &arguments[3], error))
    return FALSE;
  return call_for_bytes(method, arguments, output, output_len, error);
}

}  // namespace

KEYSTORE_EXPORT gboolean keystore_rsa_decrypt(const gchar *param1, const gchar *param2,
                                              const guint8 *data, gsize data_len, guint8 **output,
                                              gsize *output_len, GError **error) {
  return call_with_one_array("RSADecrypt", param1, param2, data, data_len, output, output_len,
                             error);
}

KEYSTORE_EXPORT gboolean keystore_ec_sign(const gchar *param1, const gchar *param2,
                                          const guint8 *data, gsize data_len, guint8 **output,
                                          gsize *output_len, GError **error) {
  return call_with_one_array("ECSign", param1, param2, data, data_len, output, output_len, error);
}

KEYSTORE_EXPORT gboolean keystore_ec_derive_key(const gchar *param1, const gchar *param2,
                                                const guint8 *data, gsize data_len, guint8 **output,
                                                gsize *output_len, GError **error) {
  return call_with_one_array("ECDeriveKey", param1, param2, data, data_len, output, output_len,
                             error);
}

KEYSTORE_EXPORT gboolean keystore_aes_encrypt(const gchar *param1, const gchar *param2,
                                              const guint8 *data1, gsize data1_len,
                                              const guint8 *data2, gsize data2_len, guint8 **output,
                                              gsize *output_len, GError **error) {
  return call_with_two_arrays("AesEncrypt", param1, param2, data1, data1_len, data2, data2_len,
                              output, output_len, error);
}

KEYSTORE_EXPORT gboolean keystore_aes_decrypt(const gchar *param1, const gchar *param2,
                                              const guint8 *data1, gsize data1_len,
                                              const guint8 *data2, gsize data2_len, guint8 **output,
                                              gsize *output_len, GError **error) {
  return call_with_two_arrays("AesDecrypt", param1, param2, data1, data1_len, data2, data2_len,
                              output, output_len, error);
}
