// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What the mock keystore service and the test harness agree on.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace mock_protocol {

inline constexpr char kServiceName[] = "com.zelk.Keystore1";
inline constexpr char kRootPath[] = "/com/zelk/Keystore1";
inline constexpr char kInterface[] = "com.zelk.Keystore1";

// Where the interface description says a method is called: "root", or
// "root keystore" for the root and the keystore objects.
inline constexpr char kObjectsAnnotation[] = "com.zelk.Keystore1.Objects";

// The service's own error names, separated by spaces, on the interface.
inline constexpr char kErrorsAnnotation[] = "com.zelk.Keystore1.Errors";

// The mock's own object, through which tests steer it.
inline constexpr char kControlPath[] = "/org/libkeystore/Mock";
inline constexpr char kControlInterface[] = "org.libkeystore.Mock";

// Whether `name` can name a keystore object: 1 to 64 ASCII letters, digits
// or underscores. The one rule for the mock's options, its control methods
// and the harness.
inline constexpr size_t kMaxKeystoreName = 64;
inline bool is_keystore_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeystoreName)
    return false;
  for (char c : name) {
    if (!g_ascii_isalnum(c) && c != '_')
      return false;
  }
  return true;
}

// The keystore interface that the XML text `xml` describes, or null with
// `error` set; `origin` names the text in the error.
inline GDBusInterfaceInfo *parse_interface(const char *xml, const char *origin, GError **error) {
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, error);
  if (node == nullptr)
    return nullptr;
  GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface(node, kInterface);
  if (interface == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s describes no interface %s", origin,
                kInterface);
    return nullptr;
  }
  return g_dbus_interface_info_ref(interface);
}

// The same from the XML file at `path`.
inline GDBusInterfaceInfo *load_interface(const char *path, GError **error) {
  g_autofree gchar *xml = nullptr;
  if (!g_file_get_contents(path, &xml, nullptr, error))
    return nullptr;
  return parse_interface(xml, path, error);
}

// The tuple type of `args`, e.g. "(ssay)" for a method's in-arguments.
inline std::string tuple_of(GDBusArgInfo *const *args) {
  std::string type = "(";
  for (GDBusArgInfo *const *arg = args; arg != nullptr && *arg != nullptr; arg++)
    type += (*arg)->signature;
  return type + ")";
}

// Whether `method` may be called on a keystore object, not only on the root.
inline bool on_keystore_objects(const GDBusMethodInfo *method) {
  const gchar *objects = g_dbus_annotation_info_lookup(method->annotations, kObjectsAnnotation);
  return g_strcmp0(objects, "root keystore") == 0;
}

}  // namespace mock_protocol
