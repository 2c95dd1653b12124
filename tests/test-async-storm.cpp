// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// libkeystore-async under a randomized storm. A child process (this binary
// again, with --child=storm:SEED:MILLISECONDS) makes the calls: threads with
// contexts of their own, some of which stall, finish and drop their context,
// drop it with calls pending, or exit with calls pending; cancellables of
// their own or shared, cancelled before, right after or long after the call,
// from the same thread or another; service errors asked for per call;
// closes of the shared connection; blocking calls beside. The test process
// owns the bus and the mock, and meanwhile delays, fails, holds, suspends
// and kills the mock and restarts the bus. Both draw their schedule from the
// seed, which the test prints; KEYSTORE_STORM_SEED replays one (the threads'
// interleaving is the machine's), KEYSTORE_STORM_SECONDS sets the length.
//
// Afterwards: every callback of a context that kept running ran exactly
// once, and every callback that ran did so once, in its own context; each
// such call ended before the storm's end and a drain; the mock saw no call
// cancelled before its _async, nor one cancelled while queued behind a full
// window; and the whole window is free again.
#include <glib-unix.h>
#include <keystore-async.h>
#include <keystore.h>

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "async-call.h"
#include "child-process.h"
#include "mock-protocol.h"

using namespace keystore_test;

namespace {

#ifdef KEYSTORE_STORM_SANITIZED
constexpr guint kDefaultStormMs = 2000;
#else
constexpr guint kDefaultStormMs = 4000;
#endif
// How long calls of running contexts may take to end once the storm is over
// and the service answers again; far below the library's own bound, far
// above what an answering service takes.
constexpr gint64 kDrainUs = 20 * G_USEC_PER_SEC;
// Any other bounded wait of either process.
constexpr gint64 kWaitUs = 20 * G_USEC_PER_SEC;
// After the storm, the child gives up on itself, as a library that deadlocks
// would leave it: past its own bounds, below the test's timeout.
constexpr gint64 kChildBoundUs = 90 * G_USEC_PER_SEC;

constexpr int kSlots = 8;
constexpr int kBlockingThreads = 3;
// Calls cancelled behind a full window at the end.
constexpr guint kQueuedCancelled = 16;

class Rng {
 public:
  explicit Rng(guint64 seed) : engine_(seed) {}
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }

 private:
  std::mt19937_64 engine_;
};

// The tag a call carries in its first text argument, which the mock logs
// and echoes back.
std::string tag_of(guint id) { return "id:" + std::to_string(id) + ";"; }

// The ids of the tags in `text`.
void ids_in(const std::string &text, std::set<guint> *ids) {
  for (size_t at = text.find("id:"); at != std::string::npos; at = text.find("id:", at + 3)) {
    size_t end = text.find(';', at);
    if (end == std::string::npos)
      break;
    std::string digits = text.substr(at + 3, end - at - 3);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      ids->insert(static_cast<guint>(std::stoul(digits)));
  }
}

// ---- The child: the program under the storm.

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const guint8 kData[] = {0x00, 0x01, 0x02};

// The operations the storm calls: each takes its tag as first text.
struct Op {
  void (*start)(const char *text, GCancellable *c, GAsyncReadyCallback cb, gpointer d);
  // Whether it succeeded, and the echoed answer, if any.
  gboolean (*finish)(GAsyncResult *r, std::string *answer, GError **e);
  bool echoes;
};

template <typename F>
gboolean finish_text(F finish, GAsyncResult *r, std::string *answer, GError **e) {
  gchar *text = nullptr;
  gboolean ok = finish(r, &text, e);
  if (ok && text != nullptr)
    *answer = text;
  g_free(text);
  return ok;
}

template <typename F>
gboolean finish_bytes(F finish, GAsyncResult *r, std::string *answer, GError **e) {
  guint8 *bytes = nullptr;
  gsize length = 0;
  gboolean ok = finish(r, &bytes, &length, e);
  if (ok && bytes != nullptr)
    answer->assign(reinterpret_cast<const char *>(bytes), length);
  g_free(bytes);
  return ok;
}

