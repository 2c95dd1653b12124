// SPDX-License-Identifier: LGPL-2.1-or-later
// The key-management family: each sends one text or byte string and, but for
// DeleteKey, hands back the service's text answer.
#include "keystore.h"

#include "dbus-channel.h"
#include "operations.h"

using keystore::Argument;
using keystore::call_for_text;
using keystore::check_bytes;
using keystore::check_text;
using keystore::error_location_is_clear;

namespace {

gboolean call_with_text(const gchar *method, const gchar *input, const gchar *keystore,
                        gchar **output, GError **error) {
  Argument argument;
  if (!error_location_is_clear(error) || !check_text("input", input, &argument, error))
    return FALSE;
  return call_for_text(method, {&argument, 1}, keystore, output, error);
}

}  // namespace

KEYSTORE_EXPORT gboolean keystore_protect_key(const gchar *input, const gchar *keystore,
                                              gchar **output, GError **error) {
  return call_with_text("ProtectKey", input, keystore, output, error);
}

KEYSTORE_EXPORT gboolean keystore_generate_key_pair(const gchar *input, const gchar *keystore,
                                                    gchar **output, GError **error) {
  return call_with_text("GenerateKeyPair", input, keystore, output, error);
}

KEYSTORE_EXPORT gboolean keystore_protect_aes_key(const guint8 *data, gsize data_len,
                                                  const gchar *keystore, gchar **output,
                                                  GError **error) {
  Argument argument;
  if (!error_location_is_clear(error) || !check_bytes("data", data, data_len, &argument, error))
    return FALSE;
  return call_for_text("ProtectAesKey", {&argument, 1}, keystore, output, error);
}

KEYSTORE_EXPORT gboolean keystore_delete_key(const gchar *input, GError **error) {
  Argument argument;
  if (!error_location_is_clear(error) || !check_text("input", input, &argument, error))
    return FALSE;
  // Any method return counts as success, so no reply type is imposed.
  g_autoptr(GVariant) reply =
      keystore_dbus_call("DeleteKey", {&argument, 1}, nullptr, nullptr, error);
  return reply != nullptr;
}

KEYSTORE_EXPORT gboolean keystore_get_reference_key(const gchar *input, gchar **output,
                                                    GError **error) {
  return call_with_text("GetReferenceKey", input, nullptr, output, error);
}

KEYSTORE_EXPORT gboolean keystore_get_certificate_chain(const gchar *input, gchar **output,
                                                        GError **error) {
  return call_with_text("GetCertificateChain", input, nullptr, output, error);
}
