// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The calls of libkeystore-async, from _async to the caller's callback.
//
// One owner keeps what all the process's calls share: each connection's
// window and queue, every call's deadline, and the choice of connection. Its
// state is guarded by one lock, and the design is that of typed hand-off
// records: whatever is decided under the lock is also carried out under it,
// sending included (GDBus only queues the message for its worker then), and
// what must not run under it, ending a task (which may run a caller's code)
// and dropping references, is written into an Outcomes record while the lock
// is held and carried out from that record alone once it is released; the
// call itself is not read again. Whoever ends a call takes its task out of
// it under the lock, so a task ends once; a slot is given back only by the
// answer the bus counted it for, so none is lost. Results of work done in
// GLib's thread pool come back to the owner the same way, under the lock.
//
// No caller's context is needed for anything but the caller's own callback:
// - calls are sent with g_dbus_connection_send_message, and a filter takes
//   their answers in GDBus's worker thread, whether or not the caller's
//   context runs, and whether or not the call has ended by then;
// - cancelling reaches a call through g_cancellable_connect, in the
//   cancelling thread;
// - deadlines, setting up connections, closed connections, retries after a
//   refusal by the bus, and connections left idle are the work of the
//   owner's thread, which runs a main context of its own.
#include "async-call.h"

#include <pthread.h>

#include <new>
#include <utility>

namespace keystore {

namespace {

// How long a connection that the library no longer has calls on stays in
// its hands. A busy program keeps its connection, and the private one that
// stands in for a closed shared one, from one call to the next.
constexpr gint64 kIdleReleaseUs = 5 * G_USEC_PER_SEC;
// How often the owner looks for closed connections while it holds one.
constexpr guint kTickMs = 1000;
// Waits before a call that the bus refused is sent again, when none of the
// library's calls is in flight there to make room.
constexpr guint kFirstRetryMs = 10;
constexpr guint kLastRetryMs = 640;
// How long cancel handlers of ended calls may wait to be disconnected.
constexpr guint kSweepMs = 10;

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

enum class Stage {
  kNew,      // being started: not yet in the owner's hands
  kWaiting,  // waiting for a connection
  kQueued,   // in its line's queue
  kSent,     // counted in its line's window until its answer comes
  kDone,     // answered, refused for good or never sent: nothing is counted
};

struct Line;

// One call, from its _async until both its task has ended and its answer,
// if it was sent, has come. Guarded by the lock but for `refs`.
struct Call {
  gint refs = 1;          // the task's data; the owner's while it holds the call
  GTask *task = nullptr;  // until the call ends: whoever takes it ends it
  const gchar *method = nullptr;
  // Kept until the call is answered, for the bus may refuse it unseen.
  gchar *path = nullptr;
  GVariant *body = nullptr;
  gint64 deadline = 0;  // monotonic, in microseconds
  GCancellable *cancellable = nullptr;
  gulong cancel_handler = 0;
  bool cancelled_early = false;  // cancelled before the owner had it
  Stage stage = Stage::kNew;
  Line *line = nullptr;      // while queued or sent
  guint32 serial = 0;        // while sent
  GList queue_link = {};     // in its line's queue or in `waiting`
  GList deadline_link = {};  // in `deadlines` until it ends
  bool finished = false;     // set by the first _finish
};

// The library's share of one connection: its window, its queue and the
// calls it has in flight, each with the serial that its answer will name.
struct Line {
  gint refs = 1;                          // the owner's while it holds the line; the filter's
  GDBusConnection *connection = nullptr;  // held while the owner holds the line
  PrivateBus bus;                         // when it stands in for the shared one
  guint filter = 0;
  bool closed = false;
  guint in_flight = 0;
  guint limit = kWindow;  // what the bus is found to let through
  guint refusals = 0;     // in a row, with nothing in flight
  GSource *retry = nullptr;
  GQueue queue = G_QUEUE_INIT;  // of Call
  GHashTable *sent = nullptr;   // serial to Call
  gint64 last_used = 0;
  GList link = {};  // in `lines`
};

// POSIX's rather than GLib's, whose futexes ThreadSanitizer cannot see.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// The owner's state, guarded by the lock.
struct Owner {
  GMainContext *context = nullptr;  // of the owner's thread, set once
  GQueue lines = G_QUEUE_INIT;      // the lines the owner holds
  Line *current = nullptr;          // where new calls go
  GQueue waiting = G_QUEUE_INIT;    // calls waiting for a connection
  bool connecting = false;
  bool probing = false;             // for a healthy shared connection again
  GQueue deadlines = G_QUEUE_INIT;  // unended calls, earliest deadline first
  GSource *deadline_timer = nullptr;
  GSource *tick = nullptr;
  bool poked = false;
  bool sweeping = false;  // disconnects are due
  bool wants_connection = false;
  GQueue disconnects = G_QUEUE_INIT;  // calls whose cancel handler is to go
  // What getting a connection got, handed to the owner's thread.
  GDBusConnection *got_shared = nullptr;
  PrivateBus got_replacement;
  GError *got_error = nullptr;
  GDBusConnection *probed = nullptr;
} owner;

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

// The last reference to a call or a line may go in any thread, through
// GLib's own reference counts (a task's, a filter's), which ThreadSanitizer
// does not see: taking the lock, under which every other thread used it,
// orders the free after those uses for it too. Nothing drops a reference
// with the lock held.
void call_unref(gpointer data) {
  auto *call = static_cast<Call *>(data);
  if (!g_atomic_int_dec_and_test(&call->refs))
    return;
  { Locked locked; }
  g_free(call->path);
  if (call->body != nullptr)
    g_variant_unref(call->body);
  if (call->cancellable != nullptr)
    g_object_unref(call->cancellable);
  delete_object(call);
}

Call *call_ref(Call *call) {
  g_atomic_int_inc(&call->refs);
  return call;
}

void line_unref(gpointer data) {
  auto *line = static_cast<Line *>(data);
  if (!g_atomic_int_dec_and_test(&line->refs))
    return;
  { Locked locked; }
  g_hash_table_unref(line->sent);
  delete_object(line);
}

Call *call_of(GTask *task) { return static_cast<Call *>(g_task_get_task_data(task)); }

void free_reply(gpointer reply) { g_variant_unref(static_cast<GVariant *>(reply)); }

void set_timed_out(GError **error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                      g_dgettext("glib20", "Timeout was reached"));
}

void set_closed(GError **error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED,
                      g_dgettext("glib20", "The connection is closed"));
}

