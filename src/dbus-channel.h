// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The one route from an exported function to the keystore service. The
// blocking and the asynchronous calls share everything here but the waiting.
#pragma once

#include <gio/gio.h>

#include <span>

#include "request.h"

namespace keystore {

inline constexpr char kServiceName[] = "com.zelk.Keystore1";
inline constexpr char kInterfaceName[] = "com.zelk.Keystore1";
inline constexpr gint kCallTimeoutMs = 480000;

// The object path for `keystore` (NULL for the root object), to be freed with
// g_free, or NULL when the name is refused.
gchar *keystore_object_path(const gchar *keystore);

// A private connection to the system bus, for calls that find the shared one
// closed. GLib hands the shared connection out even once it is closed, for as
// long as anything holds it (a program, or the pending dispatch of its
// "closed" signal in a main context nobody iterates), and every call on it
// then fails; both forms then take one of these instead.
//
// It is made under a main context of its own, so that what GLib queues for
// it (its "closed" signal, holding a reference) waits there rather than in a
// caller's context, and closing it drains that context: nothing of it
// outlives close_private_bus. Both block; the asynchronous form calls them
// from GLib's thread pool.
struct PrivateBus {
  GDBusConnection *connection = nullptr;
  GMainContext *context = nullptr;
};
bool open_private_bus(PrivateBus *bus, GError **error);
void close_private_bus(PrivateBus *bus);

// The connection one blocking call goes over, held for that call only:
// normally GLib's shared system-bus connection, or a private one, closed when
// the call is done, when the shared one is closed. The shared connection
// itself is left as it is.
class CallConnection {
 public:
  CallConnection() = default;
  // Takes over the reference to `shared`.
  explicit CallConnection(GDBusConnection *shared) : connection_(shared) {}
  explicit CallConnection(const PrivateBus &bus) : connection_(bus.connection), private_(bus) {}
  // Returned by value only, which C++17 does without copying or moving.
  CallConnection(const CallConnection &) = delete;
  CallConnection &operator=(const CallConnection &) = delete;
  ~CallConnection();

  explicit operator bool() const { return connection_ != nullptr; }
  GDBusConnection *get() const { return connection_; }

 private:
  GDBusConnection *connection_ = nullptr;
  PrivateBus private_;
};

// Whether a call can go over the shared connection that g_bus_get gave.
bool shared_connection_is_usable(GDBusConnection *shared);

// The connection for one call: the shared one, or a private one when the
// shared one is closed. Empty, with `error` set, when neither can be had.
CallConnection connection_for_call(GError **error);

// Registers the keystore error domain's D-Bus error names, once per process.
void register_error_names();

// A floating tuple holding a copy of each argument, in order: the one copy
// of the arguments the library makes, each wiped when the last reference to
// it goes. Texts are not validated again, as g_variant_new would do.
GVariant *new_body(std::span<const Argument> arguments);

// What comes before a call goes to the bus: checks the keystore name and the
// whole message's size, which cost no copy of the arguments, then registers
// the error names and builds the body. On success `path` and `body` receive
// the object path (free with g_free) and the body (a full reference).
bool prepare_call(const gchar *method_name, std::span<const Argument> arguments,
                  const gchar *keystore, gchar **path, GVariant **body, GError **error);

// The method call message of one call to the service, with no flags: the
// bus may start the service. Takes a reference to `body`.
GDBusMessage *new_call_message(const gchar *path, const gchar *method_name, GVariant *body);

// Turns the error of a failed method call into what the caller sees.
void translate_call_error(GError **error);

}  // namespace keystore

// Calls `method_name` on the keystore service with a body of `arguments` and
// waits for the answer.
//
// `keystore` selects a keystore object (NULL for the root object). Returns
// the reply body (free with g_variant_unref) or NULL with `error` set. The
// reply's type is not imposed here: GDBus words that error differently for
// blocking and asynchronous calls, so the unpackers check it, the same for
// both.
GVariant *keystore_dbus_call(const gchar *method_name,
                             std::span<const keystore::Argument> arguments, const gchar *keystore,
                             GError **error);
