// Helpers shared by the library's tests: a table of all eleven functions, and
// checks of what the mock received.
#pragma once

#include <keystore.h>

#include <string>
#include <vector>

#include "keystore-test.h"

namespace keystore_test {

inline constexpr char kRootPath[] = "/com/zelk/Keystore1";
inline constexpr char kInterface[] = "com.zelk.Keystore1";
inline constexpr gsize kBusLimit = 33554432;

// A floating byte array of `data`.
inline GVariant *byte_array(const std::string &data) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

// Expects that the mock received exactly one call, to `path` and `method`
// with `expected_body` (consumed if floating).
inline void expect_one_call(const char *path, const char *method, GVariant *expected_body) {
  VariantPtr expected(g_variant_ref_sink(expected_body));
  std::vector<mock::Call> calls = mock::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, path);
  EXPECT_EQ(calls[0].interface, kInterface);
  EXPECT_EQ(calls[0].method, method);
  EXPECT_EQ(calls[0].signature, g_variant_get_type_string(expected.get()));
  VariantPtr received = mock::body(0);
  ASSERT_TRUE(received);
  CharPtr printed(g_variant_print(received.get(), TRUE));
  EXPECT_TRUE(g_variant_equal(received.get(), expected.get())) << printed.get();
}

// Expects the error of an argument refused before sending, naming `argument`.
inline void expect_invalid_argument(const GError *error, const char *argument) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << error->message;
  EXPECT_NE(std::string(error->message).find(std::string("'") + argument + "'"), std::string::npos)
      << error->message;
}

// One public function, called with ordinary arguments whose one text or
// byte argument is `payload`; its result, if any, is freed.
struct Operation {
  const char *function;
  const char *method;
  const char *reply_type;  // what the function expects back; "" for any reply
  gboolean (*call)(const std::string &payload, GError **error);
};

inline gboolean discard_text(gboolean ok, gchar *output) {
  g_free(output);
  return ok;
}

inline gboolean discard_bytes(gboolean ok, guint8 *output) {
  g_free(output);
  return ok;
}

inline const std::vector<Operation> &all_operations() {
  static const std::vector<Operation> operations = {
      {"keystore_protect_key", "ProtectKey", "(s)",
       [](const std::string &payload, GError **error) {
         gchar *out = nullptr;
         return discard_text(keystore_protect_key(payload.c_str(), nullptr, &out, error), out);
       }},
      {"keystore_generate_key_pair", "GenerateKeyPair", "(s)",
       [](const std::string &payload, GError **error) {
         gchar *out = nullptr;
         return discard_text(keystore_generate_key_pair(payload.c_str(), nullptr, &out, error),
                             out);
       }},
      {"keystore_protect_aes_key", "ProtectAesKey", "(s)",
       [](const std::string &payload, GError **error) {
         gchar *out = nullptr;
         auto data = reinterpret_cast<const guint8 *>(payload.data());
         return discard_text(keystore_protect_aes_key(data, payload.size(), nullptr, &out, error),
                             out);
       }},
      {"keystore_delete_key", "DeleteKey", "",
       [](const std::string &payload, GError **error) {
         return keystore_delete_key(payload.c_str(), error);
       }},
      {"keystore_get_reference_key", "GetReferenceKey", "(s)",
       [](const std::string &payload, GError **error) {
         gchar *out = nullptr;
         return discard_text(keystore_get_reference_key(payload.c_str(), &out, error), out);
       }},
      {"keystore_get_certificate_chain", "GetCertificateChain", "(s)",
       [](const std::string &payload, GError **error) {
         gchar *out = nullptr;
         return discard_text(keystore_get_certificate_chain(payload.c_str(), &out, error), out);
       }},
      {"keystore_rsa_decrypt", "RSADecrypt", "(ay)",
       [](const std::string &payload, GError **error) {
         guint8 *out = nullptr;
         gsize len = 0;
         auto data = reinterpret_cast<const guint8 *>(payload.data());
         return discard_bytes(
             keystore_rsa_decrypt("p1", "p2", data, payload.size(), &out, &len, error), out);
       }},
      {"keystore_ec_sign", "ECSign", "(ay)",
       [](const std::string &payload, GError **error) {
         guint8 *out = nullptr;
         gsize len = 0;
         auto data = reinterpret_cast<const guint8 *>(payload.data());
         return discard_bytes(keystore_ec_sign("p1", "p2", data, payload.size(), &out, &len, error),
                              out);
       }},
      {"keystore_ec_derive_key", "ECDeriveKey", "(ay)",
       [](const std::string &payload, GError **error) {
         guint8 *out = nullptr;
         gsize len = 0;
         auto data = reinterpret_cast<const guint8 *>(payload.data());
         return discard_bytes(
             keystore_ec_derive_key("p1", "p2", data, payload.size(), &out, &len, error), out);
       }},
      {"keystore_aes_encrypt", "AesEncrypt", "(ay)",
       [](const std::string &payload, GError **error) {
         guint8 *out = nullptr;
         gsize len = 0;
         auto data = reinterpret_cast<const guint8 *>(payload.data());
         return discard_bytes(
             keystore_aes_encrypt("p1", "p2", data, payload.size(), nullptr, 0, &out, &len, error),
             out);
       }},
      {"keystore_aes_decrypt", "AesDecrypt", "(ay)",
       [](const std::string &payload, GError **error) {
         guint8 *out = nullptr;
         gsize len = 0;
         auto data = reinterpret_cast<const guint8 *>(payload.data());
         return discard_bytes(
             keystore_aes_decrypt("p1", "p2", data, payload.size(), nullptr, 0, &out, &len, error),
             out);
       }},
  };
  return operations;
}

// A reply that `operation` accepts.
inline GVariant *good_reply(const Operation &operation) {
  if (std::string(operation.reply_type) == "(ay)")
    return g_variant_new("(@ay)", byte_array("result"));
  return g_variant_new("(s)", "result");
}

}  // namespace keystore_test
