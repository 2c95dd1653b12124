// SPDX-License-Identifier: LGPL-2.1-or-later
// libkeystore-async against the blocking library: every case of the function
// tables in both forms with the same outcome, arguments freed at once,
// cancellation, main contexts, and many calls in flight on one connection.
#include <keystore-async.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "library-test.h"

using namespace keystore_test;

namespace {

constexpr char kKeystore[] = "vault_7";
const std::string kData1("\x00\x10\x00payload\x00", 11);
const std::string kData2("\x00iv\x00", 4);

// Every argument any of the eleven takes; each function uses its own.
struct Arguments {
  const gchar *text1 = "key-id";  // input, or param1
  const gchar *text2 = "alg \xc3\xa9";
  const gchar *keystore = nullptr;
  const guint8 *data1 = bytes_of(kData1);
  gsize data1_len = kData1.size();
  const guint8 *data2 = bytes_of(kData2);
  gsize data2_len = kData2.size();
  bool null_output = false;
  bool null_output_len = false;
};

// Outputs no call would leave, to see what a call writes.
gchar sentinel_text[] = "caller's text";
guint8 sentinel_bytes[] = "caller's bytes";
constexpr gsize kSentinelLen = 4242;

struct Outputs {
  gchar *text = sentinel_text;
  guint8 *bytes = sentinel_bytes;
  gsize len = kSentinelLen;
  Outputs() = default;
  Outputs(const Outputs &) = delete;
  Outputs &operator=(const Outputs &) = delete;
  ~Outputs() {
    if (text != sentinel_text)
      g_free(text);
    if (bytes != sentinel_bytes)
      g_free(bytes);
  }
  gchar **text_out(const Arguments &a) { return a.null_output ? nullptr : &text; }
  guint8 **bytes_out(const Arguments &a) { return a.null_output ? nullptr : &bytes; }
  gsize *len_out(const Arguments &a) { return a.null_output_len ? nullptr : &len; }
};

// The shapes of the eleven, each in both forms.
template <auto Blocking, auto Async, auto Finish>
struct KeystoreText {  // protect_key, generate_key_pair
  static constexpr bool kTakesKeystore = true;
  static constexpr bool kCrypto = false;
  static gboolean blocking(const Arguments &a, Outputs &o, GError **e) {
    return Blocking(a.text1, a.keystore, o.text_out(a), e);
  }
  static void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
    Async(a.text1, a.keystore, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Arguments &a, Outputs &o, GError **e) {
    return Finish(r, o.text_out(a), e);
  }
};

template <auto Blocking, auto Async, auto Finish>
struct KeystoreBytes {  // protect_aes_key
  static constexpr bool kTakesKeystore = true;
  static constexpr bool kCrypto = false;
  static gboolean blocking(const Arguments &a, Outputs &o, GError **e) {
    return Blocking(a.data1, a.data1_len, a.keystore, o.text_out(a), e);
  }
  static void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
    Async(a.data1, a.data1_len, a.keystore, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Arguments &a, Outputs &o, GError **e) {
    return Finish(r, o.text_out(a), e);
  }
};

template <auto Blocking, auto Async, auto Finish>
struct RootText {  // get_reference_key, get_certificate_chain
  static constexpr bool kTakesKeystore = false;
  static constexpr bool kCrypto = false;
  static gboolean blocking(const Arguments &a, Outputs &o, GError **e) {
    return Blocking(a.text1, o.text_out(a), e);
  }
  static void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
    Async(a.text1, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Arguments &a, Outputs &o, GError **e) {
    return Finish(r, o.text_out(a), e);
  }
};

template <auto Blocking, auto Async, auto Finish>
struct NoOutput {  // delete_key
  static constexpr bool kTakesKeystore = false;
  static constexpr bool kCrypto = false;
  static gboolean blocking(const Arguments &a, Outputs &, GError **e) {
    return Blocking(a.text1, e);
  }
  static void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
    Async(a.text1, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Arguments &, Outputs &, GError **e) {
    return Finish(r, e);
  }
};

template <auto Blocking, auto Async, auto Finish>
struct OneArray {  // rsa_decrypt, ec_sign, ec_derive_key
  static constexpr bool kTakesKeystore = false;
  static constexpr bool kCrypto = true;
  static gboolean blocking(const Arguments &a, Outputs &o, GError **e) {
    return Blocking(a.text1, a.text2, a.data1, a.data1_len, o.bytes_out(a), o.len_out(a), e);
  }
  static void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
    Async(a.text1, a.text2, a.data1, a.data1_len, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Arguments &a, Outputs &o, GError **e) {
    return Finish(r, o.bytes_out(a), o.len_out(a), e);
  }
};

template <auto Blocking, auto Async, auto Finish>
struct TwoArrays {  // aes_encrypt, aes_decrypt
  static constexpr bool kTakesKeystore = false;
  static constexpr bool kCrypto = true;
  static gboolean blocking(const Arguments &a, Outputs &o, GError **e) {
    return Blocking(a.text1, a.text2, a.data1, a.data1_len, a.data2, a.data2_len, o.bytes_out(a),
                    o.len_out(a), e);
  }
  static void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) {
    Async(a.text1, a.text2, a.data1, a.data1_len, a.data2, a.data2_len, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Arguments &a, Outputs &o, GError **e) {
    return Finish(r, o.bytes_out(a), o.len_out(a), e);
  }
};

struct Function {
  const char *name;
  bool takes_keystore;
  bool crypto;  // two texts, byte arrays, mandatory byte outputs
  bool two_arrays;
  const char *reply_type;  // "" for any reply
  gboolean (*blocking)(const Arguments &, Outputs &, GError **);
  void (*start)(const Arguments &, GCancellable *, GAsyncReadyCallback, gpointer);
  gboolean (*finish)(GAsyncResult *, const Arguments &, Outputs &, GError **);
};

template <typename Shape>
Function function(const char *name, const char *reply_type, bool two_arrays = false) {
  return {name,       Shape::kTakesKeystore, Shape::kCrypto, two_arrays,
          reply_type, Shape::blocking,       Shape::start,   Shape::finish};
}

#define FORMS(name) keystore_##name, keystore_##name##_async, keystore_##name##_finish

const std::vector<Function> &functions() {
  static const std::vector<Function> all = {
      function<KeystoreText<FORMS(protect_key)>>("keystore_protect_key", "(s)"),
      function<KeystoreText<FORMS(generate_key_pair)>>("keystore_generate_key_pair", "(s)"),
      function<KeystoreBytes<FORMS(protect_aes_key)>>("keystore_protect_aes_key", "(s)"),
      function<NoOutput<FORMS(delete_key)>>("keystore_delete_key", ""),
      function<RootText<FORMS(get_reference_key)>>("keystore_get_reference_key", "(s)"),
      function<RootText<FORMS(get_certificate_chain)>>("keystore_get_certificate_chain", "(s)"),
      function<OneArray<FORMS(rsa_decrypt)>>("keystore_rsa_decrypt", "(ay)"),
      function<OneArray<FORMS(ec_sign)>>("keystore_ec_sign", "(ay)"),
      function<OneArray<FORMS(ec_derive_key)>>("keystore_ec_derive_key", "(ay)"),
      function<TwoArrays<FORMS(aes_encrypt)>>("keystore_aes_encrypt", "(ay)", true),
      function<TwoArrays<FORMS(aes_decrypt)>>("keystore_aes_decrypt", "(ay)", true),
  };
  return all;
}

#undef FORMS

// One callback's arrival.
struct Completion {
  int count = 0;
  ObjectPtr<GAsyncResult> result;
  GMainContext *context = nullptr;  // thread-default when it ran; NULL for the global default
  GThread *thread = nullptr;
  gpointer task = nullptr;  // weak: NULL once the result is finalized
};

void complete(GObject *, GAsyncResult *result, gpointer data) {
  auto *c = static_cast<Completion *>(data);
  c->count++;
  c->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
  c->context = g_main_context_get_thread_default();
  c->thread = g_thread_self();
  if (c->task == nullptr) {
    c->task = result;
    g_object_add_weak_pointer(G_OBJECT(result), &c->task);
  }
}

void wait_for(const Completion &c, GMainContext *context = nullptr) {
  while (c.count == 0)
    g_main_context_iteration(context, TRUE);
}

// Runs whatever is ready in `context`, so that a second callback would show.
void drain(GMainContext *context = nullptr) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// Everything a caller and the service see of one call.
std::string outcome(gboolean ok, const GError *error, const Outputs &out) {
  std::string text = ok ? "TRUE" : "FALSE";
  if (error != nullptr)
    text += std::string(" error ") + g_quark_to_string(error->domain) + " " +
            std::to_string(error->code) + " \"" + error->message + "\"";
  text += "; text ";
  text += out.text == sentinel_text ? "untouched" : out.text == nullptr ? "NULL" : out.text;
  text += "; bytes ";
  if (out.bytes == sentinel_bytes && out.len == kSentinelLen)
    text += "untouched";
  else if (out.bytes == nullptr)
    text += "NULL/" + std::to_string(out.len);
  else
    text += std::string(reinterpret_cast<const char *>(out.bytes), out.len);
  for (const mock::Call &call : mock::calls())
    text += "; sent " + call.path + " " + call.interface + "." + call.method + " " +
            call.signature + " " + call.body_sha256;
  return text;
}

// A case of the function tables: how the mock answers and what is passed.
struct Case {
  std::string label;
  std::function<void(const Function &)> arrange;
  Arguments arguments;
  std::function<bool(const Function &)> applies = nullptr;  // nullptr for every function
  bool error_location = true;
};

void arrange(const Case &c, const Function &f) {
  mock::reset();
  mock::add_keystore(kKeystore);
  c.arrange(f);
}

std::string run_blocking(const Case &c, const Function &f) {
  arrange(c, f);
  Outputs out;
  GError *error = nullptr;
  gboolean ok = f.blocking(c.arguments, out, c.error_location ? &error : nullptr);
  ErrorPtr owned(error);
  return outcome(ok, error, out);
}

// `start` calls the function's _async with the case's arguments.
std::string run_async(const Case &c, const Function &f,
                      const std::function<void(const Arguments &, Completion *)> &start) {
  arrange(c, f);
  Completion done;
  start(c.arguments, &done);
  EXPECT_EQ(done.count, 0) << "the callback ran within _async";
  wait_for(done);
  Outputs out;
  GError *error = nullptr;
  gboolean ok = f.finish(done.result.get(), c.arguments, out, c.error_location ? &error : nullptr);
  ErrorPtr owned(error);
  done.result.reset();
  drain();
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.context, nullptr) << "not the caller's thread-default context";
  EXPECT_EQ(done.task, nullptr) << "the task outlived its result";
  return outcome(ok, error, out);
}

