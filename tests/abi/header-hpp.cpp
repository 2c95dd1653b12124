// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Uses the C++ header on its own, as a C++20 program does, with pedantic
// warnings as errors.
#include <keystore.hpp>

#include <string_view>

namespace {

// Whether `call` throws a keystore::Error that matches `domain` and `code`.
template <typename Call>
bool throws(Call call, GQuark domain, int code) {
  try {
    call();
  } catch (const keystore::Error &error) {
    return error.matches(domain, code);
  }
  return false;
}

}  // namespace

int main() {
  int failures = 0;

  // Every check fails before any bus traffic, so no bus is needed.
  if (!throws([] { (void)keystore::protect_key("input", "not a name"); }, KEYSTORE_ERROR,
              KEYSTORE_ERROR_NO_SUCH_KEYSTORE))
    failures++;
  if (!throws([] { keystore::delete_key(std::string_view("a\0b", 3)); }, G_IO_ERROR,
              G_IO_ERROR_INVALID_ARGUMENT))
    failures++;

  static_assert(keystore::to_string(keystore::ErrorCode::missing_key) == "missing-key");
  return failures == 0 ? 0 : 1;
}
