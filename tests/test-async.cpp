// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// libkeystore-async against the blocking library: every case of the function
// tables in both forms, the functions taken from the one table of them, with
// the same outcome, arguments freed at once,
// cancellation, main contexts, and many calls in flight on one connection.
#include <keystore-async.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "async-call.h"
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

struct CallerOutputs {
  gchar *text = sentinel_text;
  guint8 *bytes = sentinel_bytes;
  gsize len = kSentinelLen;
  CallerOutputs() = default;
  CallerOutputs(const CallerOutputs &) = delete;
  CallerOutputs &operator=(const CallerOutputs &) = delete;
  ~CallerOutputs() {
    if (text != sentinel_text)
      g_free(text);
    if (bytes != sentinel_bytes)
      g_free(bytes);
  }
  // Where a function writes, NULL where `a` says so.
  Outputs locations(const Arguments &a) {
    return {a.null_output ? nullptr : &text, a.null_output ? nullptr : &bytes,
            a.null_output_len ? nullptr : &len};
  }
};

// The asynchronous form of a function of the table, called from the same
// generic arguments as its blocking adapter.
using StartAdapter = void (*)(std::span<const Argument> a, const gchar *keystore,
                              GCancellable *cancellable, GAsyncReadyCallback callback,
                              gpointer user_data);
using FinishAdapter = gboolean (*)(GAsyncResult *result, const Outputs &out, GError **error);

template <auto Async, auto Finish>
struct TextInKeystore {  // protect_key, generate_key_pair
  static void start(std::span<const Argument> a, const gchar *keystore, GCancellable *c,
                    GAsyncReadyCallback cb, gpointer d) {
    Async(a[0].text(), keystore, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Outputs &out, GError **e) {
    return Finish(r, out.text, e);
  }
};

struct ProtectAesKey {
  static void start(std::span<const Argument> a, const gchar *keystore, GCancellable *c,
                    GAsyncReadyCallback cb, gpointer d) {
    keystore_protect_aes_key_async(a[0].bytes(), a[0].length, keystore, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Outputs &out, GError **e) {
    return keystore_protect_aes_key_finish(r, out.text, e);
  }
};

struct DeleteKey {
  static void start(std::span<const Argument> a, const gchar *, GCancellable *c,
                    GAsyncReadyCallback cb, gpointer d) {
    keystore_delete_key_async(a[0].text(), c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Outputs &, GError **e) {
    return keystore_delete_key_finish(r, e);
  }
};

template <auto Async, auto Finish>
struct RootText {  // get_reference_key, get_certificate_chain
  static void start(std::span<const Argument> a, const gchar *, GCancellable *c,
                    GAsyncReadyCallback cb, gpointer d) {
    Async(a[0].text(), c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Outputs &out, GError **e) {
    return Finish(r, out.text, e);
  }
};

template <auto Async, auto Finish>
struct OneArray {  // rsa_decrypt, ec_sign, ec_derive_key
  static void start(std::span<const Argument> a, const gchar *, GCancellable *c,
                    GAsyncReadyCallback cb, gpointer d) {
    Async(a[0].text(), a[1].text(), a[2].bytes(), a[2].length, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Outputs &out, GError **e) {
    return Finish(r, out.bytes, out.length, e);
  }
};

template <auto Async, auto Finish>
struct TwoArrays {  // aes_encrypt, aes_decrypt
  static void start(std::span<const Argument> a, const gchar *, GCancellable *c,
                    GAsyncReadyCallback cb, gpointer d) {
    Async(a[0].text(), a[1].text(), a[2].bytes(), a[2].length, a[3].bytes(), a[3].length, c, cb, d);
  }
  static gboolean finish(GAsyncResult *r, const Outputs &out, GError **e) {
    return Finish(r, out.bytes, out.length, e);
  }
};

struct AsyncForm {
  const char *function;
  StartAdapter start;
  FinishAdapter finish;
};

template <typename Shape>
AsyncForm async_form(const char *function) {
  return {function, Shape::start, Shape::finish};
}

#define FORMS(name) keystore_##name##_async, keystore_##name##_finish

const AsyncForm kAsyncForms[] = {
    async_form<TextInKeystore<FORMS(protect_key)>>("keystore_protect_key"),
    async_form<TextInKeystore<FORMS(generate_key_pair)>>("keystore_generate_key_pair"),
    async_form<ProtectAesKey>("keystore_protect_aes_key"),
    async_form<DeleteKey>("keystore_delete_key"),
    async_form<RootText<FORMS(get_reference_key)>>("keystore_get_reference_key"),
    async_form<RootText<FORMS(get_certificate_chain)>>("keystore_get_certificate_chain"),
    async_form<OneArray<FORMS(rsa_decrypt)>>("keystore_rsa_decrypt"),
    async_form<OneArray<FORMS(ec_sign)>>("keystore_ec_sign"),
    async_form<OneArray<FORMS(ec_derive_key)>>("keystore_ec_derive_key"),
    async_form<TwoArrays<FORMS(aes_encrypt)>>("keystore_aes_encrypt"),
    async_form<TwoArrays<FORMS(aes_decrypt)>>("keystore_aes_decrypt"),
};

#undef FORMS

// A function of the table in both forms, called from Arguments.
struct Function {
  const Operation *operation;
  const AsyncForm *async;
  const char *name;
  bool takes_keystore;
  bool crypto;  // two texts, byte arrays, mandatory byte outputs
  bool two_arrays;
  const char *reply_type;  // "" for any reply

