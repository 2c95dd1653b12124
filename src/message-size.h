// SPDX-License-Identifier: LGPL-2.1-or-later
// Size of a method call as the bus daemon will see it, reckoned from the
// arguments' lengths before any of them is copied into a message.
#pragma once

#include <gio/gio.h>

#include <span>

namespace keystore {

// One member of a call's body, as the caller passed it: a text ("s") or a
// byte string ("ay"). Nothing is copied until the call is known to fit.
struct Argument {
  enum class Type { kText, kBytes };
  Type type;
  const void *data;  // a text is zero-terminated after `length` bytes
  gsize length;      // in bytes, without a text's terminating zero
};

// Bytes of the method call message, header included, in D-Bus wire format,
// for a body of `arguments` in order. The result matches what GDBus
// serialises for a call built from the same fields; G_MAXSIZE if it would
// overflow.
gsize method_call_size(const gchar *destination, const gchar *path, const gchar *interface,
                       const gchar *method, std::span<const Argument> arguments);

}  // namespace keystore
