// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The cryptographic functions: what each sends, the result bytes handed back
// by count, arguments refused before anything is sent, and large data.
#include "library-test.h"

using namespace keystore_test;

namespace {

class CryptoTest : public MockTest {};

// The cryptographic functions, each called with the first of these
// arguments that it takes: the three with one byte string leave out `data2`.
std::vector<Argument> arguments_for(const Operation &operation, const char *param1,
                                    const char *param2, const guint8 *data1, gsize data1_len,
                                    const guint8 *data2, gsize data2_len) {
  // The list is built with all four arguments and then cut to the operation's count. With a count
  // of 3, resize drops the last entry, which is `data2`.
  std::vector<Argument> arguments = {text(param1), text(param2), bytes(data1, data1_len),
                                     bytes(data2, data2_len)};
  arguments.resize(operation.argument_count());
  return arguments;
}

gboolean call(const Operation &operation, const char *param1, const char *param2,
              const guint8 *data1, gsize data1_len, const guint8 *data2, gsize data2_len,
              guint8 **output, gsize *output_len, GError **error) {
  // The output locations are passed on as they are, null included, so the tests of bad arguments
  // can use this same path.
  return operation.invoke(
      arguments_for(operation, param1, param2, data1, data1_len, data2, data2_len), nullptr,
      {.bytes = output, .length = output_len}, error);
}

// Four arguments are two texts and two byte strings; three are two texts and one byte string.
bool has_two_arrays(const Operation &operation) { return operation.argument_count() == 4; }

// The body `operation` should send for these arguments.
GVariant *expected_body(const Operation &operation, const char *param1, const char *param2,
                        const std::string &data1, const std::string &data2) {
  // Taking the arguments from arguments_for, as call() does, makes the expected body leave out
  // `data2` for the same functions.
  return body_of(operation, arguments_for(operation, param1, param2, bytes_of(data1), data1.size(),
                                          bytes_of(data2), data2.size()));
}

// The list holds pointers, so the operations it refers to have to stay in place for as long as the
// tests run.
const std::vector<const Operation *> kFunctions = operations_of(Family::kCryptographic);

// Output values no successful call would leave, to see that failures write
// nothing.
guint8 sentinel_bytes[] = "caller's";
// No reply in these tests has this length, so finding it unchanged means that nothing was stored.
constexpr gsize kSentinelLen = 4242;

// The sentinel is a static array and must not reach g_free, so the destructor frees `data` only
// when a call has replaced it. A null result is harmless there.
struct CallerOutputs {
  guint8 *data = sentinel_bytes;
  gsize len = kSentinelLen;
  ~CallerOutputs() {
    if (data != sentinel_bytes)
      g_free(data);
  }
  bool untouched() const { return data == sentinel_bytes && len == kSentinelLen; }
};

TEST_F(CryptoTest, SendsItsMethodToTheRootAndReturnsTheBytes) {
  // The length is given because building from the literal alone would stop at the first zero byte,
  // which here is the very first byte.
  const std::string data1("\x00\x10\x00payload\x00", 11);
  const std::string data2("\x00iv\x00", 4);
  const std::string result("\x00\x00sig\x00nature\x00", 14);
  for (const Operation *operation : kFunctions) {
    SCOPED_TRACE(operation->function);
    mock::reset();
    // A keystore is present on purpose: these functions must still address the root path.
    mock::add_keystore("ignored");
    mock::reply_with(g_variant_new("(@ay)", byte_array(result)));
    CallerOutputs out;
    GError *error = nullptr;
    EXPECT_TRUE(call(*operation, "key-id", "alg \xc3\xa9", bytes_of(data1), data1.size(),
                     bytes_of(data2), data2.size(), &out.data, &out.len, &error));
    ErrorPtr owned(error);
    EXPECT_EQ(error, nullptr);
    // The length is asserted first because the comparison below reads that many bytes from the
    // result.
    ASSERT_EQ(out.len, result.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.len), result);
    expect_one_call(kRootPath, operation->method,
                    expected_body(*operation, "key-id", "alg \xc3\xa9", data1, data2));
  }
}