gboolean owner_work(gpointer);
gboolean sweep_disconnects(gpointer);
void close_line_in_thread(Line *line);

// With the lock held: the owner's thread has work.
void poke_owner_locked() {
  if (owner.poked)
    return;
  owner.poked = true;
  g_autoptr(GSource) idle = g_idle_source_new();
  g_source_set_callback(idle, owner_work, nullptr, nullptr);
  g_source_attach(idle, owner.context);
}

// What was decided under the lock, carried out once it is released.
class Outcomes {
 public:
  Outcomes() = default;
  Outcomes(const Outcomes &) = delete;
  Outcomes &operator=(const Outcomes &) = delete;
  ~Outcomes();

  // Ends the call's task with `answer` or `failure` (either taken), if it
  // has not ended yet, and lets the owner's reference go unless the call is
  // in flight.
  void end(Call *call, GDBusMessage *answer, GError *failure);
  // The owner lets the line go: its filter, and its connection.
  void release(Line *line);

 private:
  // What is left to do for one call; the call itself is not touched again
  // outside the lock, since its next answer may come meanwhile.
  struct Ending {
    Call *call;  // whose owner's reference goes, or null
    GTask *task;
    GDBusMessage *answer;
    GError *failure;
  };
  void add(const Ending &ending) {
    if (count_ < G_N_ELEMENTS(few_)) {
      few_[count_++] = ending;
      return;
    }
    if (more_ == nullptr)
      more_ = g_array_new(FALSE, FALSE, sizeof(Ending));
    g_array_append_val(more_, ending);
  }
  void carry_out(const Ending &ending);

