// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls of keystore.hpp that must not compile, one per case; with no case it
// is ordinary use that must compile.
#include <keystore.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

int main() {
  const std::vector<std::uint8_t> data;
#if defined(NULLPTR_KEYSTORE)
  const std::string handle = keystore::protect_key("k", nullptr);
#elif defined(NULL_KEYSTORE)
  const std::string handle = keystore::generate_key_pair("k", NULL);
#elif defined(NULLPTR_AES_KEYSTORE)
  const std::string handle = keystore::protect_aes_key(data, nullptr);
#elif defined(DISCARDED_RESULT)
  keystore::ec_sign("k", "sha256", data);
#elif defined(DISCARDED_SESSION)
  keystore::Session();
#else
  const char *name = "vault";
  const char *root = nullptr;  // as in C, the root keystore
  const std::string handles[] = {
      keystore::protect_key("k", root),
      keystore::protect_key("k"),
      keystore::protect_key("k", std::nullopt),
      keystore::protect_key("k", "vault"),
      keystore::protect_key("k", std::string("vault")),
      keystore::generate_key_pair("k", name),
      keystore::protect_aes_key(data, std::optional<std::string_view>("vault")),
  };
  const keystore::Session session;
  static_assert(std::is_same_v<keystore::Error, keystore::v1::Error>);
  return static_cast<int>(sizeof handles);
#endif
}
