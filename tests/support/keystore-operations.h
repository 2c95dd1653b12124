// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The eleven public functions, once: for each, the method it calls, its
// family, whether it takes a keystore, what it sends and what it reads
// back, and an adapter that calls it from generic arguments. The tests take
// the functions from here, and test-interface holds this table to the
// interface's XML description. Needs libkeystore.
#pragma once

#include <keystore.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore-test.h"

namespace keystore_test {

enum class Family { kKeyManagement, kCryptographic };

// One argument of a call, as the method takes them, in order: a text, or
// `length` bytes at `data`. Either may be NULL, to see it refused.
struct Argument {
  const void *data;
  gsize length;  // of the bytes; 0 for a text

  const gchar *text() const { return static_cast<const gchar *>(data); }
  const guint8 *bytes() const { return static_cast<const guint8 *>(data); }
};

inline Argument text(const gchar *value) { return {value, 0}; }
inline Argument bytes(const guint8 *data, gsize length) { return {data, length}; }
inline Argument bytes(const std::string &data) { return {data.data(), data.size()}; }
// An Argument does not own what it points at.
Argument bytes(std::string &&) = delete;

// Where a function writes its answer: `text` for a text answer; `bytes` and
// `length` for a byte answer. Each goes to the function as it is, NULL
// included; a function without that output ignores it.
struct Outputs {
  gchar **text = nullptr;
  guint8 **bytes = nullptr;
  gsize *length = nullptr;
};

// Calls one function with `arguments`, one per argument of its method.
using Adapter = gboolean (*)(std::span<const Argument> arguments, const gchar *keystore,
                             const Outputs &outputs, GError **error);

// What a call gave back: the answer's text or bytes (empty for none), or the
// error.
struct Result {
  bool ok = false;
  std::string output;
  ErrorPtr error;
};

struct Operation {
  const char *function;  // the C function, e.g. "keystore_ec_sign"
  const char *method;    // the method it calls, e.g. "ECSign"
  Family family;
  bool takes_keystore;       // on a keystore object when given a name; else at the root
  const char *in_signature;  // what it sends, e.g. "(ssay)"
  const char *reply_type;    // what it reads back, e.g. "(ay)"; "" when any reply will do
  Adapter adapter;

  gsize argument_count() const { return g_variant_type_n_items(G_VARIANT_TYPE(in_signature)); }

  bool has_output() const { return *reply_type != '\0'; }

  // Calls the function with `arguments`, one per argument of the method, in
  // order; `keystore` goes to the functions that take one.
  gboolean invoke(std::span<const Argument> arguments, const gchar *keystore,
                  const Outputs &outputs, GError **error) const {
    if (arguments.size() != argument_count()) {
      ADD_FAILURE() << function << " takes " << argument_count() << " arguments, not "
                    << arguments.size();
      return FALSE;
    }
    return adapter(arguments, keystore, outputs, error);
  }

  // invoke() with room for either answer, which is copied to `output`
  // unless that is null, and freed.
  gboolean invoke_for_output(std::span<const Argument> arguments, const gchar *keystore,
                             std::string *output, GError **error) const {
    gchar *text = nullptr;
    guint8 *bytes = nullptr;
    gsize length = 0;
    gboolean ok = invoke(arguments, keystore, {&text, &bytes, &length}, error);
    CharPtr owned_text(text);
    BytePtr owned_bytes(bytes);
    if (output != nullptr && text != nullptr)
      *output = text;
    else if (output != nullptr && bytes != nullptr)
      output->assign(reinterpret_cast<const char *>(bytes), length);
    return ok;
  }

  // Calls the function and keeps what it gave back.
  Result result(std::span<const Argument> arguments, const gchar *keystore = nullptr) const {
    Result result;
    GError *error = nullptr;
    result.ok = invoke_for_output(arguments, keystore, &result.output, &error);
    result.error.reset(error);
    return result;
  }

  // Calls the function at the root with `payload` as its first byte string,
  // or its text if it takes none; other texts are "p1", "p2", other byte
  // strings empty. The answer is freed.
  gboolean call(const std::string &payload, GError **error) const;
};

// Arguments that point at `values`, one per argument of `operation`: texts
// as they are, byte strings as their bytes.
inline std::vector<Argument> arguments_from(const Operation &operation,
                                            const std::vector<std::string> &values) {
  std::vector<Argument> arguments;
  const GVariantType *type = g_variant_type_first(G_VARIANT_TYPE(operation.in_signature));
  for (const std::string &value : values) {
    const bool is_text = type != nullptr && g_variant_type_equal(type, G_VARIANT_TYPE_STRING);
    arguments.push_back(is_text ? text(value.c_str()) : bytes(value));
    if (type != nullptr)
      type = g_variant_type_next(type);
  }
  return arguments;
}

std::vector<Argument> arguments_from(const Operation &operation,
                                     std::vector<std::string> &&values) = delete;

inline gboolean Operation::call(const std::string &payload, GError **error) const {
  const bool payload_is_bytes = std::string_view(in_signature).find("ay") != std::string_view::npos;
  const std::string texts[] = {"p1", "p2"};
  size_t texts_used = 0;
  bool payload_given = false;
  std::vector<std::string> values;
  for (const GVariantType *type = g_variant_type_first(G_VARIANT_TYPE(in_signature));
       type != nullptr; type = g_variant_type_next(type)) {
    const bool is_text = g_variant_type_equal(type, G_VARIANT_TYPE_STRING);
    if (!payload_given && is_text != payload_is_bytes) {
      values.push_back(payload);
      payload_given = true;
    } else {
      values.push_back(is_text ? texts[texts_used++] : "");
    }
  }
  return invoke_for_output(arguments_from(*this, values), nullptr, nullptr, error);
}

// The object a call of `operation` with `keystore` goes to.
inline std::string object_path(const Operation &operation, const gchar *keystore) {
  std::string path = "/com/zelk/Keystore1";
  if (operation.takes_keystore && keystore != nullptr)
    path += std::string("/") + keystore;
  return path;
}

// The body `operation` should send for `arguments`, floating.
inline GVariant *body_of(const Operation &operation, std::span<const Argument> arguments) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  const GVariantType *type = g_variant_type_first(G_VARIANT_TYPE(operation.in_signature));
  for (const Argument &argument : arguments) {
    if (type != nullptr && g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
      g_variant_builder_add_value(&builder, g_variant_new_string(argument.text()));
    } else {
      // A NULL pointer with no bytes is an empty array.
      const void *data = argument.data != nullptr ? argument.data : "";
      g_variant_builder_add_value(
          &builder, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, argument.length, 1));
    }
    if (type != nullptr)
      type = g_variant_type_next(type);
  }
  return g_variant_builder_end(&builder);
}