  Ending few_[4];
  guint count_ = 0;
  GArray *more_ = nullptr;
  // Lines let go, with what letting them go takes, read under the lock.
  struct Release {
    Line *line;
    GDBusConnection *connection;
    guint filter;
    bool closes;  // a private connection, which the library closes
  };
  GArray *releases_ = nullptr;
};

// With the lock held: the call leaves the owner's deadlines and, unless it
// is in flight, the owner's hands.
void Outcomes::end(Call *call, GDBusMessage *answer, GError *failure) {
  Ending ending = {nullptr, g_steal_pointer(&call->task), answer, failure};
  if (ending.task != nullptr) {
    g_queue_unlink(&owner.deadlines, &call->deadline_link);
    if (call->cancel_handler != 0) {
      // Disconnecting waits for a cancel handler running in another
      // thread, which may be the caller's own: the owner's thread does it,
      // a batch at a time, so that a burst costs it few wakeups.
      g_queue_push_tail(&owner.disconnects, call_ref(call));
      if (!owner.sweeping) {
        owner.sweeping = true;
        g_autoptr(GSource) sweep = g_timeout_source_new(kSweepMs);
        g_source_set_callback(sweep, sweep_disconnects, nullptr, nullptr);
        g_source_attach(sweep, owner.context);
      }
    }
  }
  if (call->stage != Stage::kSent) {
    call->stage = Stage::kDone;
    ending.call = call;
  }
  add(ending);
}

// The task's result from the answer: the reply's body, or the error that a
// blocking call would have given.
void return_answer(GTask *task, GDBusMessage *answer) {
  GError *error = nullptr;
  if (g_dbus_message_to_gerror(answer, &error)) {
    translate_call_error(&error);
    g_task_return_error(task, error);
    return;
  }
  GVariant *body = g_dbus_message_get_body(answer);
  g_task_return_pointer(task, g_variant_ref_sink(body != nullptr ? body : g_variant_new("()")),
                        free_reply);
}

void Outcomes::carry_out(const Ending &ending) {
  if (ending.task != nullptr) {
    if (ending.answer != nullptr)
      return_answer(ending.task, ending.answer);
    else
      g_task_return_error(ending.task, ending.failure);
    g_object_unref(ending.task);
  } else if (ending.failure != nullptr) {
    g_error_free(ending.failure);
  }
  if (ending.answer != nullptr)
    g_object_unref(ending.answer);
  if (ending.call != nullptr)
    call_unref(ending.call);
}

Outcomes::~Outcomes() {
  for (guint i = 0; i < count_; i++)
    carry_out(few_[i]);
  if (more_ != nullptr) {
    for (guint i = 0; i < more_->len; i++)
      carry_out(g_array_index(more_, Ending, i));
    g_array_unref(more_);
  }
  if (releases_ == nullptr)
    return;
  for (guint i = 0; i < releases_->len; i++) {
    const Release &release = g_array_index(releases_, Release, i);
    g_dbus_connection_remove_filter(release.connection, release.filter);
    if (release.closes) {
      close_line_in_thread(release.line);
    } else {
      g_object_unref(release.connection);
      line_unref(release.line);
    }
  }
  g_array_unref(releases_);
}

void Outcomes::release(Line *line) {
  if (releases_ == nullptr)
    releases_ = g_array_new(FALSE, FALSE, sizeof(Release));
  Release release = {line, line->connection, line->filter, line->bus.connection != nullptr};
  g_array_append_val(releases_, release);
}

