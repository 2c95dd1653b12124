// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The cost of a library call against its floor: the same call written
// directly on GDBus, with the same copies in and out, in the same process,
// on the same private bus, against an echo service.
//
// The harness keeps its own reference to the shared system-bus connection,
// which would hide what a caller without one pays, so the benchmarks run in a
// child process that has nothing of the harness; this process only keeps the
// bus and the echo service up around it.
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <keystore-async.h>
#include <keystore.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keystore-test.h"

namespace {

constexpr char kOnBusFlag[] = "--on-bus";
constexpr char kFirstCallFlag[] = "--first-call=";
constexpr char kBurstFlag[] = "--burst=";
constexpr char kCountFlag[] = "--count=";

// The library's fixed call parameters.
constexpr char kServiceName[] = "com.zelk.Keystore1";
constexpr char kRootPath[] = "/com/zelk/Keystore1";
constexpr gint kCallTimeoutMs = 480000;

// The echo service's own interface (see echo-service.cpp).
constexpr char kBenchInterface[] = "org.libkeystore.BenchEcho";
constexpr char kBenchPath[] = "/org/libkeystore/BenchEcho";

constexpr char kParam1[] = "key-1";
constexpr char kParam2[] = "sha256";
constexpr guint8 kIv[16] = {};

enum class Function { kGetReferenceKey, kEcSign, kAesEncrypt };
constexpr Function kFunctions[] = {Function::kGetReferenceKey, Function::kEcSign,
                                   Function::kAesEncrypt};

const char *method_of(Function function) {
  switch (function) {
    case Function::kGetReferenceKey:
      return "GetReferenceKey";
    case Function::kEcSign:
      return "ECSign";
    case Function::kAesEncrypt:
      return "AesEncrypt";
  }
  return "";
}

const guint8 *bytes_of(const std::string &data) {
  return reinterpret_cast<const guint8 *>(data.data());
}

GVariant *byte_array(const guint8 *data, gsize length) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, length, sizeof(guint8));
}

// One call through the library; the result is checked and freed.
bool library_call(Function function, const std::string &payload) {
  switch (function) {
    case Function::kGetReferenceKey: {
      g_autofree gchar *output = nullptr;
      return keystore_get_reference_key(payload.c_str(), &output, nullptr) &&
             std::strlen(output) == payload.size();
    }
    case Function::kEcSign:
    case Function::kAesEncrypt: {
      g_autofree guint8 *output = nullptr;
      gsize output_len = 0;
      bool ok = function == Function::kEcSign
                    ? keystore_ec_sign(kParam1, kParam2, bytes_of(payload), payload.size(), &output,
                                       &output_len, nullptr)
                    : keystore_aes_encrypt(kParam1, kParam2, bytes_of(payload), payload.size(), kIv,
                                           sizeof kIv, &output, &output_len, nullptr);
      return ok && output_len == payload.size();
    }
  }
  return false;
}

// The same call on GDBus: the same body, name, path, interface, method, reply
// type, flags and timeout. Returns the reply, the connection dropped.
GVariant *raw_reply(Function function, const std::string &payload) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr)
    return nullptr;
  GVariant *body = nullptr;
  const GVariantType *reply_type = nullptr;
  switch (function) {
    case Function::kGetReferenceKey:
      body = g_variant_new("(s)", payload.c_str());
      reply_type = G_VARIANT_TYPE("(s)");
      break;
    case Function::kEcSign:
      body =
          g_variant_new("(ss@ay)", kParam1, kParam2, byte_array(bytes_of(payload), payload.size()));
      reply_type = G_VARIANT_TYPE("(ay)");
      break;
    case Function::kAesEncrypt:
      body =
          g_variant_new("(ss@ay@ay)", kParam1, kParam2,
                        byte_array(bytes_of(payload), payload.size()), byte_array(kIv, sizeof kIv));
      reply_type = G_VARIANT_TYPE("(ay)");
      break;
  }
  return g_dbus_connection_call_sync(bus, kServiceName, kRootPath, kServiceName,
                                     method_of(function), body, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                     kCallTimeoutMs, nullptr, nullptr);
}

// The result copied out the way the library does, the reply dropped before
// the caller looks at the copy, as with the library.
bool raw_call(Function function, const std::string &payload) {
  g_autofree gpointer output = nullptr;
  gsize output_len = 0;
  {
    g_autoptr(GVariant) reply = raw_reply(function, payload);
    if (reply == nullptr)
      return false;
    g_autoptr(GVariant) result = g_variant_get_child_value(reply, 0);
    if (function == Function::kGetReferenceKey) {
      output = g_strdup(g_variant_get_string(result, nullptr));
    } else {
      gconstpointer data = g_variant_get_fixed_array(result, &output_len, sizeof(guint8));
      output = g_memdup2(data, output_len);
    }
  }
  if (function == Function::kGetReferenceKey)
    output_len = std::strlen(static_cast<gchar *>(output));
  return output_len == payload.size();
}

using CallFn = bool (*)(Function, const std::string &);

struct Implementation {
  const char *name;
  CallFn call;
};
constexpr Implementation kImplementations[] = {{"library", library_call}, {"raw", raw_call}};

// ASCII, so that the same bytes serve as text and as data.
std::string payload_of(gsize size) {
  std::string payload(size, 'a');
  for (gsize i = 0; i < size; i++)
    payload[i] = static_cast<char>('a' + i % 26);
  return payload;
}

// A caller that holds the shared connection keeps it open between calls;
// without one, each call may find it closed and open a new one.
struct HeldConnection {
  explicit HeldConnection(bool hold)
      : bus(hold ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr) : nullptr) {}
  ~HeldConnection() {
    if (bus != nullptr)
      g_object_unref(bus);
  }
  HeldConnection(const HeldConnection &) = delete;
  HeldConnection &operator=(const HeldConnection &) = delete;
  GDBusConnection *bus;
};

