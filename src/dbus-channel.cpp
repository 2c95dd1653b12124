// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-channel.h"

#include <cstring>

#include "error-codes.h"
#include "keystore.h"
#include "message-size.h"

namespace {

using keystore::kCallTimeoutMs;
using keystore::kInterfaceName;
using keystore::kServiceName;

constexpr char kRootPath[] = "/com/zelk/Keystore1";
constexpr gsize kMaxKeystoreNameLength = 64;

#define KEYSTORE_ERROR_ENTRY(code, dbus_name, short_name) {code, dbus_name},
constexpr GDBusErrorEntry kErrorNames[] = {KEYSTORE_ERROR_CODES(KEYSTORE_ERROR_ENTRY)};
#undef KEYSTORE_ERROR_ENTRY

// Set once, to the domain's quark, after all names are registered.
gsize registered_domain = 0;

// A keystore name becomes one element of an object path: 1 to 64 ASCII
// letters, digits or underscores.
bool is_valid_keystore_name(const gchar *name) {
  gsize length = 0;
  for (const gchar *c = name; *c != '\0'; c++, length++) {
    if (length == kMaxKeystoreNameLength || !(g_ascii_isalnum(*c) || *c == '_'))
      return false;
  }
  return length > 0;
}

void set_no_such_keystore(GError **error) {
  g_set_error_literal(error, KEYSTORE_ERROR, KEYSTORE_ERROR_NO_SUCH_KEYSTORE, "No such keystore");
}

// The longest close_private_bus waits for GLib to hand back a closed private
// connection; it comes as soon as GDBus's worker has seen the close.
constexpr guint kCloseWaitMs = 5000;

void on_private_bus_closed(GDBusConnection *, gboolean, GError *, gpointer seen) {
  *static_cast<bool *>(seen) = true;
}

gboolean on_close_wait_over(gpointer over) {
  *static_cast<bool *>(over) = true;
  return G_SOURCE_REMOVE;
}

// The body's copy of an argument, which may be a secret: its size, then its
// bytes. Freed when the last reference to the body goes, which may be
// GDBus's after the call has returned, and wiped first.
void free_wiped_copy(gpointer copy) {
  auto *size = static_cast<gsize *>(copy);
  explicit_bzero(size + 1, *size);
  g_free(size);
}

GBytes *new_wiped_copy(const void *data, gsize size) {
  auto *copy = static_cast<gsize *>(g_malloc(sizeof(gsize) + size));
  *copy = size;
  if (size != 0)
    memcpy(copy + 1, data, size);
  return g_bytes_new_with_free_func(copy + 1, size, free_wiped_copy, copy);
}

}  // namespace

// Registers each name on its own, ignoring the result: a name the program
// registered first keeps its mapping, and nothing is logged about it.
void keystore::register_error_names() {
  if (g_once_init_enter(&registered_domain)) {
    GQuark domain = KEYSTORE_ERROR;
    for (const GDBusErrorEntry &entry : kErrorNames)
      g_dbus_error_register_error(domain, entry.error_code, entry.dbus_error_name);
    g_once_init_leave(&registered_domain, domain);
  }
}

// The service answers UnknownMethod for a keystore object it does not export.
void keystore::translate_call_error(GError **error) {
  if (g_error_matches(*error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_clear_error(error);
    set_no_such_keystore(error);
  } else {
    g_dbus_error_strip_remote_error(*error);
  }
}

bool keystore::open_private_bus(PrivateBus *bus, GError **error) {
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr)
    return false;
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_main_context_pop_thread_default(context);
  if (connection == nullptr) {
    // A failed connection may have queued work of its own there too.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    return false;
  }
  *bus = {connection, context};
  return true;
}

// GLib queues the "closed" signal in the connection's context once the
// connection is closed, by either side; its dispatch drops the last
// reference but ours.
void keystore::close_private_bus(PrivateBus *bus) {
  bool closed = false;
  gulong handler =
      g_signal_connect(bus->connection, "closed", G_CALLBACK(on_private_bus_closed), &closed);
  g_dbus_connection_close_sync(bus->connection, nullptr, nullptr);
  bool over = false;
  g_autoptr(GSource) bound = g_timeout_source_new(kCloseWaitMs);
  g_source_set_callback(bound, on_close_wait_over, &over, nullptr);
  g_source_attach(bound, bus->context);
  while (!closed && !over)
    g_main_context_iteration(bus->context, TRUE);
  g_source_destroy(bound);
  g_signal_handler_disconnect(bus->connection, handler);
  g_clear_object(&bus->connection);
  while (g_main_context_iteration(bus->context, FALSE)) {
  }
  g_clear_pointer(&bus->context, g_main_context_unref);
}