// The bus's refusal of a call it never delivered, because this connection
// has as many calls awaiting answers as it lets one have.
bool refused_by_bus(GDBusMessage *answer) {
  return g_dbus_message_get_message_type(answer) == G_DBUS_MESSAGE_TYPE_ERROR &&
         g_strcmp0(g_dbus_message_get_sender(answer), kBusName) == 0 &&
         g_strcmp0(g_dbus_message_get_error_name(answer), kLimitsExceeded) == 0;
}

void schedule_retry_locked(Line *line);

// With the lock held: new calls no longer go to `line`, whose connection is
// closed; the owner's thread deals with its calls, so that no caller's
// thread ends another caller's call.
void give_up_line_locked(Line *line) {
  if (owner.current == line)
    owner.current = nullptr;
  owner.wants_connection = true;
  poke_owner_locked();
}

// With the lock held: sends the line's next calls while its window has room.
void pump_locked(Line *line, Outcomes *outcomes) {
  gint64 now = g_get_monotonic_time();
  while (!line->closed && line->retry == nullptr && line->in_flight < line->limit &&
         !g_queue_is_empty(&line->queue)) {
    auto *call = static_cast<Call *>(g_queue_peek_head(&line->queue));
    if (call->deadline <= now) {
      // Out of time before the owner's timer saw it: it fails unsent.
      g_queue_unlink(&line->queue, &call->queue_link);
      call->line = nullptr;
      GError *error = nullptr;
      set_timed_out(&error);
      outcomes->end(call, nullptr, error);
      continue;
    }
    g_autoptr(GDBusMessage) message = new_call_message(call->path, call->method, call->body);
    guint32 serial = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(line->connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                        &serial, &error)) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
        // Never sent: it goes on with the others on the next connection,
        // which the owner sees to.
        give_up_line_locked(line);
        return;
      }
      g_queue_unlink(&line->queue, &call->queue_link);
      call->line = nullptr;
      outcomes->end(call, nullptr, g_steal_pointer(&error));
      continue;
    }
    g_queue_unlink(&line->queue, &call->queue_link);
    call->stage = Stage::kSent;
    call->serial = serial;
    g_hash_table_insert(line->sent, GUINT_TO_POINTER(serial), call);
    line->in_flight++;
  }
  line->last_used = now;
}

// With the lock held: the call goes at the end of the line's queue.
void enqueue_locked(Call *call, Line *line) {
  call->stage = Stage::kQueued;
  call->line = line;
  call->queue_link.data = call;
  g_queue_push_tail_link(&line->queue, &call->queue_link);
}

// With the lock held: the waiting calls, in order, go to `line`.
void hand_waiting_locked(Line *line, Outcomes *outcomes) {
  while (GList *link = g_queue_pop_head_link(&owner.waiting))
    enqueue_locked(static_cast<Call *>(link->data), line);
  pump_locked(line, outcomes);
}

gboolean on_tick(gpointer);

// With the lock held: a line the owner holds from now on, for `connection`
// (taken over), and where new calls go.
GDBusMessage *filter_answers(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                             gpointer data);

Line *hold_line_locked(GDBusConnection *connection, const PrivateBus *bus) {
  Line *line = new_object<Line>();
  line->connection = connection;
  if (bus != nullptr)
    line->bus = *bus;
  line->sent = g_hash_table_new(nullptr, nullptr);
  line->refs = 2;
  line->filter = g_dbus_connection_add_filter(connection, filter_answers, line, line_unref);
  line->last_used = g_get_monotonic_time();
  line->link.data = line;
  g_queue_push_tail_link(&owner.lines, &line->link);
  owner.current = line;
  if (owner.tick == nullptr) {
    owner.tick = g_timeout_source_new(kTickMs);
    g_source_set_callback(owner.tick, on_tick, nullptr, nullptr);
    g_source_attach(owner.tick, owner.context);
  }
  return line;
}