double median(std::vector<double> samples) {
  if (samples.empty())
    return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// Wall-clock and process CPU seconds (the caller's thread and GDBus's
// worker) since construction.
class Stopwatch {
 public:
  Stopwatch() : wall_(now(CLOCK_MONOTONIC)), cpu_(now(CLOCK_PROCESS_CPUTIME_ID)) {}
  double wall() const { return now(CLOCK_MONOTONIC) - wall_; }
  double cpu() const { return now(CLOCK_PROCESS_CPUTIME_ID) - cpu_; }

 private:
  static double now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  double wall_;
  double cpu_;
};

// The library and the raw call by turns, in alternating order, each timed on
// its own: on a busy machine both see the same conditions, and the medians
// of their samples compare them. The benchmark's own time is the pair's.
void run_side_by_side(benchmark::State &state, Function function, bool hold) {
  const std::string payload = payload_of(static_cast<gsize>(state.range(0)));
  HeldConnection held(hold);
  // One untimed pair first: the first call after a change of payload finds
  // the allocator in another state, and would always be the library's.
  for (const Implementation &impl : kImplementations) {
    if (!impl.call(function, payload)) {
      state.SkipWithError("call failed");
      return;
    }
  }
  std::vector<double> wall[2];
  std::vector<double> cpu[2];
  size_t turn = 0;
  for (auto _ : state) {
    double pair = 0;
    for (size_t k = 0; k < 2; k++) {
      size_t i = (turn + k) % 2;
      Stopwatch watch;
      bool ok = kImplementations[i].call(function, payload);
      wall[i].push_back(watch.wall());
      cpu[i].push_back(watch.cpu());
      pair += wall[i].back();
      if (!ok) {
        state.SkipWithError("call failed");
        return;
      }
    }
    turn ^= 1;
    state.SetIterationTime(pair);
  }
  // With several threads, each reports its own medians and these are
  // averaged.
  auto report = [&state](const char *name, double value) {
    state.counters[name] = benchmark::Counter(value, benchmark::Counter::kAvgThreads);
  };
  constexpr double kMicro = 1e6;
  double library = median(wall[0]);
  double raw = median(wall[1]);
  report("library_us", library * kMicro);
  report("raw_us", raw * kMicro);
  report("ratio", raw > 0 ? library / raw : 0);
  double library_cpu = median(cpu[0]);
  double raw_cpu = median(cpu[1]);
  report("library_cpu_us", library_cpu * kMicro);
  report("raw_cpu_us", raw_cpu * kMicro);
  report("cpu_ratio", raw_cpu > 0 ? library_cpu / raw_cpu : 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

// Resident set size in bytes.
double resident_bytes() {
  long pages_total = 0;
  long pages_resident = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2)
      pages_resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// RSS after 1000 calls and after 100000: a library that keeps nothing between
// calls leaves the two within a few pages.
void BM_Memory(benchmark::State &state) {
  const std::string payload = payload_of(32);
  HeldConnection held(true);
  constexpr int kEarly = 1000;
  constexpr int kLate = 100000;
  double early = 0;
  double late = 0;
  // Once first, so that the pages of the code that reads the figure count in
  // both figures, not only in the second.
  resident_bytes();
  for (auto _ : state) {
    for (int i = 1; i <= kLate; i++) {
      if (!library_call(Function::kGetReferenceKey, payload)) {
        state.SkipWithError("call failed");
        return;
      }
      if (i == kEarly)
        early = resident_bytes();
    }
    late = resident_bytes();
  }
  state.counters["rss_after_1000_KiB"] = early / 1024.0;
  state.counters["rss_after_100000_KiB"] = late / 1024.0;
  state.counters["growth_pages"] = (late - early) / static_cast<double>(sysconf(_SC_PAGESIZE));
}

// This binary, as a path that also holds under valgrind, where
// /proc/self/exe itself is valgrind.
std::string self_path() {
  g_autofree gchar *path = g_file_read_link("/proc/self/exe", nullptr);
  return path != nullptr ? path : "/proc/self/exe";
}

// Runs this binary again with `flag` and returns what it printed, or an
// empty string (the benchmark skipped as `what` failed) if it failed.
std::string run_self(benchmark::State &state, const std::string &flag, const char *what) {
  std::string self = self_path();
  const gchar *argv[] = {self.c_str(), flag.c_str(), nullptr};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  g_autofree gchar *out = nullptr;
  if (child == nullptr ||
      !g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, nullptr, &error) ||
      !g_subprocess_get_if_exited(child) || g_subprocess_get_exit_status(child) != 0 ||
      out == nullptr || *out == '\0') {
    state.SkipWithError((std::string(what) + " process failed").c_str());
    return "";
  }
  return out;
}

// Time of the first call in a fresh process: this binary run again with
// kFirstCallFlag, which makes one call and prints how long it took.
void BM_FirstCall(benchmark::State &state, const char *which) {
  for (auto _ : state) {
    std::string out = run_self(state, std::string(kFirstCallFlag) + which, "first-call");
    if (out.empty())
      break;
    state.SetIterationTime(g_ascii_strtod(out.c_str(), nullptr));
  }
}

// Child mode for BM_FirstCall: prints the seconds the first call took.
int first_call(const char *which) {
  CallFn call = g_strcmp0(which, "raw") == 0 ? raw_call : library_call;
  const std::string payload = payload_of(32);
  auto start = std::chrono::steady_clock::now();
  bool ok = call(Function::kGetReferenceKey, payload);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.9f\n", elapsed.count());
  return ok ? 0 : 1;
}

// Throughput of blocking calls: each thread makes library calls only, one
// after the other.
void BM_BlockingThroughput(benchmark::State &state) {
  const std::string payload = payload_of(32);
  HeldConnection held(true);
  for (auto _ : state) {
    if (!library_call(Function::kGetReferenceKey, payload)) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One thread keeping `depth` asynchronous calls in flight: each callback
// checks its answer and starts the next call until `total` have been started.
class InFlight {
 public:
  InFlight(const std::string &payload, int depth, int total)
      : payload_(payload), depth_(depth), total_(total) {}

  // Runs the calls to the end; false if any failed.
  bool run() {
    started_ = 0;
    finished_ = 0;
    failed_ = false;
    for (int i = 0; i < depth_ && started_ < total_; i++)
      start();
    while (finished_ < total_)
      g_main_context_iteration(nullptr, TRUE);
    return !failed_;
  }

 private:
  void start() {
    started_++;
    keystore_get_reference_key_async(payload_.c_str(), nullptr, on_answer, this);
  }

  static void on_answer(GObject *, GAsyncResult *result, gpointer data) {
    auto *self = static_cast<InFlight *>(data);
    g_autofree gchar *output = nullptr;
    if (!keystore_get_reference_key_finish(result, &output, nullptr) ||
        std::strlen(output) != self->payload_.size())
      self->failed_ = true;
    self->finished_++;
    if (self->started_ < self->total_)
      self->start();
  }

  const std::string &payload_;
  int depth_;
  int total_;
  int started_ = 0;
  int finished_ = 0;
  bool failed_ = false;
};

void BM_AsyncThroughput(benchmark::State &state) {
  const std::string payload = payload_of(32);
  HeldConnection held(true);
  constexpr int kCallsPerRound = 1024;
  InFlight calls(payload, static_cast<int>(state.range(0)), kCallsPerRound);
  for (auto _ : state) {
    if (!calls.run()) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCallsPerRound);
}

// ---- libkeystore-async against the same calls on GDBus's own asynchronous
// g_dbus_connection_call: keystore_ec_sign with the payload as its data.

// What each call is given to cancel it by: nothing, a cancellable of its
// own, or one that all the calls share. None is ever cancelled.
enum class Cancel { kNone, kEach, kShared };

// Keeps `depth` calls in flight from this thread, starting the next in each
// callback until `total` have been started, through the library or raw.
class AsyncCalls {
 public:
  AsyncCalls(bool raw, const std::string &payload, GDBusConnection *bus,
             Cancel cancel = Cancel::kNone, std::string key = kParam1)
      : raw_(raw),
        key_(std::move(key)),
        payload_(payload),
        bus_(bus),
        cancel_(cancel),
        shared_(cancel == Cancel::kShared ? g_cancellable_new() : nullptr) {}
  ~AsyncCalls() {
    if (shared_ != nullptr)
      g_object_unref(shared_);
  }
  AsyncCalls(const AsyncCalls &) = delete;
  AsyncCalls &operator=(const AsyncCalls &) = delete;

  // Answers of another length than the payload's count as answers (the mock
  // answers with more than it got).
  void accept_any_length() { check_length_ = false; }

  // Seconds for `total` calls, or a negative number if one failed; the
  // process's CPU seconds meanwhile in `cpu`.
  double run(int depth, int total, double *cpu = nullptr) {
    started_ = finished_ = refused_ = 0;
    failed_ = false;
    total_ = total;
    chain_ = true;
    Stopwatch watch;
    for (int i = 0; i < depth && started_ < total_; i++)
      start();
    wait();
    if (cpu != nullptr)
      *cpu = watch.cpu();
    return failed_ ? -1 : watch.wall();
  }
  // Starts `count` calls, all at once, or with `window` > 0 that many and
  // then one more as each ends: a raw client keeping its own window.
  void start_only(int count, int window = 0) {
    started_ = finished_ = refused_ = 0;
    failed_ = false;
    total_ = count;
    chain_ = window > 0;
    int first = window > 0 ? std::min(window, count) : count;
    for (int i = 0; i < first; i++)
      start();
  }
  void wait() {
    while (finished_ < total_)
      g_main_context_iteration(nullptr, TRUE);
  }
  int refused() const { return refused_; }
  bool failed() const { return failed_; }

 private:
  void start() {
    started_++;
    g_autoptr(GCancellable) own = cancel_ == Cancel::kEach ? g_cancellable_new() : nullptr;
    GCancellable *cancellable = cancel_ == Cancel::kShared ? shared_ : own;
    if (!raw_) {
      keystore_ec_sign_async(key_.c_str(), kParam2, bytes_of(payload_), payload_.size(),
                             cancellable, on_library, this);
      return;
    }
    // What the library sends, built and sent the same way.
    GVariant *body = g_variant_new("(ss@ay)", key_.c_str(), kParam2,
                                   byte_array(bytes_of(payload_), payload_.size()));
    g_dbus_connection_call(bus_, kServiceName, kRootPath, kServiceName, "ECSign", body, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, on_raw, this);
  }
  void done(bool ok, gsize length, const GError *error) {
    if (!ok && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
      refused_++;
    else if (!ok || (check_length_ && length != payload_.size()))
      failed_ = true;
    finished_++;
    if (chain_ && started_ < total_)
      start();
  }
  static void on_library(GObject *, GAsyncResult *result, gpointer data) {
    auto *self = static_cast<AsyncCalls *>(data);
    g_autofree guint8 *output = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    bool ok = keystore_ec_sign_finish(result, &output, &length, &error);
    self->done(ok, length, error);
  }
  static void on_raw(GObject *source, GAsyncResult *result, gpointer data) {
    auto *self = static_cast<AsyncCalls *>(data);
    g_autoptr(GError) error = nullptr;
    g_autofree gpointer output = nullptr;
    gsize length = 0;
    {
      g_autoptr(GVariant) reply =
          g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
      if (reply != nullptr) {
        g_autoptr(GVariant) child = g_variant_get_child_value(reply, 0);
        gconstpointer bytes = g_variant_get_fixed_array(child, &length, sizeof(guint8));
        output = g_memdup2(bytes, length);
      }
    }
    self->done(error == nullptr, length, error);
  }

  bool raw_;
  std::string key_;
  const std::string &payload_;
  GDBusConnection *bus_;
  Cancel cancel_;
  GCancellable *shared_;
  int started_ = 0;
  int finished_ = 0;
  int total_ = 0;
  int refused_ = 0;
  bool chain_ = true;
  bool failed_ = false;
  bool check_length_ = true;
};

// Paired rounds of the side-by-side benchmarks: KEYSTORE_BENCH_ROUNDS, by
// default 11, so that a quick run can take fewer.
int paired_rounds() {
  const gchar *value = g_getenv("KEYSTORE_BENCH_ROUNDS");
  gint64 rounds = value != nullptr ? g_ascii_strtoll(value, nullptr, 10) : 11;
  return static_cast<int>(std::clamp<gint64>(rounds, 1, 1000));
}

// Rounds of the bursts of 20,000 calls, which take up to minutes each: a
// quarter of the others.
int long_rounds() { return (paired_rounds() + 3) / 4; }

// Calls per run: some tenths of a second's worth, and for the deeper
// windows enough for them to fill many times over.
int async_calls_for(gsize payload, int depth) {
  int scale = depth == 1 ? 4 : 1;
  if (payload >= (1 << 20))
    return 512 / scale / 2;
  if (payload >= (64 << 10))
    return 2048 / scale / 2;
  return 4096 / scale;
}

// Library and raw by turns, paired_rounds() rounds each, in alternating order:
// calls per second of each (median), and the median of each round's own
// library/raw.
void BM_AsyncVsRaw(benchmark::State &state) {
  const std::string payload = payload_of(static_cast<gsize>(state.range(0)));
  const int depth = static_cast<int>(state.range(1));
  const int total = async_calls_for(payload.size(), depth);
  HeldConnection held(true);
  AsyncCalls library(false, payload, held.bus);
  AsyncCalls raw(true, payload, held.bus);
  std::vector<double> library_rate, raw_rate, ratios, cpu_ratios, library_cpu, raw_cpu;
  for (auto _ : state) {
    // Once each, untimed, so that neither pays for the other's warm-up.
    library.run(depth, depth);
    raw.run(depth, depth);
    for (int round = 0; round < paired_rounds(); round++) {
      double seconds[2];
      double cpu[2];
      for (int k = 0; k < 2; k++) {
        bool is_raw = (round + k) % 2 == 1;
        seconds[is_raw] = (is_raw ? raw : library).run(depth, total, &cpu[is_raw]);
        if (seconds[is_raw] < 0) {
          state.SkipWithError("call failed");
          return;
        }
      }
      library_rate.push_back(total / seconds[0]);
      raw_rate.push_back(total / seconds[1]);
      ratios.push_back(seconds[1] / seconds[0]);
      cpu_ratios.push_back(cpu[0] / cpu[1]);
      library_cpu.push_back(cpu[0] / total);
      raw_cpu.push_back(cpu[1] / total);
    }
  }
  state.counters["library_calls_per_s"] = median(library_rate);
  state.counters["raw_calls_per_s"] = median(raw_rate);
  state.counters["ratio"] = median(ratios);
  // CPU per call, library/raw: the caller's thread and GDBus's worker.
  state.counters["cpu_ratio"] = median(cpu_ratios);
  state.counters["library_cpu_us_per_call"] = median(library_cpu) * 1e6;
  state.counters["raw_cpu_us_per_call"] = median(raw_cpu) * 1e6;
  state.counters["rounds"] = static_cast<double>(ratios.size());
}

// The heap in use: malloc's arena and its mmapped chunks, where glibc puts
// every block of 128 KiB and more.
double heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// The heap that `depth` calls hold while they wait for their answers: the
// echo service is stopped meanwhile, so that none comes.
void BM_AsyncHeap(benchmark::State &state) {
  const std::string payload = payload_of(static_cast<gsize>(state.range(0)));
  const int depth = static_cast<int>(state.range(1));
  const gchar *echo = g_getenv("KEYSTORE_BENCH_ECHO_PID");
  pid_t echo_pid = echo != nullptr ? static_cast<pid_t>(g_ascii_strtoll(echo, nullptr, 10)) : 0;
  if (echo_pid <= 0) {
    state.SkipWithError("no echo service to stop");
    return;
  }
  HeldConnection held(true);
  for (auto _ : state) {
    for (bool is_raw : {false, true}) {
      AsyncCalls calls(is_raw, payload, held.bus);
      calls.run(depth, depth);  // warm up
      kill(echo_pid, SIGSTOP);
      double before = heap_in_use();
      calls.start_only(depth);
      // Until GDBus has written what it can.
      g_usleep(300000);
      double after = heap_in_use();
      kill(echo_pid, SIGCONT);
      calls.wait();
      state.counters[is_raw ? "raw_bytes_per_call" : "library_bytes_per_call"] =
          (after - before) / depth;
    }
  }
}

// A value of a /proc/PID/status file, in KiB.
double status_kib(const char *status_file, const char *field) {
  g_autofree gchar *status = nullptr;
  if (!g_file_get_contents(status_file, &status, nullptr, nullptr))
    return 0;
  const gchar *line = std::strstr(status, field);
  return line != nullptr ? g_ascii_strtod(line + std::strlen(field) + 1, nullptr) : 0;
}

double status_kib(const char *field) { return status_kib("/proc/self/status", field); }

double status_kib(pid_t pid, const char *field) {
  g_autofree gchar *path = g_strdup_printf("/proc/%d/status", static_cast<int>(pid));
  return status_kib(path, field);
}

// A call to the echo service's own interface; false, said on standard
// error, if it fails.
bool call_echo_service(GDBusConnection *bus, const char *method, GVariant *body) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus, kServiceName, kBenchPath, kBenchInterface, method, body,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
  if (reply == nullptr)
    g_printerr("bench-vs-raw: %s: %s\n", method, error->message);
  return reply != nullptr;
}

// `count` threads, each in one blocking keystore call that the echo service
// holds, so that they take `count` of the bus's pending replies for the
// process's connection until released.
class Blockers {
 public:
  Blockers(int count, GDBusConnection *bus) : bus_(bus) {
    for (int i = 0; i < count; i++)
      threads_.push_back(g_thread_new("blocker", run, this));
    if (count > 0)
      ok_ = call_echo_service(bus_, "WaitHeld", g_variant_new("(u)", static_cast<guint32>(count)));
  }
  ~Blockers() { release(); }
  Blockers(const Blockers &) = delete;
  Blockers &operator=(const Blockers &) = delete;

  // Whether all of them are held.
  bool ok() const { return ok_; }

  // Answers them and waits for the threads; false if a call failed.
  bool release() {
    if (threads_.empty())
      return ok_;
    ok_ = call_echo_service(bus_, "Release", nullptr) && ok_;
    for (GThread *thread : threads_)
      g_thread_join(thread);
    threads_.clear();
    return ok_ && !failed_;
  }

 private:
  static gpointer run(gpointer data) {
    auto *self = static_cast<Blockers *>(data);
    g_autofree gchar *output = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!keystore_get_reference_key("hold", &output, &error)) {
      g_printerr("bench-vs-raw: blocking call: %s\n", error->message);
      self->failed_ = true;
    }
    return nullptr;
  }

  GDBusConnection *bus_;
  std::vector<GThread *> threads_;
  bool ok_ = true;
  std::atomic<bool> failed_{false};
};

Cancel cancel_of(const char *name) {
  if (g_strcmp0(name, "each") == 0)
    return Cancel::kEach;
  if (g_strcmp0(name, "shared") == 0)
    return Cancel::kShared;
  return Cancel::kNone;
}

// Child mode: CLIENT:CALLS:CANCEL:BLOCKERS:DELAY. CALLS calls of 32 B started at
// once, through the library, raw GDBus ("raw") or a raw client that keeps
// its own window of 64 ("raw64"), with no cancellable, one each or one
// shared (CANCEL: none, each, shared), beside BLOCKERS threads in blocking
// calls that the service holds, each answered DELAY ms after it arrives
// (0: at once). Prints the seconds until the last has
// ended, the calls refused, the peak RSS in KiB and the process's CPU
// seconds meanwhile.
int burst(const char *scenario) {
  g_auto(GStrv) parts = g_strsplit(scenario, ":", -1);
  if (g_strv_length(parts) != 5) {
    g_printerr("bench-vs-raw: --burst=CLIENT:CALLS:CANCEL:BLOCKERS:DELAY, not %s\n", scenario);
    return 2;
  }
  const std::string client = parts[0];
  const int count = static_cast<int>(g_ascii_strtoll(parts[1], nullptr, 10));
  const int blockers = static_cast<int>(g_ascii_strtoll(parts[3], nullptr, 10));
  const gint64 delay = g_ascii_strtoll(parts[4], nullptr, 10);
  const std::string payload = payload_of(32);
  HeldConnection held(true);
  AsyncCalls calls(client != "library", payload, held.bus, cancel_of(parts[2]),
                   delay > 0 ? "delay:" + std::to_string(delay) : kParam1);
  calls.run(1, 1);
  Blockers blocking(blockers, held.bus);
  if (!blocking.ok())
    return 1;
  Stopwatch watch;
  calls.start_only(count, client == "raw64" ? 64 : 0);
  calls.wait();
  double seconds = watch.wall();
  double cpu = watch.cpu();
  bool released = blocking.release();
  std::printf("%.6f %d %.0f %.6f\n", seconds, calls.refused(), status_kib("VmHWM:"), cpu);
  return calls.failed() || !released ? 1 : 0;
}

// One client of a burst benchmark, and the one its ratios are against.
struct BurstClient {
  const char *label;
  const char *client;  // library, raw or raw64
  const char *cancel;  // none, each or shared
  int reference;       // index of the client compared with, or -1
};

// Each client's burst in a fresh process, the clients by turns, in an order
// that turns round from round to round: medians of the drain time, the
// calls refused, the peak RSS and the CPU per call, and of each round's own
// ratio of drain time and of CPU to the reference client's.
void BM_Bursts(benchmark::State &state, int calls, int blockers, int delay_ms,
               std::vector<BurstClient> clients) {
  const size_t n = clients.size();
  const int rounds = calls >= 20000 ? long_rounds() : paired_rounds();
  std::vector<std::vector<double>> drain(n), refused(n), peak(n), cpu(n), drain_ratio(n),
      cpu_ratio(n);
  for (auto _ : state) {
    for (int round = 0; round < rounds; round++) {
      std::vector<double> seconds(n), cpu_seconds(n);
      for (size_t k = 0; k < n; k++) {
        size_t i = (k + static_cast<size_t>(round)) % n;
        g_autofree gchar *scenario =
            g_strdup_printf("%s%s:%d:%s:%d:%d", kBurstFlag, clients[i].client, calls,
                            clients[i].cancel, blockers, delay_ms);
        std::string out = run_self(state, scenario, "burst");
        double wall = 0, refusals = 0, rss = 0, process_cpu = 0;
        if (out.empty() || std::sscanf(out.c_str(), "%lf %lf %lf %lf", &wall, &refusals, &rss,
                                       &process_cpu) != 4) {
          state.SkipWithError("burst process failed");
          return;
        }
        seconds[i] = wall;
        cpu_seconds[i] = process_cpu;
        drain[i].push_back(wall * 1e3);
        refused[i].push_back(refusals);
        peak[i].push_back(rss);
        cpu[i].push_back(process_cpu / calls * 1e6);
      }
      for (size_t i = 0; i < n; i++) {
        int r = clients[i].reference;
        if (r < 0)
          continue;
        drain_ratio[i].push_back(seconds[i] / seconds[static_cast<size_t>(r)]);
        cpu_ratio[i].push_back(cpu_seconds[i] / cpu_seconds[static_cast<size_t>(r)]);
      }
    }
  }
  for (size_t i = 0; i < n; i++) {
    std::string label = clients[i].label;
    state.counters[label + "_drain_ms"] = median(drain[i]);
    state.counters[label + "_refused"] = median(refused[i]);
    state.counters[label + "_refused_max"] =
        refused[i].empty() ? 0 : *std::max_element(refused[i].begin(), refused[i].end());
    state.counters[label + "_peak_rss_KiB"] = median(peak[i]);
    state.counters[label + "_cpu_us_per_call"] = median(cpu[i]);
    if (clients[i].reference >= 0) {
      state.counters[label + "_drain_ratio"] = median(drain_ratio[i]);
      state.counters[label + "_cpu_ratio"] = median(cpu_ratio[i]);
    }
  }
  state.counters["rounds"] = rounds;
}

// ---- The kit: keystore-mock against the echo service, on the same bus.

// Starts `argv` and returns once it says "ready", which the services say
// once they own the service's name.
GSubprocess *start_service(std::vector<const gchar *> argv, const char *what) {
  if (argv.empty() || argv[0] == nullptr) {
    g_printerr("bench-vs-raw: no path for the %s\n", what);
    return nullptr;
  }
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  GSubprocess *service = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (service == nullptr) {
    g_printerr("bench-vs-raw: cannot start %s: %s\n", argv[0], error->message);
    return nullptr;
  }
  g_autoptr(GDataInputStream) lines =
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(service));
  g_autofree gchar *line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr);
  if (g_strcmp0(line, "ready") != 0) {
    g_printerr("bench-vs-raw: the %s did not start\n", what);
    g_subprocess_force_exit(service);
    g_subprocess_wait(service, nullptr, nullptr);
    g_object_unref(service);
    return nullptr;
  }
  return service;
}

pid_t echo_pid() {
  const gchar *echo = g_getenv("KEYSTORE_BENCH_ECHO_PID");
  return echo != nullptr ? static_cast<pid_t>(g_ascii_strtoll(echo, nullptr, 10)) : 0;
}

// Waits, up to ten seconds, until the service's name has an owner or has
// none.
bool wait_for_owner(GDBusConnection *bus, bool wanted) {
  for (int i = 0; i < 10000; i++) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr)
      g_variant_get(reply, "(b)", &owned);
    if (reply != nullptr && static_cast<bool>(owned) == wanted)
      return true;
    g_usleep(1000);
  }
  g_printerr("bench-vs-raw: the service's name %s\n", wanted ? "has no owner" : "keeps its owner");
  return false;
}

