// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The key-management functions: what each sends and where, the text answer
// handed back, and arguments refused before anything is sent.
#include <functional>
#include <string_view>

#include "library-test.h"

using namespace keystore_test;

namespace {

// Added to the mock in SetUp, so calls that name it find an object. The underscore and digit are
// both allowed in keystore names.
constexpr char kKeystore[] = "vault_7";
// The length is given because the data holds zero bytes: 00 01 'k' 'e' 'y' 00 ff makes 7. Built
// from the literal alone, the string would end at the first byte and be empty.
const std::string kBytes("\x00\x01key\x00\xff", 7);

class KeyManagementTest : public MockTest {
 protected:
  // Runs before each test, not between the cases of a table, so a loop that resets the mock has to
  // add the keystore again.
  void SetUp() override {
    MockTest::SetUp();
    mock::add_keystore(kKeystore);
  }
};

// One call of a function, by its C name, and what it sends.
struct SendCase {
  const char *label;
  const char *function;
  std::vector<Argument> arguments;
  // nullptr addresses the root object.
  const char *keystore;
};

// Each row is looked up by its C name, invoked, and compared with the one call the mock recorded.
// The rows include the edges of valid input: a non-ASCII text, an empty text, and zero bytes given
// with either a NULL or a real pointer, both of which must be sent as an empty array.
TEST_F(KeyManagementTest, SendsItsMethodToItsObjectAndReturnsTheAnswer) {
  const SendCase cases[] = {
      {"protect_key at root", "keystore_protect_key", {text("key \xc3\xbc")}, nullptr},
      {"protect_key in keystore", "keystore_protect_key", {text("key")}, kKeystore},
      {"generate_key_pair at root", "keystore_generate_key_pair", {text("ec")}, nullptr},
      {"generate_key_pair in keystore", "keystore_generate_key_pair", {text("")}, kKeystore},
      {"protect_aes_key at root", "keystore_protect_aes_key", {bytes(kBytes)}, nullptr},
      {"protect_aes_key in keystore", "keystore_protect_aes_key", {bytes(kBytes)}, kKeystore},
      {"protect_aes_key with NULL and no bytes",
       "keystore_protect_aes_key",
       {bytes(nullptr, 0)},
       nullptr},
      {"protect_aes_key with a pointer and no bytes",
       "keystore_protect_aes_key",
       {bytes(bytes_of(kBytes), 0)},
       nullptr},
      {"delete_key", "keystore_delete_key", {text("key-id")}, nullptr},
      {"get_reference_key", "keystore_get_reference_key", {text("key-id")}, nullptr},
      {"get_certificate_chain", "keystore_get_certificate_chain", {text("key-id")}, nullptr},
  };
  const char *answer = "answer \xe2\x9c\x93";
  for (const SendCase &c : cases) {
    SCOPED_TRACE(c.label);
    // Qualified because the reference being declared already hides the function of the same name.
    const Operation &operation = keystore_test::operation(c.function);
    // Reset comes first, so that only this case's call is on record when expect_one_call looks,
    // and the keystore and reply are set after it.
    mock::reset();
    mock::add_keystore(kKeystore);
    mock::reply_with(g_variant_new("(s)", answer));
    gchar *output = nullptr;
    GError *error = nullptr;
    EXPECT_TRUE(operation.invoke(c.arguments, c.keystore, {.text = &output}, &error));
    // Ownership is taken before the checks. For delete_key, which hands back no text, output is
    // still null here.
    CharPtr owned_output(output);
    ErrorPtr owned_error(error);
    EXPECT_EQ(error, nullptr);
    if (operation.has_output()) {
      EXPECT_STREQ(output, answer);
    }
    expect_one_call(object_path(operation, c.keystore).c_str(), operation.method,
                    body_of(operation, c.arguments));
  }
}

// Success with an empty answer must be distinguishable from no answer: the caller gets a non-null
// string that it frees like any other.
TEST_F(KeyManagementTest, EmptyAnswerIsAFreshEmptyString) {
  mock::reply_with(g_variant_new("(s)", ""));
  gchar *output = nullptr;
  EXPECT_TRUE(keystore_get_reference_key("key-id", &output, nullptr));
  CharPtr owned(output);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output, "");
}

// Both optional pointers are null here. The count of 2 shows that a caller who ignores the text
// still gets the operation carried out.
TEST_F(KeyManagementTest, NullOutputStillMakesTheCall) {
  mock::reply_with(g_variant_new("(s)", "discarded"));
  EXPECT_TRUE(keystore_protect_key("key", kKeystore, nullptr, nullptr));
  EXPECT_TRUE(keystore_get_certificate_chain("key-id", nullptr, nullptr));
  EXPECT_EQ(mock::calls().size(), 2u);
}

// This function has no output to fill, so success depends on a reply arriving, not on its type.
// The bodies run from an empty tuple to one with a number, an array and a dictionary.
TEST_F(KeyManagementTest, DeleteKeyAcceptsAnyReplyBody) {
  GVariant *replies[] = {
      g_variant_new("()"),
      g_variant_new("(s)", "deleted"),
      g_variant_new("(@ay)", byte_array("\x01")),
      g_variant_new_parsed("(7, ['a', 'b'], {'k': <true>})"),
  };
  for (GVariant *reply : replies) {
    CharPtr printed(g_variant_print(reply, TRUE));
    SCOPED_TRACE(printed.get());
    mock::reply_with(reply);
    GError *error = nullptr;
    EXPECT_TRUE(keystore_delete_key("key-id", &error));
    ErrorPtr owned(error);
    EXPECT_EQ(error, nullptr);
  }
}

