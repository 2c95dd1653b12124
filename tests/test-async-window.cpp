// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// libkeystore-async's window: many calls at once from one program, more than
// the bus lets a connection have waiting. The calls beyond the window wait
// in order, each is sent once, and a cancelled one that waits is never
// sent, as the service sees them.
#include <keystore-async.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "async-call.h"
#include "library-test.h"

using namespace keystore_test;

namespace {

std::string input_of(size_t i) { return "key-" + std::to_string(i); }
std::string answer_of(size_t i) { return "GetReferenceKey:" + input_of(i); }

// Calls of keystore_get_reference_key, call i asking for input_of(i), each
// with a cancellable of its own, and how each ended.
class Calls {
 public:
  explicit Calls(size_t count) : slots_(count) {
    for (size_t i = 0; i < count; i++) {
      slots_[i].owner = this;
      slots_[i].cancellable.reset(g_cancellable_new());
    }
  }
  Calls(const Calls &) = delete;
  Calls &operator=(const Calls &) = delete;

  void start(size_t i) {
    keystore_get_reference_key_async(input_of(i).c_str(), slots_[i].cancellable.get(), on_done,
                                     &slots_[i]);
  }
  void start_all() {
    for (size_t i = 0; i < slots_.size(); i++)
      start(i);
  }
  void cancel(size_t i) { g_cancellable_cancel(slots_[i].cancellable.get()); }
  GCancellable *cancellable(size_t i) { return slots_[i].cancellable.get(); }

  size_t size() const { return slots_.size(); }
  size_t ended() const { return ended_; }
  bool ended(size_t i) const { return slots_[i].callbacks > 0; }
  int callbacks(size_t i) const { return slots_[i].callbacks; }
  // "ok", or the error's domain and code.
  const std::string &outcome(size_t i) const { return slots_[i].outcome; }
  void wait_all() {
    wait_until("every call to end", [this] { return ended_ == slots_.size(); });
  }
  // A callback to run after each call ends, with its index.
  std::function<void(size_t)> on_end;

 private:
  struct Slot {
    Calls *owner = nullptr;
    ObjectPtr<GCancellable> cancellable;
    int callbacks = 0;
    std::string outcome;
  };

  static void on_done(GObject *, GAsyncResult *result, gpointer data) {
    auto *slot = static_cast<Slot *>(data);
    Calls *calls = slot->owner;
    size_t i = static_cast<size_t>(slot - calls->slots_.data());
    gchar *output = nullptr;
    GError *error = nullptr;
    if (keystore_get_reference_key_finish(result, &output, &error)) {
      slot->outcome = output == answer_of(i) ? "ok" : std::string("wrong answer ") + output;
      g_free(output);
    } else {
      // Not the message, which is in the user's language.
      slot->outcome =
          std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code);
      g_error_free(error);
    }
    if (slot->callbacks++ == 0)
      calls->ended_++;
    if (calls->on_end)
      calls->on_end(i);
  }

  std::vector<Slot> slots_;
  size_t ended_ = 0;
};

std::string cancelled_outcome() {
  return std::string(g_quark_to_string(G_IO_ERROR)) + " " + std::to_string(G_IO_ERROR_CANCELLED);
}

// The inputs of the calls the mock received, in order.
std::vector<std::string> received_inputs() {
  std::vector<std::string> inputs;
  std::vector<mock::Call> calls = mock::calls();
  for (guint i = 0; i < calls.size(); i++) {
    VariantPtr body = mock::body(i);
    const gchar *input = nullptr;
    g_variant_get(body.get(), "(&s)", &input);
    inputs.emplace_back(input);
  }
  return inputs;
}

using WindowTest = MockTest;

