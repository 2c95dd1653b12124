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

// Time of the first call in a fresh process: this binary run again with
// kFirstCallFlag, which makes one call and prints how long it took.
void BM_FirstCall(benchmark::State &state, const char *which) {
  std::string flag = std::string(kFirstCallFlag) + which;
  std::string self = self_path();
  const gchar *argv[] = {self.c_str(), flag.c_str(), nullptr};
  for (auto _ : state) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    g_autofree gchar *out = nullptr;
    if (child == nullptr ||
        !g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, nullptr, &error) ||
        !g_subprocess_get_if_exited(child) || g_subprocess_get_exit_status(child) != 0) {
      state.SkipWithError("first-call process failed");
      break;
    }
    state.SetIterationTime(g_ascii_strtod(out, nullptr));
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
  if (argc > 1 && std::strcmp(argv[1], kOnBusFlag) == 0) {
    argv[1] = argv[0];
    return run_benchmarks(argc - 1, argv + 1);
  }
  keystore_test::TestEnvironment environment(keystore_test::Setup::kBusOnly);
  g_autoptr(GSubprocess) echo = start_echo_service();
  if (echo == nullptr)
    return 1;
  int status = run_child(argc, argv);
  g_subprocess_send_signal(echo, SIGTERM);
  g_subprocess_wait(echo, nullptr, nullptr);
  return status;
}