// Another service in the echo service's place while it lives: the echo
// service gives up the name (SIGUSR1), a fresh `argv` takes it, and on
// destruction that is stopped and the echo service takes the name back.
class InPlace {
 public:
  InPlace(GDBusConnection *bus, std::vector<const gchar *> argv, const char *what)
      : bus_(bus), echo_(echo_pid()) {
    if (echo_ <= 0 || kill(echo_, SIGUSR1) != 0 || !wait_for_owner(bus_, false))
      return;
    service_ = start_service(std::move(argv), what);
  }
  ~InPlace() {
    if (service_ != nullptr) {
      g_subprocess_send_signal(service_, SIGTERM);
      g_subprocess_wait(service_, nullptr, nullptr);
      g_object_unref(service_);
      wait_for_owner(bus_, false);
    }
    if (echo_ > 0) {
      kill(echo_, SIGUSR2);
      wait_for_owner(bus_, true);
    }
  }
  InPlace(const InPlace &) = delete;
  InPlace &operator=(const InPlace &) = delete;

  bool ok() const { return service_ != nullptr; }
  pid_t pid() const {
    const gchar *id = service_ != nullptr ? g_subprocess_get_identifier(service_) : nullptr;
    return id != nullptr ? static_cast<pid_t>(g_ascii_strtoll(id, nullptr, 10)) : 0;
  }

