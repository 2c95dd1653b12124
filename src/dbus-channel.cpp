// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-channel.h"

#include "keystore.h"
#include "message-size.h"

namespace {

using keystore::kCallTimeoutMs;
using keystore::kInterfaceName;
using keystore::kServiceName;

constexpr char kRootPath[] = "/com/zelk/Keystore1";
constexpr gsize kMaxKeystoreNameLength = 64;

constexpr GDBusErrorEntry kErrorNames[] = {
    {KEYSTORE_ERROR_COMMAND, "com.zelk.Keystore1.Error.Command"},
    {KEYSTORE_ERROR_INIT, "com.zelk.Keystore1.Error.Init"},
    {KEYSTORE_ERROR_NO_SUCH_KEYSTORE, "com.zelk.Keystore1.Error.NoSuchKeystore"},
    {KEYSTORE_ERROR_NO_SPACE_LEFT, "com.zelk.Keystore1.Error.NoSpaceLeft"},
    {KEYSTORE_ERROR_NOT_SUPPORTED, "com.zelk.Keystore1.Error.NotSupported"},
    {KEYSTORE_ERROR_INCOMPATIBLE_KEY, "com.zelk.Keystore1.Error.IncompatibleKey"},
    {KEYSTORE_ERROR_INVALID_ARGS, "com.zelk.Keystore1.Error.InvalidArgs"},
    {KEYSTORE_ERROR_MISSING_KEY, "com.zelk.Keystore1.Error.MissingKey"},
    {KEYSTORE_ERROR_UNDELETABLE_KEY, "com.zelk.Keystore1.Error.UndeletableKey"},
    {KEYSTORE_ERROR_DISABLED_BY_POLICY, "com.zelk.Keystore1.Error.DisabledByPolicy"},
    {KEYSTORE_ERROR_INTERNAL, "com.zelk.Keystore1.Error.Internal"},
};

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

// Registers each name on its own, ignoring the result: a name the program
// registered first keeps its mapping, and nothing is logged about it.
void register_error_names() {
  if (g_once_init_enter(&registered_domain)) {
    GQuark domain = KEYSTORE_ERROR;
    for (const GDBusErrorEntry &entry : kErrorNames)
      g_dbus_error_register_error(domain, entry.error_code, entry.dbus_error_name);
    g_once_init_leave(&registered_domain, domain);
  }
}

void set_no_such_keystore(GError **error) {
  g_set_error_literal(error, KEYSTORE_ERROR, KEYSTORE_ERROR_NO_SUCH_KEYSTORE, "No such keystore");
}

}  // namespace

gchar *keystore::keystore_object_path(const gchar *keystore) {
  if (keystore == nullptr)
    return g_strdup_printf("%s", kRootPath);
  if (!is_valid_keystore_name(keystore))
    return nullptr;
  return g_strdup_printf("%s/%s", kRootPath, keystore);
}

gchar *keystore::system_bus_address(GError **error) {
  return g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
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

bool keystore::prepare_call(const gchar *method_name, GVariant *parameters, const gchar *keystore,
                            PreparedCall *call, GError **error) {
  call->body.reset(g_variant_ref_sink(parameters));
  call->path.reset(keystore_object_path(keystore));
  call->method = method_name;
  if (call->path == nullptr) {
    set_no_such_keystore(error);
    return false;
  }

  gsize size = method_call_size(kServiceName, call->path.get(), kInterfaceName, method_name,
                                call->body.get());
  if (size > kMaxMessageSize) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                "Message of %" G_GSIZE_FORMAT " bytes exceeds the bus limit of %" G_GSIZE_FORMAT
                " bytes",
                size, kMaxMessageSize);
    return false;
  }

  register_error_names();
  return true;
}

GVariant *keystore_dbus_call(const gchar *method_name, GVariant *parameters, const gchar *keystore,
                             GError **error) {
  keystore::PreparedCall call;
  if (!keystore::prepare_call(method_name, parameters, keystore, &call, error))
    return nullptr;

  g_autoptr(GError) local_error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &local_error);
  if (bus == nullptr) {
    g_propagate_error(error, g_steal_pointer(&local_error));
    return nullptr;
  }

  GVariant *reply = g_dbus_connection_call_sync(
      bus, kServiceName, call.path.get(), kInterfaceName, method_name, call.body.get(), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &local_error);
  if (reply == nullptr) {
    keystore::translate_call_error(&local_error);
    g_propagate_error(error, g_steal_pointer(&local_error));
  }
  return reply;
}