namespace adapters {

using TextFunction = gboolean (*)(const gchar *input, const gchar *keystore, gchar **output,
                                  GError **error);
using RootTextFunction = gboolean (*)(const gchar *input, gchar **output, GError **error);
using OneArrayFunction = gboolean (*)(const gchar *param1, const gchar *param2, const guint8 *data,
                                      gsize data_len, guint8 **output, gsize *output_len,
                                      GError **error);
using TwoArrayFunction = gboolean (*)(const gchar *param1, const gchar *param2, const guint8 *data1,
                                      gsize data1_len, const guint8 *data2, gsize data2_len,
                                      guint8 **output, gsize *output_len, GError **error);

template <TextFunction F>
gboolean text_in_keystore(std::span<const Argument> a, const gchar *keystore, const Outputs &out,
                          GError **error) {
  return F(a[0].text(), keystore, out.text, error);
}

inline gboolean protect_aes_key(std::span<const Argument> a, const gchar *keystore,
                                const Outputs &out, GError **error) {
  return keystore_protect_aes_key(a[0].bytes(), a[0].length, keystore, out.text, error);
}

inline gboolean delete_key(std::span<const Argument> a, const gchar *, const Outputs &,
                           GError **error) {
  return keystore_delete_key(a[0].text(), error);
}

template <RootTextFunction F>
gboolean root_text(std::span<const Argument> a, const gchar *, const Outputs &out, GError **error) {
  return F(a[0].text(), out.text, error);
}

template <OneArrayFunction F>
gboolean one_array(std::span<const Argument> a, const gchar *, const Outputs &out, GError **error) {
  return F(a[0].text(), a[1].text(), a[2].bytes(), a[2].length, out.bytes, out.length, error);
}

template <TwoArrayFunction F>
gboolean two_arrays(std::span<const Argument> a, const gchar *, const Outputs &out,
                    GError **error) {
  return F(a[0].text(), a[1].text(), a[2].bytes(), a[2].length, a[3].bytes(), a[3].length,
           out.bytes, out.length, error);
}

}  // namespace adapters

inline const std::vector<Operation> &all_operations() {
  static const std::vector<Operation> operations = {
      {"keystore_protect_key", "ProtectKey", Family::kKeyManagement, true, "(s)", "(s)",
       adapters::text_in_keystore<keystore_protect_key>},
      {"keystore_generate_key_pair", "GenerateKeyPair", Family::kKeyManagement, true, "(s)", "(s)",
       adapters::text_in_keystore<keystore_generate_key_pair>},
      {"keystore_protect_aes_key", "ProtectAesKey", Family::kKeyManagement, true, "(ay)", "(s)",
       adapters::protect_aes_key},
      {"keystore_delete_key", "DeleteKey", Family::kKeyManagement, false, "(s)", "",
       adapters::delete_key},
      {"keystore_get_reference_key", "GetReferenceKey", Family::kKeyManagement, false, "(s)", "(s)",
       adapters::root_text<keystore_get_reference_key>},
      {"keystore_get_certificate_chain", "GetCertificateChain", Family::kKeyManagement, false,
       "(s)", "(s)", adapters::root_text<keystore_get_certificate_chain>},
      {"keystore_rsa_decrypt", "RSADecrypt", Family::kCryptographic, false, "(ssay)", "(ay)",
       adapters::one_array<keystore_rsa_decrypt>},
      {"keystore_ec_sign", "ECSign", Family::kCryptographic, false, "(ssay)", "(ay)",
       adapters::one_array<keystore_ec_sign>},
      {"keystore_ec_derive_key", "ECDeriveKey", Family::kCryptographic, false, "(ssay)", "(ay)",
       adapters::one_array<keystore_ec_derive_key>},
      {"keystore_aes_encrypt", "AesEncrypt", Family::kCryptographic, false, "(ssayay)", "(ay)",
       adapters::two_arrays<keystore_aes_encrypt>},
      {"keystore_aes_decrypt", "AesDecrypt", Family::kCryptographic, false, "(ssayay)", "(ay)",
       adapters::two_arrays<keystore_aes_decrypt>},
  };
  return operations;
}

// The operations of one family, in the table's order.
inline std::vector<const Operation *> operations_of(Family family) {
  std::vector<const Operation *> found;
  for (const Operation &operation : all_operations()) {
    if (operation.family == family)
      found.push_back(&operation);
  }
  return found;
}

// The operation of the C function `function`.
inline const Operation &operation(std::string_view function) {
  for (const Operation &operation : all_operations()) {
    if (function == operation.function)
      return operation;
  }
  ADD_FAILURE() << "no function " << function;
  return all_operations().front();
}

}  // namespace keystore_test
