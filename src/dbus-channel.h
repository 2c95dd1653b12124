// SPDX-License-Identifier: LGPL-2.1-or-later
// The one route from an exported function to the keystore service.
#pragma once

#include <gio/gio.h>

namespace keystore {

// dbus-daemon's default max_message_size on the system bus, header included.
// A larger message makes the bus drop the connection, which for GLib's shared
// connection ends the process, so such calls are refused before sending.
inline constexpr gsize kMaxMessageSize = 33554432;

// The object path for `keystore` (NULL for the root object), to be freed with
// g_free, or NULL when the name is refused.
gchar *keystore_object_path(const gchar *keystore);

}  // namespace keystore

// Calls `method_name` on the keystore service and waits for the answer.
//
// `parameters` is a tuple and is consumed if floating. `keystore` selects a
// keystore object (NULL for the root object). When `reply_type` is not NULL, a
// reply of another type fails. Returns the reply body (free with
// g_variant_unref) or NULL with `error` set.
GVariant *keystore_dbus_call(const gchar *method_name, GVariant *parameters,
                             const GVariantType *reply_type, const gchar *keystore, GError **error);
