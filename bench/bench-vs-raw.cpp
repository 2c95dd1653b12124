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
#include <keystore-async.h>
#include <keystore.h>
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keystore-test.h"

namespace {

constexpr char kOnBusFlag[] = "--on-bus";
constexpr char kFirstCallFlag[] = "--first-call=";
constexpr char kBurstFlag[] = "--burst=";

// The library's fixed call parameters.
constexpr char kServiceName[] = "com.zelk.Keystore1";
constexpr char kRootPath[] = "/com/zelk/Keystore1";
constexpr gint kCallTimeoutMs = 480000;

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

// Keeps `depth` calls in flight from this thread, starting the next in each
// callback until `total` have been started, through the library or raw.
class AsyncCalls {
 public:
  AsyncCalls(bool raw, const std::string &payload, GDBusConnection *bus)
      : raw_(raw), payload_(payload), bus_(bus) {}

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
  // Starts `count` calls that start no others.
  void start_only(int count) {
    started_ = finished_ = refused_ = 0;
    failed_ = false;
    total_ = count;
    chain_ = false;
    for (int i = 0; i < count; i++)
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
    if (!raw_) {
      keystore_ec_sign_async(kParam1, kParam2, bytes_of(payload_), payload_.size(), nullptr,
                             on_library, this);
      return;
    }
    // What the library sends, built and sent the same way.
    GVariant *body =
        g_variant_new("(ss@ay)", kParam1, kParam2, byte_array(bytes_of(payload_), payload_.size()));
    g_dbus_connection_call(bus_, kServiceName, kRootPath, kServiceName, "ECSign", body, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_raw, this);
  }
  void done(bool ok, gsize length, const GError *error) {
    if (!ok && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
      refused_++;
    else if (!ok || length != payload_.size())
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
  const std::string &payload_;
  GDBusConnection *bus_;
  int started_ = 0;
  int finished_ = 0;
  int total_ = 0;
  int refused_ = 0;
  bool chain_ = true;
  bool failed_ = false;
};

constexpr int kAsyncRounds = 9;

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

// Library and raw by turns, `kAsyncRounds` rounds each, in alternating order:
// calls per second of each (median), and the median of each round's own
// library/raw.
void BM_AsyncVsRaw(benchmark::State &state) {
  const std::string payload = payload_of(static_cast<gsize>(state.range(0)));
  const int depth = static_cast<int>(state.range(1));
  const int total = async_calls_for(payload.size(), depth);
  HeldConnection held(true);
  AsyncCalls library(false, payload, held.bus);
  AsyncCalls raw(true, payload, held.bus);
  std::vector<double> library_rate, raw_rate, ratios, cpu_ratios;
  for (auto _ : state) {
    // Once each, untimed, so that neither pays for the other's warm-up.
    library.run(depth, depth);
    raw.run(depth, depth);
    for (int round = 0; round < kAsyncRounds; round++) {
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
    }
  }
  state.counters["library_calls_per_s"] = median(library_rate);
  state.counters["raw_calls_per_s"] = median(raw_rate);
  state.counters["ratio"] = median(ratios);
  // CPU per call, library/raw: the caller's thread and GDBus's worker.
  state.counters["cpu_ratio"] = median(cpu_ratios);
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
      size_t before = mallinfo2().uordblks;
      calls.start_only(depth);
      // Until GDBus has written what it can.
      g_usleep(300000);
      size_t after = mallinfo2().uordblks;
      kill(echo_pid, SIGCONT);
      calls.wait();
      state.counters[is_raw ? "raw_bytes_per_call" : "library_bytes_per_call"] =
          (static_cast<double>(after) - static_cast<double>(before)) / depth;
    }
  }
}

// A value of /proc/self/status, in KiB.
double status_kib(const char *field) {
  g_autofree gchar *status = nullptr;
  if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr))
    return 0;
  const gchar *line = std::strstr(status, field);
  return line != nullptr ? g_ascii_strtod(line + std::strlen(field) + 1, nullptr) : 0;
}

constexpr int kBurstCalls = 2000;

// Child mode: 2,000 calls at once, 32 B each, through the library or raw;
// prints the seconds until the last has ended, the calls refused, and the
// peak RSS in KiB.
int burst(const char *which) {
  const std::string payload = payload_of(32);
  HeldConnection held(true);
  AsyncCalls calls(g_strcmp0(which, "raw") == 0, payload, held.bus);
  calls.run(1, 1);
  Stopwatch watch;
  calls.start_only(kBurstCalls);
  calls.wait();
  double seconds = watch.wall();
  std::printf("%.6f %d %.0f\n", seconds, calls.refused(), status_kib("VmHWM:"));
  return calls.failed() ? 1 : 0;
}

void BM_AsyncBurst(benchmark::State &state, const char *which) {
  for (auto _ : state) {
    std::string out = run_self(state, std::string(kBurstFlag) + which, "burst");
    if (out.empty())
      break;
    double seconds = 0, refused = 0, peak = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %lf", &seconds, &refused, &peak) != 3) {
      state.SkipWithError("burst process said nothing");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["drain_ms"] = seconds * 1e3;
    state.counters["refused"] = refused;
    state.counters["peak_rss_KiB"] = peak;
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
  for (const Implementation &impl : kImplementations) {
    std::string name = std::string("AsyncBurst/ECSign/") + impl.name;
    benchmark::RegisterBenchmark(name.c_str(), BM_AsyncBurst, impl.name)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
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
  register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Starts the echo service on the private bus and returns once it owns its
// name.
GSubprocess *start_echo_service() {
  const gchar *path = g_getenv("KEYSTORE_BENCH_ECHO");
  if (path == nullptr) {
    g_printerr("bench-vs-raw: KEYSTORE_BENCH_ECHO is not set\n");
    return nullptr;
  }
  g_autoptr(GError) error = nullptr;
  GSubprocess *echo =
      g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, path, static_cast<char *>(nullptr));
  if (echo == nullptr) {
    g_printerr("bench-vs-raw: cannot start %s: %s\n", path, error->message);
    return nullptr;
  }
  g_autoptr(GDataInputStream) lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(echo));
  g_autofree gchar *line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr);
  if (g_strcmp0(line, "ready") != 0) {
    g_printerr("bench-vs-raw: the echo service did not start\n");
    g_subprocess_force_exit(echo);
    g_subprocess_wait(echo, nullptr, nullptr);
    g_object_unref(echo);
    return nullptr;
  }
  return echo;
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
