// SPDX-License-Identifier: LGPL-2.1-or-later
//
// A call waits for its connection (only while GLib sets up the shared one, or
// while a private one is made to stand in for a closed shared one), then in
// its connection's queue while kWindow calls of this library are in flight
// there, then for its answer. One lock guards every call's state and every
// window; nothing that could call back into the library or the caller runs
// with it held: what is decided under it is carried out by a Batch once it
// is released.
//
// Cancelling belongs to the call alone: connections are set up without the
// caller's cancellable, and GDBus is given none either, so that a window's
// count is that of the calls the bus still counts. A cancelled call ends at
// once whatever it waits for, and whatever comes for it later is dropped.
#include "async-call.h"

#include <pthread.h>

#include <new>

namespace keystore {

namespace {

enum class State {
  kConnecting,  // waiting for g_bus_get, or for a private connection
  kQueued,      // in its window's queue
  kSent,        // counted in its window: being sent, or sent
  kDone,        // its outcome is decided; whoever decided it returns it
};

// A connection's share of this library's calls. A shared connection keeps
// its window as object data; a private one stands in for a closed shared
// one, and its window owns it until the last of its calls is done.
struct Window {
  GDBusConnection *connection = nullptr;  // borrowed, or that of `bus`
  guint in_flight = 0;
  GQueue queued = G_QUEUE_INIT;  // of GTask, each holding a reference
  PrivateBus bus;
};

// What a task keeps of its call until it ends.
struct AsyncCall {
  const gchar *method = nullptr;
  // Copies of what is sent, dropped once it is.
  gchar *path = nullptr;
  GVariant *body = nullptr;
  gint64 deadline = 0;                  // monotonic, in microseconds
  GCancellable *cancellable = nullptr;  // borrowed from the task
  GSource *cancel_source = nullptr;     // while the call can still be cancelled

  // Guarded by the lock.
  State state = State::kConnecting;
  GList link = {};         // in `list`, with data the task
  GQueue *list = nullptr;  // a window's queue, or the calls awaiting a private connection
  Window *window = nullptr;
  GDBusConnection *connection = nullptr;  // a reference, while on a window
  struct Flight *flight = nullptr;        // once sent
  GError *failure = nullptr;              // decided here, to be returned by whoever took it

  gint finished = 0;  // set by the first _finish