TEST_F(CryptoTest, EmptyResultIsNullAndZero) {
  mock::reply_with(g_variant_new("(@ay)", byte_array("")));
  for (const Operation *operation : kFunctions) {
    SCOPED_TRACE(operation->function);
    CallerOutputs out;
    EXPECT_TRUE(call(*operation, "a", "b", bytes_of("x"), 1, bytes_of("y"), 1, &out.data, &out.len,
                     nullptr));
    // The outputs start as sentinels, so null and zero have to be written by the call. A caller
    // can then free the pointer without a special case for empty results.
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.len, 0u);
  }
}

TEST_F(CryptoTest, ZeroLengthArgumentsAreEmptyArrays) {
  // With a length of 0 the pointer must not matter: null and a pointer to real bytes both have to
  // send the same empty array.
  const guint8 *pointers[] = {nullptr, bytes_of("unused")};
  mock::reply_with(g_variant_new("(@ay)", byte_array("r")));
  for (const Operation *operation : kFunctions) {
    for (const guint8 *pointer : pointers) {
      SCOPED_TRACE(std::string(operation->function) + (pointer ? " with a pointer" : " with NULL"));
      // Resetting in the inner loop keeps expect_one_call from seeing the previous call, and the
      // reply is then arranged again.
      mock::reset();
      mock::reply_with(g_variant_new("(@ay)", byte_array("r")));
      CallerOutputs out;
      EXPECT_TRUE(call(*operation, "", "", pointer, 0, pointer, 0, &out.data, &out.len, nullptr));
      expect_one_call(kRootPath, operation->method, expected_body(*operation, "", "", "", ""));
    }
  }
}

TEST_F(CryptoTest, FailureLeavesOutputsUntouched) {
  struct Failure {
    const char *label;
    void (*arrange)();
  };
  // The failures come at two stages. The first two arrive as error replies; the last two are
  // successful replies whose body is not the expected byte array, so the outputs must not be
  // written before that is checked.
  const Failure failures[] = {
      {"service error",
       [] { mock::fail_with("com.zelk.Keystore1.Error.IncompatibleKey", "wrong key"); }},
      {"unknown method", [] { mock::fail_with("org.freedesktop.DBus.Error.UnknownMethod", ""); }},
      {"reply of another signature", [] { mock::reply_with(g_variant_new("(s)", "text")); }},
      {"reply of no body", [] { mock::reply_with(g_variant_new("()")); }},
  };
  for (const Failure &failure : failures) {
    failure.arrange();
    for (const Operation *operation : kFunctions) {
      SCOPED_TRACE(std::string(operation->function) + ", " + failure.label);
      CallerOutputs out;
      GError *error = nullptr;
      EXPECT_FALSE(call(*operation, "a", "b", bytes_of("x"), 1, bytes_of("y"), 1, &out.data,
                        &out.len, &error));
      ErrorPtr owned(error);
      EXPECT_NE(error, nullptr);
      // Both the pointer and the length must still be the caller's, so a failure may not clear
      // them either.
      EXPECT_TRUE(out.untouched());
    }
  }
}

// A NULL or non-UTF-8 text, a NULL byte pointer with a length, or a NULL
// out-pointer would make GVariant log and substitute, or make the library
// write through NULL: refuse each before sending anything.
TEST_F(CryptoTest, BadArgumentsAreRefusedBeforeSending) {
  struct BadArguments {
    const char *argument;  // the one the error must name
    bool needs_two_arrays;
    const char *param1;
    const char *param2;
    const guint8 *data1;
    const guint8 *data2;
    bool null_output;
    bool null_output_len;
  };
  // The bytes 0xfe and 0xff occur nowhere in valid UTF-8.
  const char *bad_utf8 = "\xfe\xff";
  // Three bytes, to match the length of 3 passed for every array below.
  const guint8 *some = bytes_of("abc");
  // Each row spoils a single argument, so the name in the error can only be that one. A null array
  // is wrong here because its length stays 3; with length 0 it would be accepted.
  const BadArguments cases[] = {
      {"param1", false, nullptr, "b", some, some, false, false},
      {"param1", false, bad_utf8, "b", some, some, false, false},
      {"param2", false, "a", nullptr, some, some, false, false},
      {"param2", false, "a", bad_utf8, some, some, false, false},
      {"data", false, "a", "b", nullptr, some, false, false},
      {"data1", true, "a", "b", nullptr, some, false, false},
      {"data2", true, "a", "b", some, nullptr, false, false},
      {"output", false, "a", "b", some, some, true, false},
      {"output_len", false, "a", "b", some, some, false, true},
  };
  mock::reply_with(g_variant_new("(@ay)", byte_array("never")));
  for (const Operation *operation : kFunctions) {
    for (const BadArguments &c : cases) {
      // "data" names the one array of the first three; "data1"/"data2" the AES pair.
      if (c.needs_two_arrays != has_two_arrays(*operation) &&
          std::string(c.argument).rfind("data", 0) == 0)
        continue;
      SCOPED_TRACE(std::string(operation->function) + ", bad " + c.argument);
      CallerOutputs out;
      GError *error = nullptr;
      // A null output location replaces only the one under test, so the other still shows whether
      // anything was written.
      EXPECT_FALSE(call(*operation, c.param1, c.param2, c.data1, 3, c.data2, 3,
                        c.null_output ? nullptr : &out.data, c.null_output_len ? nullptr : &out.len,
                        &error));
      ErrorPtr owned(error);
      expect_invalid_argument(error, c.argument);
      EXPECT_TRUE(out.untouched());
    }
  }
  EXPECT_TRUE(mock::calls().empty());
}

