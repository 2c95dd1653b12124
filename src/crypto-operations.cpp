// SPDX-License-Identifier: LGPL-2.1-or-later
// The cryptographic family, blocking: two texts and one or two byte strings
// go to the root object, and the result bytes come back.
#include "keystore.h"

#include "operations.h"

using namespace keystore;

// The chain of && sets the order: the first step to fail ends the call with FALSE. A set error
// location or unusable outputs are thus refused before the arguments are looked at, and nothing is
// sent unless the request was built.
KEYSTORE_EXPORT gboolean keystore_rsa_decrypt(const gchar *param1, const gchar *param2,
                                              const guint8 *data, gsize data_len, guint8 **output,
                                              gsize *output_len, GError **error) {
  // Can live on the stack because the call blocks: it is needed only until call_for_bytes returns.
  // The wait for the answer alone may last kCallTimeoutMs, 480000 ms or eight minutes.
  Request request;
  return error_location_is_clear(error) && check_byte_outputs(output, output_len, error) &&
         rsa_decrypt_request(param1, param2, data, data_len, &request, error) &&
         call_for_bytes(request, output, output_len, error);
}

KEYSTORE_EXPORT gboolean keystore_ec_sign(const gchar *param1, const gchar *param2,
                                          const guint8 *data, gsize data_len, guint8 **output,
                                          gsize *output_len, GError **error) {
  Request request;
  // The result is raw bytes with no terminator to mark their end, so the length location is
  // checked together with the pointer.
  return error_location_is_clear(error) && check_byte_outputs(output, output_len, error) &&
         ec_sign_request(param1, param2, data, data_len, &request, error) &&
         call_for_bytes(request, output, output_len, error);
}

// Differs from keystore_ec_sign only in the request builder, so a change to the order of checks
// belongs in both.
KEYSTORE_EXPORT gboolean keystore_ec_derive_key(const gchar *param1, const gchar *param2,
                                                const guint8 *data, gsize data_len, guint8 **output,
                                                gsize *output_len, GError **error) {
  Request request;
  return error_location_is_clear(error) && check_byte_outputs(output, output_len, error) &&
         ec_derive_key_request(param1, param2, data, data_len, &request, error) &&
         call_for_bytes(request, output, output_len, error);
}

KEYSTORE_EXPORT gboolean keystore_aes_encrypt(const gchar *param1, const gchar *param2,
                                              const guint8 *data1, gsize data1_len,
                                              const guint8 *data2, gsize data2_len, guint8 **output,
                                              gsize *output_len, GError **error) {
  Request request;
  // For texts of 3 bytes each and byte strings of 16 and 12, method_call_size puts the argument
  // ends at 8, 16, 36 and 52: a 4-aligned length, the bytes, and a zero after a text. Header and
  // body together must fit kMaxMessageSize.
  return error_location_is_clear(error) && check_byte_outputs(output, output_len, error) &&
         aes_encrypt_request(param1, param2, data1, data1_len, data2, data2_len, &request, error) &&
         call_for_bytes(request, output, output_len, error);
}

KEYSTORE_EXPORT gboolean keystore_aes_decrypt(const gchar *param1, const gchar *param2,
                                              const guint8 *data1, gsize data1_len,
                                              const guint8 *data2, gsize data2_len, guint8 **output,
                                              gsize *output_len, GError **error) {
  Request request;
  // An error from the service arrives here through translate_call_error, which strips GDBus's
  // remote-error prefix from the message.
  return error_location_is_clear(error) && check_byte_outputs(output, output_len, error) &&
         aes_decrypt_request(param1, param2, data1, data1_len, data2, data2_len, &request, error) &&
         call_for_bytes(request, output, output_len, error);
}
