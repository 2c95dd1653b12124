// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// A keystore service for benchmarks that only echoes: GetReferenceKey answers
// "(s)" with its text, ECSign and AesEncrypt answer "(ay)" with their first
// byte array. It answers from GDBus's worker thread, through a message filter,
// so that no main-loop hop or introspection stands between the call and its
// reply and the service costs as little as a service can.
//
// For the benchmarks that need the bus's pending replies taken, it holds every
// GetReferenceKey whose text begins with "hold" until asked, on its own
// interface at kBenchPath: WaitHeld(u) answers once that many calls are held,
// Release() answers every held call and then itself. SIGUSR1 makes it give
// up the service's name, so that another service can take it for a while,
// and SIGUSR2 makes it take the name back. An ECSign whose key is
// "delay:N" is answered N milliseconds later, as a service that takes time
// over each call but serves many at once would answer.
//
// With --object it is instead the plainest GDBus service: an object
// registered with the service's interface, whose calls GDBus checks and
// dispatches to the main loop, and that answers the three methods there.
#include <gio/gio.h>
#include <glib-unix.h>

#include "mock-protocol.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr char kServiceName[] = "com.zelk.Keystore1";
constexpr char kBenchInterface[] = "org.libkeystore.BenchEcho";
constexpr char kBenchPath[] = "/org/libkeystore/BenchEcho";
constexpr char kHoldPrefix[] = "hold";
constexpr char kDelayPrefix[] = "delay:";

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

void send_reply(GDBusConnection *connection, GDBusMessage *reply) {
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
}

void send_empty_reply(GDBusConnection *connection, GDBusMessage *call) {
  g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(call);
  send_reply(connection, reply);
}

// Calls held until Release, and WaitHeld calls not answered yet. Touched
// only from GDBus's worker thread, which runs the filter; the mutex is for
// ThreadSanitizer and for clarity.
struct Held {
  std::mutex mutex;
  std::vector<GDBusMessage *> calls;
  std::vector<std::pair<guint32, GDBusMessage *>> waiters;
};

bool is_held_call(GDBusMessage *call) {
  if (g_strcmp0(g_dbus_message_get_member(call), "GetReferenceKey") != 0)
    return false;
  GVariant *body = g_dbus_message_get_body(call);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
    return false;
  const gchar *text = nullptr;
  g_variant_get(body, "(&s)", &text);
  return g_str_has_prefix(text, kHoldPrefix);
}

void answer_waiters_locked(GDBusConnection *connection, Held *held) {
  std::erase_if(held->waiters, [&](const std::pair<guint32, GDBusMessage *> &waiter) {
    if (held->calls.size() < waiter.first)
      return false;
    send_empty_reply(connection, waiter.second);
    g_object_unref(waiter.second);
    return true;
  });
}

// Takes over `message`.
void handle_bench(GDBusConnection *connection, GDBusMessage *message, Held *held) {
  std::lock_guard<std::mutex> lock(held->mutex);
  const gchar *member = g_dbus_message_get_member(message);
  GVariant *body = g_dbus_message_get_body(message);
  if (g_strcmp0(member, "WaitHeld") == 0 && body != nullptr &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    guint32 count = 0;
    g_variant_get(body, "(u)", &count);
    held->waiters.emplace_back(count, message);
    answer_waiters_locked(connection, held);
    return;
  }
  if (g_strcmp0(member, "Release") == 0) {
    for (GDBusMessage *call : held->calls) {
      g_autoptr(GDBusMessage) reply = reply_to(call);
      send_reply(connection, reply);
      g_object_unref(call);
    }
    held->calls.clear();
    send_empty_reply(connection, message);
  } else {
    g_autoptr(GDBusMessage) error = g_dbus_message_new_method_error_literal(
        message, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    send_reply(connection, error);
  }
  g_object_unref(message);
}

// The delay asked for by an ECSign's key, in milliseconds, or 0.
guint delay_of(GDBusMessage *call) {
  if (g_strcmp0(g_dbus_message_get_member(call), "ECSign") != 0)
    return 0;
  GVariant *body = g_dbus_message_get_body(call);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ssay)")))
    return 0;
  g_autoptr(GVariant) key = g_variant_get_child_value(body, 0);
  const gchar *text = g_variant_get_string(key, nullptr);
  if (!g_str_has_prefix(text, kDelayPrefix))
    return 0;
  return static_cast<guint>(g_ascii_strtoull(text + sizeof kDelayPrefix - 1, nullptr, 10));
}

struct Delayed {
  GDBusConnection *connection;
  GDBusMessage *call;
};

gboolean answer_delayed(gpointer data) {
  auto *delayed = static_cast<Delayed *>(data);
  g_autoptr(GDBusMessage) reply = reply_to(delayed->call);
  send_reply(delayed->connection, reply);
  return G_SOURCE_REMOVE;
}

void free_delayed(gpointer data) {
  auto *delayed = static_cast<Delayed *>(data);
  g_object_unref(delayed->call);
  g_object_unref(delayed->connection);
  delete delayed;
}