std::string run_async(const Case &c, const Function &f) {
  return run_async(
      c, f, [&f](const Arguments &a, Completion *done) { f.start(a, nullptr, complete, done); });
}

bool takes_keystore(const Function &f) { return f.takes_keystore; }
bool is_crypto(const Function &f) { return f.crypto; }
bool has_two_arrays(const Function &f) { return f.two_arrays; }
bool has_text_output(const Function &f) { return std::string(f.reply_type) == "(s)"; }

// An answer of the function's own reply type.
void reply_empty(const Function &f) {
  if (f.crypto)
    mock::reply_with(g_variant_new("(@ay)", byte_array("")));
  else
    mock::reply_with(g_variant_new("(s)", ""));
}

constexpr char kServiceText[] = "the service's own words";

// Every case of the function tables, each to be run by every function it
// applies to.
std::vector<Case> cases() {
  const auto echo = [](const Function &) { mock::echo_calls(); };
  std::vector<Case> all;
  auto add = [&all](Case c) { all.push_back(std::move(c)); };

  add({"ordinary arguments", echo, {}});
  static const std::string zeros("\0\0", 2);
  add({"answer with zero bytes", echo, {.data1 = bytes_of(zeros), .data1_len = zeros.size()}});
  add({"empty texts and NULL data of length 0",
       echo,
       {.text1 = "",
        .text2 = "",
        .data1 = nullptr,
        .data1_len = 0,
        .data2 = nullptr,
        .data2_len = 0}});
  add({"data of length 0 with a pointer", echo, {.data1_len = 0, .data2_len = 0}});
  add({"empty answer", reply_empty, {}});
  add({"reply of another signature",
       [](const Function &) { mock::reply_with(g_variant_new("(i)", 42)); },
       {}});
  add({"reply of no body", [](const Function &) { mock::reply_with(g_variant_new("()")); }, {}});
  add({"error location NULL on success", echo, {}, {}, false});
  add({"error location NULL on failure",
       [](const Function &) { mock::fail_with("com.zelk.Keystore1.Error.Internal", kServiceText); },
       {},
       {},
       false});

  // Keystore names.
  static const std::string longest(64, 'k');
  static const std::string too_long(65, 'k');
  add({"exported keystore", echo, {.keystore = kKeystore}, takes_keystore});
  add({"keystore name of 64 bytes",
       [](const Function &) {
         mock::add_keystore(longest.c_str());
         mock::echo_calls();
       },
       {.keystore = longest.c_str()},
       takes_keystore});
  add({"keystore not exported", echo, {.keystore = "absent"}, takes_keystore});
  for (const char *name :
       {"", too_long.c_str(), "a-b", "a.b", "a/b", "a b", "caf\xc3\xa9", "\xff", "del\x7f"})
    add({std::string("refused keystore name \"") + name + "\"",
         echo,
         {.keystore = name},
         takes_keystore});

  // Error replies, translated.
  for (const char *name : {
           "com.zelk.Keystore1.Error.Command",
           "com.zelk.Keystore1.Error.Init",
           "com.zelk.Keystore1.Error.NoSuchKeystore",
           "com.zelk.Keystore1.Error.NoSpaceLeft",
           "com.zelk.Keystore1.Error.NotSupported",
           "com.zelk.Keystore1.Error.IncompatibleKey",
           "com.zelk.Keystore1.Error.InvalidArgs",
           "com.zelk.Keystore1.Error.MissingKey",
           "com.zelk.Keystore1.Error.UndeletableKey",
           "com.zelk.Keystore1.Error.DisabledByPolicy",
           "com.zelk.Keystore1.Error.Internal",
           "org.freedesktop.DBus.Error.UnknownMethod",
           "org.freedesktop.DBus.Error.UnknownObject",
           "org.freedesktop.DBus.Error.UnknownInterface",
           "org.freedesktop.DBus.Error.AccessDenied",
           "com.zelk.Keystore1.Error.Unheard",
           "org.example.Elsewhere.Failed",
       }) {
    add({std::string("answered with ") + name,
         [name](const Function &) { mock::fail_with(name, kServiceText); },
         {}});
  }

  // Bad arguments, refused before sending.
  const char *not_utf8 = "bad \xc3\x28 text";
  add({"first text NULL", echo, {.text1 = nullptr}});
  add({"first text not UTF-8", echo, {.text1 = not_utf8}});
  add({"second text NULL", echo, {.text2 = nullptr}, is_crypto});
  add({"second text not UTF-8", echo, {.text2 = not_utf8}, is_crypto});
  add({"NULL data with a length", echo, {.data1 = nullptr}});
  add({"NULL second data with a length", echo, {.data2 = nullptr}, has_two_arrays});
  add({"data length beyond the bus limit", echo, {.data1_len = G_MAXSIZE}});
  add({"second data length beyond the bus limit", echo, {.data2_len = G_MAXSIZE}, has_two_arrays});
  static const std::string oversize(kBusLimit, 'x');
  add({"message beyond the bus limit",
       echo,
       {.text1 = oversize.c_str(), .data1 = bytes_of(oversize), .data1_len = oversize.size()}});
  add({"NULL text output", echo, {.null_output = true}, has_text_output});
  return all;
}

