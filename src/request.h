// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What one operation's call is before anything is copied: the method, the
// arguments as the caller passed them, and the keystore object they go to.
// The blocking and the asynchronous form send the same request.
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

// One operation's call, its arguments checked but not yet copied: they stay
// the caller's until the call is prepared.
struct Request {
  const gchar *method = nullptr;
  Argument arguments[4] = {};
  gsize count = 0;
  const gchar *keystore = nullptr;  // NULL for the root object
  std::span<const Argument> body() const { return {arguments, count}; }
};

}  // namespace keystore