// Far more calls at once than the bus lets one connection have waiting: the
// library keeps its window full, and every call is answered, none refused,
// each sent once and in the order started.
TEST_F(WindowTest, BurstIsAnsweredInOrderWithNoneRefused) {
  constexpr size_t kCalls = 2000;
  mock::echo_calls();
  mock::hold_answers();
  Calls calls(kCalls);
  calls.start_all();
  wait_until("a full window", [] { return mock::calls().size() >= keystore::kWindow; });
  // The window stays full and no fuller while nothing is answered.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(mock::calls().size(), size_t{keystore::kWindow});
  EXPECT_EQ(calls.ended(), 0u);
  mock::release_answers();
  calls.wait_all();
  for (size_t i = 0; i < kCalls; i++) {
    EXPECT_EQ(calls.outcome(i), "ok") << i;
    EXPECT_EQ(calls.callbacks(i), 1) << i;
  }
  std::vector<std::string> received = received_inputs();
  ASSERT_EQ(received.size(), kCalls);
  for (size_t i = 0; i < kCalls; i++)
    EXPECT_EQ(received[i], input_of(i));
}

// Queued calls that are cancelled end at once, while the calls before them
// still wait, and never reach the service; cancelled calls already sent end
// at once too, keeping their place until the service answers.
TEST_F(WindowTest, CancelledQueuedCallsAreNeverSent) {
  const size_t calls_count = keystore::kWindow * 3;
  mock::echo_calls();
  mock::hold_answers();
  Calls calls(calls_count);
  calls.start_all();
  mock::wait_for_calls(keystore::kWindow);
  std::vector<bool> cancelled(calls_count);
  for (size_t i = 0; i < calls_count; i += 3) {
    calls.cancel(i);
    cancelled[i] = true;
  }
  size_t cancelled_count = (calls_count + 2) / 3;
  wait_until("the cancelled calls to end", [&] { return calls.ended() == cancelled_count; });
  for (size_t i = 0; i < calls_count; i++)
    EXPECT_EQ(calls.ended(i), cancelled[i]) << i;
  // The window still holds the cancelled calls the service has not answered.
  EXPECT_EQ(mock::calls().size(), size_t{keystore::kWindow});
  mock::release_answers();
  calls.wait_all();
  std::vector<std::string> expected;
  for (size_t i = 0; i < calls_count; i++) {
    EXPECT_EQ(calls.outcome(i), cancelled[i] ? cancelled_outcome() : "ok") << i;
    EXPECT_EQ(calls.callbacks(i), 1) << i;
    if (i < keystore::kWindow || !cancelled[i])
      expected.push_back(input_of(i));
  }
  EXPECT_EQ(received_inputs(), expected);
}

// 2,000 calls in flight while a second thread cancels calls at random, some
// before they are sent, some while they wait, some after their answer: each
// call ends once, answered or cancelled, and none is refused.
TEST_F(WindowTest, RandomCancellationSoak) {
  constexpr size_t kCalls = 2000;
  mock::echo_calls();
  mock::hold_answers();
  Calls calls(kCalls);
  std::mt19937 random(20261225);
  std::vector<size_t> order(kCalls);
  for (size_t i = 0; i < kCalls; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::atomic<bool> started = false;
  std::thread canceller([&] {
    // A third of them, in random order, while the others run.
    for (size_t n = 0; n < kCalls / 3; n++) {
      if (n == kCalls / 12)
        while (!started)
          g_usleep(100);
      g_cancellable_cancel(calls.cancellable(order[n]));
      if (n % 16 == 0)
        g_usleep(200);
    }
  });
  // Every callback starts nothing, but answers come in while calls are
  // still being started.
  for (size_t i = 0; i < kCalls; i++) {
    calls.start(i);
    if (i == kCalls / 2) {
      started = true;
      mock::release_answers();
    }
    if (i % 64 == 0)
      g_main_context_iteration(nullptr, FALSE);
  }
  canceller.join();
  calls.wait_all();
  size_t answered = 0;
  for (size_t i = 0; i < kCalls; i++) {
    EXPECT_EQ(calls.callbacks(i), 1) << i;
    if (calls.outcome(i) == "ok")
      answered++;
    else
      EXPECT_EQ(calls.outcome(i), cancelled_outcome()) << i;
  }
  EXPECT_GE(answered, kCalls - kCalls / 3);
  // Nothing is sent twice.
  std::vector<std::string> received = received_inputs();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end());
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