 private:
  GDBusConnection *bus_;
  pid_t echo_;
  GSubprocess *service_ = nullptr;
};

// The services the kit is measured against, and the kit.
enum class Kit { kEcho, kObject, kMock };

std::unique_ptr<InPlace> put_in_place(GDBusConnection *bus, Kit kit) {
  switch (kit) {
    case Kit::kEcho:
      return nullptr;
    case Kit::kObject:
      return std::make_unique<InPlace>(
          bus, std::vector<const gchar *>{g_getenv("KEYSTORE_BENCH_ECHO"), "--object"},
          "echo service with an object");
    case Kit::kMock:
      return std::make_unique<InPlace>(
          bus, std::vector<const gchar *>{g_getenv("KEYSTORE_BENCH_MOCK")}, "keystore-mock");
  }
  return nullptr;
}

constexpr int kKitDepth = 8;

// Calls per second that keystore-mock answers, against the echo service
// (answering from GDBus's worker) and against the plainest GDBus service
// (the echo service with --object), by turns in an order that turns round,
// a fresh mock each round: a raw client keeping kKitDepth ECSign calls of
// range(0) bytes in flight. The mock answers with a little more than it
// got, the others with what they got.
void BM_Kit(benchmark::State &state) {
  const std::string payload = payload_of(static_cast<gsize>(state.range(0)));
  const int total = payload.size() >= (1 << 20) ? 48 : 2048;
  constexpr Kit kKits[] = {Kit::kEcho, Kit::kObject, Kit::kMock};
  HeldConnection held(true);
  AsyncCalls calls(true, payload, held.bus);
  calls.accept_any_length();
  std::vector<double> rate[3], ratio_echo, ratio_object;
  for (auto _ : state) {
    for (int round = 0; round < paired_rounds(); round++) {
      double seconds[3] = {};
      for (int k = 0; k < 3; k++) {
        int i = (k + round) % 3;
        std::unique_ptr<InPlace> service = put_in_place(held.bus, kKits[i]);
        if (service && !service->ok()) {
          state.SkipWithError("cannot put a service in the echo service's place");
          return;
        }
        calls.run(kKitDepth, kKitDepth);  // warm up
        seconds[i] = calls.run(kKitDepth, total);
        if (seconds[i] < 0) {
          state.SkipWithError("call failed");
          return;
        }
        rate[i].push_back(total / seconds[i]);
      }
      ratio_echo.push_back(seconds[0] / seconds[2]);
      ratio_object.push_back(seconds[1] / seconds[2]);
    }
  }
  state.counters["echo_calls_per_s"] = median(rate[0]);
  state.counters["object_calls_per_s"] = median(rate[1]);
  state.counters["mock_calls_per_s"] = median(rate[2]);
  // mock/echo and mock/object, in calls per second.
  state.counters["ratio"] = median(ratio_echo);
  state.counters["object_ratio"] = median(ratio_object);
  state.counters["rounds"] = static_cast<double>(ratio_echo.size());
}

