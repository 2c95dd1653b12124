// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// libkeystore-async's window, queue and deadlines belong to the process: what
// one caller's context does or fails to do (dropped, exited, not iterated),
// a cancel during a call's hand-off to the bus, blocking neighbours, calls
// timed out against a hung service and a closed connection must not stall,
// fail or refuse another caller's calls.
//
// Each scenario runs in a child, this binary again with --child=SCENARIO,
// whose every wait is bounded; the test steers the mock and reads what the
// child says. What was sent is seen at the service. Where a scenario needs
// it, the child moves GLib's monotonic clock forward, pauses a call on its
// way to the bus, or counts the sources attached to its context, through
// definitions here that take the place of libc's and GLib's.
#include <dlfcn.h>
#include <keystore-async.h>
#include <keystore.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async-call.h"
#include "child-process.h"
#include "library-test.h"

using namespace keystore_test;

namespace {

// ---- What this binary puts in the place of libc's and GLib's functions.

// Added to the monotonic clocks, which GLib's g_get_monotonic_time reads:
// moved forward at once by a scenario, never scaled, since poll() waits in
// real time. CLOCK_MONOTONIC_RAW stays real, for the child's own bounds.
std::atomic<gint64> clock_offset_nsec = 0;

using ClockGettime = int (*)(clockid_t, struct timespec *);

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *time) noexcept {
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  int result = real(id, time);
  gint64 offset = clock_offset_nsec.load(std::memory_order_relaxed);
  if (result == 0 && offset != 0 &&
      (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME)) {
    gint64 nsec = gint64{time->tv_sec} * 1000000000 + time->tv_nsec + offset;
    time->tv_sec = static_cast<time_t>(nsec / 1000000000);
    time->tv_nsec = static_cast<long>(nsec % 1000000000);
  }
  return result;
}

namespace {

// Sources attached to one context, and cancellable sources made, while
// counting.
std::atomic<bool> counting = false;
std::atomic<GMainContext *> counted_context = nullptr;
std::atomic<int> sources_attached = 0;
std::atomic<int> cancellable_sources = 0;

using SourceAttach = guint (*)(GSource *, GMainContext *);
using CancellableSourceNew = GSource *(*)(GCancellable *);

}  // namespace

extern "C" guint g_source_attach(GSource *source, GMainContext *context) {
  static const auto real = reinterpret_cast<SourceAttach>(dlsym(RTLD_NEXT, "g_source_attach"));
  if (counting.load() &&
      (context != nullptr ? context : g_main_context_default()) == counted_context.load())
    sources_attached++;
  return real(source, context);
}

extern "C" GSource *g_cancellable_source_new(GCancellable *cancellable) {
  static const auto real =
      reinterpret_cast<CancellableSourceNew>(dlsym(RTLD_NEXT, "g_cancellable_source_new"));
  if (counting.load())
    cancellable_sources++;
  return real(cancellable);
}

namespace {

// A pause in one call's hand-off to the bus, between the decision to send it
// and its sending, during which another thread cancels it. Whatever form the
// hand-off takes, it ends in one of GDBus's send functions, and it may take
// the call's task out of a GLib queue before: the pause comes at the first
// of each, once. It waits, within a bound, for the call's callback, which
// the cancel may bring before the send.
constexpr char kTargetInput[] = "target-0";

struct HandOff {
  std::atomic<bool> armed = false;
  std::atomic<gpointer> user_data = nullptr;  // the target's callback data
  std::atomic<gpointer> task = nullptr;       // the task made with it, if any
  std::atomic<const std::atomic<int> *> callbacks = nullptr;
  std::atomic<bool> paused_in_queue = false;
  std::atomic<bool> paused_in_send = false;
  std::atomic<int> pauses = 0;
  std::atomic<bool> cancel_now = false;  // read by the cancelling thread
};
HandOff hand_off;

gint64 real_now() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return gint64{now.tv_sec} * G_USEC_PER_SEC + now.tv_nsec / 1000;
}

void pause_for_cancel(std::atomic<bool> &once) {
  if (once.exchange(true))
    return;
  hand_off.pauses++;
  hand_off.cancel_now = true;
  const gint64 give_up = real_now() + G_USEC_PER_SEC;
  while (hand_off.callbacks.load()->load() == 0 && real_now() < give_up)
    g_usleep(100);
}

bool is_target_body(GVariant *body) {
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(body) == 0)
    return false;
  VariantPtr first(g_variant_get_child_value(body, 0));
  return g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) &&
         g_strcmp0(g_variant_get_string(first.get(), nullptr), kTargetInput) == 0;
}

using TaskNew = GTask *(*)(gpointer, GCancellable *, GAsyncReadyCallback, gpointer);
using QueuePopHead = gpointer (*)(GQueue *);
using ConnectionCall = void (*)(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                const gchar *, GVariant *, const GVariantType *, GDBusCallFlags,
                                gint, GCancellable *, GAsyncReadyCallback, gpointer);
using SendMessage = gboolean (*)(GDBusConnection *, GDBusMessage *, GDBusSendMessageFlags,
                                 volatile guint32 *, GError **);
