// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Sixteen threads make a thousand calls each at once, mixing all eleven
// functions with successes and error replies, in a fresh process so that
// their first calls race, the registration of error names included. The
// mock answers each call from its own arguments, so every thread can tell
// its own answers from the others'. Then one call past the bus's limit of
// pending calls.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "library-test.h"

using namespace keystore_test;

namespace {

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 1000;
constexpr char kKeystore[] = "vault";
constexpr char kKeystoreErrorPrefix[] = "com.zelk.Keystore1.Error.";

// Error names in the order of their KEYSTORE_ERROR codes, from 1.
constexpr std::array<const char *, 11> kKeystoreErrors = {
    "Command",         "Init",        "NoSuchKeystore", "NoSpaceLeft",    "NotSupported",
    "IncompatibleKey", "InvalidArgs", "MissingKey",     "UndeletableKey", "DisabledByPolicy",
    "Internal",
};

// The values of a call's arguments: `first`, then "p2" for a text and
// `second`, then `second` reversed, for byte strings.
std::vector<std::string> argument_values(const Operation &operation, const std::string &first,
                                         const std::string &second) {
  std::vector<std::string> values = {first};
  const std::string byte_strings[] = {second, std::string(second.rbegin(), second.rend())};
  size_t byte_strings_used = 0;
  const GVariantType *type = g_variant_type_first(G_VARIANT_TYPE(operation.in_signature));
  for (type = g_variant_type_next(type); type != nullptr; type = g_variant_type_next(type)) {
    if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING))
      values.push_back("p2");
    else
      values.push_back(byte_strings[byte_strings_used++]);
  }
  return values;
}

// What call `index` of thread `thread` asks for, and what it must get.
struct Case {
  const Operation *operation;
  std::string first;
  std::string second;               // bytes with a zero and a high byte, unique to the call
  std::vector<std::string> values;  // of the arguments, from the two above
  const char *keystore = nullptr;
  // Success: the echoed answer. Failure: the error.
  bool ok = true;
  std::string output;
  GQuark domain = 0;
  gint code = 0;
  std::string message;
};

Case make_case(int thread, int index) {
  Case c;
  c.operation = &all_operations()[(thread + index) % all_operations().size()];
  const std::string tag = "t" + std::to_string(thread) + "-i" + std::to_string(index);
  c.second = tag + std::string("\0\xff", 2);
  switch ((thread + index / all_operations().size()) % 5) {
    case 0:
    case 1:
    case 2:
      c.first = tag;
      if (c.operation->takes_keystore && index % 2 == 0)
        c.keystore = kKeystore;
      break;
    case 3: {
      size_t error = static_cast<size_t>(thread + index) % kKeystoreErrors.size();
      c.first = "error:" + std::string(kKeystoreErrorPrefix) + kKeystoreErrors[error] + " " + tag;
      c.ok = false;
      c.domain = KEYSTORE_ERROR;
      c.code = static_cast<gint>(error) + 1;
      c.message = c.first;
      break;
    }
    case 4:
      c.ok = false;
      if (c.operation->takes_keystore && index % 2 == 0) {
        // A keystore object the service does not export.
        c.first = tag;
        c.keystore = "missing";
        c.domain = KEYSTORE_ERROR;
        c.code = KEYSTORE_ERROR_NO_SUCH_KEYSTORE;
        c.message = "No such keystore";
      } else {
        c.first = "error:org.freedesktop.DBus.Error.AccessDenied " + tag;
        c.domain = G_DBUS_ERROR;
        c.code = G_DBUS_ERROR_ACCESS_DENIED;
        c.message = c.first;
      }
      break;
  }
  c.values = argument_values(*c.operation, c.first, c.second);
  if (c.ok && c.operation->has_output()) {
    c.output = std::string(c.operation->method) + ":";
    for (size_t i = 0; i < c.values.size(); i++)
      c.output += (i == 0 ? "" : "|") + c.values[i];
  }
  return c;
}