// keystore-mock's resident set over 1,000 ECSign calls of 1 MiB, a fresh
// mock, kKitDepth in flight.
void BM_KitMemory(benchmark::State &state) {
  const std::string payload = payload_of(1 << 20);
  constexpr int kCalls = 1000;
  HeldConnection held(true);
  AsyncCalls calls(true, payload, held.bus);
  calls.accept_any_length();
  for (auto _ : state) {
    std::unique_ptr<InPlace> in_place = put_in_place(held.bus, Kit::kMock);
    InPlace &mock = *in_place;
    if (!mock.ok()) {
      state.SkipWithError("cannot put keystore-mock in the echo service's place");
      return;
    }
    double start = status_kib(mock.pid(), "VmRSS:");
    if (calls.run(kKitDepth, kCalls) < 0) {
      state.SkipWithError("call failed");
      return;
    }
    state.counters["mock_rss_start_KiB"] = start;
    state.counters["mock_peak_rss_KiB"] = status_kib(mock.pid(), "VmHWM:");
    state.counters["mock_rss_end_KiB"] = status_kib(mock.pid(), "VmRSS:");
  }
}

// ---- Instructions per call, counted by callgrind: exact, whatever the load.

// Child mode: CLIENT:SIZE:DEPTH:CALLS, CALLS ECSign calls of SIZE bytes
// through the library or raw, DEPTH in flight, after one warm-up round.
int count_calls(const char *scenario) {
  g_auto(GStrv) parts = g_strsplit(scenario, ":", -1);
  if (g_strv_length(parts) != 4) {
    g_printerr("bench-vs-raw: --count=CLIENT:SIZE:DEPTH:CALLS, not %s\n", scenario);
    return 2;
  }
  const std::string payload =
      payload_of(static_cast<gsize>(g_ascii_strtoll(parts[1], nullptr, 10)));
  const int depth = static_cast<int>(g_ascii_strtoll(parts[2], nullptr, 10));
  const int total = static_cast<int>(g_ascii_strtoll(parts[3], nullptr, 10));
  HeldConnection held(true);
  AsyncCalls calls(g_strcmp0(parts[0], "raw") == 0, payload, held.bus);
  if (calls.run(depth, depth) < 0)
    return 1;
  return total == 0 || calls.run(depth, total) >= 0 ? 0 : 1;
}