using SendMessageWithReply = void (*)(GDBusConnection *, GDBusMessage *, GDBusSendMessageFlags,
                                      gint, volatile guint32 *, GCancellable *, GAsyncReadyCallback,
                                      gpointer);

}  // namespace

extern "C" GTask *g_task_new(gpointer source_object, GCancellable *cancellable,
                             GAsyncReadyCallback callback, gpointer callback_data) {
  static const auto real = reinterpret_cast<TaskNew>(dlsym(RTLD_NEXT, "g_task_new"));
  GTask *task = real(source_object, cancellable, callback, callback_data);
  if (hand_off.armed.load() && callback_data != nullptr && callback_data == hand_off.user_data)
    hand_off.task = task;
  return task;
}

extern "C" gpointer g_queue_pop_head(GQueue *queue) {
  static const auto real = reinterpret_cast<QueuePopHead>(dlsym(RTLD_NEXT, "g_queue_pop_head"));
  gpointer data = real(queue);
  if (hand_off.armed.load() && data != nullptr && data == hand_off.task.load())
    pause_for_cancel(hand_off.paused_in_queue);
  return data;
}

extern "C" void g_dbus_connection_call(GDBusConnection *connection, const gchar *bus_name,
                                       const gchar *object_path, const gchar *interface_name,
                                       const gchar *method_name, GVariant *parameters,
                                       const GVariantType *reply_type, GDBusCallFlags flags,
                                       gint timeout_msec, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  static const auto real =
      reinterpret_cast<ConnectionCall>(dlsym(RTLD_NEXT, "g_dbus_connection_call"));
  if (hand_off.armed.load() && is_target_body(parameters))
    pause_for_cancel(hand_off.paused_in_send);
  real(connection, bus_name, object_path, interface_name, method_name, parameters, reply_type,
       flags, timeout_msec, cancellable, callback, user_data);
}

extern "C" gboolean g_dbus_connection_send_message(GDBusConnection *connection,
                                                   GDBusMessage *message,
                                                   GDBusSendMessageFlags flags,
                                                   volatile guint32 *out_serial, GError **error) {
  static const auto real =
      reinterpret_cast<SendMessage>(dlsym(RTLD_NEXT, "g_dbus_connection_send_message"));
  if (hand_off.armed.load() && is_target_body(g_dbus_message_get_body(message)))
    pause_for_cancel(hand_off.paused_in_send);
  return real(connection, message, flags, out_serial, error);
}

extern "C" void g_dbus_connection_send_message_with_reply(
    GDBusConnection *connection, GDBusMessage *message, GDBusSendMessageFlags flags,
    gint timeout_msec, volatile guint32 *out_serial, GCancellable *cancellable,
    GAsyncReadyCallback callback, gpointer user_data) {
  static const auto real = reinterpret_cast<SendMessageWithReply>(
      dlsym(RTLD_NEXT, "g_dbus_connection_send_message_with_reply"));
  if (hand_off.armed.load() && is_target_body(g_dbus_message_get_body(message)))
    pause_for_cancel(hand_off.paused_in_send);
  real(connection, message, flags, timeout_msec, out_serial, cancellable, callback, user_data);
}

