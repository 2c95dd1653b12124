// SPDX-License-Identifier: LGPL-2.1-or-later
// Sixteen threads make a thousand calls each at once, mixing all eleven
// functions with successes and error replies, in a fresh process so that
// their first calls race, the registration of error names included. The
// mock answers each call from its own arguments, so every thread can tell
// its own answers from the others'. Then one call past the bus's limit of
// pending calls.
#include <array>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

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

// What one call gave back.
struct Result {
  bool ok = false;
  std::string output;  // text, or the bytes of a byte answer
  ErrorPtr error;
};

// One function, called with `first` as its first text or byte argument and
// `second` as the rest; `keystore` is used by the functions that take one.
using Call = Result (*)(const std::string &first, const std::string &second, const char *keystore);

Result text_result(gboolean ok, gchar *output, GError *error) {
  Result result;
  CharPtr owned(output);
  result.ok = ok;
  result.error.reset(error);
  if (output != nullptr)
    result.output = output;
  return result;
}

template <TextFunction F>
Result text_call(const std::string &first, const std::string &, const char *keystore) {
  gchar *output = nullptr;
  GError *error = nullptr;
  gboolean ok = F(first.c_str(), keystore, &output, &error);
  return text_result(ok, output, error);
}

Result protect_aes_key(const std::string &first, const std::string &, const char *keystore) {
  gchar *output = nullptr;
  GError *error = nullptr;
  gboolean ok = keystore_protect_aes_key(bytes_of(first), first.size(), keystore, &output, &error);
  return text_result(ok, output, error);
}

Result delete_key(const std::string &first, const std::string &, const char *) {
  Result result;
  GError *error = nullptr;
  result.ok = keystore_delete_key(first.c_str(), &error);
  result.error.reset(error);
  return result;
}

template <RootTextFunction F>
Result root_text_call(const std::string &first, const std::string &, const char *) {
  gchar *output = nullptr;
  GError *error = nullptr;
  gboolean ok = F(first.c_str(), &output, &error);
  return text_result(ok, output, error);
}

Result bytes_result(gboolean ok, guint8 *output, gsize output_len, GError *error) {
  Result result;
  BytePtr owned(output);
  result.ok = ok;
  result.error.reset(error);
  if (output != nullptr)
    result.output.assign(reinterpret_cast<const char *>(output), output_len);
  return result;
}

template <OneArrayFunction F>
Result one_array_call(const std::string &first, const std::string &second, const char *) {
  guint8 *output = nullptr;
  gsize output_len = 0;
  GError *error = nullptr;
  gboolean ok =
      F(first.c_str(), "p2", bytes_of(second), second.size(), &output, &output_len, &error);
  return bytes_result(ok, output, output_len, error);
}

template <TwoArrayFunction F>
Result two_array_call(const std::string &first, const std::string &second, const char *) {
  guint8 *output = nullptr;
  gsize output_len = 0;
  GError *error = nullptr;
  const std::string reversed(second.rbegin(), second.rend());
  gboolean ok = F(first.c_str(), "p2", bytes_of(second), second.size(), bytes_of(reversed),
                  reversed.size(), &output, &output_len, &error);
  return bytes_result(ok, output, output_len, error);
}

struct Function {
  const char *method;
  Call call;
  bool takes_keystore;
  bool has_output;
};

const Function kFunctions[] = {
    {"ProtectKey", text_call<keystore_protect_key>, true, true},
    {"GenerateKeyPair", text_call<keystore_generate_key_pair>, true, true},
    {"ProtectAesKey", protect_aes_key, true, true},
    {"DeleteKey", delete_key, false, false},
    {"GetReferenceKey", root_text_call<keystore_get_reference_key>, false, true},
    {"GetCertificateChain", root_text_call<keystore_get_certificate_chain>, false, true},
    {"RSADecrypt", one_array_call<keystore_rsa_decrypt>, false, true},
    {"ECSign", one_array_call<keystore_ec_sign>, false, true},
    {"ECDeriveKey", one_array_call<keystore_ec_derive_key>, false, true},
    {"AesEncrypt", two_array_call<keystore_aes_encrypt>, false, true},
    {"AesDecrypt", two_array_call<keystore_aes_decrypt>, false, true},
};

