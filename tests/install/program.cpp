// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A C++ program as a user of the installed library writes it: signs the
// digest given in its second argument with the key in its first, holding a
// session, and prints the signature in hex.
#include <cstdio>
#include <keystore.hpp>
#include <string_view>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KEY DIGEST\n", argv[0]);
    return 2;
  }
  try {
    keystore::Session session;
    const std::string_view digest = argv[2];
    const std::vector<std::uint8_t> signature = keystore::ec_sign(
        argv[1], "sha256",
        std::span(reinterpret_cast<const std::uint8_t *>(digest.data()), digest.size()));
    for (std::uint8_t byte : signature)
      std::printf("%02x", byte);
    std::printf("\n");
  } catch (const keystore::Error &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