const Op kOps[] = {
    {[](const char *t, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
       keystore_get_reference_key_async(t, c, cb, d);
     },
     [](GAsyncResult *r, std::string *a, GError **e) {
       return finish_text(keystore_get_reference_key_finish, r, a, e);
     },
     true},
    {[](const char *t, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
       keystore_protect_key_async(t, nullptr, c, cb, d);
     },
     [](GAsyncResult *r, std::string *a, GError **e) {
       return finish_text(keystore_protect_key_finish, r, a, e);
     },
     true},
    {[](const char *t, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
       keystore_get_certificate_chain_async(t, c, cb, d);
     },
     [](GAsyncResult *r, std::string *a, GError **e) {
       return finish_text(keystore_get_certificate_chain_finish, r, a, e);
     },
     true},
    {[](const char *t, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
       keystore_delete_key_async(t, c, cb, d);
     },
     [](GAsyncResult *r, std::string *, GError **e) { return keystore_delete_key_finish(r, e); },
     false},
    {[](const char *t, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
       keystore_ec_sign_async(t, "p", kData, sizeof kData, c, cb, d);
     },
     [](GAsyncResult *r, std::string *a, GError **e) {
       return finish_bytes(keystore_ec_sign_finish, r, a, e);
     },
     true},
    {[](const char *t, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
       keystore_aes_encrypt_async(t, "p", kData, sizeof kData, kData, 1, c, cb, d);
     },
     [](GAsyncResult *r, std::string *a, GError **e) {
       return finish_bytes(keystore_aes_encrypt_finish, r, a, e);
     },
     true},
};

// The methods of kOps, whose answers the test delays.
const char *const kMethods[] = {"GetReferenceKey", "ProtectKey", "GetCertificateChain",
                                "DeleteKey",       "ECSign",     "AesEncrypt"};

// A context's time under the storm: a thread runs it until it drops it.
struct Life {
  GMainContext *context = nullptr;  // a reference, for good
  std::atomic<int> outstanding = 0;
  // It ran until its calls had ended, or until the end of the storm and the
  // drain: each of its calls must have had its callback.
  bool kept_running = false;
};

enum class Cancel { kNone, kBefore, kRightAfter, kLater, kShared, kFromAnotherThread };
const char *const kCancelNames[] = {
    "uncancelled",     "cancelled before", "cancelled at once",
    "cancelled later", "shared",           "cancelled by another thread"};

struct Record {
  guint id = 0;
  Life *life = nullptr;
  const Op *op = nullptr;
  Cancel cancel = Cancel::kNone;
  bool cancelled_before = false;  // its cancellable was cancelled before _async
  std::atomic<int> callbacks = 0;
};

// Everything the child keeps until it reports. Never freed: a dropped
// context may still hold a call's record.
struct Storm {
  guint64 seed = 0;
  gint64 end = 0;  // monotonic, when no more calls start
  std::atomic<bool> over = false;
  std::atomic<gint64> drain_deadline = 0;  // set once the test has settled the service

  std::mutex mutex;
  std::deque<Record> records;
  std::deque<Life> lives;
  std::vector<std::string> problems;
  size_t problems_dropped = 0;
  std::map<std::string, int> outcomes;  // "ok", "cancelled", or "DOMAIN CODE"
  // The cancellables several threads share, replaced once cancelled.
  std::vector<GCancellable *> shared;
  // Cancellables for the other thread to cancel, and when.
  std::vector<std::pair<gint64, GCancellable *>> cancel_later;
  std::atomic<guint> next_id = 1;
};

Storm &storm() {
  static Storm *instance = new Storm;
  return *instance;
}

void problem(const std::string &text) {
  Storm &s = storm();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.problems.size() < 40)
    s.problems.push_back(text);
  else
    s.problems_dropped++;
}

// An error as "domain nick", "domain code" where the domain has no enum.
std::string describe_error(const GError *error) {
  GType type = error->domain == G_IO_ERROR     ? G_TYPE_IO_ERROR_ENUM
               : error->domain == G_DBUS_ERROR ? G_TYPE_DBUS_ERROR
                                               : G_TYPE_INVALID;
  if (type != G_TYPE_INVALID) {
    g_autoptr(GEnumClass) codes = G_ENUM_CLASS(g_type_class_ref(type));
    if (const GEnumValue *value = g_enum_get_value(codes, error->code))
      return std::string(g_quark_to_string(error->domain)) + " " + value->value_nick;
  }
  return std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code);
}

void count_outcome(const std::string &outcome) {
  Storm &s = storm();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.outcomes[outcome]++;
}