// What call `index` of thread `thread` asks for, and what it must get.
struct Case {
  const Function *function;
  std::string first;
  std::string second;  // bytes with a zero and a high byte, unique to the call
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
  c.function = &kFunctions[(thread + index) % std::size(kFunctions)];
  const std::string tag = "t" + std::to_string(thread) + "-i" + std::to_string(index);
  c.second = tag + std::string("\0\xff", 2);
  switch ((thread + index / std::size(kFunctions)) % 5) {
    case 0:
    case 1:
    case 2:
      c.first = tag;
      if (c.function->takes_keystore && index % 2 == 0)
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
      if (c.function->takes_keystore && index % 2 == 0) {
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
  if (c.ok && c.function->has_output) {
    c.output = std::string(c.function->method) + ":" + c.first;
    if (g_str_has_prefix(c.function->method, "RSA") || g_str_has_prefix(c.function->method, "EC"))
      c.output += "|p2|" + c.second;
    else if (g_str_has_prefix(c.function->method, "Aes"))
      c.output += "|p2|" + c.second + "|" + std::string(c.second.rbegin(), c.second.rend());
  }
  return c;
}

// Empty if `result` is what `c` must get; otherwise what is wrong.
std::string check(const Case &c, const Result &result) {
  std::string call = std::string(c.function->method) + " " + c.first + ": ";
  if (c.ok) {
    if (!result.ok)
      return call + "failed: " + (result.error ? result.error->message : "without an error");
    if (result.error)
      return call + "succeeded with an error set";
    if (result.output != c.output)
      return call + "got \"" + result.output + "\"";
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
        std::string problem = check(c, c.function->call(c.first, c.second, c.keystore));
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

// The system bus keeps at most 128 calls of one connection waiting for their
// answers (max_replies_per_connection). With the mock holding its answers,
// 128 of 129 threads' calls reach it and wait, and the one past the limit
// fails at once, with nothing wrong in the others: once released, each of
// the 128 gets its own answer.
TEST(Load, OneCallPastThePendingLimitFailsAtOnce) {
  constexpr int kPendingLimit = 128;
  constexpr int kThreads = kPendingLimit + 1;
  mock::reset();
  mock::echo_calls();
  mock::hold_answers();

  std::vector<Result> results(kThreads);
  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  int ended = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      results[t] = root_text_call<keystore_get_reference_key>("t" + std::to_string(t), "", nullptr);
      std::lock_guard<std::mutex> lock(ended_mutex);
      ended++;
      ended_changed.notify_all();
    });
  }
  // While the answers are held, only a refused call can end. The bound only
  // keeps a failure from hanging the test.
  {
    std::unique_lock<std::mutex> lock(ended_mutex);
    EXPECT_TRUE(ended_changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended > 0; }));
  }
  mock::wait_for_calls(kPendingLimit);
  mock::release_answers();
  for (std::thread &thread : threads)
    thread.join();

  int answered = 0;
  int refused = 0;
  for (int t = 0; t < kThreads; t++) {
    const Result &result = results[t];
    if (result.ok && result.output == "GetReferenceKey:t" + std::to_string(t)) {
      answered++;
    } else if (!result.ok && result.error &&
               g_error_matches(result.error.get(), G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED)) {
      refused++;
    } else {
      ADD_FAILURE() << "thread " << t << ": "
                    << (result.error ? result.error->message : "\"" + result.output + "\"");
    }
  }
  EXPECT_EQ(answered, kPendingLimit);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(mock::calls().size(), static_cast<size_t>(kPendingLimit));
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