// A length no message could carry is refused before anything is copied: a
// copy of G_MAXSIZE bytes would abort the process.
TEST_F(CryptoTest, LengthBeyondTheBusLimitIsRefusedUncopied) {
  // Only this one byte exists behind the huge length, so any attempt to read the claimed size
  // would leave its bounds.
  const guint8 byte = 0;
  for (const Operation *operation : kFunctions) {
    // Picks the array that gets the impossible length; the second round runs only for functions
    // that take two.
    for (int which = 1; which <= (has_two_arrays(*operation) ? 2 : 1); which++) {
      SCOPED_TRACE(std::string(operation->function) + ", data" + std::to_string(which));
      CallerOutputs out;
      GError *error = nullptr;
      // The other array has length 1, and G_MAXSIZE + 1 wraps to 0 in a gsize. A check that simply
      // added the lengths would see a tiny message and let it pass.
      EXPECT_FALSE(call(*operation, "a", "b", &byte, which == 1 ? G_MAXSIZE : 1, &byte,
                        which == 2 ? G_MAXSIZE : 1, &out.data, &out.len, &error));
      ErrorPtr owned(error);
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE))
          << error->message;
      EXPECT_TRUE(out.untouched());
    }
  }
  EXPECT_TRUE(mock::calls().empty());
}

// The values run from 0 to 250 and repeat every 251 bytes, a period that does not divide block
// sizes such as 4096, so a lost or repeated block shows up. With seed 7 the data starts 7, 38, 69,
// and byte 8 is 255 % 251 = 4.
std::string pattern(gsize length, guint seed) {
  std::string data(length, '\0');
  for (gsize i = 0; i < length; i++)
    data[i] = static_cast<char>((i * 31 + seed) % 251);  // zero bytes included
  return data;
}

TEST_F(CryptoTest, SixteenMebibytesEachWayMakeTheRoundTrip) {
  constexpr gsize kSize = 16 * 1024 * 1024;
  // The two seeds make argument and result differ at every position, so an argument echoed back
  // would not pass as the result.
  const std::string argument = pattern(kSize, 7);
  const std::string result = pattern(kSize, 3);
  mock::reply_with(g_variant_new("(@ay)", byte_array(result)));

  CallerOutputs out;
  // Asserted because the comparisons below read through the outputs.
  ASSERT_TRUE(keystore_aes_encrypt("key", "cbc", bytes_of(argument), argument.size(),
                                   bytes_of("iv"), 2, &out.data, &out.len, nullptr));
  ASSERT_EQ(out.len, kSize);
  EXPECT_EQ(memcmp(out.data, result.data(), kSize), 0);

  VariantPtr sent(g_variant_ref_sink(
      g_variant_new("(ss@ay@ay)", "key", "cbc", byte_array(argument), byte_array("iv"))));
  // The index into the recorded calls is only valid once the call is known to have arrived.
  ASSERT_EQ(mock::calls().size(), 1u);
  VariantPtr received = mock::body(0);
  ASSERT_TRUE(received);
  EXPECT_TRUE(same_value(received.get(), sent.get()));
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
