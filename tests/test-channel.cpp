// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What every function gets from the service channel: keystore names, the
// error table, error translation, the bus's message limit and use from
// several threads.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "library-test.h"

using namespace keystore_test;

namespace {

// Adds nothing to MockTest. The name of its own only groups these tests in GoogleTest's output and
// filters.
class ChannelTest : public MockTest {};

// Calls keystore_protect_key on `keystore`, expecting the mock's reply.
gboolean protect_key_in(const char *keystore, GError **error) {
  // The output starts as null and is freed whatever the outcome, since g_free accepts null. The
  // helper therefore serves calls that should fail as well as calls that should succeed.
  gchar *output = nullptr;
  gboolean ok = keystore_protect_key("key", keystore, &output, error);
  g_free(output);
  return ok;
}

// The name reaches the library through c_str(), so a case with a zero byte inside would be cut
// there and test a shorter name than the table shows.
struct NameCase {
  std::string name;
  bool accepted;
};

TEST_F(ChannelTest, KeystoreNameRules) {
  // The first two rows fix the length limit: 64 characters pass and 65 do not. The accepted rows
  // use only ASCII letters, digits and underscores, and a name may start with a digit. Bytes from
  // 0x80 up are negative where char is signed, so those rows also cover range checks done on a
  // plain char.
  const NameCase cases[] = {
      {std::string(64, 'k'), true},
      {std::string(65, 'k'), false},
      {"", false},
      {"0123456789", true},
      {"_", true},
      {"____", true},
      {"Mixed_Case_42", true},
      {"a-b", false},
      {"a.b", false},
      {"a/b", false},
      {"/", false},
      {"a b", false},
      {"tab\t", false},
      {"caf\xc3\xa9", false},
      {"\x80", false},
      {"\xff", false},
      {"del\x7f", false},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE("keystore name \"" + c.name + "\"");
    // Starting each name from a reset mock makes the recorded calls belong to this case alone.
    mock::reset();
    // Names that should be refused are given to the mock too. The error alone would not show where
    // the refusal came from, because an absent keystore gives the same code and message; the empty
    // call list checked below does.
    mock::add_keystore(c.name.c_str());
    mock::reply_with(g_variant_new("(s)", "protected"));
    GError *error = nullptr;
    gboolean ok = protect_key_in(c.name.c_str(), &error);
    // From here the error is freed on every way out, including the early return ASSERT_NE makes on
    // failure. The raw pointer stays usable for the checks as long as `owned` lives.
    ErrorPtr owned(error);
    if (c.accepted) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(error, nullptr);
      // The keystore name becomes the last element of the object path, so "_" must go to the root
      // path followed by "/_". The body holds the key alone; the name is not repeated in it.
      expect_one_call((std::string(kRootPath) + "/" + c.name).c_str(), "ProtectKey",
                      g_variant_new("(s)", "key"));
    } else {
      EXPECT_FALSE(ok);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, KEYSTORE_ERROR);
      EXPECT_EQ(error->code, KEYSTORE_ERROR_NO_SUCH_KEYSTORE);
      EXPECT_STREQ(error->message, "No such keystore");
      EXPECT_TRUE(mock::calls().empty());
    }
  }
}