// GLib's warnings and criticals (a task returned twice, say) are recorded
// and reported rather than fatal, so that the storm runs on to its checks.
GLogWriterOutput record_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
    return G_LOG_WRITER_HANDLED;
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
      problem(std::string("logged: ") + static_cast<const char *>(fields[i].value));
  }
  return G_LOG_WRITER_HANDLED;
}

Life *new_life() {
  Storm &s = storm();
  std::lock_guard<std::mutex> lock(s.mutex);
  Life &life = s.lives.emplace_back();
  life.context = g_main_context_new();
  return &life;
}

// Stops running the context for good, with whatever it has pending: its
// callbacks are never seen, which is allowed. The reference stays, so that
// leak checkers see what GLib's tasks keep through it as reachable.
void drop(Life *life) { g_main_context_pop_thread_default(life->context); }

GMainContext *current_context() {
  GMainContext *context = g_main_context_get_thread_default();
  return context != nullptr ? context : g_main_context_default();
}

void check_outcome(Record *record, GAsyncResult *result) {
  int count = ++record->callbacks;
  std::string id = std::to_string(record->id);
  if (count > 1)
    problem("call " + id + ": callback ran " + std::to_string(count) + " times");
  if (current_context() != record->life->context || !g_main_context_is_owner(record->life->context))
    problem("call " + id + ": callback ran outside the context that started it");
  std::string answer;
  GError *error = nullptr;
  gboolean ok = record->op->finish(result, &answer, &error);
  if (ok) {
    count_outcome("ok");
    if (record->op->echoes && answer.find(tag_of(record->id)) == std::string::npos)
      problem("call " + id + ": answered with another call's answer: " + answer);
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    count_outcome("cancelled");
  } else {
    count_outcome(describe_error(error));
  }
  if (record->cancelled_before && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    problem("call " + id + ": cancelled before it started, yet not G_IO_ERROR_CANCELLED");
  g_clear_error(&error);
  record->life->outstanding--;
}

void on_done(GObject *, GAsyncResult *result, gpointer data) {
  check_outcome(static_cast<Record *>(data), result);
}

GCancellable *take_shared(Rng &rng) {
  Storm &s = storm();
  std::lock_guard<std::mutex> lock(s.mutex);
  return G_CANCELLABLE(g_object_ref(s.shared[rng.between(0, int(s.shared.size()) - 1)]));
}

// Starts one call in the thread-default context, `life`'s. A cancellable
// to cancel later in this thread goes to `later`.
void start_call(Life *life, Rng &rng, std::vector<GCancellable *> *later) {
  Storm &s = storm();
  Record *record;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    record = &s.records.emplace_back();
  }
  record->id = s.next_id++;
  record->life = life;
  record->op = &kOps[rng.between(0, G_N_ELEMENTS(kOps) - 1)];
  int pick = rng.between(0, 99);
  record->cancel = pick < 40   ? Cancel::kNone
                   : pick < 50 ? Cancel::kBefore
                   : pick < 60 ? Cancel::kRightAfter
                   : pick < 75 ? Cancel::kLater
                   : pick < 90 ? Cancel::kShared
                               : Cancel::kFromAnotherThread;
  g_autoptr(GCancellable) cancellable = nullptr;
  if (record->cancel == Cancel::kShared)
    cancellable = take_shared(rng);
  else if (record->cancel != Cancel::kNone)
    cancellable = g_cancellable_new();
  if (record->cancel == Cancel::kBefore)
    g_cancellable_cancel(cancellable);
  // A shared one cancelled by now stays so; one cancelled meanwhile may not
  // count as before.
  record->cancelled_before = cancellable != nullptr && g_cancellable_is_cancelled(cancellable);
  std::string text = tag_of(record->id);
  if (rng.chance(0.1))
    text = "error:com.zelk.Keystore1.Error.Command " + text;
  life->outstanding++;
  record->op->start(text.c_str(), cancellable, on_done, record);
  switch (record->cancel) {
    case Cancel::kRightAfter:
      g_cancellable_cancel(cancellable);
      break;
    case Cancel::kLater:
      later->push_back(G_CANCELLABLE(g_object_ref(cancellable)));
      break;
    case Cancel::kFromAnotherThread: {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.cancel_later.emplace_back(g_get_monotonic_time() + rng.between(0, 300) * 1000,
                                  G_CANCELLABLE(g_object_ref(cancellable)));
      break;
    }
    default:
      break;
  }
}

