// SPDX-License-Identifier: LGPL-2.1-or-later
#include "async-call.h"

#include <new>

namespace keystore {

namespace {

// What a task keeps of its call until it ends: copies of all it sends.
struct AsyncCall {
  const gchar *method = nullptr;
  gchar *path = nullptr;
  GVariant *body = nullptr;
  // A private connection that replaced a closed shared one, for this call;
  // closed without waiting when the call is done.
  GDBusConnection *private_bus = nullptr;

  ~AsyncCall() {
    if (private_bus != nullptr) {
      g_dbus_connection_close(private_bus, nullptr, nullptr, nullptr);
      g_object_unref(private_bus);
    }
    g_free(path);
    if (body != nullptr)
      g_variant_unref(body);
  }
};

// GLib's allocator rather than operator new, which would make the library
// depend on the C++ runtime.
AsyncCall *new_async_call() { return new (g_malloc(sizeof(AsyncCall))) AsyncCall; }

void free_async_call(gpointer data) {
  static_cast<AsyncCall *>(data)->~AsyncCall();
  g_free(data);
}

void free_reply(gpointer reply) { g_variant_unref(static_cast<GVariant *>(reply)); }

AsyncCall *async_call_of(GTask *task) {
  return static_cast<AsyncCall *>(g_task_get_task_data(task));
}

void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  g_autoptr(GTask) task = G_TASK(data);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    translate_call_error(&error);
    g_task_return_error(task, error);
    return;
  }
  g_task_return_pointer(task, reply, free_reply);
}

// Sends the call on `bus`, unless it was cancelled first. Takes over the
// reference to `task`.
void send(GTask *reference, GDBusConnection *bus) {
  g_autoptr(GTask) task = reference;
  if (g_task_return_error_if_cancelled(task))
    return;
  const AsyncCall &call = *async_call_of(task);
  GCancellable *cancellable = g_task_get_cancellable(task);
  // The reply comes back in the task's context whichever thread runs this.
  GMainContext *context = g_task_get_context(task);
  g_main_context_push_thread_default(context);
  g_dbus_connection_call(bus, kServiceName, call.path, kInterfaceName, call.method, call.body,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, on_reply,
                         g_steal_pointer(&task));
  g_main_context_pop_thread_default(context);
}

void on_private_bus(GObject *, GAsyncResult *result, gpointer data) {
  g_autoptr(GTask) task = G_TASK(data);
  GError *error = nullptr;
  GDBusConnection *bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (bus == nullptr) {
    g_task_return_error(task, error);
    return;
  }
  async_call_of(task)->private_bus = bus;
  send(g_steal_pointer(&task), bus);
}

void on_bus(GObject *, GAsyncResult *result, gpointer data) {
  g_autoptr(GTask) task = G_TASK(data);
  GError *error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_task_return_error(task, error);
    return;
  }
  if (shared_connection_is_usable(bus)) {
    send(g_steal_pointer(&task), bus);
    return;
  }
  // As connection_for_call does: a closed shared connection gives way to a
  // private one for this call.
  g_autofree gchar *address = system_bus_address(&error);
  if (address == nullptr) {
    g_task_return_error(task, error);
    return;
  }
  GMainContext *context = g_task_get_context(task);
  GCancellable *cancellable = g_task_get_cancellable(task);
  g_main_context_push_thread_default(context);
  g_dbus_connection_new_for_address(address, kPrivateConnectionFlags, nullptr, cancellable,
                                    on_private_bus, g_steal_pointer(&task));
  g_main_context_pop_thread_default(context);
}

// The task's reply, or NULL with `error` set; a result of another function
// is refused rather than read.
GVariant *finish_call(GAsyncResult *result, gpointer source_tag, GError **error) {
  if (!g_task_is_valid(result, nullptr) || !g_async_result_is_tagged(result, source_tag)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "Argument 'result' is not the result of this operation");
    return nullptr;
  }
  return static_cast<GVariant *>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

void call_async(bool built, const Request &request, GError *refusal, gpointer source_tag,
                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  g_autoptr(GTask) task = g_task_new(nullptr, cancellable, callback, user_data);
  g_task_set_source_tag(task, source_tag);
  g_task_set_name(task, request.method);  // a string literal, as GLib 2.68 asks
  AsyncCall *async_call = new_async_call();
  g_task_set_task_data(task, async_call, free_async_call);
  async_call->method = request.method;
  if (!built || !prepare_call(request.method, request.body(), request.keystore, &async_call->path,
                              &async_call->body, &refusal)) {
    g_task_return_error(task, refusal);
    return;
  }
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable, on_bus, g_steal_pointer(&task));
}

gboolean finish_text(GAsyncResult *result, gpointer source_tag, gchar **output, GError **error) {
  if (!error_location_is_clear(error))
    return FALSE;
  g_autoptr(GVariant) reply = finish_call(result, source_tag, error);
  return reply != nullptr && unpack_text_reply(reply, output, error);
}

gboolean finish_bytes(GAsyncResult *result, gpointer source_tag, guint8 **output, gsize *output_len,
                      GError **error) {
  if (!error_location_is_clear(error) || !check_byte_outputs(output, output_len, error))
    return FALSE;
  g_autoptr(GVariant) reply = finish_call(result, source_tag, error);
  return reply != nullptr && unpack_bytes_reply(reply, output, output_len, error);
}

gboolean finish_nothing(GAsyncResult *result, gpointer source_tag, GError **error) {
  if (!error_location_is_clear(error))
    return FALSE;
  g_autoptr(GVariant) reply = finish_call(result, source_tag, error);
  return reply != nullptr;
}

}  // namespace keystore