GDBusMessage *filter(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                     gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  auto *held = static_cast<Held *>(data);
  if (g_strcmp0(g_dbus_message_get_interface(message), kBenchInterface) == 0 &&
      g_strcmp0(g_dbus_message_get_path(message), kBenchPath) == 0) {
    handle_bench(connection, message, held);
    return nullptr;
  }
  if (g_strcmp0(g_dbus_message_get_interface(message), kServiceName) != 0)
    return message;
  if (is_held_call(message)) {
    std::lock_guard<std::mutex> lock(held->mutex);
    held->calls.push_back(message);
    answer_waiters_locked(connection, held);
    return nullptr;
  }
  if (guint delay = delay_of(message); delay > 0) {
    // Answered from the main loop, which the filter's thread never waits for.
    g_autoptr(GSource) timer = g_timeout_source_new(delay);
    g_source_set_callback(timer, answer_delayed,
                          new Delayed{G_DBUS_CONNECTION(g_object_ref(connection)), message},
                          free_delayed);
    g_source_attach(timer, nullptr);
    return nullptr;
  }
  g_autoptr(GDBusMessage) reply = reply_to(message);
  send_reply(connection, reply);
  g_object_unref(message);
  return nullptr;
}

void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer) {
  // GDBus has checked the arguments against the interface.
  int member = echoed_member(method);
  if (member < 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    return;
  }
  GVariant *child = g_variant_get_child_value(parameters, static_cast<gsize>(member));
  g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&child, 1));
  g_variant_unref(child);
}

struct Service {
  GDBusConnection *connection;
  GMainLoop *loop;
  guint owner_id = 0;
  bool announced = false;
};

void on_name_acquired(GDBusConnection *, const gchar *, gpointer data) {
  auto *service = static_cast<Service *>(data);
  if (service->announced)
    return;
  service->announced = true;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection *, const gchar *, gpointer data) {
  auto *service = static_cast<Service *>(data);
  // Only a loss it did not ask for ends it.
  if (service->owner_id == 0)
    return;
  g_printerr("echo-service: cannot own %s\n", kServiceName);
  g_main_loop_quit(service->loop);
}

void own(Service *service) {
  if (service->owner_id != 0)
    return;
  service->owner_id = g_bus_own_name_on_connection(
      service->connection, kServiceName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
      on_name_lost, service, nullptr);
}

void unown(Service *service) {
  guint id = service->owner_id;
  service->owner_id = 0;
  if (id != 0)
    g_bus_unown_name(id);
}

gboolean on_give_up_name(gpointer data) {
  unown(static_cast<Service *>(data));
  return G_SOURCE_CONTINUE;
}

gboolean on_take_name(gpointer data) {
  own(static_cast<Service *>(data));
  return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  const bool object = argc > 1 && g_strcmp0(argv[1], "--object") == 0;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_printerr("echo-service: cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  Held held;
  Service service{connection, loop};
  guint filter_id = object ? 0 : g_dbus_connection_add_filter(connection, filter, &held, nullptr);
  guint object_id = 0;
  if (object) {
    // The service's own interface description, as the mock reads it.
    std::unique_ptr<GDBusInterfaceInfo, decltype(&g_dbus_interface_info_unref)> interface(
        mock_protocol::load_interface(KEYSTORE_INTERFACE_XML, &error), g_dbus_interface_info_unref);
    if (interface == nullptr) {
      g_printerr("echo-service: cannot read the interface: %s\n", error->message);
      return 1;
    }
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    object_id = g_dbus_connection_register_object(
        connection, "/com/zelk/Keystore1", interface.get(), &vtable, nullptr, nullptr, &error);
    if (object_id == 0) {
      g_printerr("echo-service: cannot register the object: %s\n", error->message);
      return 1;
    }
  }
  gulong closed_id = g_signal_connect_swapped(connection, "closed", G_CALLBACK(quit), loop);
  own(&service);
  guint term_id = g_unix_signal_add(SIGTERM, quit, loop);
  guint int_id = g_unix_signal_add(SIGINT, quit, loop);
  guint usr1_id = g_unix_signal_add(SIGUSR1, on_give_up_name, &service);
  guint usr2_id = g_unix_signal_add(SIGUSR2, on_take_name, &service);
  g_main_loop_run(loop);

  unown(&service);
  g_source_remove(term_id);
  g_source_remove(int_id);
  g_source_remove(usr1_id);
  g_source_remove(usr2_id);
  g_signal_handler_disconnect(connection, closed_id);
  if (filter_id != 0)
    g_dbus_connection_remove_filter(connection, filter_id);
  if (object_id != 0)
    g_dbus_connection_unregister_object(connection, object_id);
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    for (GDBusMessage *call : held.calls)
      g_object_unref(call);
    for (auto &waiter : held.waiters)
      g_object_unref(waiter.second);
  }
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  return 0;
}