  ~AsyncCall() {
    g_free(path);
    if (body != nullptr)
      g_variant_unref(body);
    if (connection != nullptr)
      g_object_unref(connection);
    if (failure != nullptr)
      g_error_free(failure);
  }
};

// A call sent through GDBus, until GDBus gives its answer (or its timeout):
// until then it counts in the window, even if its task has ended.
struct Flight {
  GTask *task = nullptr;  // a reference, or NULL once the call has ended without it
  Window *window = nullptr;
  GDBusConnection *connection = nullptr;  // a reference
};

// POSIX's rather than GLib's, whose futexes ThreadSanitizer cannot see.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// The connection g_bus_get last gave: the process's shared connection, held
// by whoever holds it, not by this library.
GWeakRef last_shared;
// The private connection standing in for the closed shared one, if open, and
// the calls waiting for one to open.
Window *replacement = nullptr;
GQueue awaiting_replacement = G_QUEUE_INIT;
bool opening_replacement = false;
// The calls waiting for g_bus_get.
GQueue awaiting_shared = G_QUEUE_INIT;

class Locked {
 public:
  Locked() { pthread_mutex_lock(&lock); }
  ~Locked() { pthread_mutex_unlock(&lock); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// GLib's allocator rather than operator new, which would make the library
// depend on the C++ runtime.
template <typename T>
T *new_object() {
  return new (g_malloc(sizeof(T))) T;
}

template <typename T>
void delete_object(T *object) {
  object->~T();
  g_free(object);
}

void free_async_call(gpointer data) { delete_object(static_cast<AsyncCall *>(data)); }

void free_reply(gpointer reply) { g_variant_unref(static_cast<GVariant *>(reply)); }

AsyncCall *async_call_of(GTask *task) {
  return static_cast<AsyncCall *>(g_task_get_task_data(task));
}

// Through g_once rather than a static local, whose guard would come from the
// C++ runtime.
gsize window_quark_value = 0;
GQuark window_quark() {
  if (g_once_init_enter(&window_quark_value))
    g_once_init_leave(&window_quark_value, g_quark_from_static_string("keystore-async-window"));
  return static_cast<GQuark>(window_quark_value);
}

GMainContext *current_context() {
  GMainContext *context = g_main_context_get_thread_default();
  return context != nullptr ? context : g_main_context_default();
}

// Ends the task with `reply` or `error` (either owned), once: only the one
// that moved its call to kDone, or took it from a Flight, calls this.
void complete(GTask *task, GVariant *reply, GError *error) {
  AsyncCall *call = async_call_of(task);
  if (call->cancel_source != nullptr) {
    g_source_destroy(call->cancel_source);
    g_clear_pointer(&call->cancel_source, g_source_unref);
  }
  if (reply != nullptr)
    g_task_return_pointer(task, reply, free_reply);
  else
    g_task_return_error(task, error);
}

// Calls taken out of a queue with the lock held, to be sent (kSent) or ended
// with their `failure` (kDone) once it is released. Each holds a reference.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;
  ~Batch();
  void add(GTask *task) { g_queue_push_tail(&tasks_, task); }
  // A window whose last call is done and that owns a private connection,
  // closed once the lock is released.
  void close_later(Window *window) { closing_ = window; }

 private:
  GQueue tasks_ = G_QUEUE_INIT;
  Window *closing_ = nullptr;
};

void transmit(GTask *task);
void close_window_in_thread(Window *window);

// GDBus's own error for a call out of time, in GLib's words and language.
void set_timed_out(GError **error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                      g_dgettext("glib20", "Timeout was reached"));
}

// With the lock held: the window's next calls, while it has room. Calls
// cancelled or out of time meanwhile end without being sent.
void pump_locked(Window *window, Batch *batch) {
  while (window->in_flight < kWindow && !g_queue_is_empty(&window->queued)) {
    GList *link = g_queue_pop_head_link(&window->queued);
    auto *task = static_cast<GTask *>(link->data);
    AsyncCall *call = async_call_of(task);
    call->list = nullptr;
    if (g_cancellable_set_error_if_cancelled(call->cancellable, &call->failure)) {
      call->state = State::kDone;
    } else if (g_get_monotonic_time() >= call->deadline) {
      call->state = State::kDone;
      set_timed_out(&call->failure);
    } else {
      call->state = State::kSent;
      window->in_flight++;
    }
    batch->add(task);
  }
  if (window->bus.connection != nullptr && window->in_flight == 0 &&
      g_queue_is_empty(&window->queued)) {
    if (replacement == window)
      replacement = nullptr;
    batch->close_later(window);
  }
}

// With the lock held: puts the call on `window`, to be sent at once if the
// window has room and nobody waits before it; with no `batch`, only queued.
void enter_window_locked(GTask *reference, Window *window, Batch *batch) {
  AsyncCall *call = async_call_of(reference);
  call->window = window;
  call->connection = G_DBUS_CONNECTION(g_object_ref(window->connection));
  call->state = State::kQueued;
  call->link.data = reference;
  call->list = &window->queued;
  g_queue_push_tail_link(&window->queued, &call->link);
  if (batch != nullptr)
    pump_locked(window, batch);
}

Batch::~Batch() {
  while (auto *task = static_cast<GTask *>(g_queue_pop_head(&tasks_))) {
    AsyncCall *call = async_call_of(task);
    if (call->state == State::kSent) {
      transmit(task);
    } else {
      complete(task, nullptr, g_steal_pointer(&call->failure));
      g_object_unref(task);
    }
  }
  if (closing_ != nullptr)
    close_window_in_thread(closing_);
}

// Runs when the shared connection is finalized, in whichever thread drops
// it last; no lock is held then, as nothing unreferences a connection with
// it held. Taking it orders this after the window's last use for
// ThreadSanitizer, which does not see GLib's reference counts.
void free_window(gpointer data) {
  { Locked locked; }
  delete_object(static_cast<Window *>(data));
}

// The window of the shared connection `bus`, made on first use.
Window *shared_window_locked(GDBusConnection *bus) {
  auto *window = static_cast<Window *>(g_object_get_qdata(G_OBJECT(bus), window_quark()));
  if (window == nullptr) {
    window = new_object<Window>();
    window->connection = bus;
    g_object_set_qdata_full(G_OBJECT(bus), window_quark(), window, free_window);
  }
  return window;
}

void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto *flight = static_cast<Flight *>(data);
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  g_autoptr(GTask) task = nullptr;
  {
    Batch batch;
    {
      Locked locked;
      task = g_steal_pointer(&flight->task);
      if (task != nullptr) {
        AsyncCall *call = async_call_of(task);
        call->flight = nullptr;
        call->state = State::kDone;
      }
      flight->window->in_flight--;
      pump_locked(flight->window, &batch);
    }
    // The next calls go out first, so that this callback's own calls come
    // after them.
  }
  g_object_unref(flight->connection);
  delete_object(flight);
  if (task == nullptr) {
    if (reply != nullptr)
      g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }
  if (reply == nullptr)
    translate_call_error(&error);
  complete(task, reply, error);
}

// Sends the call, counted in its window, from the thread-default context of
// the current thread, which is the task's. Takes over the reference. Once
// the lock is released the answer may come, in another thread, so nothing of
// the call or its flight is touched after that.
void send_now(GTask *reference) {
  g_autoptr(GTask) task = reference;
  AsyncCall *call = async_call_of(task);
  auto *flight = new_object<Flight>();
  const gchar *method = nullptr;
  g_autofree gchar *path = nullptr;
  g_autoptr(GVariant) body = nullptr;
  g_autoptr(GDBusConnection) connection = nullptr;
  gint64 deadline = 0;
  {
    Batch batch;
    Locked locked;
    if (call->state == State::kDone) {
      // Cancelled on its way here; it was not sent.
      delete_object(flight);
      call->window->in_flight--;
      pump_locked(call->window, &batch);
      return;
    }
    flight->window = call->window;
    flight->connection = G_DBUS_CONNECTION(g_object_ref(call->connection));
    flight->task = G_TASK(g_object_ref(task));
    call->flight = flight;
    method = call->method;
    // Kept no longer than GDBus needs them to serialise the message.
    path = g_steal_pointer(&call->path);
    body = g_steal_pointer(&call->body);
    connection = G_DBUS_CONNECTION(g_object_ref(call->connection));
    deadline = call->deadline;
  }
  gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
  g_dbus_connection_call(
      connection, kServiceName, path, kInterfaceName, method, body, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(CLAMP(left_ms, 1, kCallTimeoutMs)), nullptr, on_reply, flight);
}

gboolean send_in_context(gpointer task) {
  send_now(G_TASK(task));
  return G_SOURCE_REMOVE;
}

// The reply comes back in the context that was the thread-default one when
// the call was sent, so it is sent from the task's context: here if it is
// ours or free, else from that context when it next runs.
void transmit(GTask *task) {
  GMainContext *context = g_task_get_context(task);
  if (context == current_context()) {
    send_now(task);
  } else if (g_main_context_acquire(context)) {
    g_main_context_push_thread_default(context);
    send_now(task);
    g_main_context_pop_thread_default(context);
    g_main_context_release(context);
  } else {
    g_autoptr(GSource) idle = g_idle_source_new();
    g_source_set_callback(idle, send_in_context, task, nullptr);
    g_source_attach(idle, context);
  }
}

// Runs in the task's context when its cancellable is cancelled.
gboolean on_cancelled(GCancellable *, gpointer data) {
  auto *borrowed = G_TASK(data);
  g_autoptr(GTask) task = G_TASK(g_object_ref(borrowed));
  AsyncCall *call = async_call_of(task);
  g_autoptr(GTask) held = nullptr;  // the reference of the list or flight the call leaves
  {
    Batch batch;
    Locked locked;
    switch (call->state) {
      case State::kDone:
        return G_SOURCE_REMOVE;
      case State::kConnecting:
      case State::kQueued:
        // Without a list it awaits g_bus_get, whose callback keeps its
        // reference and finds the call done.
        if (call->list != nullptr) {
          g_queue_unlink(call->list, &call->link);
          call->list = nullptr;
          held = borrowed;
        }
        if (call->state == State::kQueued)
          pump_locked(call->window, &batch);
        break;
      case State::kSent:
        // The flight keeps its place in the window until GDBus answers; if
        // it has not been sent yet, send_now gives the place back.
        if (call->flight != nullptr) {
          held = g_steal_pointer(&call->flight->task);
          call->flight = nullptr;
        }
        break;
    }
    call->state = State::kDone;
  }
  GError *error = nullptr;
  g_cancellable_set_error_if_cancelled(call->cancellable, &error);
  complete(task, nullptr, error);
  return G_SOURCE_REMOVE;
}

// Opens the private connection in GLib's thread pool, then hands it the
// calls that wait for it.
void open_replacement(GTask *, gpointer, gpointer, GCancellable *) {
  PrivateBus bus;
  GError *error = nullptr;
  bool opened = open_private_bus(&bus, &error);
  Batch batch;
  Locked locked;
  opening_replacement = false;
  Window *window = nullptr;
  if (opened) {
    window = new_object<Window>();
    window->bus = bus;
    window->connection = bus.connection;
    replacement = window;
  }
  while (GList *link = g_queue_pop_head_link(&awaiting_replacement)) {
    auto *task = static_cast<GTask *>(link->data);
    AsyncCall *call = async_call_of(task);
    call->list = nullptr;
    if (opened) {
      enter_window_locked(task, window, nullptr);
    } else {
      call->state = State::kDone;
      call->failure = g_error_copy(error);
      batch.add(task);
    }
  }
  if (opened)
    pump_locked(window, &batch);
  g_clear_error(&error);
}

void close_window(GTask *, gpointer, gpointer data, GCancellable *) {
  auto *window = static_cast<Window *>(data);
  {
    // Orders this after the last use of the window, for ThreadSanitizer,
    // which does not see GLib's handing the job over.
    Locked locked;
  }
  close_private_bus(&window->bus);
  delete_object(window);
}

void run_in_thread(GTaskThreadFunc function, gpointer data) {
  g_autoptr(GTask) job = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(job, data, nullptr);
  g_task_run_in_thread(job, function);
}

void close_window_in_thread(Window *window) { run_in_thread(close_window, window); }

// With the lock held: puts the call on the connection's window, or, if the
// shared connection is closed, on that of the private connection standing in
// for it. Takes over the reference.
void place_locked(GTask *reference, GDBusConnection *bus, Batch *batch) {
  AsyncCall *call = async_call_of(reference);
  if (shared_connection_is_usable(bus)) {
    enter_window_locked(reference, shared_window_locked(bus), batch);
    return;
  }
  if (replacement != nullptr && !g_dbus_connection_is_closed(replacement->connection)) {
    enter_window_locked(reference, replacement, batch);
    return;
  }
  // A closed private connection is closed for good once its calls are done.
  replacement = nullptr;
  call->link.data = reference;
  call->list = &awaiting_replacement;
  g_queue_push_tail_link(&awaiting_replacement, &call->link);
  if (!opening_replacement) {
    opening_replacement = true;
    run_in_thread(open_replacement, nullptr);
  }
}

// Each call that waits for the shared connection asks g_bus_get for it, so
// that each hears in its own context; the first answer places them all, in
// the order they came.
void on_bus(GObject *, GAsyncResult *result, gpointer data) {
  g_autoptr(GTask) task = G_TASK(data);
  AsyncCall *call = async_call_of(task);
  GError *error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, &error);
  if (bus != nullptr)
    g_weak_ref_set(&last_shared, bus);
  Batch batch;
  Locked locked;
  if (bus != nullptr) {
    while (GList *link = g_queue_pop_head_link(&awaiting_shared)) {
      auto *waiting = static_cast<GTask *>(link->data);
      async_call_of(waiting)->list = nullptr;
      place_locked(waiting, bus, &batch);
    }
    return;
  }
  if (call->list == &awaiting_shared) {
    g_queue_unlink(&awaiting_shared, &call->link);
    call->list = nullptr;
    call->state = State::kDone;
    call->failure = error;
    batch.add(task);  // with the queue's reference
    return;
  }
  g_error_free(error);
}