TEST_F(ChannelTest, UnexportedKeystoreIsNoSuchKeystore) {
  GError *error = nullptr;
  // The name keeps the rules checked above but was not added to the mock, so the failure must come
  // out of the bus's answer.
  EXPECT_FALSE(protect_key_in("absent", &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KEYSTORE_ERROR);
  EXPECT_EQ(error->code, KEYSTORE_ERROR_NO_SUCH_KEYSTORE);
  EXPECT_STREQ(error->message, "No such keystore");
  // One recorded call is what sets this case apart from a malformed name, which fails with the
  // same error but sends nothing.
  ASSERT_EQ(mock::calls().size(), 1u);
  EXPECT_EQ(mock::calls()[0].path, std::string(kRootPath) + "/absent");
}

// One row of the translation: the error name sent over the bus, and the domain, code and message
// the caller must find in its GError.
struct ErrorCase {
  const char *dbus_name;
  GQuark domain;
  gint code;
  const char *message;  // what the caller sees; the service sends kServiceText
};

constexpr char kServiceText[] = "the service's own words";

// The table is built on each call because G_DBUS_ERROR and G_IO_ERROR call functions that return
// quarks registered at run time. The codes 1 to 11 are written as numbers, so renumbering the enum
// makes a row fail. In the last three names `_2d` encodes '-' and `_5f` encodes '_':
// `vendor_2derror.Code7` is read back as the domain "vendor-error" with code 7.
std::vector<ErrorCase> error_cases() {
  return {
      {"com.zelk.Keystore1.Error.Command", KEYSTORE_ERROR, 1, kServiceText},
      {"com.zelk.Keystore1.Error.Init", KEYSTORE_ERROR, 2, kServiceText},
      {"com.zelk.Keystore1.Error.NoSuchKeystore", KEYSTORE_ERROR, 3, kServiceText},
      {"com.zelk.Keystore1.Error.NoSpaceLeft", KEYSTORE_ERROR, 4, kServiceText},
      {"com.zelk.Keystore1.Error.NotSupported", KEYSTORE_ERROR, 5, kServiceText},
      {"com.zelk.Keystore1.Error.IncompatibleKey", KEYSTORE_ERROR, 6, kServiceText},
      {"com.zelk.Keystore1.Error.InvalidArgs", KEYSTORE_ERROR, 7, kServiceText},
      {"com.zelk.Keystore1.Error.MissingKey", KEYSTORE_ERROR, 8, kServiceText},
      {"com.zelk.Keystore1.Error.UndeletableKey", KEYSTORE_ERROR, 9, kServiceText},
      {"com.zelk.Keystore1.Error.DisabledByPolicy", KEYSTORE_ERROR, 10, kServiceText},
      {"com.zelk.Keystore1.Error.Internal", KEYSTORE_ERROR, 11, kServiceText},
      // Only UnknownMethod is read as a missing keystore object.
      {"org.freedesktop.DBus.Error.UnknownMethod", KEYSTORE_ERROR, 3, "No such keystore"},
      {"org.freedesktop.DBus.Error.UnknownObject", G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
       kServiceText},
      {"org.freedesktop.DBus.Error.UnknownInterface", G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
       kServiceText},
      {"org.freedesktop.DBus.Error.AccessDenied", G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
       kServiceText},
      {"com.zelk.Keystore1.Error.Unheard", G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, kServiceText},
      {"org.example.Elsewhere.Failed", G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, kServiceText},
      // GDBus's own encoding of a GError decodes to its domain and code,
      // whichever they are, even a keystore code outside the enum.
      {"org.gtk.GDBus.UnmappedGError.Quark._g_2dfile_2derror_2dquark.Code4", G_FILE_ERROR,
       G_FILE_ERROR_NOENT, kServiceText},
      {"org.gtk.GDBus.UnmappedGError.Quark._vendor_2derror.Code7",
       g_quark_from_static_string("vendor-error"), 7, kServiceText},
      {"org.gtk.GDBus.UnmappedGError.Quark._keystore_5fdbus_5ferror.Code42", KEYSTORE_ERROR, 42,
       kServiceText},
  };
}

TEST_F(ChannelTest, ErrorRepliesReachEveryFunctionTranslated) {
  for (const ErrorCase &c : error_cases()) {
    // The failure is arranged once per row and answers every operation of the inner loop.
    mock::fail_with(c.dbus_name, kServiceText);
    for (const Operation &operation : all_operations()) {
      SCOPED_TRACE(std::string(operation.function) + " answered with " + c.dbus_name);
      GError *error = nullptr;
      EXPECT_FALSE(operation.call("payload", &error));
      ErrorPtr owned(error);
      ASSERT_NE(error, nullptr);
      // Quark strings are interned, so equal domains give the same pointer and comparing pointers
      // is enough. A mismatch prints the domain names, which tell more than two quark numbers.
      EXPECT_EQ(g_quark_to_string(error->domain), g_quark_to_string(c.domain));
      EXPECT_EQ(error->code, c.code);
      EXPECT_STREQ(error->message, c.message);
    }
  }
}

TEST_F(ChannelTest, FailureWithoutErrorLocation) {
  // GLib callers may pass a null GError location when they do not want the details. Each way of
  // failing has to cope with that, so the test goes through three: an error reply, a name refused
  // locally and a translated UnknownMethod.
  mock::fail_with("com.zelk.Keystore1.Error.Internal", kServiceText);
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    EXPECT_FALSE(operation.call("payload", nullptr));
  }
  // The empty name is turned down by the library itself, so this error is made without any reply
  // to translate.
  EXPECT_FALSE(protect_key_in("", nullptr));
  // For this error name the library replaces the service's message with its own, which must also
  // work when there is no GError to put it in.
  mock::fail_with("org.freedesktop.DBus.Error.UnknownMethod", kServiceText);
  EXPECT_FALSE(protect_key_in(nullptr, nullptr));
}

