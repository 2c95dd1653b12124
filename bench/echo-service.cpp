// SPDX-License-Identifier: LGPL-2.1-or-later
// A keystore service for benchmarks that only echoes: GetReferenceKey answers
// "(s)" with its text, ECSign and AesEncrypt answer "(ay)" with their first
// byte array. It answers from GDBus's worker thread, through a message filter,
// so that no main-loop hop or introspection stands between the call and its
// reply and the service costs as little as a service can.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

constexpr char kServiceName[] = "com.zelk.Keystore1";

// The body member that is echoed for `method`, or -1 for an unknown method.
int echoed_member(const gchar *method) {
  if (g_strcmp0(method, "GetReferenceKey") == 0)
    return 0;
  if (g_strcmp0(method, "ECSign") == 0 || g_strcmp0(method, "AesEncrypt") == 0)
    return 2;
  return -1;
}

GDBusMessage *reply_to(GDBusMessage *call) {
  GVariant *body = g_dbus_message_get_body(call);
  int member = echoed_member(g_dbus_message_get_member(call));
  if (member < 0 || body == nullptr || static_cast<gsize>(member) >= g_variant_n_children(body))
    return g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "The echo service has no such method");
  GDBusMessage *reply = g_dbus_message_new_method_reply(call);
  // The child shares the call's serialised data: nothing is copied here.
  GVariant *child = g_variant_get_child_value(body, static_cast<gsize>(member));
  g_dbus_message_set_body(reply, g_variant_new_tuple(&child, 1));
  g_variant_unref(child);
  return reply;
}

GDBusMessage *filter(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                     gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kServiceName) != 0)
    return message;
  g_autoptr(GDBusMessage) reply = reply_to(message);
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(message);
  return nullptr;
}

void on_name_acquired(GDBusConnection *, const gchar *, gpointer) {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection *, const gchar *, gpointer loop) {
  g_printerr("echo-service: cannot own %s\n", kServiceName);
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("echo-service: cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  guint filter_id = g_dbus_connection_add_filter(connection, filter, nullptr, nullptr);
  gulong closed_id = g_signal_connect_swapped(connection, "closed", G_CALLBACK(quit), loop);
  guint owner_id =
      g_bus_own_name_on_connection(connection, kServiceName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   on_name_acquired, on_name_lost, loop, nullptr);
  guint term_id = g_unix_signal_add(SIGTERM, quit, loop);
  guint int_id = g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);

  g_bus_unown_name(owner_id);
  g_source_remove(term_id);
  g_source_remove(int_id);
  g_signal_handler_disconnect(connection, closed_id);
  g_dbus_connection_remove_filter(connection, filter_id);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return 0;
}