// With the lock held: the line's connection is closed. The calls in flight
// there may have reached the service and fail; those it never sent wait for
// the next connection, ahead of the others.
void handle_closed_locked(Line *line, Outcomes *outcomes) {
  if (line->closed)
    return;
  line->closed = true;
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, line->sent);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *call = static_cast<Call *>(value);
    call->stage = Stage::kDone;
    call->line = nullptr;
    GError *error = nullptr;
    set_closed(&error);
    outcomes->end(call, nullptr, error);
  }
  g_hash_table_remove_all(line->sent);
  line->in_flight = 0;
  while (GList *link = g_queue_pop_tail_link(&line->queue)) {
    auto *call = static_cast<Call *>(link->data);
    call->stage = Stage::kWaiting;
    call->line = nullptr;
    g_queue_push_head_link(&owner.waiting, link);
  }
  // They need a connection even if no new call comes to ask for one.
  if (!g_queue_is_empty(&owner.waiting)) {
    owner.wants_connection = true;
    poke_owner_locked();
  }
  // A retry that is due finds nothing to do.
  g_clear_pointer(&line->retry, g_source_unref);
  if (owner.current == line)
    owner.current = nullptr;
  g_queue_unlink(&owner.lines, &line->link);
  outcomes->release(line);
}

// GDBus's worker thread: the answers to the library's calls.
GDBusMessage *filter_answers(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                             gpointer data) {
  if (!incoming)
    return message;
  GDBusMessageType type = g_dbus_message_get_message_type(message);
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
    return message;
  auto *line = static_cast<Line *>(data);
  guint32 serial = g_dbus_message_get_reply_serial(message);
  Outcomes outcomes;
  Locked locked;
  auto *call = static_cast<Call *>(g_hash_table_lookup(line->sent, GUINT_TO_POINTER(serial)));
  if (call == nullptr || line->closed)
    return message;
  g_hash_table_remove(line->sent, GUINT_TO_POINTER(serial));
  line->in_flight--;
  call->line = nullptr;
  if (refused_by_bus(message) && call->task != nullptr) {
    // The bus never delivered it: it goes again, first, once there is room.
    line->limit = MAX(1, line->in_flight);
    call->stage = Stage::kQueued;
    call->line = line;
    g_queue_push_head_link(&line->queue, &call->queue_link);
    if (line->in_flight == 0)
      schedule_retry_locked(line);
    g_object_unref(message);
  } else {
    line->refusals = 0;
    if (line->limit < kWindow)
      line->limit++;
    call->stage = Stage::kDone;
    // Delivered: what was copied to send it again can go.
    g_clear_pointer(&call->path, g_free);
    g_clear_pointer(&call->body, g_variant_unref);
    outcomes.end(call, message, nullptr);
  }
  pump_locked(line, &outcomes);
  return nullptr;
}

gboolean on_retry(gpointer data) {
  auto *line = static_cast<Line *>(data);
  Outcomes outcomes;
  Locked locked;
  if (line->retry != nullptr) {
    g_clear_pointer(&line->retry, g_source_unref);
    pump_locked(line, &outcomes);
  }
  return G_SOURCE_REMOVE;
}

void schedule_retry_locked(Line *line) {
  if (line->retry != nullptr)
    return;
  guint delay = MIN(kFirstRetryMs << MIN(line->refusals, 6u), kLastRetryMs);
  line->refusals++;
  line->retry = g_timeout_source_new(delay);
  g_atomic_int_inc(&line->refs);
  g_source_set_callback(line->retry, on_retry, line, line_unref);
  g_source_attach(line->retry, owner.context);
}

// With the lock held: where a new call goes.
void place_locked(Call *call, Outcomes *outcomes) {
  Line *line = owner.current;
  if (line != nullptr && g_dbus_connection_is_closed(line->connection)) {
    give_up_line_locked(line);
    line = nullptr;
  }
  if (line != nullptr) {
    enqueue_locked(call, line);
    pump_locked(line, outcomes);
    return;
  }
  call->stage = Stage::kWaiting;
  call->queue_link.data = call;
  g_queue_push_tail_link(&owner.waiting, &call->queue_link);
  owner.wants_connection = true;
  poke_owner_locked();
}

