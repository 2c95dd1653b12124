// SPDX-License-Identifier: LGPL-2.1-or-later
// Size of a method call as the bus daemon will see it.
#pragma once

#include <gio/gio.h>

namespace keystore {

// Bytes of the method call message, header included, in D-Bus wire format.
// `body` is a tuple; the result matches what GDBus serialises for a call built
// from the same fields.
gsize method_call_size(const gchar *destination, const gchar *path, const gchar *interface,
                       const gchar *method, GVariant *body);

}  // namespace keystore