void start_calls(Life *life, Rng &rng, std::vector<GCancellable *> *later) {
  int pick = rng.between(0, 99);
  int n = pick < 75 ? rng.between(1, 3) : pick < 96 ? rng.between(4, 20) : rng.between(40, 100);
  // However long the service stalls, a context keeps a bounded backlog.
  if (life->outstanding > 400)
    return;
  for (int i = 0; i < n; i++)
    start_call(life, rng, later);
}

// Cancels some of the cancellables kept for later, all of them with `all`.
void cancel_some(Rng &rng, std::vector<GCancellable *> *later, bool all) {
  std::erase_if(*later, [&](GCancellable *c) {
    if (!all && !rng.chance(0.2))
      return false;
    g_cancellable_cancel(c);
    g_object_unref(c);
    return true;
  });
}

void forget(std::vector<GCancellable *> *later) {
  for (GCancellable *c : *later)
    g_object_unref(c);
  later->clear();
}

void iterate_for(GMainContext *context, gint64 us) {
  const gint64 until = g_get_monotonic_time() + us;
  do {
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_usleep(1000);
  } while (g_get_monotonic_time() < until);
}

bool storm_over() { return g_get_monotonic_time() >= storm().end; }

// A thread that starts calls in a context of its own and exits with them
// pending.
void exiting_thread(guint64 seed) {
  Rng rng(seed);
  Life *life = new_life();
  g_main_context_push_thread_default(life->context);
  std::vector<GCancellable *> later;
  int bursts = rng.between(1, 3);
  for (int i = 0; i < bursts; i++)
    start_calls(life, rng, &later);
  if (rng.chance(0.5))
    iterate_for(life->context, rng.between(0, 5) * 1000);
  cancel_some(rng, &later, false);
  forget(&later);
  drop(life);
}

enum class Fate { kRuns, kFinishes, kDropped };

// One slot of the storm: lives one after the other, each with its own
// context in this thread, until the storm is over; then the last one, if
// still running, runs until its calls have ended.
void slot_thread(int slot) {
  Storm &s = storm();
  Rng rng(s.seed * 1000003 + slot);
  Life *life = nullptr;
  std::vector<GCancellable *> later;
  while (!storm_over()) {
    life = new_life();
    g_main_context_push_thread_default(life->context);
    int pick = rng.between(0, 99);
    Fate fate = pick < 50 ? Fate::kRuns : pick < 75 ? Fate::kFinishes : Fate::kDropped;
    int steps = rng.between(5, 80);
    for (int step = 0; (fate == Fate::kRuns || step < steps) && !storm_over(); step++) {
      start_calls(life, rng, &later);
      cancel_some(rng, &later, false);
      if (rng.chance(0.02)) {
        // Stalled: no iteration for a while, calls pending.
        g_usleep(rng.between(100, 1500) * 1000);
      }
      if (rng.chance(0.02)) {
        std::thread exiting(exiting_thread, guint64(rng.between(0, G_MAXINT)));
        exiting.join();
      }
      iterate_for(life->context, rng.between(1, 20) * 1000);
    }
    if (fate == Fate::kRuns || storm_over())
      break;
    if (fate == Fate::kFinishes) {
      // As a careful program does: cancel or await every call, run the
      // context until their callbacks have run, then drop it.
      cancel_some(rng, &later, rng.chance(0.5));
      while (life->outstanding > 0 && !storm_over())
        iterate_for(life->context, 1000);
      if (life->outstanding > 0)
        break;  // still running when the storm ends
      life->kept_running = true;
    }
    forget(&later);
    drop(life);
    life = nullptr;
  }
  forget(&later);
  if (life == nullptr)
    return;
  // Runs on until the test has settled the service and then until every
  // call has ended, within the drain.
  while (true) {
    gint64 deadline = s.drain_deadline;
    if (deadline != 0 && (life->outstanding <= 0 || g_get_monotonic_time() > deadline))
      break;
    iterate_for(life->context, 1000);
  }
  life->kept_running = true;
  drop(life);
}

