// SPDX-License-Identifier: LGPL-2.1-or-later
// The key-management functions: what each sends and where, the text answer
// handed back, and arguments refused before anything is sent.
#include <functional>

#include "library-test.h"

using namespace keystore_test;

namespace {

constexpr char kKeystore[] = "vault_7";
const std::string kBytes("\x00\x01key\x00\xff", 7);

class KeyManagementTest : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    mock::add_keystore(kKeystore);
  }
};

std::string keystore_path() { return std::string(kRootPath) + "/" + kKeystore; }

// A call of one function with `output` as its text out-parameter; DeleteKey
// has none and ignores it.
using TextCall = std::function<gboolean(gchar **output, GError **error)>;

struct SendCase {
  const char *label;
  TextCall call;
  std::string path;
  const char *method;
  std::function<GVariant *()> body;
  bool returns_text;
};

std::vector<SendCase> send_cases() {
  const std::string root = kRootPath;
  return {
      {"protect_key at root",
       [](gchar **out, GError **e) {
         return keystore_protect_key("key \xc3\xbc", nullptr, out, e);
       },
       root, "ProtectKey", [] { return g_variant_new("(s)", "key \xc3\xbc"); }, true},
      {"protect_key in keystore",
       [](gchar **out, GError **e) { return keystore_protect_key("key", kKeystore, out, e); },
       keystore_path(), "ProtectKey", [] { return g_variant_new("(s)", "key"); }, true},
      {"generate_key_pair at root",
       [](gchar **out, GError **e) { return keystore_generate_key_pair("ec", nullptr, out, e); },
       root, "GenerateKeyPair", [] { return g_variant_new("(s)", "ec"); }, true},
      {"generate_key_pair in keystore",
       [](gchar **out, GError **e) { return keystore_generate_key_pair("", kKeystore, out, e); },
       keystore_path(), "GenerateKeyPair", [] { return g_variant_new("(s)", ""); }, true},
      {"protect_aes_key at root",
       [](gchar **out, GError **e) {
         return keystore_protect_aes_key(bytes_of(kBytes), kBytes.size(), nullptr, out, e);
       },
       root, "ProtectAesKey", [] { return g_variant_new("(@ay)", byte_array(kBytes)); }, true},
      {"protect_aes_key in keystore",
       [](gchar **out, GError **e) {
         return keystore_protect_aes_key(bytes_of(kBytes), kBytes.size(), kKeystore, out, e);
       },
       keystore_path(), "ProtectAesKey", [] { return g_variant_new("(@ay)", byte_array(kBytes)); },
       true},
      {"protect_aes_key with NULL and no bytes",
       [](gchar **out, GError **e) {
         return keystore_protect_aes_key(nullptr, 0, nullptr, out, e);
       },
       root, "ProtectAesKey", [] { return g_variant_new("(@ay)", byte_array("")); }, true},
      {"protect_aes_key with a pointer and no bytes",
       [](gchar **out, GError **e) {
         return keystore_protect_aes_key(bytes_of(kBytes), 0, nullptr, out, e);
       },
       root, "ProtectAesKey", [] { return g_variant_new("(@ay)", byte_array("")); }, true},
      {"delete_key", [](gchar **, GError **e) { return keystore_delete_key("key-id", e); }, root,
       "DeleteKey", [] { return g_variant_new("(s)", "key-id"); }, false},
      {"get_reference_key",
       [](gchar **out, GError **e) { return keystore_get_reference_key("key-id", out, e); }, root,
       "GetReferenceKey", [] { return g_variant_new("(s)", "key-id"); }, true},
      {"get_certificate_chain",
       [](gchar **out, GError **e) { return keystore_get_certificate_chain("key-id", out, e); },
       root, "GetCertificateChain", [] { return g_variant_new("(s)", "key-id"); }, true},
  };
}

TEST_F(KeyManagementTest, SendsItsMethodToItsObjectAndReturnsTheAnswer) {
  const char *answer = "answer \xe2\x9c\x93";
  for (const SendCase &c : send_cases()) {
    SCOPED_TRACE(c.label);
    mock::reset();
    mock::add_keystore(kKeystore);
    mock::reply_with(g_variant_new("(s)", answer));
    gchar *output = nullptr;
    GError *error = nullptr;
    EXPECT_TRUE(c.call(&output, &error));
    CharPtr owned_output(output);
    ErrorPtr owned_error(error);
    EXPECT_EQ(error, nullptr);
    if (c.returns_text) {
      EXPECT_STREQ(output, answer);
    }
    expect_one_call(c.path.c_str(), c.method, c.body());
  }
}

TEST_F(KeyManagementTest, EmptyAnswerIsAFreshEmptyString) {
  mock::reply_with(g_variant_new("(s)", ""));
  gchar *output = nullptr;
  EXPECT_TRUE(keystore_get_reference_key("key-id", &output, nullptr));
  CharPtr owned(output);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output, "");
}