// With the lock held: the calls waiting for a connection fail as the
// attempt to get one did.
void fail_waiting_locked(const GError *error, Outcomes *outcomes) {
  owner.connecting = false;
  while (GList *link = g_queue_pop_head_link(&owner.waiting))
    outcomes->end(static_cast<Call *>(link->data), nullptr, g_error_copy(error));
}

void run_in_thread(GTaskThreadFunc function, gpointer data) {
  g_autoptr(GTask) job = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(job, data, nullptr);
  g_task_run_in_thread(job, function);
}

void close_line(GTask *, gpointer, gpointer data, GCancellable *) {
  auto *line = static_cast<Line *>(data);
  PrivateBus bus;
  {
    Locked locked;
    bus = std::exchange(line->bus, {});
    line->connection = nullptr;
  }
  close_private_bus(&bus);
  line_unref(line);
}

void close_line_in_thread(Line *line) { run_in_thread(close_line, line); }

// The owner's thread: the connection the last attempt got, handed over
// under the lock.
gboolean on_connected(gpointer) {
  Outcomes outcomes;
  Locked locked;
  GDBusConnection *shared = g_steal_pointer(&owner.got_shared);
  PrivateBus replacement = std::exchange(owner.got_replacement, {});
  g_autoptr(GError) error = g_steal_pointer(&owner.got_error);
  owner.connecting = false;
  if (shared != nullptr)
    hand_waiting_locked(hold_line_locked(shared, nullptr), &outcomes);
  else if (replacement.connection != nullptr)
    hand_waiting_locked(hold_line_locked(replacement.connection, &replacement), &outcomes);
  else
    fail_waiting_locked(error, &outcomes);
  return G_SOURCE_REMOVE;
}

// The owner's thread: new calls go to the shared connection again once it is
// open, and the private one goes once its calls are done.
gboolean on_probed(gpointer) {
  g_autoptr(GDBusConnection) shared = nullptr;  // dropped after the lock, if not used
  Outcomes outcomes;
  Locked locked;
  shared = g_steal_pointer(&owner.probed);
  owner.probing = false;
  bool replaced = owner.current == nullptr || owner.current->bus.connection != nullptr;
  if (shared != nullptr && replaced && !owner.connecting)
    hold_line_locked(g_steal_pointer(&shared), nullptr);
  return G_SOURCE_REMOVE;
}

// GLib's thread pool, since getting a connection blocks: the shared one, as
// g_bus_get_sync gives it, or, when that is closed, a private one to stand
// in for it. GLib hands out the closed shared connection for as long as
// anything holds it. Made here rather than in the owner's context, the
// shared connection delivers its signals ("closed" among them) to the
// process's default main context, as when a program makes it.
void get_connection(GTask *, gpointer, gpointer probing, GCancellable *) {
  GError *error = nullptr;
  GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (shared != nullptr && g_dbus_connection_is_closed(shared))
    g_clear_object(&shared);
  if (probing != nullptr) {
    g_clear_error(&error);
    {
      Locked locked;
      owner.probed = shared;
    }
    g_main_context_invoke(owner.context, on_probed, nullptr);
    return;
  }
  PrivateBus replacement;
  if (shared == nullptr && error == nullptr)
    open_private_bus(&replacement, &error);
  {
    Locked locked;
    owner.got_shared = shared;
    owner.got_replacement = replacement;
    owner.got_error = error;
  }
  g_main_context_invoke(owner.context, on_connected, nullptr);
}