// Cancels cancellables of other threads when due and the shared ones now
// and then, and closes the shared connection now and then.
void chaos_thread() {
  Storm &s = storm();
  Rng rng(s.seed * 31337 + 1);
  gint64 next_shared = 0;
  gint64 next_close = g_get_monotonic_time() + rng.between(200, 1500) * 1000;
  while (true) {
    bool over = storm_over();
    gint64 now = g_get_monotonic_time();
    std::vector<GCancellable *> due;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      std::erase_if(s.cancel_later, [&](const auto &entry) {
        if (!over && entry.first > now)
          return false;
        due.push_back(entry.second);
        return true;
      });
      if (now >= next_shared && !over) {
        auto &shared = s.shared[rng.between(0, int(s.shared.size()) - 1)];
        due.push_back(shared);
        shared = g_cancellable_new();
        next_shared = now + rng.between(20, 300) * 1000;
      }
    }
    for (GCancellable *c : due) {
      g_cancellable_cancel(c);
      g_object_unref(c);
    }
    if (over)
      return;
    if (now >= next_close) {
      g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (bus != nullptr)
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
      next_close = now + rng.between(300, 2000) * 1000;
    }
    g_usleep(rng.between(1, 10) * 1000);
  }
}

std::atomic<int> blocking_running = 0;

void blocking_thread(int index, std::map<std::string, int> *outcomes) {
  Rng rng(storm().seed * 65537 + index);
  int n = 0;
  while (!storm_over()) {
    std::string tag = "blk:" + std::to_string(index) + "-" + std::to_string(n++) + ";";
    gchar *output = nullptr;
    GError *error = nullptr;
    if (keystore_get_reference_key(tag.c_str(), &output, &error)) {
      (*outcomes)["ok"]++;
      if (output == nullptr || std::string(output).find(tag) == std::string::npos)
        problem("blocking call answered with another call's answer");
    } else {
      (*outcomes)[describe_error(error)]++;
    }
    g_free(output);
    g_clear_error(&error);
    g_usleep(rng.between(0, 20) * 1000);
  }
  blocking_running--;
}

// Waits, with the default context running, until the test writes a line.
void wait_for_go() {
  bool go = false;
  g_unix_fd_add(
      0, G_IO_IN,
      [](gint, GIOCondition, gpointer data) {
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr)
          _exit(4);  // the test has gone
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &go);
  while (!go)
    g_main_context_iteration(nullptr, TRUE);
}

// Runs the default context until `done` holds or the bound has passed.
bool run_default_until(const std::function<bool()> &done, gint64 bound_us) {
  const gint64 until = g_get_monotonic_time() + bound_us;
  while (!done() && g_get_monotonic_time() < until)
    iterate_for(nullptr, 1000);
  return done();
}

std::string describe_outcomes(const std::map<std::string, int> &outcomes) {
  std::string line;
  for (const auto &[what, count] : outcomes)
    line += " [" + what + "] " + std::to_string(count);
  return line;
}

// Prints `ids` as lines "WHAT ID ID ...".
void say_ids(const char *what, const std::vector<guint> &ids) {
  for (size_t i = 0; i < ids.size(); i += 100) {
    std::string line = what;
    for (size_t j = i; j < ids.size() && j < i + 100; j++)
      line += " " + std::to_string(ids[j]);
    say(line);
  }
}

// The calls of the final checks, in the default context of the main thread.
struct FinalCall {
  Record record;
  bool done = false;
};

void on_final(GObject *, GAsyncResult *result, gpointer data) {
  auto *call = static_cast<FinalCall *>(data);
  check_outcome(&call->record, result);
  call->done = true;
}