class AsyncTest : public MockTest {};

TEST_F(AsyncTest, EveryCaseHasTheOutcomeOfTheBlockingForm) {
  for (const Case &c : cases()) {
    for (const Function &f : functions()) {
      if (c.applies && !c.applies(f))
        continue;
      SCOPED_TRACE(std::string(f.name) + ", " + c.label);
      std::string blocking = run_blocking(c, f);
      EXPECT_EQ(run_async(c, f), blocking);
    }
  }
}

// The byte outputs are given to _finish only, so the call has been made by
// the time it refuses them; the error is the blocking form's all the same.
TEST_F(AsyncTest, NullByteOutputsAreRefusedAsByTheBlockingForm) {
  const Case null_outputs[] = {
      {"output NULL", [](const Function &) { mock::echo_calls(); }, {.null_output = true}},
      {"output_len NULL", [](const Function &) { mock::echo_calls(); }, {.null_output_len = true}},
  };
  for (const Case &c : null_outputs) {
    for (const Function &f : functions()) {
      if (!f.crypto)
        continue;
      SCOPED_TRACE(std::string(f.name) + ", " + c.label);
      arrange(c, f);
      Outputs blocking_out;
      GError *blocking_error = nullptr;
      EXPECT_FALSE(f.blocking(c.arguments, blocking_out, &blocking_error));
      ErrorPtr blocking_owned(blocking_error);
      EXPECT_TRUE(mock::calls().empty());

      Completion done;
      f.start(c.arguments, nullptr, complete, &done);
      wait_for(done);
      Outputs out;
      GError *error = nullptr;
      EXPECT_FALSE(f.finish(done.result.get(), c.arguments, out, &error));
      ErrorPtr owned(error);
      ASSERT_NE(error, nullptr);
      ASSERT_NE(blocking_error, nullptr);
      EXPECT_EQ(error->domain, blocking_error->domain);
      EXPECT_EQ(error->code, blocking_error->code);
      EXPECT_STREQ(error->message, blocking_error->message);
      EXPECT_TRUE(out.text == sentinel_text && out.bytes == sentinel_bytes &&
                  out.len == kSentinelLen);
    }
  }
}