// Instructions of a count_calls() run under callgrind: in the calling
// thread (valgrind's thread 1) and in all threads. False if it failed.
bool callgrind(const std::string &scenario, double *calling, double *all) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp("keystore-bench-XXXXXX", &error);
  if (dir == nullptr)
    return false;
  std::string self = self_path();
  std::string out = std::string("--callgrind-out-file=") + dir + "/cg.%p";
  std::string flag = std::string(kCountFlag) + scenario;
  const gchar *argv[] = {"valgrind",
                         "--tool=callgrind",
                         "--separate-threads=yes",
                         "--dump-instr=no",
                         out.c_str(),
                         self.c_str(),
                         flag.c_str(),
                         nullptr};
  g_autoptr(GSubprocess) child = g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
  bool ok = child != nullptr && g_subprocess_wait_check(child, nullptr, &error);
  *calling = *all = 0;
  g_autoptr(GDir) files = g_dir_open(dir, 0, nullptr);
  const gchar *name = nullptr;
  while (files != nullptr && (name = g_dir_read_name(files)) != nullptr) {
    g_autofree gchar *path = g_build_filename(dir, name, nullptr);
    g_autofree gchar *text = nullptr;
    if (g_file_get_contents(path, &text, nullptr, nullptr)) {
      const gchar *line = std::strstr(text, "\ntotals: ");
      double count = line != nullptr ? g_ascii_strtod(line + 9, nullptr) : 0;
      *all += count;
      if (g_str_has_suffix(name, "-01"))
        *calling += count;
    }
    g_unlink(path);
  }
  g_rmdir(dir);
  if (!ok)
    g_printerr("bench-vs-raw: callgrind %s: %s\n", scenario.c_str(),
               error != nullptr ? error->message : "failed");
  return ok && *calling > 0;
}