int run_storm(guint64 seed, guint storm_ms) {
  // The bus is killed under this process on purpose: GDBus would end it
  // with SIGTERM for every shared connection that loses it.
  std::signal(SIGTERM, SIG_IGN);
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_writer_func(record_log, nullptr, nullptr);
  Storm &s = storm();
  s.seed = seed;
  for (int i = 0; i < 3; i++)
    s.shared.push_back(g_cancellable_new());
  s.end = g_get_monotonic_time() + gint64{storm_ms} * 1000;
  std::thread([] {
    while (g_get_monotonic_time() < storm().end + kChildBoundUs)
      g_usleep(100000);
    say("problem the child was still running " + std::to_string(kChildBoundUs / G_USEC_PER_SEC) +
        " s after the storm");
    _exit(5);
  }).detach();
  say("running");

  std::vector<std::thread> threads;
  for (int slot = 0; slot < kSlots; slot++)
    threads.emplace_back(slot_thread, slot);
  threads.emplace_back(chaos_thread);
  std::vector<std::map<std::string, int>> blocking_outcomes(kBlockingThreads);
  blocking_running = kBlockingThreads;
  for (int i = 0; i < kBlockingThreads; i++)
    threads.emplace_back(blocking_thread, i, &blocking_outcomes[i]);

  // The default context runs here, as in any program's main(): GLib
  // dispatches the closing of a shared connection made outside any
  // thread-default context in it.
  run_default_until(storm_over, gint64{storm_ms} * 1000 + G_USEC_PER_SEC);
  say("storm over");
  wait_for_go();
  s.drain_deadline = g_get_monotonic_time() + kDrainUs;
  // The blocking calls may wait for the service, which answers by now.
  if (!run_default_until([] { return blocking_running == 0; }, kDrainUs)) {
    problem("blocking calls still waiting after the drain");
    for (const std::string &p : s.problems)
      say("problem " + p);
    say("drained");
    _exit(3);  // their threads cannot be joined
  }
  for (std::thread &t : threads)
    t.join();

  std::vector<guint> cancelled_before;
  size_t calls = 0, unended = 0, dropped_calls = 0, lives = 0, dropped_lives = 0;
  std::vector<std::string> unended_ids;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    calls = s.records.size();
    for (const Record &r : s.records) {
      if (r.cancelled_before)
        cancelled_before.push_back(r.id);
      if (r.callbacks > 0)
        continue;
      if (r.life->kept_running) {
        unended++;
        if (unended_ids.size() < 10)
          unended_ids.push_back(std::to_string(r.id) + " (" +
                                kCancelNames[static_cast<int>(r.cancel)] + ")");
      } else {
        dropped_calls++;
      }
    }
    lives = s.lives.size();
    for (const Life &l : s.lives)
      dropped_lives += !l.kept_running;
  }
  if (unended > 0) {
    std::string ids;
    for (const std::string &id : unended_ids)
      ids += (ids.empty() ? "" : ", ") + id;
    problem(std::to_string(unended) + " calls of contexts that kept running never ended: " + ids +
            (unended > unended_ids.size() ? ", ..." : ""));
  }
  std::map<std::string, int> blocking;
  for (const auto &o : blocking_outcomes) {
    for (const auto &[what, count] : o)
      blocking[what] += count;
  }
  say("stats calls " + std::to_string(calls) + ", contexts " + std::to_string(lives) +
      ", dropped early " + std::to_string(dropped_lives) + " (their callbacks unseen " +
      std::to_string(dropped_calls) + "), outcomes" + describe_outcomes(s.outcomes) + "; blocking" +
      describe_outcomes(blocking));
  say_ids("cancelled-before", cancelled_before);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string &p : s.problems)
      say("problem " + p);
    if (s.problems_dropped > 0)
      say("problem ... and " + std::to_string(s.problems_dropped) + " more");
    s.problems.clear();
    s.problems_dropped = 0;
  }
  say("drained");

  // The window: the test holds the answers; kWindow calls must reach the
  // mock at once, and calls cancelled behind them never.
  wait_for_go();
  Life *main_life = &s.lives.emplace_back();
  main_life->context = g_main_context_ref(g_main_context_default());
  std::deque<FinalCall> finals;
  auto start_final = [&](GCancellable *cancellable) {
    FinalCall &f = finals.emplace_back();
    f.record.id = s.next_id++;
    f.record.life = main_life;
    f.record.op = &kOps[0];
    main_life->outstanding++;
    kOps[0].start(tag_of(f.record.id).c_str(), cancellable, on_final, &f);
    return f.record.id;
  };
  guint first = 0;
  for (guint i = 0; i < keystore::kWindow; i++) {
    guint id = start_final(nullptr);
    if (i == 0)
      first = id;
  }
  say("window " + std::to_string(first) + " " + std::to_string(keystore::kWindow));
  wait_for_go();
  std::vector<guint> queued;
  for (guint i = 0; i < kQueuedCancelled; i++) {
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    queued.push_back(start_final(cancellable));
    g_cancellable_cancel(cancellable);
  }
  guint tail = start_final(nullptr);
  say_ids("queued-cancelled", queued);
  say("tail " + std::to_string(tail));
  wait_for_go();
  bool ended = run_default_until(
      [&] {
        for (const FinalCall &f : finals) {
          if (!f.done)
            return false;
        }
        return true;
      },
      kWaitUs);
  size_t done = 0;
  for (const FinalCall &f : finals)
    done += f.done;
  say("final ended " + std::to_string(done) + " of " + std::to_string(finals.size()));
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::string &p : s.problems)
      say("problem " + p);
  }
  say("done");
  if (!ended)
    _exit(3);  // the library may still call into `finals`
  return 0;
}

