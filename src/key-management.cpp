// SPDX-License-Identifier: LGPL-2.1-or-later
// The key-management family, blocking: each sends one text or byte string
// and, but for DeleteKey, hands back the service's text answer.
#include "keystore.h"

#include "operations.h"

using namespace keystore;

// A NULL keystore selects the root object and "work_1" becomes /com/zelk/Keystore1/work_1, while
// "my-keys" is refused for its hyphen with KEYSTORE_ERROR_NO_SUCH_KEYSTORE before anything is
// sent.
KEYSTORE_EXPORT gboolean keystore_protect_key(const gchar *input, const gchar *keystore,
                                              gchar **output, GError **error) {
  Request request;
  return error_location_is_clear(error) && protect_key_request(input, keystore, &request, error) &&
         call_for_text(request, output, error);
}

// A well-formed keystore name that the service does not export gives that same error, but only
// after a round trip, from its UnknownMethod answer.
KEYSTORE_EXPORT gboolean keystore_generate_key_pair(const gchar *input, const gchar *keystore,
                                                    gchar **output, GError **error) {
  Request request;
  return error_location_is_clear(error) &&
         generate_key_pair_request(input, keystore, &request, error) &&
         call_for_text(request, output, error);
}

// The input is counted by data_len, so it may hold zero bytes. The copy put in the message body is
// wiped when its last reference goes; the caller's own buffer is left as it was.
KEYSTORE_EXPORT gboolean keystore_protect_aes_key(const guint8 *data, gsize data_len,
                                                  const gchar *keystore, gchar **output,
                                                  GError **error) {
  Request request;
  return error_location_is_clear(error) &&
         protect_aes_key_request(data, data_len, keystore, &request, error) &&
         call_for_text(request, output, error);
}

KEYSTORE_EXPORT gboolean keystore_delete_key(const gchar *input, GError **error) {
  Request request;
  // There is no output to fill, so the return value and error are all the caller learns.
  return error_location_is_clear(error) && delete_key_request(input, &request, error) &&
         call_for_nothing(request, error);
}

KEYSTORE_EXPORT gboolean keystore_get_reference_key(const gchar *input, gchar **output,
                                                    GError **error) {
  Request request;
  // A location already holding an error ends the call first, because a GError location can take
  // only one error.
  return error_location_is_clear(error) && get_reference_key_request(input, &request, error) &&
         call_for_text(request, output, error);
}

KEYSTORE_EXPORT gboolean keystore_get_certificate_chain(const gchar *input, gchar **output,
                                                        GError **error) {
  Request request;
  return error_location_is_clear(error) && get_certificate_chain_request(input, &request, error) &&
         call_for_text(request, output, error);
}