// The task's reply, or NULL with `error` set; a result of another function,
// or one already read, is refused rather than read.
GVariant *finish_call(GAsyncResult *result, gpointer source_tag, GError **error) {
  if (!g_task_is_valid(result, nullptr) || !g_async_result_is_tagged(result, source_tag)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "Argument 'result' is not the result of this operation");
    return nullptr;
  }
  AsyncCall *call = async_call_of(G_TASK(result));
  if (!g_atomic_int_compare_and_exchange(&call->finished, 0, 1)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "Argument 'result' has been finished already");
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
  AsyncCall *call = new_object<AsyncCall>();
  g_task_set_task_data(task, call, free_async_call);
  call->method = request.method;
  call->deadline = g_get_monotonic_time() + gint64{kCallTimeoutMs} * 1000;
  if (!built || !prepare_call(request.method, request.body(), request.keystore, &call->path,
                              &call->body, &refusal)) {
    g_task_return_error(task, refusal);
    return;
  }
  if (g_task_return_error_if_cancelled(task))
    return;
  if (cancellable != nullptr) {
    call->cancellable = cancellable;
    call->cancel_source = g_cancellable_source_new(cancellable);
    g_source_set_callback(call->cancel_source, G_SOURCE_FUNC(on_cancelled), g_object_ref(task),
                          g_object_unref);
    g_source_attach(call->cancel_source, g_task_get_context(task));
  }
  g_autoptr(GDBusConnection) bus = G_DBUS_CONNECTION(g_weak_ref_get(&last_shared));
  {
    Batch batch;
    Locked locked;
    if (bus != nullptr) {
      place_locked(g_steal_pointer(&task), bus, &batch);
      return;
    }
    // The first call of all, or the first since the shared connection went.
    call->link.data = g_object_ref(task);
    call->list = &awaiting_shared;
    g_queue_push_tail_link(&awaiting_shared, &call->link);
  }
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_bus, g_steal_pointer(&task));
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
