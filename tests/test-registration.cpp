// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Registration of the service's error names on first use, in a process that
// has made no call yet: concurrent first callers all see the names mapped,
// and a name the program registered itself keeps its mapping, silently.
#include <latch>
#include <thread>

#include "library-test.h"

using namespace keystore_test;

namespace {

constexpr gint kApplicationCode = 99;

GQuark application_error() { return g_quark_from_static_string("application-error"); }

TEST(FirstUse, RegistersOnceForAllThreadsAndKeepsTheProgramsOwnMapping) {
  ASSERT_TRUE(g_dbus_error_register_error(application_error(), kApplicationCode,
                                          "com.zelk.Keystore1.Error.MissingKey"));
  mock::reset();
  mock::fail_with("com.zelk.Keystore1.Error.Internal", "broken");

  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> mapped = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      GError *error = nullptr;
      if (!keystore_get_reference_key("key", nullptr, &error) &&
          g_error_matches(error, KEYSTORE_ERROR, KEYSTORE_ERROR_INTERNAL))
        mapped++;
      g_clear_error(&error);
    });
  }
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(mapped, kThreads);

  mock::fail_with("com.zelk.Keystore1.Error.MissingKey", "no such key");
  GError *error = nullptr;
  EXPECT_FALSE(keystore_delete_key("key", &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(g_quark_to_string(error->domain), g_quark_to_string(application_error()));
  EXPECT_EQ(error->code, kApplicationCode);
  EXPECT_STREQ(error->message, "no such key");

  LogRecorder::expect_nothing_logged();
}

}  // namespace

int main(int argc, char **argv) {
  LogRecorder::install();
  return run_tests(argc, argv, Setup::kBusAndMock);
}