TEST_F(ChannelTest, ReplyOfAnotherSignatureIsRefused) {
  // A lone integer matches neither the text replies nor the byte array replies, so one answer is
  // wrong for every operation that checks its reply.
  mock::reply_with(g_variant_new("(i)", 42));
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    gboolean ok = operation.call("payload", &error);
    ErrorPtr owned(error);
    if (*operation.reply_type == '\0') {  // DeleteKey takes any reply
      EXPECT_TRUE(ok);
      EXPECT_EQ(error, nullptr);
    } else {
      EXPECT_FALSE(ok);
      ASSERT_NE(error, nullptr);
      // This is the error GDBus itself reports when a reply does not have the type the caller
      // asked for.
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
          << error->message;
    }
  }
}

// The message GDBus would send for keystore_ec_sign with `length` bytes.
gsize ec_sign_message_size(gsize length) {
  // The header carries the path, interface, member and destination, and their lengths count
  // towards the size. The strings must therefore be the ones the library uses, or the boundary
  // worked out from them would be off.
  g_autoptr(GDBusMessage) message =
      g_dbus_message_new_method_call(kInterface, kRootPath, kInterface, "ECSign");
  g_dbus_message_set_body(
      message, g_variant_new("(ss@ay)", "p1", "p2", byte_array(std::string(length, 'x'))));
  // The serial is a header field of fixed width, so any value gives the same size.
  g_dbus_message_set_serial(message, 1);
  gsize size = 0;
  // Only the size is wanted, so the serialised copy is freed at once.
  g_free(g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
  return size;
}

gboolean ec_sign(const std::string &data, GError **error) {
  guint8 *output = nullptr;
  gsize output_len = 0;
  gboolean ok = keystore_ec_sign("p1", "p2", reinterpret_cast<const guint8 *>(data.data()),
                                 data.size(), &output, &output_len, error);
  g_free(output);
  return ok;
}

// 33554432 is 32 * 1024 * 1024. The message must state the limit, so a caller can see how far to
// cut its data. A failed ASSERT_NE returns from this helper only, and the calling test goes on.
void expect_too_large(GError *error) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE)) << error->message;
  EXPECT_NE(std::string(error->message).find("33554432"), std::string::npos) << error->message;
}

