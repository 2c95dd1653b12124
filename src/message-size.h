// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus's limit on a message, and the size of a method call as the bus
// daemon will see it, reckoned from the arguments' lengths before any of
// them is copied into a message.
#pragma once

#include <gio/gio.h>

#include <span>

#include "request.h"

namespace keystore {

// dbus-daemon's default max_message_size on the system bus, header included.
// A larger message makes the bus drop the connection, which for GLib's shared
// connection ends the process, so such calls are refused before sending.
inline constexpr gsize kMaxMessageSize = 33554432;

// Bytes of the method call message, header included, in D-Bus wire format,
// for a body of `arguments` in order. The result matches what GDBus
// serialises for a call built from the same fields; G_MAXSIZE if it would
// overflow.
gsize method_call_size(const gchar *destination, const gchar *path, const gchar *interface,
                       const gchar *method, std::span<const Argument> arguments);

// Refuses, with G_IO_ERROR_MESSAGE_TOO_LARGE naming the argument, one that
// alone exceeds kMaxMessageSize, before it is copied into a message however
// large its length claims to be.
bool check_argument_size(const char *name, gsize length, GError **error);

}  // namespace keystore