// Instructions per ECSign call of range(0) bytes with range(1) in flight,
// library and raw: the difference between runs of kMany and kFew calls,
// which leaves out the start, the connection and the end.
void BM_Instructions(benchmark::State &state) {
  constexpr int kFew = 200;
  constexpr int kMany = 1200;
  for (auto _ : state) {
    for (const char *client : {"library", "raw"}) {
      double calling[2], all[2];
      for (int k = 0; k < 2; k++) {
        g_autofree gchar *scenario =
            g_strdup_printf("%s:%" G_GINT64_FORMAT ":%" G_GINT64_FORMAT ":%d", client,
                            static_cast<gint64>(state.range(0)),
                            static_cast<gint64>(state.range(1)), k == 0 ? kFew : kMany);
        if (!callgrind(scenario, &calling[k], &all[k])) {
          state.SkipWithError("callgrind failed");
          return;
        }
      }
      std::string label = client;
      state.counters[label + "_calling_thread_instr_per_call"] =
          (calling[1] - calling[0]) / (kMany - kFew);
      state.counters[label + "_all_threads_instr_per_call"] = (all[1] - all[0]) / (kMany - kFew);
    }
  }
}

void register_benchmarks() {
  // First, before the large payloads leave the heap in some state of their own.
  benchmark::RegisterBenchmark("Memory/GetReferenceKey/held/library", BM_Memory)
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  // Each size runs long enough for some tens of pairs at least.
  struct Size {
    int64_t bytes;
    double min_time;
  };
  constexpr Size kSizes[] = {
      {32, 0.2}, {4 << 10, 0.2}, {64 << 10, 0.2}, {1 << 20, 0.5}, {16 << 20, 3.0}};
  for (bool hold : {true, false}) {
    for (Function function : kFunctions) {
      std::string name =
          std::string("Calls/") + method_of(function) + "/" + (hold ? "held" : "not-held");
      for (const Size &size : kSizes)
        benchmark::RegisterBenchmark(name.c_str(), run_side_by_side, function, hold)
            ->Arg(size.bytes)
            ->MinTime(size.min_time)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
  }
  // Process CPU time covers every thread, so only the wall-clock figures
  // compare here.
  benchmark::RegisterBenchmark("Threads/GetReferenceKey/held", run_side_by_side,
                               Function::kGetReferenceKey, true)
      ->Arg(32)
      ->Threads(1)
      ->Threads(2)
      ->Threads(4)
      ->Threads(8)
      ->MinTime(0.5)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  // Calls per second: the asynchronous form from one thread with 1 to 128
  // calls in flight (the bus allows 128 pending per connection), against the
  // blocking form from 1 and 8 threads.
  benchmark::RegisterBenchmark("Throughput/GetReferenceKey/blocking", BM_BlockingThroughput)
      ->Threads(1)
      ->Threads(8)
      ->MinTime(0.5)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Throughput/GetReferenceKey/async", BM_AsyncThroughput)
      ->Arg(1)
      ->Arg(8)
      ->Arg(32)
      ->Arg(128)
      ->MinTime(0.5)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // The asynchronous forms side by side: 1 to 128 in flight, and 64 and 96
  // besides, from which the window was chosen.
  for (int64_t size : {int64_t{32}, int64_t{64 << 10}, int64_t{1 << 20}}) {
    for (int64_t depth : {1, 8, 32, 64, 96, 128})
      benchmark::RegisterBenchmark("Async/ECSign", BM_AsyncVsRaw)
          ->Args({size, depth})
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
    for (int64_t depth : {64, 128})
      benchmark::RegisterBenchmark("AsyncHeap/ECSign", BM_AsyncHeap)
          ->Args({size, depth})
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
  }
  // Bursts, each client in a fresh process: against a raw client that keeps
  // its own window of 64, and raw GDBus without one; beside 100 threads in
  // blocking calls that the service holds; and 20,000 calls without a
  // cancellable, with one each and with one shared.
  benchmark::RegisterBenchmark("AsyncBurst/ECSign/2000", BM_Bursts, 2000, 0, 0,
                               std::vector<BurstClient>{{"library", "library", "none", 1},
                                                        {"raw64", "raw64", "none", -1},
                                                        {"raw", "raw", "none", -1}})
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  // The service answers at once, or 5 ms after each call (serving many at
  // once), which keeps the window's calls waiting at the bus.
  for (int delay : {0, 5}) {
    std::string name = "AsyncBurst/ECSign/2000/blocking:100/delay_ms:" + std::to_string(delay);
    benchmark::RegisterBenchmark(
        name.c_str(), BM_Bursts, 2000, 100, delay,
        std::vector<BurstClient>{{"library", "library", "none", 1}, {"raw64", "raw64", "none", -1}})
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("AsyncBurst/ECSign/20000/cancellables", BM_Bursts, 20000, 0, 0,
                               std::vector<BurstClient>{{"library", "library", "none", 3},
                                                        {"library_each", "library", "each", 0},
                                                        {"library_shared", "library", "shared", 0},
                                                        {"raw64", "raw64", "none", -1},
                                                        {"raw64_each", "raw64", "each", 3},
                                                        {"raw64_shared", "raw64", "shared", 3}})
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  // The kit against the echo service, and its memory over many large calls.
  benchmark::RegisterBenchmark("Kit/ECSign", BM_Kit)
      ->Arg(32)
      ->Arg(1 << 20)
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("KitMemory/ECSign/1048576", BM_KitMemory)
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  // Instructions per call under callgrind, library against raw.
  for (int64_t size : {int64_t{32}, int64_t{64 << 10}})
    for (int64_t depth : {1, 32})
      benchmark::RegisterBenchmark("Instructions/ECSign", BM_Instructions)
          ->Args({size, depth})
          ->Iterations(1)
          ->Repetitions(1)
          ->Unit(benchmark::kMillisecond);
  for (const Implementation &impl : kImplementations) {
    std::string name = std::string("FirstCall/GetReferenceKey/") + impl.name;
    benchmark::RegisterBenchmark(name.c_str(), BM_FirstCall, impl.name)
        ->Iterations(1)
        ->Repetitions(21)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

int run_benchmarks(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("bus", private_bus::bus_kind_name(keystore_test::bus_kind()));
  benchmark::AddCustomContext("rounds", std::to_string(paired_rounds()));
  register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

GSubprocess *start_echo_service() {
  return start_service({g_getenv("KEYSTORE_BENCH_ECHO")}, "echo service");
}

// Runs this binary again in kOnBusFlag mode with the same arguments.
int run_child(int argc, char **argv) {
  std::string self = self_path();
  std::vector<const gchar *> args = {self.c_str(), kOnBusFlag};
  for (int i = 1; i < argc; i++)
    args.push_back(argv[i]);
  args.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, &error);
  if (child == nullptr || !g_subprocess_wait_check(child, nullptr, &error)) {
    g_printerr("bench-vs-raw: %s\n", error->message);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strncmp(argv[1], kFirstCallFlag, std::strlen(kFirstCallFlag)) == 0)
    return first_call(argv[1] + std::strlen(kFirstCallFlag));
  if (argc > 1 && std::strncmp(argv[1], kBurstFlag, std::strlen(kBurstFlag)) == 0)
    return burst(argv[1] + std::strlen(kBurstFlag));
  if (argc > 1 && std::strncmp(argv[1], kCountFlag, std::strlen(kCountFlag)) == 0)
    return count_calls(argv[1] + std::strlen(kCountFlag));
  if (argc > 1 && std::strcmp(argv[1], kOnBusFlag) == 0) {
    argv[1] = argv[0];
    return run_benchmarks(argc - 1, argv + 1);
  }
  keystore_test::TestEnvironment environment(keystore_test::Setup::kBusOnly);
  g_autoptr(GSubprocess) echo = start_echo_service();
  if (echo == nullptr)
    return 1;
  // For the heap of calls waiting for answers, which stops it for a moment.
  g_setenv("KEYSTORE_BENCH_ECHO_PID", g_subprocess_get_identifier(echo), TRUE);
  int status = run_child(argc, argv);
  g_subprocess_send_signal(echo, SIGTERM);
  g_subprocess_wait(echo, nullptr, nullptr);
  return status;
}