  // The arguments of its method, in order: texts from text1 and text2, byte
  // strings from data1 and data2.
  std::vector<Argument> arguments(const Arguments &a) const {
    std::vector<Argument> result;
    const gchar *texts[] = {a.text1, a.text2};
    const Argument arrays[] = {bytes(a.data1, a.data1_len), bytes(a.data2, a.data2_len)};
    size_t texts_used = 0;
    size_t arrays_used = 0;
    for (const GVariantType *type = g_variant_type_first(G_VARIANT_TYPE(operation->in_signature));
         type != nullptr; type = g_variant_type_next(type)) {
      if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING))
        result.push_back(text(texts[texts_used++]));
      else
        result.push_back(arrays[arrays_used++]);
    }
    return result;
  }
  gboolean blocking(const Arguments &a, CallerOutputs &o, GError **e) const {
    return operation->invoke(arguments(a), a.keystore, o.locations(a), e);
  }
  void start(const Arguments &a, GCancellable *c, GAsyncReadyCallback cb, gpointer d) const {
    async->start(arguments(a), a.keystore, c, cb, d);
  }
  gboolean finish(GAsyncResult *r, const Arguments &a, CallerOutputs &o, GError **e) const {
    return async->finish(r, o.locations(a), e);
  }
};

// Every function of the table, each with its asynchronous form.
const std::vector<Function> &functions() {
  static const std::vector<Function> all = [] {
    std::vector<Function> found;
    for (const Operation &operation : all_operations()) {
      const AsyncForm *async = nullptr;
      for (const AsyncForm &form : kAsyncForms) {
        if (g_strcmp0(form.function, operation.function) == 0)
          async = &form;
      }
      if (async == nullptr) {
        ADD_FAILURE() << "no asynchronous form of " << operation.function;
        continue;
      }
      found.push_back({&operation, async, operation.function, operation.takes_keystore,
                       operation.family == Family::kCryptographic,
                       g_strcmp0(operation.in_signature, "(ssayay)") == 0, operation.reply_type});
    }
    return found;
  }();
  return all;
}

const Function &function_named(const char *name) {
  for (const Function &f : functions()) {
    if (g_strcmp0(f.name, name) == 0)
      return f;
  }
  ADD_FAILURE() << "no function " << name;
  return functions().front();
}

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
  wait_until(
      "the callback", [&] { return c.count > 0; }, context);
}

// Runs whatever is ready in `context`, so that a second callback would show.
void drain(GMainContext *context = nullptr) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// Everything a caller and the service see of one call.
std::string outcome(gboolean ok, const GError *error, const CallerOutputs &out) {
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
            call.signature + " " + call.arguments;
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
  CallerOutputs out;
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
  CallerOutputs out;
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
      CallerOutputs blocking_out;
      GError *blocking_error = nullptr;
      EXPECT_FALSE(f.blocking(c.arguments, blocking_out, &blocking_error));
      ErrorPtr blocking_owned(blocking_error);
      EXPECT_TRUE(mock::calls().empty());

      Completion done;
      f.start(c.arguments, nullptr, complete, &done);
      wait_for(done);
      CallerOutputs out;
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
  CallerOutputs out;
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

TEST_F(AsyncTest, CancelledBeforeAsyncSendsNothing) {
  mock::echo_calls();
  for (const Function &f : functions()) {
    SCOPED_TRACE(f.name);
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    Completion done;
    g_cancellable_cancel(cancellable.get());
    f.start(Arguments{}, cancellable.get(), complete, &done);
    expect_cancelled(f, done);
  }
  EXPECT_TRUE(mock::calls().empty());
}

// With the shared connection open, _async puts the call on the wire itself:
// cancelled at once, it has gone out all the same, and it ends cancelled.
TEST_F(AsyncTest, CancelledRightAfterAsyncIsCancelled) {
  mock::echo_calls();
  size_t sent = 0;
  for (const Function &f : functions()) {
    SCOPED_TRACE(f.name);
    ObjectPtr<GCancellable> cancellable(g_cancellable_new());
    Completion done;
    f.start(Arguments{}, cancellable.get(), complete, &done);
    g_cancellable_cancel(cancellable.get());
    expect_cancelled(f, done);
    mock::wait_for_calls(static_cast<guint>(++sent));
  }
}

// Nothing iterates the caller's context between _async and the mock's
// receiving the call.
TEST_F(AsyncTest, CallIsOnTheWireBeforeTheCallersContextRuns) {
  mock::echo_calls();
  Completion done;
  keystore_get_reference_key_async("key-id", nullptr, complete, &done);
  mock::wait_for_calls(1);
  EXPECT_EQ(done.count, 0);
  wait_for(done);
  gchar *output = nullptr;
  EXPECT_TRUE(keystore_get_reference_key_finish(done.result.get(), &output, nullptr));
  CharPtr owned(output);
  EXPECT_STREQ(output, "GetReferenceKey:key-id");
}

// A result read once is refused the second time, as a foreign one is, with
// nothing logged (a critical would end the test under G_DEBUG).
TEST_F(AsyncTest, ResultFinishedTwiceIsRefused) {
  mock::echo_calls();
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed call" : "answered call");
    Completion done;
    keystore_get_reference_key_async(fails ? "error:org.example.Failed no" : "key-id", nullptr,
                                     complete, &done);
    wait_for(done);
    gchar *output = nullptr;
    GError *error = nullptr;
    EXPECT_EQ(keystore_get_reference_key_finish(done.result.get(), &output, &error), !fails);
    ErrorPtr first(error);
    CharPtr first_output(output);
    output = sentinel_text;
    error = nullptr;
    EXPECT_FALSE(keystore_get_reference_key_finish(done.result.get(), &output, &error));
    ErrorPtr owned(error);
    expect_invalid_argument(error, "result");
    EXPECT_EQ(output, sentinel_text);
  }
}

// Iterates the thread-default context, where the calls are sent from, until
// the mock has received `count` calls in all.
void run_until_received(size_t count) {
  wait_until("the calls to reach the mock", [&] { return mock::calls().size() >= count; });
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
  expect_cancelled(function_named("keystore_get_reference_key"), done);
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
  wait_until("the worker", [&] { return finished.load(); });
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
  run_until_received(std::min<size_t>(kCalls, keystore::kWindow));
  EXPECT_EQ(calls.completed(), 0);
  mock::release_answers();
  wait_until("every answer", [&] { return calls.completed() == kCalls; });
  for (size_t i = 0; i < kCalls; i++) {
    gint code = 0;
    EXPECT_EQ(calls.answer(i, &code), "GetReferenceKey:key-" + std::to_string(i));
    EXPECT_EQ(calls.done[i].count, 1);
  }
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