struct FailureCase {
  const char *label;
  // Empty where the keystore name alone causes the failure.
  std::function<void()> arrange;  // makes the next call fail
  const char *keystore;
};

// "no-such" has a hyphen, which a keystore name may not contain, while "absent" is well formed but
// was never added. Each arrangement is made once and must hold for every function in the inner
// loop.
TEST_F(KeyManagementTest, FailureLeavesOutputUntouched) {
  const FailureCase failures[] = {
      {"service error", [] { mock::fail_with("com.zelk.Keystore1.Error.MissingKey", "gone"); },
       nullptr},
      {"refused keystore name", [] {}, "no-such"},
      {"unexported keystore", [] {}, "absent"},
      {"reply of another signature", [] { mock::reply_with(g_variant_new("(u)", 1u)); }, nullptr},
  };
  // The functions that take a keystore: a text "k", or kBytes for the one
  // that takes bytes.
  const std::vector<std::string> values[] = {{"k"}, {kBytes}};
  for (const FailureCase &f : failures) {
    SCOPED_TRACE(f.label);
    f.arrange();
    for (const Operation &operation : all_operations()) {
      if (!operation.takes_keystore)
        continue;
      SCOPED_TRACE(operation.function);
      // Compared as text, not by pointer. The result also serves as the index into values: false
      // picks {"k"}, true picks kBytes.
      const bool takes_bytes = std::string_view(operation.in_signature) == "(ay)";
      // A stack array, so output must not be freed here. The check below compares addresses: even
      // an equal string written to output would fail it.
      gchar sentinel[] = "caller's";
      gchar *output = sentinel;
      GError *error = nullptr;
      EXPECT_FALSE(operation.invoke(arguments_from(operation, values[takes_bytes]), f.keystore,
                                    {.text = &output}, &error));
      ErrorPtr owned(error);
      EXPECT_NE(error, nullptr);
      EXPECT_EQ(output, sentinel);
    }
  }
}

struct BadArgumentCase {
  const char *label;
  const char *function;
  Argument argument;
  const char *keystore;
  const char *name;  // of the argument, which the error must give
};

// A NULL or non-UTF-8 text, or a NULL byte pointer with a length, would make
// GVariant log a critical and send a replacement: refuse it instead.
TEST_F(KeyManagementTest, BadArgumentsAreRefusedBeforeSending) {
  // c3 opens a two-byte character, but 28, an ASCII "(", is no continuation byte.
  const char *not_utf8 = "bad \xc3\x28 text";
  const BadArgumentCase cases[] = {
      {"protect_key NULL", "keystore_protect_key", text(nullptr), nullptr, "input"},
      {"protect_key not UTF-8", "keystore_protect_key", text(not_utf8), kKeystore, "input"},
      {"generate_key_pair NULL", "keystore_generate_key_pair", text(nullptr), nullptr, "input"},
      {"generate_key_pair not UTF-8", "keystore_generate_key_pair", text(not_utf8), nullptr,
       "input"},
      {"protect_aes_key NULL data with a length", "keystore_protect_aes_key", bytes(nullptr, 16),
       nullptr, "data"},
      {"delete_key NULL", "keystore_delete_key", text(nullptr), nullptr, "input"},
      {"delete_key not UTF-8", "keystore_delete_key", text(not_utf8), nullptr, "input"},
      {"get_reference_key NULL", "keystore_get_reference_key", text(nullptr), nullptr, "input"},
      {"get_reference_key not UTF-8", "keystore_get_reference_key", text(not_utf8), nullptr,
       "input"},
      {"get_certificate_chain NULL", "keystore_get_certificate_chain", text(nullptr), nullptr,
       "input"},
      {"get_certificate_chain not UTF-8", "keystore_get_certificate_chain", text(not_utf8), nullptr,
       "input"},
  };
  // With a good reply waiting, an argument that slipped through would make the call succeed and
  // fail the test.
  mock::reply_with(g_variant_new("(s)", "never"));
  for (const BadArgumentCase &c : cases) {
    SCOPED_TRACE(c.label);
    const Operation &operation = keystore_test::operation(c.function);
    gchar sentinel[] = "caller's";
    gchar *output = sentinel;
    GError *error = nullptr;
    EXPECT_FALSE(operation.invoke({&c.argument, 1}, c.keystore, {.text = &output}, &error));
    ErrorPtr owned(error);
    expect_invalid_argument(error, c.name);
    EXPECT_EQ(output, sentinel);
    // Again without an error pointer: the refusal must not depend on having somewhere to report
    // it.
    EXPECT_FALSE(operation.invoke({&c.argument, 1}, c.keystore, {.text = &output}, nullptr));
  }
  // Checked once after the loop, so it covers both calls of every case.
  EXPECT_TRUE(mock::calls().empty());
}

// Only one byte exists behind the pointer, so the length has to be judged before any data is read
// or copied.
TEST_F(KeyManagementTest, LengthBeyondTheBusLimitIsRefusedUncopied) {
  const guint8 byte = 0;
  GError *error = nullptr;
  EXPECT_FALSE(keystore_protect_aes_key(&byte, G_MAXSIZE, nullptr, nullptr, &error));
  ErrorPtr owned(error);
  // Must stop the test on null, since the next check reads error->message.
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE)) << error->message;
  EXPECT_TRUE(mock::calls().empty());
}

}  // namespace

// The tests script the mock from within this process, so the runner is asked for both a bus and
// the mock.
int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
