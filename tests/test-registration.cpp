// SPDX-License-Identifier: LGPL-2.1-or-later
// Registration of the service's error names on first use, in a process that
// has made no call yet: concurrent first callers all see the names mapped,
// and a name the program registered itself keeps its mapping, silently.
#include <latch>
#include <mutex>
#include <thread>

#include "library-test.h"

using namespace keystore_test;

namespace {

std::mutex log_mutex;
std::vector<std::string> log_lines;

// Debug messages are GLib's own and hidden unless asked for; anything above
// them would reach the program's log.
GLogWriterOutput record_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer) {
  if (level & G_LOG_LEVEL_DEBUG)
    return G_LOG_WRITER_HANDLED;
  std::lock_guard<std::mutex> lock(log_mutex);
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
      log_lines.emplace_back(static_cast<const char *>(fields[i].value));
  }
  return G_LOG_WRITER_HANDLED;
}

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

  std::lock_guard<std::mutex> lock(log_mutex);
  EXPECT_TRUE(log_lines.empty()) << log_lines.front();
}

}  // namespace

int main(int argc, char **argv) {
  g_log_set_writer_func(record_log, nullptr, nullptr);
  return run_tests(argc, argv, Setup::kBusAndMock);
}