TEST_F(AsyncTest, ResultOfAnotherFunctionIsRefused) {
  mock::echo_calls();
  Completion done;
  keystore_get_reference_key_async("key-id", nullptr, complete, &done);
  wait_for(done);
  gchar *output = sentinel_text;
  GError *error = nullptr;
  EXPECT_FALSE(keystore_get_certificate_chain_finish(done.result.get(), &output, &error));
  ErrorPtr owned(error);
  expect_invalid_argument(error, "result");
  EXPECT_EQ(output, sentinel_text);
}

// A copy of `a` on the heap, freed and scribbled over as soon as _async has
// returned.
class HeapArguments {
 public:
  explicit HeapArguments(const Arguments &a) : arguments_(a) {
    arguments_.text1 = keep(a.text1, a.text1 ? std::strlen(a.text1) + 1 : 0);
    arguments_.text2 = keep(a.text2, a.text2 ? std::strlen(a.text2) + 1 : 0);
    arguments_.keystore = keep(a.keystore, a.keystore ? std::strlen(a.keystore) + 1 : 0);
    arguments_.data1 = reinterpret_cast<const guint8 *>(keep(a.data1, a.data1_len));
    arguments_.data2 = reinterpret_cast<const guint8 *>(keep(a.data2, a.data2_len));
  }
  HeapArguments(const HeapArguments &) = delete;
  HeapArguments &operator=(const HeapArguments &) = delete;
  ~HeapArguments() { release(); }
  const Arguments &get() const { return arguments_; }
  void release() {
    for (auto &[copy, size] : copies_) {
      std::memset(copy, '#', size);
      g_free(copy);
    }
    copies_.clear();
  }

