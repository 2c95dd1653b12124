// SPDX-License-Identifier: LGPL-2.1-or-later
// The one route from an exported function to the keystore service. The
// blocking and the asynchronous calls share everything here but the waiting.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace keystore {

// dbus-daemon's default max_message_size on the system bus, header included.
// A larger message makes the bus drop the connection, which for GLib's shared
// connection ends the process, so such calls are refused before sending.
inline constexpr gsize kMaxMessageSize = 33554432;

inline constexpr char kServiceName[] = "com.zelk.Keystore1";
inline constexpr char kInterfaceName[] = "com.zelk.Keystore1";
inline constexpr gint kCallTimeoutMs = 480000;

// How a connection of the library's own reaches the bus, when GLib's shared
// one is closed.
inline constexpr GDBusConnectionFlags kPrivateConnectionFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// The system bus's address, to be freed with g_free, or NULL with `error`
// set. It comes from the environment or GLib's default and takes no I/O, so
// the asynchronous path may ask for it too.
gchar *system_bus_address(GError **error);

// The object path for `keystore` (NULL for the root object), to be freed with
// g_free, or NULL when the name is refused.
gchar *keystore_object_path(const gchar *keystore);

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
struct VariantDeleter {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};

// A method call that passed every check and may be sent as it is.
struct PreparedCall {
  // Declared first so that it is dropped last, after the path.
  std::unique_ptr<GVariant, VariantDeleter> body;
  std::unique_ptr<gchar, GFreeDeleter> path;
  const gchar *method = nullptr;
};

// Everything before the bus: the keystore name becomes a path, the message
// must fit the bus, and the error names are registered. `parameters` is a
// tuple, consumed if floating. On refusal returns false with `error` set, and
// nothing is to be sent.
bool prepare_call(const gchar *method_name, GVariant *parameters, const gchar *keystore,
                  PreparedCall *call, GError **error);

// What the caller sees of a failed call: UnknownMethod is a missing keystore,
// any other remote error loses its prefix.
void translate_call_error(GError **error);

}  // namespace keystore

// Calls `method_name` on the keystore service and waits for the answer.
//
// `parameters` is a tuple and is consumed if floating. `keystore` selects a
// keystore object (NULL for the root object). Returns the reply body (free
// with g_variant_unref) or NULL with `error` set. The reply's type is not
// imposed here: GDBus words that error differently for blocking and
// asynchronous calls, so the unpackers check it, the same for both.
GVariant *keystore_dbus_call(const gchar *method_name, GVariant *parameters, const gchar *keystore,
                             GError **error);
