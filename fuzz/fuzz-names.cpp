// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Any byte string as a keystore name: the library accepts exactly the names
// of 1 to 64 ASCII letters, digits and underscores, and each accepted name
// becomes one valid object-path element right below the root.
#include "dbus-channel.h"
#include "fuzz-support.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kRoot = "/com/zelk/Keystore1";

// Written without GLib's character classes, so that it does not share a
// mistake with the library.
bool reference_accepts(std::string_view name) {
  constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
  return !name.empty() && name.size() <= 64 && name.find_first_not_of(allowed) == name.npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  abort_on_glib_log();
  g_autofree gchar *root = keystore::keystore_object_path(nullptr);
  require(root != nullptr && root == kRoot, "no name gives the root path");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A C caller's string ends at its first zero byte, so the library sees only
  // what comes before it; std::string adds the terminator.
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::string_view name(input.c_str(), strlen(input.c_str()));

  g_autofree gchar *path = keystore::keystore_object_path(input.c_str());
  require((path != nullptr) == reference_accepts(name), "accepted exactly when the rule says so");
  if (path == nullptr)
    return 0;

  const std::string_view p(path);
  require(g_variant_is_object_path(path), "an accepted name gives a valid object path");
  require(p.size() == kRoot.size() + 1 + name.size() && p.substr(0, kRoot.size()) == kRoot &&
              p[kRoot.size()] == '/' && p.substr(kRoot.size() + 1) == name,
          "the path is the root, a slash and the name");
  return 0;
}