 private:
  const gchar *keep(const void *data, gsize size) {
    if (data == nullptr)
      return nullptr;
    auto *copy = static_cast<gchar *>(g_memdup2(data, size));
    copies_.emplace_back(copy, size);
    return copy;
  }
  Arguments arguments_;
  std::vector<std::pair<gchar *, gsize>> copies_;
};

TEST_F(AsyncTest, ArgumentsMayBeFreedAsSoonAsAsyncReturns) {
  const Case c{
      "arguments freed", [](const Function &) { mock::echo_calls(); }, {.keystore = kKeystore}};
  for (const Function &f : functions()) {
    SCOPED_TRACE(f.name);
    std::string blocking = run_blocking(c, f);
    EXPECT_EQ(run_async(c, f,
                        [&f](const Arguments &a, Completion *done) {
                          HeapArguments heap(a);
                          f.start(heap.get(), nullptr, complete, done);
                          heap.release();
                        }),
              blocking);
  }
}

// Cancelled, the call ends with G_IO_ERROR_CANCELLED, its callback runs once
// and its task is freed.
void expect_cancelled(const Function &f, Completion &done) {
  wait_for(done);
  Outputs out;
  Arguments a;
  GError *error = nullptr;
  EXPECT_FALSE(f.finish(done.result.get(), a, out, &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) << error->message;
  EXPECT_TRUE(out.text == sentinel_text && out.bytes == sentinel_bytes);
  done.result.reset();
  drain();
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.task, nullptr);
}