// A message the bus would drop the connection for must never be sent; the
// largest one it takes must still go through, and the connection survives.
TEST_F(ChannelTest, MessageLimitBoundary) {
  // The byte array comes last in the body and bytes need no padding, so each data byte adds
  // exactly one to the message. With a limit of 1000 and 200 bytes for an empty call, `largest`
  // would be 800. The assertion below confirms this on a real message.
  const gsize largest = kBusLimit - ec_sign_message_size(0);
  ASSERT_EQ(ec_sign_message_size(largest), kBusLimit);
  mock::reply_with(g_variant_new("(@ay)", byte_array("")));

  GError *error = nullptr;
  // One byte over the limit, to be refused without a call being recorded.
  std::string data(largest + 1, 'x');
  EXPECT_FALSE(ec_sign(data, &error));
  ErrorPtr owned(error);
  expect_too_large(error);
  EXPECT_TRUE(mock::calls().empty());

  // Now the message is exactly as large as the limit, and it must go through.
  data.pop_back();
  EXPECT_TRUE(ec_sign(data, nullptr));
  ASSERT_EQ(mock::calls().size(), 1u);
  // g_variant_new returns a floating reference, which has to be sunk before VariantPtr can own it.
  VariantPtr sent(g_variant_ref_sink(g_variant_new("(ss@ay)", "p1", "p2", byte_array(data))));
  VariantPtr received = mock::body(0);
  ASSERT_TRUE(received);
  EXPECT_TRUE(same_value(received.get(), sent.get()));

  // A small call afterwards shows that the connection still works. The count is two because the
  // refused call never reached the mock.
  EXPECT_TRUE(ec_sign("small", nullptr));
  EXPECT_EQ(mock::calls().size(), 2u);
}

TEST_F(ChannelTest, EveryFunctionRefusesOversizeMessages) {
  // The payload alone fills the limit, so any header or further argument takes the message over
  // it, whichever function sends it.
  const std::string payload(kBusLimit, 'x');
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    EXPECT_FALSE(operation.call(payload, &error));
    ErrorPtr owned(error);
    expect_too_large(error);
  }
  // Checked once after the loop, so it covers all the operations together.
  EXPECT_TRUE(mock::calls().empty());
  mock::reply_with(g_variant_new("(s)", "still here"));
  EXPECT_TRUE(protect_key_in(nullptr, nullptr));
}

// Memory that shows whether the library reads or copies it: `readable`
// bytes of 'x' with no zero byte, then `faulting` bytes that fault when
// touched.
class Mapping {
 public:
  // Both parts are rounded up to whole pages because mprotect works on pages. The 'x' bytes fill
  // the readable pages to the end, so the byte after the last one already faults. With `readable`
  // at 0 the faulting part starts at the beginning of the mapping.
  Mapping(gsize readable, gsize faulting)
      : readable_(round_up(readable)), size_(readable_ + round_up(faulting)) {
    // The whole range starts without access and only the front part is opened afterwards, which
    // leaves the two parts adjacent.
    void *start = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null. Returning before start_ is set
    // keeps the destructor from unmapping anything.
    if (start == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << g_strerror(errno);
      return;
    }
    start_ = static_cast<guint8 *>(start);
    if (readable_ > 0) {
      EXPECT_EQ(mprotect(start_, readable_, PROT_READ | PROT_WRITE), 0);
      std::memset(start_, 'x', readable_);
    }
  }
  ~Mapping() {
    if (start_ != nullptr)
      munmap(start_, size_);
  }
  // A copy would unmap the same range a second time.
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;

  // A text that has no end before the faulting part.
  const gchar *text() const { return reinterpret_cast<const gchar *>(start_); }
  // The faulting part.
  const guint8 *faulting() const { return start_ + readable_; }

