// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* The eleven operations, in the order of keystore.h. Each entry gives:
 *
 *   name       the function's name after "keystore_"
 *   command    keystore-tool's command for it
 *   method     the service's D-Bus method
 *   arguments  the signature of what it sends, which also fixes the C
 *              parameters before the outputs: KEYSTORE_PARAMETERS_<arguments>
 *   object     keystore: a keystore name follows the arguments, and NULL
 *              means the root object; root: always the root object
 *   reply      what the function reads back: text ("(s)" into output),
 *              bytes ("(ay)" into output and output_len), or nothing (any
 *              reply will do)
 *
 * The library's blocking and asynchronous functions, keystore-tool and
 * keystore.hpp (made from this list when the build is configured) are all
 * made from it, and a test holds it to the interface description.
 *
 * Usage: define X(name, command, method, arguments, object, reply), then
 * KEYSTORE_OPERATIONS(X). One entry per line, as the generator of
 * keystore.hpp reads them. */
#ifndef KEYSTORE_OPERATION_TABLE_H
#define KEYSTORE_OPERATION_TABLE_H

// clang-format off
#define KEYSTORE_OPERATIONS(X) \
  X(protect_key, "protect-key", "ProtectKey", s, keystore, text) \
  X(generate_key_pair, "generate-key-pair", "GenerateKeyPair", s, keystore, text) \
  X(protect_aes_key, "protect-aes-key", "ProtectAesKey", ay, keystore, text) \
  X(delete_key, "delete-key", "DeleteKey", s, root, nothing) \
  X(get_reference_key, "get-reference-key", "GetReferenceKey", s, root, text) \
  X(get_certificate_chain, "get-certificate-chain", "GetCertificateChain", s, root, text) \
  X(rsa_decrypt, "rsa-decrypt", "RSADecrypt", ssay, root, bytes) \
  X(ec_sign, "ec-sign", "ECSign", ssay, root, bytes) \
  X(ec_derive_key, "ec-derive-key", "ECDeriveKey", ssay, root, bytes) \
  X(aes_encrypt, "aes-encrypt", "AesEncrypt", ssayay, root, bytes) \
  X(aes_decrypt, "aes-decrypt", "AesDecrypt", ssayay, root, bytes)
// clang-format on

/* The C parameters of each argument signature, as keystore.h names them and
 * as a refused argument is named: a text for each "s", a pointer and a
 * length for each "ay". keystore.hpp's generator reads them too. */
#define KEYSTORE_PARAMETERS_s const gchar *input
#define KEYSTORE_PARAMETERS_ay const guint8 *data, gsize data_len
#define KEYSTORE_PARAMETERS_ssay \
  const gchar *param1, const gchar *param2, const guint8 *data, gsize data_len
#define KEYSTORE_PARAMETERS_ssayay                                                \
  const gchar *param1, const gchar *param2, const guint8 *data1, gsize data1_len, \
      const guint8 *data2, gsize data2_len

#endif /* KEYSTORE_OPERATION_TABLE_H */