namespace {

// ---- The child: a program using the library.

constexpr guint kWindow = keystore::kWindow;
// A call's bound, and a little more, as a jump of the clock.
constexpr gint64 kPastTheBoundNsec = gint64{keystore::kCallTimeoutMs + 1000} * 1000000;
// The child's bound on any one wait for its calls: below the harness's, so
// that the child says what it waited for before the test gives up on it.
constexpr gint64 kBoundUsec = 15 * G_USEC_PER_SEC;

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Says why, and ends the child at once, whatever its threads are doing.
[[noreturn]] void give_up(const std::string &line) {
  say(line);
  _exit(1);
}

// The test's next line, read a byte at a time so that nothing waits in a
// buffer unseen by poll(); "" once the test has gone.
std::string read_line() {
  std::string line;
  char c = 0;
  while (read(0, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

// Runs `context` (null: the global default) until the test writes a line.
void wait_for_go(GMainContext *context = nullptr) {
  for (;;) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    struct pollfd input = {0, POLLIN, 0};
    if (poll(&input, 1, 1) > 0) {
      read_line();
      return;
    }
  }
}

// Runs `context` until `done` holds, within kBoundUsec of real time.
bool run_until(GMainContext *context, const std::function<bool()> &done) {
  const gint64 give_up_at = real_now() + kBoundUsec;
  while (!done()) {
    if (real_now() > give_up_at)
      return false;
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_usleep(1000);
  }
  return true;
}

// Waits, without running any context, until `done` holds, within the bound.
bool wait_for(const std::function<bool()> &done) {
  const gint64 give_up_at = real_now() + kBoundUsec;
  while (!done()) {
    if (real_now() > give_up_at)
      return false;
    g_usleep(1000);
  }
  return true;
}

// A short name for how a call ended; other errors in full.
std::string describe(gboolean ok, const GError *error) {
  if (ok)
    return "ok";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return "cancelled";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return "timed-out";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return "closed";
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
    return "limits-exceeded";
  return std::string(g_quark_to_string(error->domain)) + "-" + std::to_string(error->code) + " (" +
         error->message + ")";
}

// "ok 136", or each outcome with its count, in order: "closed 64, ok 136".
std::string tally(const std::vector<std::string> &outcomes) {
  std::map<std::string, size_t> counts;
  for (const std::string &outcome : outcomes)
    counts[outcome]++;
  std::string text;
  for (const auto &[outcome, count] : counts)
    text += (text.empty() ? "" : ", ") + outcome + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

GMainContext *thread_default() {
  GMainContext *context = g_main_context_get_thread_default();
  return context != nullptr ? context : g_main_context_default();
}

// Calls of keystore_get_reference_key, call i asking for PREFIX-i of a mock
// that echoes, each started from some thread, and how each ended.
class Calls {
 public:
  Calls(const std::string &prefix, size_t count)
      : prefix_(prefix), count_(count), slots_(new Slot[count]) {
    for (size_t i = 0; i < count; i++) {
      slots_[i].owner = this;
      slots_[i].index = i;
    }
  }
  Calls(const Calls &) = delete;
  Calls &operator=(const Calls &) = delete;

  std::string input(size_t i) const { return prefix_ + "-" + std::to_string(i); }
  void start(size_t i, GCancellable *cancellable = nullptr) {
    slots_[i].context = thread_default();
    keystore_get_reference_key_async(input(i).c_str(), cancellable, on_done, &slots_[i]);
  }
  void start_all() {
    for (size_t i = 0; i < count_; i++)
      start(i);
  }
  // What the library passes its callback for call i.
  gpointer user_data(size_t i) { return &slots_[i]; }
  const std::atomic<int> *callbacks(size_t i) const { return &slots_[i].callbacks; }

  size_t size() const { return count_; }
  size_t ended() const { return ended_.load(); }
  bool all_ended() const { return ended() == count_; }

  // The outcomes of calls [from, to), or of all of them.
  std::string summary(size_t from, size_t to) const {
    std::vector<std::string> outcomes;
    for (size_t i = from; i < to; i++)
      outcomes.push_back(slots_[i].callbacks.load() > 0 ? slots_[i].outcome : "pending");
    return tally(outcomes);
  }
  std::string summary() const { return summary(0, count_); }

  // The first call whose callback did not run exactly once, in the context
  // that started it, or "" if none.
  std::string misrun() const {
    for (size_t i = 0; i < count_; i++) {
      int runs = slots_[i].callbacks.load();
      if (runs != 1)
        return input(i) + " called back " + std::to_string(runs) + " times";
      if (!slots_[i].in_own_context)
        return input(i) + " called back in another context";
    }
    return "";
  }

 private:
  struct Slot {
    Calls *owner = nullptr;
    size_t index = 0;
    GMainContext *context = nullptr;  // where it was started
    std::string outcome;              // of the first callback
    bool in_own_context = false;
    std::atomic<int> callbacks = 0;
  };

  static void on_done(GObject *, GAsyncResult *result, gpointer data) {
    auto *slot = static_cast<Slot *>(data);
    Calls *calls = slot->owner;
    gchar *output = nullptr;
    GError *error = nullptr;
    gboolean ok = keystore_get_reference_key_finish(result, &output, &error);
    std::string outcome = describe(ok, error);
    std::string expected = "GetReferenceKey:" + calls->input(slot->index);
    if (ok && g_strcmp0(output, expected.c_str()) != 0)
      outcome = std::string("wrong answer ") + (output != nullptr ? output : "(null)");
    g_free(output);
    g_clear_error(&error);
    if (slot->callbacks.load() == 0) {
      slot->outcome = outcome;
      slot->in_own_context = thread_default() == slot->context;
    }
    if (slot->callbacks.fetch_add(1) == 0)
      calls->ended_++;
  }

  std::string prefix_;
  size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<size_t> ended_ = 0;
};

// The line that says every callback of `calls` ran once, in its context.
constexpr char kEachOnce[] = "callbacks: each once, in its own context";

std::string callbacks_line(std::initializer_list<const Calls *> calls) {
  for (const Calls *c : calls) {
    std::string fault = c->misrun();
    if (!fault.empty())
      return "callbacks: " + fault;
  }
  return kEachOnce;
}

// The process's shared connection, held by the program as a daemon holds
// it, so that a closed bus does not end the program, and with a call of the
// library's made on it already; then waits for the test to set the service
// up for the scenario.
ObjectPtr<GDBusConnection> hold_shared_connection() {
  GError *error = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (!bus)
    give_up(std::string("no shared connection: ") + error->message);
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  Calls first("ready", 1);
  first.start_all();
  run_until(nullptr, [&] { return first.all_ended(); });
  say("ready " + first.summary());
  wait_for_go();
  return bus;
}

// A call of the program's own on `bus`, outside the library.
std::string raw_call(GDBusConnection *bus, const char *destination, const char *path,
                     const char *interface, const char *method) {
  GError *error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, destination, path, interface, method, nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  std::string outcome = describe(reply != nullptr, error);
  g_clear_error(&error);
  return outcome;
}

// The bus handles a connection's messages in order: once it has answered
// this, it has handled every call sent before it.
std::string bus_get_id(GDBusConnection *bus) {
  return raw_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetId");
}

std::string blocking_call(const std::string &input) {
  gchar *output = nullptr;
  GError *error = nullptr;
  gboolean ok = keystore_get_reference_key(input.c_str(), &output, &error);
  std::string outcome = describe(ok, error);
  if (ok && g_strcmp0(output, ("GetReferenceKey:" + input).c_str()) != 0)
    outcome = "wrong answer";
  g_free(output);
  g_clear_error(&error);
  return outcome;
}

// Threads with a context each, pushed as their thread-default, that start
// `per_thread` calls each with a cancellable of its own. Once the test has
// seen the calls at the service, each cancels its calls, runs its context
// until their callbacks have run, and drops it. Then the main thread's calls
// must go out and end.
int dropped_contexts(size_t threads, size_t per_thread) {
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  Calls dropped("dropped", threads * per_thread);
  std::atomic<size_t> started = 0;
  std::atomic<bool> cancel = false;
  std::atomic<size_t> unfinished = 0;
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      GMainContext *context = g_main_context_new();
      g_main_context_push_thread_default(context);
      std::vector<ObjectPtr<GCancellable>> cancellables;
      for (size_t k = 0; k < per_thread; k++) {
        cancellables.emplace_back(g_cancellable_new());
        dropped.start(t * per_thread + k, cancellables.back().get());
      }
      started++;
      while (!cancel) {
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_usleep(1000);
      }
      for (auto &cancellable : cancellables)
        g_cancellable_cancel(cancellable.get());
      if (!run_until(context, [&] {
            for (size_t k = 0; k < per_thread; k++) {
              if (dropped.callbacks(t * per_thread + k)->load() == 0)
                return false;
            }
            return true;
          }))
        unfinished++;
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
  }
  if (!wait_for([&] { return started == threads; }))
    give_up("the threads did not start their calls");
  say("started");
  wait_for_go();
  cancel = true;
  for (std::thread &thread : pool)
    thread.join();
  if (unfinished > 0)
    give_up("cancelled: " + dropped.summary());
  say("cancelled: " + dropped.summary());
  // The service has answered the cancelled calls.
  wait_for_go();
  Calls main_calls("main", 200);
  main_calls.start_all();
  run_until(nullptr, [&] { return main_calls.all_ended(); });
  say("main: " + main_calls.summary());
  say(callbacks_line({&dropped, &main_calls}));
  return 0;
}

// A thread that starts 64 calls from a context of its own and exits without
// ever running it; with the shared connection held by the program, or with
// nothing holding it, so that these are the first calls of the process.
int exited_thread(bool holding) {
  ObjectPtr<GDBusConnection> bus;
  if (holding)
    bus = hold_shared_connection();
  Calls exited("exited", kWindow);
  std::thread([&exited] {
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    exited.start_all();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }).join();
  say("thread gone");
  Calls main_calls("main", 200);
  main_calls.start_all();
  run_until(nullptr, [&] { return main_calls.all_ended(); });
  say("main: " + main_calls.summary());
  say(callbacks_line({&main_calls}));
  return 0;
}

// A thread that starts 64 calls, answered at once, and does not run its
// context until the main thread's calls have ended, or the bound has passed.
int stalled_context() {
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  Calls stalled("stalled", kWindow);
  std::atomic<bool> started = false;
  std::atomic<bool> resume = false;
  std::atomic<bool> finished = false;
  std::thread thread([&] {
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    stalled.start_all();
    started = true;
    while (!resume)
      g_usleep(1000);
    finished = run_until(context, [&] { return stalled.all_ended(); });
    // A second callback would come now.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  if (!wait_for([&] { return started.load(); }))
    give_up("the thread did not start its calls");
  say("started");
  // The service has answered the stalled thread's calls.
  wait_for_go();
  Calls main_calls("main", 200);
  main_calls.start_all();
  run_until(nullptr, [&] { return main_calls.all_ended(); });
  say("main while stalled: " + main_calls.summary());
  resume = true;
  thread.join();
  say("stalled: " + stalled.summary());
  say(callbacks_line({&stalled, &main_calls}));
  return finished ? 0 : 1;
}

// 64 calls that the service never answers, from the main thread or from a
// thread that does not run its context meanwhile, and 100 more behind them
// from the main thread; then the clock moves past a call's bound.
int bound_behind_held_window(bool stalled_holder) {
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  Calls held("held", kWindow);
  Calls queued("queued", 100);
  std::atomic<bool> started = false;
  std::atomic<bool> resume = false;
  std::thread holder;
  if (stalled_holder) {
    holder = std::thread([&] {
      GMainContext *context = g_main_context_new();
      g_main_context_push_thread_default(context);
      held.start_all();
      started = true;
      while (!resume)
        g_usleep(1000);
      run_until(context, [&] { return held.all_ended(); });
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
  } else {
    held.start_all();
    started = true;
  }
  if (!wait_for([&] { return started.load(); }))
    give_up("the calls did not start");
  say("started");
  // The service holds the window's calls.
  wait_for_go();
  queued.start_all();
  clock_offset_nsec += kPastTheBoundNsec;
  run_until(nullptr, [&] { return queued.all_ended() && (stalled_holder || held.all_ended()); });
  say("queued: " + queued.summary());
  resume = true;
  if (holder.joinable())
    holder.join();
  say("held: " + held.summary());
  say(callbacks_line({&held, &queued}));
  return 0;
}

// Three rounds of: 64 calls of the main thread held by the service, and a
// thread of its own context queueing a call with a cancellable ("target-0")
// and four without behind them. The held answers come back; while the main
// thread hands the target to the bus, a third thread cancels it. Then the
// whole window must be free again.
int cancel_during_hand_off() {
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  std::atomic<bool> stop = false;
  std::atomic<GCancellable *> to_cancel = nullptr;
  std::thread canceller([&] {
    while (!stop) {
      if (hand_off.cancel_now.exchange(false))
        g_cancellable_cancel(to_cancel.load());
      g_usleep(100);
    }
  });
  for (int round = 0; round < 3; round++) {
    const std::string name = "round " + std::to_string(round);
    // The service holds answers afresh.
    wait_for_go();
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    Calls window("window", kWindow);
    Calls target("target", 1);
    Calls behind("behind", 4);
    window.start_all();
    to_cancel = cancellable.get();
    hand_off.task = nullptr;
    hand_off.paused_in_queue = false;
    hand_off.paused_in_send = false;
    hand_off.pauses = 0;
    hand_off.callbacks = target.callbacks(0);
    hand_off.user_data = target.user_data(0);
    hand_off.armed = true;
    std::atomic<bool> started = false;
    std::thread queueing([&] {
      GMainContext *context = g_main_context_new();
      g_main_context_push_thread_default(context);
      target.start(0, cancellable.get());
      behind.start_all();
      started = true;
      run_until(context, [&] { return target.all_ended() && behind.all_ended(); });
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    if (!wait_for([&] { return started.load(); }))
      give_up("the queueing thread did not start its calls");
    say(name + " started");
    // The test releases the window's answers once the service has them.
    run_until(nullptr, [&] { return window.all_ended(); });
    queueing.join();
    hand_off.armed = false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    say(name + ": window " + window.summary() + "; target " + target.summary() + "; behind " +
        behind.summary());
    say(callbacks_line({&window, &target, &behind}));
    say(name + (hand_off.pauses > 0 ? " paused" : " never paused"));
  }
  stop = true;
  canceller.join();
  // The service holds answers again: a full window reaches it.
  wait_for_go();
  Calls after("after", kWindow + 1);
  after.start_all();
  say("after started");
  run_until(nullptr, [&] { return after.all_ended(); });
  say("after: " + after.summary());
  return 0;
}

// 100 threads in blocking calls that the service holds, beside a burst of
// 2,000 asynchronous calls.
int burst_beside_blocking() {
  constexpr size_t kBlocking = 100;
  constexpr size_t kBurst = 2000;
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  std::vector<std::string> blocking(kBlocking);
  std::atomic<size_t> blocking_done = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kBlocking; i++) {
    threads.emplace_back([&, i] {
      blocking[i] = blocking_call("blocking-" + std::to_string(i));
      blocking_done++;
    });
  }
  say("blocking started");
  // The service holds the blocking calls.
  wait_for_go();
  Calls burst("burst", kBurst);
  burst.start_all();
  say("burst started");
  // The service has what the bus let through.
  wait_for_go();
  say("synced " + bus_get_id(bus.get()));
  // The service answers from now on.
  wait_for_go();
  run_until(nullptr, [&] { return burst.all_ended() && blocking_done == kBlocking; });
  if (blocking_done < kBlocking)
    give_up("blocking calls did not end");
  for (std::thread &thread : threads)
    thread.join();
  say("burst: " + burst.summary());
  say("blocking: " + tally(blocking));
  return 0;
}

// 64 calls that time out against a service that holds them, a blocking call
// beside, then 64 more calls, another blocking call, and the program's own
// calls on the shared connection, before the service answers.
int timed_out_then_more() {
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  Calls first("first", kWindow);
  first.start_all();
  say("started");
  // The service holds them.
  wait_for_go();
  clock_offset_nsec += kPastTheBoundNsec;
  run_until(nullptr, [&] { return first.all_ended(); });
  say("first: " + first.summary());
  std::vector<std::string> blocking(2);
  std::atomic<int> blocking_done = 0;
  std::thread neighbour([&] {
    blocking[0] = blocking_call("blocking-0");
    blocking_done++;
  });
  say("blocking started");
  // The service holds it.
  wait_for_go();
  Calls more("more", kWindow);
  more.start_all();
  std::thread late_neighbour([&] {
    blocking[1] = blocking_call("blocking-1");
    blocking_done++;
  });
  say("ping " +
      raw_call(bus.get(), keystore::kServiceName, kRootPath, "org.freedesktop.DBus.Peer", "Ping"));
  say("get-id " + bus_get_id(bus.get()));
  // The service answers from now on.
  wait_for_go();
  run_until(nullptr, [&] { return more.all_ended() && blocking_done == 2; });
  if (blocking_done < 2)
    give_up("blocking calls did not end");
  neighbour.join();
  late_neighbour.join();
  say("more: " + more.summary());
  say("blocking: " + tally(blocking));
  say(callbacks_line({&first, &more}));
  return 0;
}

// 200 calls on the shared connection, 64 sent and held by the service, 136
// queued, when the connection closes: closed by the program, or by the bus
// going away and coming back while the child is stopped.
int queued_when_closed(bool by_program) {
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  Calls calls("call", 200);
  calls.start_all();
  say("started");
  // The service holds the window's calls; for a restart, the bus is back.
  wait_for_go();
  if (by_program) {
    GError *error = nullptr;
    if (!g_dbus_connection_close_sync(bus.get(), nullptr, &error))
      give_up(std::string("cannot close: ") + error->message);
    say("closed");
    // The service answers from now on.
    wait_for_go();
  }
  // The queued calls go on by themselves, with no new call to ask for a
  // connection; a call made afterwards goes too.
  Calls after("after", 1);
  run_until(nullptr, [&] { return calls.all_ended(); });
  say("in flight: " + calls.summary(0, kWindow));
  say("queued: " + calls.summary(kWindow, calls.size()));
  after.start_all();
  run_until(nullptr, [&] { return after.all_ended(); });
  say("after: " + after.summary());
  say(callbacks_line({&calls, &after}));
  return 0;
}

// 20,000 calls with a cancellable each, 64 held by the service and the rest
// queued: how many sources went to the caller's context meanwhile, and how
// many cancellable sources were made. Then every call is cancelled.
int cancellables_while_queued() {
  constexpr size_t kCalls = 20000;
  ObjectPtr<GDBusConnection> bus = hold_shared_connection();
  std::vector<ObjectPtr<GCancellable>> cancellables;
  for (size_t i = 0; i < kCalls; i++)
    cancellables.emplace_back(g_cancellable_new());
  Calls calls("call", kCalls);
  counted_context = g_main_context_default();
  counting = true;
  for (size_t i = 0; i < kCalls; i++)
    calls.start(i, cancellables[i].get());
  say("started");
  // The service holds the window's calls.
  wait_for_go();
  counting = false;
  say("sources attached " + std::to_string(sources_attached.load()));
  say("cancellable sources " + std::to_string(cancellable_sources.load()));
  for (auto &cancellable : cancellables)
    g_cancellable_cancel(cancellable.get());
  run_until(nullptr, [&] { return calls.all_ended(); });
  say("calls: " + calls.summary());
  say(callbacks_line({&calls}));
  return 0;
}

int run_child(const std::string &scenario) {
  static const std::map<std::string, std::function<int()>> kScenarios = {
      {"dropped-one-thread", [] { return dropped_contexts(1, kWindow); }},
      {"dropped-many-threads", [] { return dropped_contexts(kWindow, 1); }},
      {"exited-while-held", [] { return exited_thread(true); }},
      {"exited-first-caller", [] { return exited_thread(false); }},
      {"stalled", stalled_context},
      {"bound-same-context", [] { return bound_behind_held_window(false); }},
      {"bound-stalled-context", [] { return bound_behind_held_window(true); }},
      {"hand-off", cancel_during_hand_off},
      {"burst-beside-blocking", burst_beside_blocking},
      {"timed-out-then-more", timed_out_then_more},
      {"closed-by-program", [] { return queued_when_closed(true); }},
      {"bus-restart", [] { return queued_when_closed(false); }},
      {"cancellables-while-queued", cancellables_while_queued},
  };
  auto found = kScenarios.find(scenario);
  if (found == kScenarios.end()) {
    say("unknown scenario " + scenario);
    return 2;
  }
  return found->second();
}

// ---- The tests: a child each, against the harness's bus.

class AsyncOwner : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    mock::echo_calls();
  }
};

// Once the child holds the shared connection and has made its first call,
// the mock echoes again, with no call recorded; the test sets it up for the
// scenario and lets the child go on.
void expect_ready(Child &child) {
  ASSERT_EQ(child.next_line(), "ready ok 1");
  mock::reset();
  mock::echo_calls();
}

// The child, ready, starts its calls, and the mock holds a full window of
// them unanswered.
void fill_held_window(Child &child) {
  ASSERT_NO_FATAL_FAILURE(expect_ready(child));
  mock::hold_answers();
  child.go();
  ASSERT_EQ(child.next_line(), "started");
  mock::wait_for_calls(kWindow);
}

// How the calls of a child whose connection went from under them ended:
// those in flight failed, the queued ones and a later one were answered.
void expect_queued_calls_went_on(Child &child) {
  EXPECT_EQ(child.next_line(), "in flight: closed 64");
  EXPECT_EQ(child.next_line(), "queued: ok 136");
  EXPECT_EQ(child.next_line(), "after: ok 1");
  EXPECT_EQ(child.next_line(), kEachOnce);
  EXPECT_TRUE(child.exited_cleanly());
}

// A context whose calls were cancelled and whose callbacks all ran is
// dropped: the calls' places in the window come back once the service
// answers them, whether one thread made them all or 64 threads one each.
TEST_F(AsyncOwner, DroppedContextsKeepNoPlaceInTheWindow) {
  for (const char *scenario : {"dropped-one-thread", "dropped-many-threads"}) {
    SCOPED_TRACE(scenario);
    mock::reset();
    mock::echo_calls();
    Child child(scenario);
    ASSERT_NO_FATAL_FAILURE(fill_held_window(child));
    child.go();
    ASSERT_EQ(child.next_line(), "cancelled: cancelled 64");
    mock::release_answers();
    child.go();
    EXPECT_EQ(child.next_line(), "main: ok 200");
    EXPECT_EQ(child.next_line(), kEachOnce);
    EXPECT_TRUE(child.exited_cleanly());
  }
}

// A thread that exits with calls pending holds up nobody else's calls,
// whether the program holds the shared connection or the thread's calls
// were the first of the process and set it up.
TEST_F(AsyncOwner, ThreadThatExitsWithCallsPendingHoldsUpNobody) {
  for (const auto &[scenario, holding] :
       {std::pair{"exited-while-held", true}, std::pair{"exited-first-caller", false}}) {
    SCOPED_TRACE(scenario);
    mock::reset();
    mock::echo_calls();
    Child child(scenario);
    if (holding) {
      ASSERT_NO_FATAL_FAILURE(expect_ready(child));
      child.go();
    }
    ASSERT_EQ(child.next_line(), "thread gone");
    EXPECT_EQ(child.next_line(), "main: ok 200");
    EXPECT_EQ(child.next_line(), kEachOnce);
    EXPECT_TRUE(child.exited_cleanly());
    // The exited thread's calls went out too.
    EXPECT_EQ(mock::calls().size(), kWindow + 200u);
  }
}

// A context that is not run delays its own callbacks only: the other
// thread's calls end meanwhile, and its own callbacks run once it runs.
TEST_F(AsyncOwner, StalledContextDelaysOnlyItsOwnCallbacks) {
  Child child("stalled");
  ASSERT_NO_FATAL_FAILURE(expect_ready(child));
  child.go();
  ASSERT_EQ(child.next_line(), "started");
  mock::wait_for_calls(kWindow);
  child.go();
  EXPECT_EQ(child.next_line(), "main while stalled: ok 200");
  EXPECT_EQ(child.next_line(), "stalled: ok 64");
  EXPECT_EQ(child.next_line(), kEachOnce);
  EXPECT_TRUE(child.exited_cleanly());
}

// Calls of a hung service, and the calls queued behind them, end
// G_IO_ERROR_TIMED_OUT once their bound has passed, those queued unsent,
// whether or not the context that sent the window's calls runs.
TEST_F(AsyncOwner, CallsBehindAHeldWindowEndWithinTheirBound) {
  for (const char *scenario : {"bound-same-context", "bound-stalled-context"}) {
    SCOPED_TRACE(scenario);
    mock::reset();
    mock::echo_calls();
    Child child(scenario);
    ASSERT_NO_FATAL_FAILURE(expect_ready(child));
    mock::ignore_calls();
    child.go();
    ASSERT_EQ(child.next_line(), "started");
    mock::wait_for_calls(kWindow);
    child.go();
    EXPECT_EQ(child.next_line(), "queued: timed-out 100");
    EXPECT_EQ(child.next_line(), "held: timed-out 64");
    EXPECT_EQ(child.next_line(), kEachOnce);
    EXPECT_TRUE(child.exited_cleanly());
    EXPECT_EQ(mock::calls().size(), size_t{kWindow});
  }
}

// A queued call cancelled while it is being handed to the bus ends once, as
// cancelled, the calls beside it are answered, and its place in the window
// is not lost: afterwards a whole window's calls reach a holding service.
// A second callback would be a GLib critical, fatal here.
TEST_F(AsyncOwner, CancelDuringHandOffEndsTheCallOnce) {
  Child child("hand-off");
  ASSERT_NO_FATAL_FAILURE(expect_ready(child));
  child.go();
  for (int round = 0; round < 3; round++) {
    const std::string name = "round " + std::to_string(round);
    SCOPED_TRACE(name);
    mock::reset();
    mock::echo_calls();
    mock::hold_answers();
    child.go();
    ASSERT_EQ(child.next_line(), name + " started");
    mock::wait_for_calls(kWindow);
    mock::release_answers();
    EXPECT_EQ(child.next_line(), name + ": window ok 64; target cancelled 1; behind ok 4");
    EXPECT_EQ(child.next_line(), kEachOnce);
    ASSERT_EQ(child.next_line(), name + " paused");
  }
  mock::reset();
  mock::echo_calls();
  mock::hold_answers();
  child.go();
  ASSERT_EQ(child.next_line(), "after started");
  mock::wait_for_calls(kWindow);
  mock::release_answers();
  EXPECT_EQ(child.next_line(), "after: ok 65");
  EXPECT_TRUE(child.exited_cleanly());
}

// 100 blocking calls waiting beside a burst of 2,000: the bus's limit on a
// connection's pending calls (128 on dbus-daemon) is shared with them, and
// a call it refuses unseen waits for room rather than failing.
TEST_F(AsyncOwner, BurstBesideBlockingCallsIsNotRefused) {
  Child child("burst-beside-blocking");
  ASSERT_NO_FATAL_FAILURE(expect_ready(child));
  mock::hold_answers();
  child.go();
  ASSERT_EQ(child.next_line(), "blocking started");
  mock::wait_for_calls(100);
  child.go();
  ASSERT_EQ(child.next_line(), "burst started");
  // dbus-daemon lets 28 of the burst through beside the 100; dbus-broker
  // counts otherwise, and may let the whole window through.
  mock::wait_for_calls(128);
  child.go();
  ASSERT_EQ(child.next_line(), "synced ok");
  mock::release_answers();
  child.go();
  EXPECT_EQ(child.next_line(), "burst: ok 2000");
  EXPECT_EQ(child.next_line(), "blocking: ok 100");
  EXPECT_TRUE(child.exited_cleanly());
}

// The bus counts a call that timed out at the client until the service
// answers it. After 64 such calls, 64 more, a blocking call beside them and
// the program's own calls on the shared connection are none of them
// refused.
TEST_F(AsyncOwner, TimedOutCallsLeaveRoomForTheNextCalls) {
  Child child("timed-out-then-more");
  ASSERT_NO_FATAL_FAILURE(fill_held_window(child));
  child.go();
  ASSERT_EQ(child.next_line(), "first: timed-out 64");
  ASSERT_EQ(child.next_line(), "blocking started");
  mock::wait_for_calls(kWindow + 1);
  child.go();
  EXPECT_EQ(child.next_line(), "ping ok");
  EXPECT_EQ(child.next_line(), "get-id ok");
  mock::release_answers();
  child.go();
  EXPECT_EQ(child.next_line(), "more: ok 64");
  EXPECT_EQ(child.next_line(), "blocking: ok 2");
  EXPECT_EQ(child.next_line(), kEachOnce);
  EXPECT_TRUE(child.exited_cleanly());
}

// The shared connection closes with 64 calls sent and 136 queued: the 64
// fail G_IO_ERROR_CLOSED, as they may have reached the service; the queued
// ones were never sent on it and go on a connection that works.
TEST_F(AsyncOwner, QueuedCallsOutliveAClosedConnection) {
  Child child("closed-by-program");
  ASSERT_NO_FATAL_FAILURE(fill_held_window(child));
  child.go();
  ASSERT_EQ(child.next_line(), "closed");
  mock::release_answers();
  child.go();
  expect_queued_calls_went_on(child);
}

// The same when the bus goes and comes back. The child is stopped meanwhile,
// so that it finds the new bus already there when it sees the old one gone.
// Run last in its process: it restarts the bus.
TEST_F(AsyncOwner, QueuedCallsOutliveABusRestart) {
  Child child("bus-restart");
  ASSERT_NO_FATAL_FAILURE(fill_held_window(child));
  ASSERT_TRUE(child.suspend());
  kill_bus();
  restart_bus();
  mock::echo_calls();
  child.resume();
  child.go();
  expect_queued_calls_went_on(child);
}

// Waiting calls with a cancellable each attach nothing per call to the
// caller's context, whose every iteration would otherwise visit them all,
// nor make a cancellable source each: what may be attached is bounded by
// the window, not by the calls waiting.
TEST_F(AsyncOwner, QueuedCancellableCallsAttachNoSourceEach) {
  Child child("cancellables-while-queued");
  ASSERT_NO_FATAL_FAILURE(fill_held_window(child));
  child.go();
  int attached = -1;
  int made = -1;
  std::string line = child.next_line();
  ASSERT_EQ(std::sscanf(line.c_str(), "sources attached %d", &attached), 1) << line;
  line = child.next_line();
  ASSERT_EQ(std::sscanf(line.c_str(), "cancellable sources %d", &made), 1) << line;
  EXPECT_LE(attached, int{2 * kWindow});
  EXPECT_LE(made, int{2 * kWindow});
  mock::release_answers();
  EXPECT_EQ(child.next_line(), "calls: cancelled 20000");
  EXPECT_EQ(child.next_line(), kEachOnce);
  EXPECT_TRUE(child.exited_cleanly());
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *scenario = child_scenario(argc, argv))
    return run_child(scenario);
  return run_tests(argc, argv, Setup::kBusAndMock);
}
