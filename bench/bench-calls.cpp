// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What a call costs: the library's own work before the bus (checks, packing
// and the size check), and whole round trips to the mock service, with the
// heap they leave behind.
#include <benchmark/benchmark.h>
#include <keystore.h>
#include <malloc.h>
#include <sys/resource.h>

#include <string>

#include "dbus-channel.h"
#include "keystore-test.h"
#include "message-size.h"
#include "operations.h"

using namespace keystore_test;

namespace {

const guint8 *bytes_of(const std::string &data) {
  return reinterpret_cast<const guint8 *>(data.data());
}

GVariant *byte_array(const std::string &data) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

// The heap in use: malloc's arena and its mmapped chunks, where glibc puts
// every block of 128 KiB and more.
double heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// Heap still in use after the measured loop, against before it (GDBus keeps
// its read buffer at the largest message seen), and the peak resident set.
class MemoryCounters {
 public:
  MemoryCounters() : heap_before_(heap_in_use()) {}
  void report(benchmark::State &state) const {
    double growth = heap_in_use() - heap_before_;
    state.counters["heap_retained_KiB"] = growth / 1024.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }

 private:
  double heap_before_;
};

// The library's work before anything is sent: the argument checks, the
// message size, and the body.
void BM_CheckPackAndSize(benchmark::State &state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    keystore::Argument arguments[3];
    benchmark::DoNotOptimize(keystore::check_text("param1", "key-1", &arguments[0], nullptr));
    benchmark::DoNotOptimize(keystore::check_text("param2", "sha256", &arguments[1], nullptr));
    benchmark::DoNotOptimize(
        keystore::check_bytes("data", bytes_of(data), data.size(), &arguments[2], nullptr));
    benchmark::DoNotOptimize(keystore::method_call_size("com.zelk.Keystore1", "/com/zelk/Keystore1",
                                                        "com.zelk.Keystore1", "ECSign", arguments));
    g_autoptr(GVariant) body = g_variant_ref_sink(keystore::new_body(arguments));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckPackAndSize)->RangeMultiplier(16)->Range(64, 16 << 20);

void BM_ProtectKeyRoundTrip(benchmark::State &state) {
  mock::reset();
  mock::reply_with(g_variant_new("(s)", "protected"));
  MemoryCounters memory;
  for (auto _ : state) {
    gchar *output = nullptr;
    if (!keystore_protect_key("key", nullptr, &output, nullptr))
      state.SkipWithError("call failed");
    g_free(output);
  }
  memory.report(state);
  mock::reset();  // the mock records every call
}
BENCHMARK(BM_ProtectKeyRoundTrip)->Iterations(2000)->UseRealTime();

// Sends range(0) bytes and gets 64 back.
void BM_EcSignRoundTrip(benchmark::State &state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  mock::reset();
  mock::reply_with(g_variant_new("(@ay)", byte_array(std::string(64, 's'))));
  MemoryCounters memory;
  for (auto _ : state) {
    guint8 *output = nullptr;
    gsize output_len = 0;
    if (!keystore_ec_sign("key-1", "sha256", bytes_of(data), data.size(), &output, &output_len,
                          nullptr))
      state.SkipWithError("call failed");
    g_free(output);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  memory.report(state);
  mock::reset();
}
BENCHMARK(BM_EcSignRoundTrip)
    ->RangeMultiplier(16)
    ->Range(64, 16 << 20)
    ->Iterations(40)
    ->UseRealTime();

// Sends 16 bytes and gets range(0) back.
void BM_AesDecryptRoundTrip(benchmark::State &state) {
  const std::string result(static_cast<size_t>(state.range(0)), 'r');
  mock::reset();
  mock::reply_with(g_variant_new("(@ay)", byte_array(result)));
  MemoryCounters memory;
  for (auto _ : state) {
    guint8 *output = nullptr;
    gsize output_len = 0;
    if (!keystore_aes_decrypt("key-2", "cbc", bytes_of("0123456789abcdef"), 16, nullptr, 0, &output,
                              &output_len, nullptr))
      state.SkipWithError("call failed");
    g_free(output);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  memory.report(state);
  mock::reset();
}
BENCHMARK(BM_AesDecryptRoundTrip)
    ->RangeMultiplier(16)
    ->Range(64, 16 << 20)
    ->Iterations(40)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  TestEnvironment environment(Setup::kBusAndMock);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