keystore::CallConnection::~CallConnection() {
  if (private_.connection != nullptr)
    close_private_bus(&private_);
  else if (connection_ != nullptr)
    g_object_unref(connection_);
}

bool keystore::shared_connection_is_usable(GDBusConnection *shared) {
  return !g_dbus_connection_is_closed(shared);
}

keystore::CallConnection keystore::connection_for_call(GError **error) {
  g_autoptr(GDBusConnection) shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (shared == nullptr)
    return {};
  if (shared_connection_is_usable(shared))
    return CallConnection(g_steal_pointer(&shared));
  g_clear_object(&shared);
  PrivateBus bus;
  if (!open_private_bus(&bus, error))
    return {};
  return CallConnection(bus);
}

GDBusMessage *keystore::new_call_message(const gchar *path, const gchar *method_name,
                                         GVariant *body) {
  GDBusMessage *message =
      g_dbus_message_new_method_call(kServiceName, path, kInterfaceName, method_name);
  g_dbus_message_set_body(message, body);
  return message;
}

gchar *keystore::keystore_object_path(const gchar *keystore) {
  if (keystore == nullptr)
    return g_strdup(kRootPath);
  if (!is_valid_keystore_name(keystore))
    return nullptr;
  return g_strconcat(kRootPath, "/", keystore, nullptr);
}

GVariant *keystore::new_body(std::span<const Argument> arguments) {
  g_auto(GVariantBuilder) builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (const Argument &argument : arguments) {
    // A text's copy ends with its zero byte, as GVariant keeps a string.
    const bool text = argument.type == Argument::Type::kText;
    g_autoptr(GBytes) copy = new_wiped_copy(argument.data, argument.length + (text ? 1 : 0));
    g_variant_builder_add_value(
        &builder, g_variant_new_from_bytes(text ? G_VARIANT_TYPE_STRING : G_VARIANT_TYPE_BYTESTRING,
                                           copy, TRUE));
  }
  return g_variant_builder_end(&builder);
}

bool keystore::prepare_call(const gchar *method_name, std::span<const Argument> arguments,
                            const gchar *keystore, gchar **path, GVariant **body, GError **error) {
  g_autofree gchar *object_path = keystore_object_path(keystore);
  if (object_path == nullptr) {
    set_no_such_keystore(error);
    return false;
  }

  gsize size = method_call_size(kServiceName, object_path, kInterfaceName, method_name, arguments);
  if (size > kMaxMessageSize) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                "Message of %" G_GSIZE_FORMAT " bytes exceeds the bus limit of %" G_GSIZE_FORMAT
                " bytes",
                size, kMaxMessageSize);
    return false;
  }

  register_error_names();
  *body = g_variant_ref_sink(new_body(arguments));
  *path = g_steal_pointer(&object_path);
  return true;
}

GVariant *keystore_dbus_call(const gchar *method_name,
                             std::span<const keystore::Argument> arguments, const gchar *keystore,
                             GError **error) {
  // Declared first so that it is dropped last, after the path and connection.
  g_autoptr(GVariant) body = nullptr;
  g_autofree gchar *path = nullptr;
  if (!keystore::prepare_call(method_name, arguments, keystore, &path, &body, error))
    return nullptr;

  g_autoptr(GError) local_error = nullptr;
  keystore::CallConnection connection = keystore::connection_for_call(&local_error);
  if (!connection) {
    g_propagate_error(error, g_steal_pointer(&local_error));
    return nullptr;
  }

  GVariant *reply = g_dbus_connection_call_sync(
      connection.get(), kServiceName, path, kInterfaceName, method_name, body, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &local_error);
  if (reply == nullptr) {
    keystore::translate_call_error(&local_error);
    g_propagate_error(error, g_steal_pointer(&local_error));
  }
  return reply;
}