TEST_F(KeyManagementTest, NullOutputStillMakesTheCall) {
  mock::reply_with(g_variant_new("(s)", "discarded"));
  EXPECT_TRUE(keystore_protect_key("key", kKeystore, nullptr, nullptr));
  EXPECT_TRUE(keystore_get_certificate_chain("key-id", nullptr, nullptr));
  EXPECT_EQ(mock::calls().size(), 2u);
}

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
  std::function<void()> arrange;  // makes the next call fail
  const char *keystore;
};

TEST_F(KeyManagementTest, FailureLeavesOutputUntouched) {
  const FailureCase failures[] = {
      {"service error", [] { mock::fail_with("com.zelk.Keystore1.Error.MissingKey", "gone"); },
       nullptr},
      {"refused keystore name", [] {}, "no-such"},
      {"unexported keystore", [] {}, "absent"},
      {"reply of another signature", [] { mock::reply_with(g_variant_new("(u)", 1u)); }, nullptr},
  };
  for (const FailureCase &f : failures) {
    SCOPED_TRACE(f.label);
    f.arrange();
    const TextCall calls[] = {
        [&](gchar **out, GError **e) { return keystore_protect_key("k", f.keystore, out, e); },
        [&](gchar **out, GError **e) {
          return keystore_generate_key_pair("k", f.keystore, out, e);
        },
        [&](gchar **out, GError **e) {
          return keystore_protect_aes_key(bytes_of(kBytes), kBytes.size(), f.keystore, out, e);
        },
    };
    for (const TextCall &call : calls) {
      gchar sentinel[] = "caller's";
      gchar *output = sentinel;
      GError *error = nullptr;
      EXPECT_FALSE(call(&output, &error));
      ErrorPtr owned(error);
      EXPECT_NE(error, nullptr);
      EXPECT_EQ(output, sentinel);
    }
  }
}

struct BadArgumentCase {
  const char *label;
  TextCall call;
  const char *argument;
};

// A NULL or non-UTF-8 text, or a NULL byte pointer with a length, would make
// GVariant log a critical and send a replacement: refuse it instead.
TEST_F(KeyManagementTest, BadArgumentsAreRefusedBeforeSending) {
  const char *not_utf8 = "bad \xc3\x28 text";
  const BadArgumentCase cases[] = {
      {"protect_key NULL",
       [](gchar **o, GError **e) { return keystore_protect_key(nullptr, nullptr, o, e); }, "input"},
      {"protect_key not UTF-8",
       [=](gchar **o, GError **e) { return keystore_protect_key(not_utf8, kKeystore, o, e); },
       "input"},
      {"generate_key_pair NULL",
       [](gchar **o, GError **e) { return keystore_generate_key_pair(nullptr, nullptr, o, e); },
       "input"},
      {"generate_key_pair not UTF-8",
       [=](gchar **o, GError **e) { return keystore_generate_key_pair(not_utf8, nullptr, o, e); },
       "input"},
      {"protect_aes_key NULL data with a length",
       [](gchar **o, GError **e) { return keystore_protect_aes_key(nullptr, 16, nullptr, o, e); },
       "data"},
      {"delete_key NULL", [](gchar **, GError **e) { return keystore_delete_key(nullptr, e); },
       "input"},
      {"delete_key not UTF-8",
       [=](gchar **, GError **e) { return keystore_delete_key(not_utf8, e); }, "input"},
      {"get_reference_key NULL",
       [](gchar **o, GError **e) { return keystore_get_reference_key(nullptr, o, e); }, "input"},
      {"get_reference_key not UTF-8",
       [=](gchar **o, GError **e) { return keystore_get_reference_key(not_utf8, o, e); }, "input"},
      {"get_certificate_chain NULL",
       [](gchar **o, GError **e) { return keystore_get_certificate_chain(nullptr, o, e); },
       "input"},
      {"get_certificate_chain not UTF-8",
       [=](gchar **o, GError **e) { return keystore_get_certificate_chain(not_utf8, o, e); },
       "input"},
  };
  mock::reply_with(g_variant_new("(s)", "never"));
  for (const BadArgumentCase &c : cases) {
    SCOPED_TRACE(c.label);
    gchar sentinel[] = "caller's";
    gchar *output = sentinel;
    GError *error = nullptr;
    EXPECT_FALSE(c.call(&output, &error));
    ErrorPtr owned(error);
    expect_invalid_argument(error, c.argument);
    EXPECT_EQ(output, sentinel);
    EXPECT_FALSE(c.call(&output, nullptr));
  }
  EXPECT_TRUE(mock::calls().empty());
}

TEST_F(KeyManagementTest, LengthBeyondTheBusLimitIsRefusedUncopied) {
  const guint8 byte = 0;
  GError *error = nullptr;
  EXPECT_FALSE(keystore_protect_aes_key(&byte, G_MAXSIZE, nullptr, nullptr, &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE)) << error->message;
  EXPECT_TRUE(mock::calls().empty());
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