TEST_F(AsyncTest, CancelledBeforeSendingSendsNothing) {
  mock::echo_calls();
  for (bool before_async : {true, false}) {
    for (const Function &f : functions()) {
      SCOPED_TRACE(std::string(f.name) +
                   (before_async ? ", cancelled before _async" : ", cancelled right after _async"));
      ObjectPtr<GCancellable> cancellable(g_cancellable_new());
      Completion done;
      if (before_async)
        g_cancellable_cancel(cancellable.get());
      f.start(Arguments{}, cancellable.get(), complete, &done);
      if (!before_async)
        g_cancellable_cancel(cancellable.get());
      expect_cancelled(f, done);
    }
  }
  EXPECT_TRUE(mock::calls().empty());
}

// Iterates the thread-default context, where the calls are sent from, until
// the mock has received `count` calls in all.
void run_until_received(size_t count) {
  while (mock::calls().size() < count) {
    drain();
    g_usleep(1000);
  }
}

TEST_F(AsyncTest, CancelledDuringASlowCallEndsPromptly) {
  mock::echo_calls();
  mock::hold_answers();
  size_t sent = 0;
  for (const Function &f : functions()) {
    SCOPED_TRACE(f.name);
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    Completion done;
    f.start(Arguments{}, cancellable.get(), complete, &done);
    run_until_received(++sent);
    drain();
    EXPECT_EQ(done.count, 0);
    g_cancellable_cancel(cancellable.get());
    expect_cancelled(f, done);
  }
  // The service still answers each call; nobody hears of it.
  mock::release_answers();
  drain();
}

// A caller cancelling after the answer came, before its callback ran, gets
// G_IO_ERROR_CANCELLED too: GTask's rule.
TEST_F(AsyncTest, CancelledAfterTheAnswerIsStillCancelled) {
  mock::echo_calls();
  ObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Completion done;
  keystore_get_reference_key_async("key-id", cancellable.get(), complete, &done);
  run_until_received(1);
  g_cancellable_cancel(cancellable.get());
  expect_cancelled(functions()[4], done);
  EXPECT_EQ(mock::calls().size(), 1u);
}

TEST_F(AsyncTest, CallbackRunsInTheCallersThreadDefaultContext) {
  mock::echo_calls();
  std::atomic<bool> finished = false;
  Completion done;
  GThread *worker_thread = nullptr;
  GMainContext *worker_context = nullptr;
  gboolean ok = FALSE;
  std::string answer;
  std::thread worker([&] {
    worker_thread = g_thread_self();
    worker_context = g_main_context_new();
    g_main_context_push_thread_default(worker_context);
    keystore_get_reference_key_async("from the worker", nullptr, complete, &done);
    wait_for(done, worker_context);
    gchar *output = nullptr;
    ok = keystore_get_reference_key_finish(done.result.get(), &output, nullptr);
    answer = output != nullptr ? output : "";
    g_free(output);
    done.result.reset();
    drain(worker_context);
    g_main_context_pop_thread_default(worker_context);
    finished = true;
  });
  // The global default context runs meanwhile, and must not get the callback.
  while (!finished) {
    drain();
    g_usleep(1000);
  }
  worker.join();
  drain();
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer, "GetReferenceKey:from the worker");
  EXPECT_EQ(done.count, 1);
  EXPECT_EQ(done.thread, worker_thread);
  EXPECT_EQ(done.context, worker_context);
  g_main_context_unref(worker_context);
}

// One thread, `count` calls of keystore_get_reference_key started at once
// against a mock that holds its answers.
struct InFlight {
  std::vector<Completion> done;
  explicit InFlight(int count) : done(static_cast<size_t>(count)) {
    for (size_t i = 0; i < done.size(); i++) {
      std::string input = "key-" + std::to_string(i);
      keystore_get_reference_key_async(input.c_str(), nullptr, complete, &done[i]);
    }
  }
  int completed() const {
    return static_cast<int>(
        std::count_if(done.begin(), done.end(), [](const Completion &c) { return c.count > 0; }));
  }
  // Each answer, or the error's code with a minus sign.
  std::string answer(size_t i, gint *code) {
    gchar *output = nullptr;
    GError *error = nullptr;
    *code = 0;
    if (!keystore_get_reference_key_finish(done[i].result.get(), &output, &error)) {
      EXPECT_EQ(error->domain, G_DBUS_ERROR) << error->message;
      *code = error->code;
      g_error_free(error);
      return "";
    }
    std::string text = output;
    g_free(output);
    return text;
  }
};