// With the lock held, in the owner's thread: calls whose time is up.
void expire_locked(Outcomes *outcomes) {
  gint64 now = g_get_monotonic_time();
  while (GList *link = g_queue_peek_head_link(&owner.deadlines)) {
    auto *call = static_cast<Call *>(link->data);
    if (call->deadline > now)
      break;
    if (call->stage == Stage::kWaiting) {
      g_queue_unlink(&owner.waiting, &call->queue_link);
    } else if (call->stage == Stage::kQueued) {
      g_queue_unlink(&call->line->queue, &call->queue_link);
      call->line = nullptr;
    }
    // One in flight keeps its slot: the bus counts it until it is answered.
    GError *error = nullptr;
    set_timed_out(&error);
    outcomes->end(call, nullptr, error);
  }
  // No later call's deadline can come before now + the timeout.
  auto *head = static_cast<Call *>(g_queue_peek_head(&owner.deadlines));
  g_source_set_ready_time(owner.deadline_timer,
                          head != nullptr ? head->deadline : now + gint64{kCallTimeoutMs} * 1000);
}

gboolean on_deadline(gpointer) {
  Outcomes outcomes;
  Locked locked;
  expire_locked(&outcomes);
  return G_SOURCE_CONTINUE;
}

// With the lock held, in the owner's thread: the lines whose connection has
// closed, in the order they were opened.
void close_closed_locked(Outcomes *outcomes) {
  for (GList *link = owner.lines.tail, *prev = nullptr; link != nullptr; link = prev) {
    prev = link->prev;
    auto *line = static_cast<Line *>(link->data);
    if (g_dbus_connection_is_closed(line->connection))
      handle_closed_locked(line, outcomes);
  }
}