// `bytes` with everything but printable ASCII escaped, for a failure
// message: a raw zero byte would make the test's XML report unreadable.
std::string printable(const std::string &bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (g_ascii_isprint(c) && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      g_autofree gchar *escaped = g_strdup_printf("\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

// Empty if `result` is what `c` must get; otherwise what is wrong.
std::string check(const Case &c, const Result &result) {
  std::string call = std::string(c.operation->method) + " " + c.first + ": ";
  if (c.ok) {
    if (!result.ok)
      return call + "failed: " + (result.error ? result.error->message : "without an error");
    if (result.error)
      return call + "succeeded with an error set";
    if (result.output != c.output)
      return call + "got \"" + printable(result.output) + "\", not \"" + printable(c.output) + "\"";
    return "";
  }
  if (result.ok)
    return call + "succeeded";
  if (!result.error)
    return call + "failed without an error";
  if (result.error->domain != c.domain || result.error->code != c.code)
    return call + "got " + g_quark_to_string(result.error->domain) + " " +
           std::to_string(result.error->code) + ": " + result.error->message;
  if (result.error->message != c.message)
    return call + "got the message \"" + result.error->message + "\"";
  return "";
}

TEST(Load, SixteenThreadsGetTheirOwnAnswers) {
  mock::reset();
  mock::add_keystore(kKeystore);
  mock::echo_calls();

  std::latch start(kThreads);
  std::mutex problems_mutex;
  std::vector<std::string> problems;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<Case> cases;
      for (int i = 0; i < kCallsPerThread; i++)
        cases.push_back(make_case(t, i));
      start.arrive_and_wait();
      for (const Case &c : cases) {
        std::string problem =
            check(c, c.operation->result(arguments_from(*c.operation, c.values), c.keystore));
        if (problem.empty())
          continue;
        wrong++;
        std::lock_guard<std::mutex> lock(problems_mutex);
        if (problems.size() < 10)
          problems.push_back(problem);
      }
    });
  }
  for (std::thread &thread : threads)
    thread.join();

  EXPECT_EQ(wrong, 0);
  for (const std::string &problem : problems)
    ADD_FAILURE() << problem;
  // Each call reached the service once.
  EXPECT_EQ(mock::calls().size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

// `count` threads call keystore_get_reference_key at once, each with its
// own key id of `size` bytes, while the service cannot answer; the threads
// whose calls the bus refuses end meanwhile. `hold` keeps the service from
// answering and `release` lets it answer.
struct HeldCalls {
  std::vector<Result> results;
  std::vector<std::string> key_ids;
  int answered = 0;
  int refused = 0;
};

HeldCalls call_while_held(int count, size_t size, const std::function<void()> &hold,
                          const std::function<bool(const int &ended)> &wait,
                          const std::function<void()> &release) {
  HeldCalls held;
  held.results.resize(static_cast<size_t>(count));
  for (int t = 0; t < count; t++) {
    std::string id = "t" + std::to_string(t) + "-";
    id.resize(std::max(size, id.size()), 'k');
    held.key_ids.push_back(std::move(id));
  }
  hold();
  const Operation &get_reference_key = operation("keystore_get_reference_key");
  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  int ended = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < count; t++) {
    threads.emplace_back([&, t] {
      const std::vector<std::string> values = {held.key_ids[t]};
      held.results[t] = get_reference_key.result(arguments_from(get_reference_key, values));
      std::lock_guard<std::mutex> lock(ended_mutex);
      ended++;
      ended_changed.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(ended_mutex);
    // The bound only keeps a failure from hanging the test.
    EXPECT_TRUE(
        ended_changed.wait_for(lock, std::chrono::seconds(20), [&] { return wait(ended); }));
  }
  release();
  for (std::thread &thread : threads)
    thread.join();
  for (int t = 0; t < count; t++) {
    const Result &result = held.results[t];
    if (result.ok && result.output == "GetReferenceKey:" + held.key_ids[t]) {
      held.answered++;
    } else if (!result.ok && result.error &&
               g_error_matches(result.error.get(), G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) {
      held.refused++;
    } else {
      ADD_FAILURE() << "thread " << t << ": "
                    << (result.error ? result.error->message : "a wrong answer");
    }
  }
  return held;
}

// Calls waiting for their answers. dbus-daemon keeps at most 128 of one
// connection (max_replies_per_connection) and refuses the next at once;
// dbus-broker counts no calls, and all 129 are answered. Once released, each
// call gets its own answer.
TEST(Load, OneCallPastThePendingLimitFailsAtOnceOnDbusDaemon) {
  constexpr int kPendingLimit = 128;
  constexpr int kThreads = kPendingLimit + 1;
  const bool daemon = bus_kind() == BusKind::kDbusDaemon;
  const int reaching = daemon ? kPendingLimit : kThreads;
  mock::reset();
  mock::echo_calls();
  HeldCalls held = call_while_held(
      kThreads, 0, [] { mock::hold_answers(); },
      // While the answers are held, only a refused call can end.
      [&](const int &ended) { return daemon ? ended > 0 : true; },
      [&] {
        mock::wait_for_calls(reaching);
        mock::release_answers();
      });
  EXPECT_EQ(held.answered, reaching);
  EXPECT_EQ(held.refused, kThreads - reaching);
  EXPECT_EQ(mock::calls().size(), static_cast<size_t>(reaching));
}

// dbus-broker refuses a call once the bytes queued from the caller's user
// towards the service's user would pass the caller's share of the service's
// quota; the caller gets LIMITS_EXCEEDED at once, and the service never sees
// the call. With the service stopped, 4 MiB calls reach that soon (42 of
// 120 queued, on a system bus's 512 MiB). On dbus-daemon, whose limit is the
// count above, the service goes on at once, and each call is answered.
TEST(Load, CallsPastTheByteQuotaFailAtOnceOnDbusBroker) {
  constexpr int kThreads = 120;
  constexpr size_t kSize = 4 * 1024 * 1024;
  const bool broker = bus_kind() == BusKind::kDbusBroker;
  // Queued from a user to the same user, the bytes come out of that user's
  // own quota, and dbus-broker drops the caller's connection instead.
  if (geteuid() == 0) {
    stop_mock();
    start_mock_as("65534");
  } else if (broker) {
    GTEST_SKIP() << "needs root, to run the mock as another user";
  }
  mock::reset();
  mock::echo_calls();
  HeldCalls held = call_while_held(
      kThreads, kSize, [] { suspend_mock(); },
      [&](const int &ended) { return broker ? ended > 0 : true; }, [] { resume_mock(); });
  if (broker) {
    EXPECT_GT(held.refused, 0);
  } else {
    EXPECT_EQ(held.refused, 0);
  }
  EXPECT_EQ(held.answered + held.refused, kThreads);
  EXPECT_EQ(mock::calls().size(), static_cast<size_t>(held.answered));
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