int run_child(const std::string &scenario) {
  guint64 seed = 0;
  guint storm_ms = 0;
  if (std::sscanf(scenario.c_str(), "storm:%" G_GUINT64_FORMAT ":%u", &seed, &storm_ms) != 2) {
    say("unknown scenario " + scenario);
    return 2;
  }
  return run_storm(seed, storm_ms);
}

// ---- The test: owns the bus and the mock, and storms them.

// The mock's controls that the harness does not offer, over a connection of
// the test's own, opened again after each restart of the bus.
class Controls {
 public:
  ~Controls() { forget(); }

  void forget() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_clear_object(&connection_);
    }
  }

  VariantPtr call(const char *method, GVariant *args, const char *reply_type) {
    VariantPtr owned(args != nullptr ? g_variant_ref_sink(args) : nullptr);
    if (connection_ == nullptr) {
      g_autoptr(GError) error = nullptr;
      connection_ = g_dbus_connection_new_for_address_sync(
          bus_address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (connection_ == nullptr) {
        ADD_FAILURE() << "mock controls: " << error->message;
        return nullptr;
      }
      g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    g_autoptr(GError) error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_, mock_protocol::kServiceName, mock_protocol::kControlPath,
        mock_protocol::kControlInterface, method, owned.get(), G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kWaitUs / 1000, nullptr, &error));
    if (!reply)
      ADD_FAILURE() << "mock " << method << ": " << error->message;
    return reply;
  }

  void set_delay(const char *method, guint ms) {
    call("SetDelay", g_variant_new("(su)", method, ms), "()");
  }

  // Adds the ids of the calls the mock has logged since its start or reset.
  void harvest(std::set<guint> *seen) {
    VariantPtr reply = call("GetCallLog", nullptr, "(as)");
    if (!reply)
      return;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const gchar *line = nullptr;
    while (g_variant_iter_next(iter, "&s", &line))
      ids_in(line, seen);
  }

 private:
  GDBusConnection *connection_ = nullptr;
};

// The fault the test plays on the service, one at a time, each undone
// before the next.
void play_faults(Rng &rng, gint64 end, Controls &controls, std::set<guint> *seen) {
  auto pause = [&](int low_ms, int high_ms) { g_usleep(rng.between(low_ms, high_ms) * 1000); };
  while (g_get_monotonic_time() < end) {
    pause(30, 250);
    switch (rng.between(0, 6)) {
      case 0:  // slow answers for one method, or none
        controls.set_delay(kMethods[rng.between(0, G_N_ELEMENTS(kMethods) - 1)],
                           rng.chance(0.5) ? 0 : rng.between(1, 300));
        break;
      case 1:  // every call fails for a while
        mock::fail_with("com.zelk.Keystore1.Error.Internal", "storm");
        pause(20, 300);
        mock::echo_calls();
        break;
      case 2:  // answers held, the window full and the queue growing
        mock::hold_answers();
        pause(50, 800);
        mock::release_answers();
        break;
      case 3:  // the service hangs
        suspend_mock();
        pause(50, 800);
        resume_mock();
        break;
      case 4:  // the service goes and comes back
        controls.harvest(seen);
        stop_mock();
        pause(0, 300);
        start_mock();
        mock::echo_calls();
        break;
      case 5:  // the bus goes and comes back
        controls.harvest(seen);
        controls.forget();
        kill_bus();
        pause(0, 300);
        restart_bus();
        mock::echo_calls();
        break;
      default:  // a quiet spell
        pause(50, 300);
        break;
    }
  }
  for (const char *method : kMethods)
    controls.set_delay(method, 0);
  mock::echo_calls();
}

// The ids on the child's lines "WHAT ID ID ..." that begin with `what`.
bool take_ids(const std::string &line, const std::string &what, std::vector<guint> *ids) {
  if (line.rfind(what + " ", 0) != 0)
    return false;
  std::istringstream words(line.substr(what.size()));
  guint id;
  while (words >> id)
    ids->push_back(id);
  return true;
}

