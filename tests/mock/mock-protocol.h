// SPDX-License-Identifier: LGPL-2.1-or-later
// What the mock keystore service and the test harness agree on.
#pragma once

#include <gio/gio.h>

#include <string>

namespace mock_protocol {

inline constexpr char kServiceName[] = "com.zelk.Keystore1";
inline constexpr char kRootPath[] = "/com/zelk/Keystore1";

// The mock's own object, through which tests steer it.
inline constexpr char kControlPath[] = "/org/libkeystore/Mock";
inline constexpr char kControlInterface[] = "org.libkeystore.Mock";

// SHA-256 in hex of the body's normal-form serialisation, so that equal values
// give equal digests however they were built or received.
inline std::string body_digest(GVariant *body) {
  g_autoptr(GVariant) normal = g_variant_get_normal_form(body);
  g_autofree gchar *digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, static_cast<const guchar *>(g_variant_get_data(normal)),
      g_variant_get_size(normal));
  return digest;
}

}  // namespace mock_protocol