 private:
  static gsize round_up(gsize length) {
    const gsize page = static_cast<gsize>(sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes, 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
    return (length + page - 1) / page * page;
  }

  guint8 *start_ = nullptr;
  // Must stay declared before size_: members are initialised in the order of declaration, and
  // size_ is computed from readable_.
  gsize readable_;
  gsize size_;
};

// An oversize call is refused from its arguments' lengths alone: an argument
// that would fault if read or copied is never touched, and a text is read no
// further than the bus limit.
TEST_F(ChannelTest, OversizeCallsAreRefusedUntouched) {
  // Reading one byte past the limit is enough to know that a text is too long, and that much is
  // readable. An unbounded strlen would run on into the faulting pages and crash the test.
  const Mapping unterminated(kBusLimit + 1, 1);
  const Mapping untouchable(0, kBusLimit);
  // Neither half is too long by itself. Only adding up the lengths of all arguments shows that two
  // halves, with the header, exceed the limit.
  const std::string half_text(kBusLimit / 2, 't');
  const gchar *endless = unterminated.text();
  const guint8 *bytes = untouchable.faulting();
  guint8 *output = nullptr;
  gsize output_len = 0;
  gchar *text_output = nullptr;

  struct Case {
    const char *what;
    std::function<gboolean(GError **)> call;
  };
  const Case cases[] = {
      {"protect_key, endless input",
       [&](GError **error) { return keystore_protect_key(endless, nullptr, &text_output, error); }},
      {"delete_key, endless input",
       [&](GError **error) { return keystore_delete_key(endless, error); }},
      {"get_certificate_chain, endless input",
       [&](GError **error) {
         return keystore_get_certificate_chain(endless, &text_output, error);
       }},
      {"rsa_decrypt, endless param1",
       [&](GError **error) {
         return keystore_rsa_decrypt(endless, "p2", nullptr, 0, &output, &output_len, error);
       }},
      {"aes_decrypt, endless param2",
       [&](GError **error) {
         return keystore_aes_decrypt("p1", endless, nullptr, 0, nullptr, 0, &output, &output_len,
                                     error);
       }},
      {"protect_aes_key, data at the limit",
       [&](GError **error) {
         return keystore_protect_aes_key(bytes, kBusLimit, nullptr, &text_output, error);
       }},
      {"ec_sign, data at the limit",
       [&](GError **error) {
         return keystore_ec_sign("p1", "p2", bytes, kBusLimit, &output, &output_len, error);
       }},
      {"ec_derive_key, half a limit of text and of data",
       [&](GError **error) {
         return keystore_ec_derive_key(half_text.c_str(), "p2", bytes, kBusLimit / 2, &output,
                                       &output_len, error);
       }},
      {"aes_encrypt, two halves of the limit",
       [&](GError **error) {
         return keystore_aes_encrypt("p1", "p2", bytes, kBusLimit / 2, bytes, kBusLimit / 2,
                                     &output, &output_len, error);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GError *error = nullptr;
    EXPECT_FALSE(c.call(&error));
    ErrorPtr owned(error);
    expect_too_large(error);
  }
  // The outputs are shared by all cases, so one check at the end shows that no refused call wrote
  // to them.
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(text_output, nullptr);
  EXPECT_TRUE(mock::calls().empty());
}

TEST_F(ChannelTest, CallsFromSeveralThreads) {
  // Eight threads with 25 calls each make the 200 successes and 200 recorded calls expected at the
  // end.
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  mock::add_keystore("shared");
  mock::reply_with(g_variant_new("(s)", "protected"));
  std::atomic<int> successes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&successes, t] {
      for (int i = 0; i < kCallsPerThread; i++) {
        gchar *output = nullptr;
        // Odd threads use the keystore "shared" and even ones the root, so calls to two object
        // paths overlap. The workers only count successes; the main thread does the checking.
        if (keystore_protect_key("key", t % 2 ? "shared" : nullptr, &output, nullptr) &&
            g_strcmp0(output, "protected") == 0)
          successes++;
        g_free(output);
      }
    });
  }
  // All threads must be joined before the totals are read, and before the counter they refer to
  // goes out of scope.
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(successes, kThreads * kCallsPerThread);
  EXPECT_EQ(mock::calls().size(), size_t{kThreads * kCallsPerThread});
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