guint64 storm_seed() {
  if (const char *chosen = g_getenv("KEYSTORE_STORM_SEED"))
    return g_ascii_strtoull(chosen, nullptr, 10);
  return static_cast<guint32>(g_get_real_time() ^ (getpid() << 16));
}

guint storm_ms() {
  if (const char *chosen = g_getenv("KEYSTORE_STORM_SECONDS"))
    return static_cast<guint>(g_ascii_strtod(chosen, nullptr) * 1000);
  return kDefaultStormMs;
}

class AsyncStorm : public MockTest {};

TEST_F(AsyncStorm, CallsEndOnceInTheirContextsAndTheWindowComesBack) {
  const guint64 seed = storm_seed();
  const guint ms = storm_ms();
  std::printf("seed %" G_GUINT64_FORMAT " (replay with KEYSTORE_STORM_SEED=%" G_GUINT64_FORMAT
              "), %u ms\n",
              seed, seed, ms);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  mock::echo_calls();
  Controls controls;
  std::set<guint> seen;
  Rng rng(seed);

  std::string scenario = "storm:" + std::to_string(seed) + ":" + std::to_string(ms);
  Child child(scenario.c_str());
  ASSERT_EQ(child.next_line(), "running");
  play_faults(rng, g_get_monotonic_time() + gint64{ms} * 1000, controls, &seen);
  ASSERT_EQ(child.next_line(), "storm over");
  child.go();

  std::vector<guint> cancelled_before;
  for (std::string line = child.next_line(); line != "drained"; line = child.next_line()) {
    ASSERT_FALSE(line.empty()) << "the child ended during the drain";
    if (take_ids(line, "cancelled-before", &cancelled_before))
      continue;
    if (line.rfind("problem ", 0) == 0)
      ADD_FAILURE() << line.substr(8);
    else
      std::printf("%s\n", line.c_str());
  }
  controls.harvest(&seen);
  size_t sent = 0;
  for (guint id : cancelled_before)
    sent += seen.count(id);
  EXPECT_EQ(sent, 0u) << "of " << cancelled_before.size()
                      << " calls cancelled before their _async reached the mock";

  // The service answers nothing until the window's worth has arrived.
  controls.call("Reset", nullptr, "()");
  mock::echo_calls();
  mock::hold_answers();
  child.go();
  guint first = 0, count = 0;
  std::string window = child.next_line();
  ASSERT_EQ(std::sscanf(window.c_str(), "window %u %u", &first, &count), 2) << window;
  auto window_seen = [&] {
    std::set<guint> now;
    controls.harvest(&now);
    guint n = 0;
    for (guint id = first; id < first + count; id++)
      n += now.count(id);
    return n;
  };
  guint reached = 0;
  const gint64 give_up = g_get_monotonic_time() + kWaitUs;
  while ((reached = window_seen()) < count && g_get_monotonic_time() < give_up)
    g_usleep(10000);
  EXPECT_EQ(reached, count) << "calls of the window reached the holding mock";
  child.go();
  std::vector<guint> queued;
  std::string line;
  while (take_ids(line = child.next_line(), "queued-cancelled", &queued)) {
  }
  guint tail = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "tail %u", &tail), 1) << line;
  mock::release_answers();
  child.go();
  for (line = child.next_line(); line != "done"; line = child.next_line()) {
    ASSERT_FALSE(line.empty()) << "the child ended before its last calls did";
    const std::string all = std::to_string(count + kQueuedCancelled + 1);
    if (line.rfind("problem ", 0) == 0) {
      ADD_FAILURE() << line.substr(8);
    } else if (line.rfind("final ", 0) == 0) {
      EXPECT_EQ(line, "final ended " + all + " of " + all);
    }
  }
  std::set<guint> last;
  controls.harvest(&last);
  size_t queued_sent = 0;
  for (guint id : queued)
    queued_sent += last.count(id);
  EXPECT_EQ(queued_sent, 0u) << "of " << queued.size()
                             << " calls cancelled while queued reached the mock";
  EXPECT_EQ(last.count(tail), 1u) << "the call behind them did not reach the mock";
  EXPECT_TRUE(child.exited_cleanly()) << "the child failed; a sanitizer's report would be above";
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *scenario = child_scenario(argc, argv))
    return run_child(scenario);
  return run_tests(argc, argv, Setup::kBusAndMock);
}