TEST_F(AsyncTest, HundredCallsInFlightFromOneThreadGetTheirOwnAnswers) {
  constexpr int kCalls = 100;
  mock::echo_calls();
  mock::hold_answers();
  InFlight calls(kCalls);
  run_until_received(kCalls);
  EXPECT_EQ(calls.completed(), 0);
  mock::release_answers();
  while (calls.completed() < kCalls)
    g_main_context_iteration(nullptr, TRUE);
  for (size_t i = 0; i < kCalls; i++) {
    gint code = 0;
    EXPECT_EQ(calls.answer(i, &code), "GetReferenceKey:key-" + std::to_string(i));
    EXPECT_EQ(calls.done[i].count, 1);
  }
}

// The bus's limit on calls awaiting an answer over one connection, as the
// private bus's configuration sets it.
gsize pending_call_limit() {
  gchar *config = nullptr;
  EXPECT_TRUE(g_file_get_contents(g_getenv("KEYSTORE_TEST_BUS_CONFIG"), &config, nullptr, nullptr));
  CharPtr owned(config);
  constexpr char kLimit[] = "<limit name=\"max_replies_per_connection\">";
  const gchar *limit = config != nullptr ? std::strstr(config, kLimit) : nullptr;
  return limit != nullptr ? g_ascii_strtoull(limit + sizeof kLimit - 1, nullptr, 10) : 0;
}

TEST_F(AsyncTest, CallsBeyondTheBusLimitFailWithLimitsExceeded) {
  constexpr int kCalls = 200;
  constexpr int kLimit = 128;
  ASSERT_EQ(pending_call_limit(), gsize{kLimit});
  mock::echo_calls();
  mock::hold_answers();
  InFlight calls(kCalls);
  // The bus refuses the calls beyond its limit at once; the others wait.
  while (calls.completed() < kCalls - kLimit || mock::calls().size() < kLimit) {
    drain();
    g_usleep(1000);
  }
  mock::release_answers();
  while (calls.completed() < kCalls)
    g_main_context_iteration(nullptr, TRUE);
  int answered = 0;
  int refused = 0;
  for (size_t i = 0; i < kCalls; i++) {
    gint code = 0;
    std::string answer = calls.answer(i, &code);
    if (code == 0) {
      EXPECT_EQ(answer, "GetReferenceKey:key-" + std::to_string(i));
      answered++;
    } else {
      EXPECT_EQ(code, G_DBUS_ERROR_LIMITS_EXCEEDED);
      refused++;
    }
  }
  EXPECT_EQ(answered, kLimit);
  EXPECT_EQ(refused, kCalls - kLimit);
  EXPECT_EQ(mock::calls().size(), size_t{kLimit});
}

// GLib hands out its shared connection even once the bus has gone, for as
// long as someone holds it; both forms then make the call over a private
// connection to the bus that took the old one's place. Last, as it restarts
// the bus of the whole binary.
TEST_F(AsyncTest, ClosedSharedConnectionGivesWayToAPrivateOne) {
  ObjectPtr<GDBusConnection> held(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  ASSERT_TRUE(held);
  kill_bus();
  restart_bus();
  {
    ObjectPtr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    ASSERT_EQ(shared.get(), held.get());
    ASSERT_TRUE(g_dbus_connection_is_closed(shared.get()));
  }
  const Case c{"closed shared connection", [](const Function &) { mock::echo_calls(); }, {}};
  for (const Function &f : functions()) {
    SCOPED_TRACE(f.name);
    std::string blocking = run_blocking(c, f);
    EXPECT_NE(blocking.find("TRUE;"), std::string::npos) << blocking;
    EXPECT_EQ(run_async(c, f), blocking);
  }
  held.reset();
  drain();
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