// The owner's thread, once a second while it holds a connection: closed
// connections, and connections the library no longer needs.
gboolean on_tick(gpointer) {
  Outcomes outcomes;
  Locked locked;
  gint64 now = g_get_monotonic_time();
  close_closed_locked(&outcomes);
  for (GList *link = owner.lines.head, *next = nullptr; link != nullptr; link = next) {
    next = link->next;
    auto *line = static_cast<Line *>(link->data);
    bool idle = line->in_flight == 0 && g_queue_is_empty(&line->queue);
    if (idle && (line != owner.current || now - line->last_used >= kIdleReleaseUs)) {
      if (owner.current == line)
        owner.current = nullptr;
      g_queue_unlink(&owner.lines, &line->link);
      outcomes.release(line);
    }
  }
  if (owner.current != nullptr && owner.current->bus.connection != nullptr && !owner.probing) {
    owner.probing = true;
    run_in_thread(get_connection, GINT_TO_POINTER(1));
  }
  if (g_queue_is_empty(&owner.lines)) {
    g_clear_pointer(&owner.tick, g_source_unref);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The owner's thread, when poked: connecting.
gboolean owner_work(gpointer) {
  Outcomes outcomes;
  Locked locked;
  owner.poked = false;
  close_closed_locked(&outcomes);
  if (owner.wants_connection && !owner.connecting && !g_queue_is_empty(&owner.waiting)) {
    owner.connecting = true;
    run_in_thread(get_connection, nullptr);
  }
  owner.wants_connection = false;
  return G_SOURCE_REMOVE;
}

// The owner's thread: the cancel handlers of the calls that have ended.
gboolean sweep_disconnects(gpointer) {
  GQueue disconnects = G_QUEUE_INIT;
  {
    Locked locked;
    owner.sweeping = false;
    disconnects = owner.disconnects;
    g_queue_init(&owner.disconnects);
  }
  while (auto *call = static_cast<Call *>(g_queue_pop_head(&disconnects))) {
    g_cancellable_disconnect(call->cancellable, call->cancel_handler);
    call_unref(call);
  }
  return G_SOURCE_REMOVE;
}

gpointer run_owner(gpointer context) {
  g_main_context_push_thread_default(static_cast<GMainContext *>(context));
  for (;;)
    g_main_context_iteration(static_cast<GMainContext *>(context), TRUE);
  return nullptr;
}

// A source that runs its callback at its ready time, which the callback
// sets again.
gboolean dispatch_at_ready_time(GSource *, GSourceFunc callback, gpointer data) {
  return callback(data);
}
GSourceFuncs ready_time_funcs = {nullptr, nullptr, dispatch_at_ready_time, nullptr, {}, {}};

// The owner's thread, started by the first call and kept for the life of
// the process, as the library is (it is linked with -z nodelete).
gsize owner_started = 0;

bool start_owner(GError **error) {
  if (g_once_init_enter(&owner_started)) {
    GMainContext *context = g_main_context_new();
    GSource *timer = g_source_new(&ready_time_funcs, sizeof(GSource));
    g_source_set_callback(timer, on_deadline, nullptr, nullptr);
    g_source_set_ready_time(timer, g_get_monotonic_time() + gint64{kCallTimeoutMs} * 1000);
    g_source_attach(timer, context);
    {
      Locked locked;
      owner.context = context;
      owner.deadline_timer = timer;
    }
    GThread *thread = g_thread_try_new("keystore-async", run_owner, context, nullptr);
    if (thread != nullptr)
      g_thread_unref(thread);
    g_once_init_leave(&owner_started, thread != nullptr ? 1 : 2);
  }
  if (owner_started == 1)
    return true;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                      "Cannot start the thread of libkeystore-async");
  return false;
}

// The cancelling thread.
void on_cancelled(GCancellable *cancellable, gpointer data) {
  auto *call = static_cast<Call *>(data);
  Outcomes outcomes;
  Locked locked;
  switch (call->stage) {
    case Stage::kNew:
      call->cancelled_early = true;
      return;
    case Stage::kWaiting:
      g_queue_unlink(&owner.waiting, &call->queue_link);
      break;
    case Stage::kQueued:
      g_queue_unlink(&call->line->queue, &call->queue_link);
      call->line = nullptr;
      break;
    case Stage::kSent:  // its slot stays until the answer comes
    case Stage::kDone:
      break;
  }
  if (call->task == nullptr)
    return;
  GError *error = nullptr;
  g_cancellable_set_error_if_cancelled(cancellable, &error);
  outcomes.end(call, nullptr, error);
}

// The task's reply, or NULL with `error` set; a result of another function,
// or one already read, is refused rather than read.
GVariant *finish_call(GAsyncResult *result, gpointer source_tag, GError **error) {
  if (!g_task_is_valid(result, nullptr) || !g_async_result_is_tagged(result, source_tag)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "Argument 'result' is not the result of this operation");
    return nullptr;
  }
  Call *call = call_of(G_TASK(result));
  bool finished = false;
  {
    Locked locked;
    finished = std::exchange(call->finished, true);
  }
  if (finished) {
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
  Call *call = new_object<Call>();
  g_task_set_task_data(task, call, call_unref);
  call->method = request.method;
  if (!built || !prepare_call(request.method, request.body(), request.keystore, &call->path,
                              &call->body, &refusal)) {
    g_task_return_error(task, refusal);
    return;
  }
  if (!start_owner(&refusal)) {
    g_task_return_error(task, refusal);
    return;
  }
  if (g_task_return_error_if_cancelled(task))
    return;
  gulong handler = 0;
  if (cancellable != nullptr) {
    {
      // The handler may run at once in another thread, and reads the call
      // under the lock: the call is made known to it under the lock too.
      Locked locked;
      call->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    }
    // Runs at once if cancelled meanwhile, and then finds the call new.
    handler =
        g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), call_ref(call), call_unref);
  }
  {
    Outcomes outcomes;
    Locked locked;
    if (!call->cancelled_early) {
      call->cancel_handler = handler;
      call->task = G_TASK(g_object_ref(task));
      call_ref(call);  // the owner's
      // The bound counts from here, and deadlines come in the order of the
      // calls: the earliest is always the first.
      call->deadline = g_get_monotonic_time() + gint64{kCallTimeoutMs} * 1000;
      call->deadline_link.data = call;
      g_queue_push_tail_link(&owner.deadlines, &call->deadline_link);
      place_locked(call, &outcomes);
      return;
    }
  }
  if (handler != 0)
    g_cancellable_disconnect(cancellable, handler);
  g_task_return_error_if_cancelled(task);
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
