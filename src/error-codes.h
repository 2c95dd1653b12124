// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* The codes of KEYSTORE_ERROR, each with the service's D-Bus error name that
 * maps to it and the short name that error lines and keystore::to_string()
 * give. The library, keystore-tool and keystore.hpp (made from this list when
 * the build is configured) all read it, and a test holds it to the interface
 * description.
 *
 * Usage: define X(code, dbus_name, short_name), then KEYSTORE_ERROR_CODES(X).
 * One entry per line, as the generator of keystore.hpp reads them. */
#ifndef KEYSTORE_ERROR_CODES_H
#define KEYSTORE_ERROR_CODES_H

#include <keystore.h>

// clang-format off
#define KEYSTORE_ERROR_CODES(X) \
  X(KEYSTORE_ERROR_COMMAND, "com.zelk.Keystore1.Error.Command", "command") \
  X(KEYSTORE_ERROR_INIT, "com.zelk.Keystore1.Error.Init", "init") \
  X(KEYSTORE_ERROR_NO_SUCH_KEYSTORE, "com.zelk.Keystore1.Error.NoSuchKeystore", "no-such-keystore") \
  X(KEYSTORE_ERROR_NO_SPACE_LEFT, "com.zelk.Keystore1.Error.NoSpaceLeft", "no-space-left") \
  X(KEYSTORE_ERROR_NOT_SUPPORTED, "com.zelk.Keystore1.Error.NotSupported", "not-supported") \
  X(KEYSTORE_ERROR_INCOMPATIBLE_KEY, "com.zelk.Keystore1.Error.IncompatibleKey", "incompatible-key") \
  X(KEYSTORE_ERROR_INVALID_ARGS, "com.zelk.Keystore1.Error.InvalidArgs", "invalid-args") \
  X(KEYSTORE_ERROR_MISSING_KEY, "com.zelk.Keystore1.Error.MissingKey", "missing-key") \
  X(KEYSTORE_ERROR_UNDELETABLE_KEY, "com.zelk.Keystore1.Error.UndeletableKey", "undeletable-key") \
  X(KEYSTORE_ERROR_DISABLED_BY_POLICY, "com.zelk.Keystore1.Error.DisabledByPolicy", "disabled-by-policy") \
  X(KEYSTORE_ERROR_INTERNAL, "com.zelk.Keystore1.Error.Internal", "internal")
// clang-format on

#endif /* KEYSTORE_ERROR_CODES_H */
