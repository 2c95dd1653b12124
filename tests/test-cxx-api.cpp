// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore.hpp: every function sends what its C counterpart sends and hands
// back the answer; failures arrive as keystore::Error; zero bytes inside
// texts are refused; a Session holds the shared connection.
#include <keystore.hpp>

#include <cstdio>
#include <functional>
#include <sstream>

#include "library-test.h"

using namespace keystore_test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// RefusedKeystoreNameIsNoSuchKeystore spells this name out again with a zero byte after it. The
// two have to change together, or that test no longer shows what a name cut short would reach.
constexpr char kKeystore[] = "vault_7";
// The count is needed: without it the string would end at its first byte, which is zero.
const std::string kData1("\x00\x10\x00payload\x00", 11);
const std::string kData2("\x00iv\x00", 4);
// The text ends in a three-byte UTF-8 character, so an answer changed on its way back would show.
const std::string kTextAnswer = "answer \xe2\x9c\x93";
const std::string kBytesAnswer("\x00\x00sig\x00nature\x00", 14);

// Both conversions go by length, so zero bytes survive in either direction.
Bytes byte_vector(const std::string &data) { return Bytes(data.begin(), data.end()); }
std::string as_string(const Bytes &data) { return std::string(data.begin(), data.end()); }

// One call through keystore.hpp, and the C function it should act as, with
// the arguments that should go out.
struct Case {
  const char *label;
  // Texts and byte vectors are both turned into a string, so one comparison serves every function.
  std::function<std::string()> call;  // the result as a string; "" for none
  // Used to look up the C operation, which supplies the method, the reply type and the way the
  // body is built.
  const char *function;
  std::vector<Argument> arguments;
  // Null stands for the root keystore.
  const char *keystore;
};

// The rows cover the different ways to give the keystore: left out, a character array, a
// std::string and std::nullopt. Leaving it out and std::nullopt must both address the root. Empty
// braces for bytes must send the same empty array as a null pointer with length 0.
std::vector<Case> cases() {
  return {
      {"protect_key at root",
       [] { return keystore::protect_key("key \xc3\xbc"); },
       "keystore_protect_key",
       {text("key \xc3\xbc")},
       nullptr},
      {"protect_key in keystore",
       [] { return keystore::protect_key("key", kKeystore); },
       "keystore_protect_key",
       {text("key")},
       kKeystore},
      {"generate_key_pair in keystore",
       [] { return keystore::generate_key_pair("ec", std::string(kKeystore)); },
       "keystore_generate_key_pair",
       {text("ec")},
       kKeystore},
      {"generate_key_pair at root",
       [] { return keystore::generate_key_pair("", std::nullopt); },
       "keystore_generate_key_pair",
       {text("")},
       nullptr},
      {"protect_aes_key in keystore",
       [] { return keystore::protect_aes_key(byte_vector(kData1), kKeystore); },
       "keystore_protect_aes_key",
       {bytes(kData1)},
       kKeystore},
      {"protect_aes_key with no bytes",
       [] { return keystore::protect_aes_key({}); },
       "keystore_protect_aes_key",
       {bytes(nullptr, 0)},
       nullptr},
      {"delete_key",
       [] {
         // delete_key has nothing to return, so the empty string takes the place of a result. The
         // test expects exactly that for an operation without output.
         keystore::delete_key("key-id");
         return std::string();
       },
       "keystore_delete_key",
       {text("key-id")},
       nullptr},
      // A view into a longer text: only the viewed part may be sent.
      {"get_reference_key of a partial view",
       [] { return keystore::get_reference_key(std::string_view("key-id and more").substr(0, 6)); },
       "keystore_get_reference_key",
       {text("key-id")},
       nullptr},
      {"get_certificate_chain",
       [] { return keystore::get_certificate_chain("key-id"); },
       "keystore_get_certificate_chain",
       {text("key-id")},
       nullptr},
      {"rsa_decrypt",
       [] {
         return as_string(keystore::rsa_decrypt("key-id", "alg \xc3\xa9", byte_vector(kData1)));
       },
       "keystore_rsa_decrypt",
       {text("key-id"), text("alg \xc3\xa9"), bytes(kData1)},
       nullptr},
      {"ec_sign",
       [] { return as_string(keystore::ec_sign("key-id", "sha256", byte_vector(kData1))); },
       "keystore_ec_sign",
       {text("key-id"), text("sha256"), bytes(kData1)},
       nullptr},
      {"ec_derive_key",
       [] { return as_string(keystore::ec_derive_key("key-id", "", byte_vector(kData1))); },
       "keystore_ec_derive_key",
       {text("key-id"), text(""), bytes(kData1)},
       nullptr},
      {"aes_encrypt",
       [] {
         return as_string(
             keystore::aes_encrypt("key-id", "gcm", byte_vector(kData1), byte_vector(kData2)));
       },
       "keystore_aes_encrypt",
       {text("key-id"), text("gcm"), bytes(kData1), bytes(kData2)},
       nullptr},
      {"aes_decrypt",
       [] { return as_string(keystore::aes_decrypt("key-id", "gcm", byte_vector(kData1), {})); },
       "keystore_aes_decrypt",
       {text("key-id"), text("gcm"), bytes(kData1), bytes(nullptr, 0)},
       nullptr},
  };
}

// Runs `call`, which should throw keystore::Error, and returns what it threw.
keystore::Error thrown_by(const std::function<void()> &call) {
  // Only keystore::Error is caught; another exception goes on to GoogleTest, which fails the test.
  // If nothing is thrown, the failure is recorded and an Error with domain 0 is returned, so the
  // caller's checks still have an object to look at.
  try {
    call();
  } catch (const keystore::Error &error) {
    return error;
  }
  ADD_FAILURE() << "no keystore::Error thrown";
  return keystore::Error(0, 0, "");
}

std::string printed(const keystore::Error &error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

class CxxApiTest : public MockTest {
 protected:
  void SetUp() override {
    // The override replaces the base method, so the base set-up has to be called by hand.
    MockTest::SetUp();
    mock::add_keystore(kKeystore);
  }
};

TEST_F(CxxApiTest, EveryFunctionSendsItsCallAndReturnsTheAnswer) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.label);
    // The qualification is required: the variable being declared already hides the function of the
    // same name in its own initialiser.
    const Operation &operation = keystore_test::operation(c.function);
    mock::reset();
    mock::add_keystore(kKeystore);
    // Wrapping the type in a string_view compares the characters; `==` on two C strings would
    // compare addresses.
    const bool bytes_back = std::string_view(operation.reply_type) == "(ay)";
    const std::string &answer = bytes_back ? kBytesAnswer : kTextAnswer;
    // Everything that does not return bytes is answered with text, delete_key included. That
    // answer must be dropped, so the check below expects "" when there is no output.
    mock::reply_with(bytes_back ? g_variant_new("(@ay)", byte_array(answer))
                                : g_variant_new("(s)", answer.c_str()));
    EXPECT_EQ(c.call(), operation.has_output() ? answer : "");
    expect_one_call(object_path(operation, c.keystore).c_str(), operation.method,
                    body_of(operation, c.arguments));
  }
}

TEST_F(CxxApiTest, EmptyAnswersAreEmpty) {
  // The C functions report empty bytes as null and zero, which has to become an empty vector and
  // not an error. The second reply then does the same for text.
  mock::reply_with(g_variant_new("(@ay)", byte_array("")));
  EXPECT_TRUE(keystore::ec_sign("key-id", "sha256", {}).empty());
  mock::reply_with(g_variant_new("(s)", ""));
  EXPECT_EQ(keystore::get_certificate_chain("key-id"), "");
}

TEST_F(CxxApiTest, ServiceErrorIsThrownWithItsDomainCodeAndMessage) {
  mock::fail_with("com.zelk.Keystore1.Error.MissingKey", "no key-id here");
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.label);
    // The lambda discards the result, since thrown_by takes a function that returns nothing.
    const keystore::Error error = thrown_by([&] { c.call(); });
    EXPECT_EQ(error.domain(), KEYSTORE_ERROR);
    // code() gives a keystore code as an enum value, while raw_code() gives the plain number for
    // any domain. Both are checked, as are the two forms of matches().
    EXPECT_EQ(error.code(), keystore::ErrorCode::missing_key);
    EXPECT_EQ(error.raw_code(), KEYSTORE_ERROR_MISSING_KEY);
    EXPECT_TRUE(error.matches(keystore::ErrorCode::missing_key));
    EXPECT_TRUE(error.matches(KEYSTORE_ERROR, KEYSTORE_ERROR_MISSING_KEY));
    EXPECT_EQ(error.message(), "no key-id here");
    // what() is the message followed by the domain and the code's short name in brackets, while
    // message() is the service's text alone. Printing the error gives the same as what().
    EXPECT_STREQ(error.what(), "no key-id here (keystore_dbus_error, missing-key)");
    EXPECT_EQ(printed(error), error.what());
  }
}

TEST_F(CxxApiTest, RefusedKeystoreNameIsNoSuchKeystore) {
  // The hyphen makes "no-such" break the naming rules, so it is refused without being sent. A
  // well-formed unknown name would give the same error but leave a recorded call, and the last
  // check would fail. The third name is 9 bytes long: seven of "vault_7", the zero and the 'x'.
  const std::optional<std::string_view> names[] = {
      "no-such",
      "",
      // Cut at the zero byte, this would be the exported keystore.
      std::string_view("vault_7\0x", 9),
  };
  for (const auto &name : names) {
    SCOPED_TRACE(std::string(*name));
    // Only these three functions are called with a keystore. The casts to void mark the unused
    // results as intended.
    const std::function<void()> calls[] = {
        [&] { (void)keystore::protect_key("key", name); },
        [&] { (void)keystore::generate_key_pair("ec", name); },
        [&] { (void)keystore::protect_aes_key(byte_vector(kData1), name); },
    };
    for (const auto &call : calls) {
      const keystore::Error error = thrown_by(call);
      EXPECT_EQ(error.code(), keystore::ErrorCode::no_such_keystore);
      EXPECT_EQ(error.message(), "No such keystore");
    }
  }
  EXPECT_TRUE(mock::calls().empty());
}

// Each text argument of each function given `bad`, which must be refused
// before sending, and the argument the refusal names.
struct Refusal {
  const char *label;
  std::function<void()> call;
  const char *argument;
};

std::vector<Refusal> refusals_of(const keystore::Text &bad) {
  // The lambdas copy `bad`, so they do not depend on the reference after this function returns.
  // Where a function takes two texts, its row spoils one and keeps the other valid, so the error
  // can only name the spoilt one.
  return {
      {"protect_key", [=] { (void)keystore::protect_key(bad, kKeystore); }, "input"},
      {"generate_key_pair", [=] { (void)keystore::generate_key_pair(bad); }, "input"},
      {"delete_key", [=] { keystore::delete_key(bad); }, "input"},
      {"get_reference_key", [=] { (void)keystore::get_reference_key(bad); }, "input"},
      {"get_certificate_chain", [=] { (void)keystore::get_certificate_chain(bad); }, "input"},
      {"rsa_decrypt", [=] { (void)keystore::rsa_decrypt(bad, "alg", {}); }, "param1"},
      {"ec_sign", [=] { (void)keystore::ec_sign("key-id", bad, {}); }, "param2"},
      {"ec_derive_key", [=] { (void)keystore::ec_derive_key(bad, "alg", {}); }, "param1"},
      {"aes_encrypt", [=] { (void)keystore::aes_encrypt("key-id", bad, {}, {}); }, "param2"},
      {"aes_decrypt", [=] { (void)keystore::aes_decrypt(bad, "alg", {}, {}); }, "param1"},
  };
}

void expect_refusals(const keystore::Text &bad) {
  for (const Refusal &refusal : refusals_of(bad)) {
    SCOPED_TRACE(refusal.label);
    const keystore::Error error = thrown_by(refusal.call);
    EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << error;
    // The error is in GIO's domain, so there is no keystore code to give.
    EXPECT_FALSE(error.code());
    // The name is looked for with its quotes, as in 'param1', so the same letters elsewhere in the
    // message do not count as a match.
    EXPECT_NE(error.message().find(std::string("'") + refusal.argument + "'"), std::string::npos)
        << error;
  }
  EXPECT_TRUE(mock::calls().empty());
}

TEST_F(CxxApiTest, ZeroByteInsideATextIsRefusedBeforeSending) {
  // The length 8 covers "key", the zero byte and "rest". Cut at the zero, the text would be the
  // valid key "key" and the call would go out for the wrong one.
  expect_refusals(std::string_view("key\0rest", 8));
}

// C's habit of a null const char*: a null keystore name is the root
// keystore; a null text is refused as C refuses it, naming the argument. No
// std::string_view is made from the null pointer (that would crash).
TEST_F(CxxApiTest, NullKeystoreNameIsTheRootKeystore) {
  // A variable is used because its type is const char *, which a plain nullptr does not have, so
  // the calls take the conversion meant for C strings.
  const char *no_name = nullptr;
  mock::reply_with(g_variant_new("(s)", "handle"));
  const struct {
    const char *function;
    std::function<std::string()> call;
  } calls[] = {
      {"keystore_protect_key", [&] { return keystore::protect_key("key", no_name); }},
      {"keystore_generate_key_pair", [&] { return keystore::generate_key_pair("ec", no_name); }},
      {"keystore_protect_aes_key",
       [&] { return keystore::protect_aes_key(byte_vector(kData1), no_name); }},
  };
  for (const auto &call : calls) {
    SCOPED_TRACE(call.function);
    // Clears the calls of the previous function, so that exactly one is expected below.
    mock::reset();
    mock::reply_with(g_variant_new("(s)", "handle"));
    EXPECT_EQ(call.call(), "handle");
    std::vector<mock::Call> received = mock::calls();
    // Stops before the index is used if no call arrived.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, kRootPath);
  }
}

TEST_F(CxxApiTest, NullTextIsRefusedNamingTheArgument) {
  const char *null_text = nullptr;
  // The same list of refusals as for the zero byte, so both kinds of bad text are held to the same
  // error and the same argument names.
  expect_refusals(null_text);
}

// wipe() zeroes a result's whole buffer, and empties it.
TEST(CxxWipe, ZeroesTheBufferAndEmpties) {
  // The text is long so that its buffer has room for much more than remains after the resize.
  // Shrinking to 8 leaves most of the old characters in the buffer beyond the new end, where
  // clearing only size() bytes would miss them.
  std::string text = "a secret longer than the small-string buffer";
  text.resize(8);
  // Pointer and capacity are taken before the wipe, because they describe the buffer that has to
  // be cleared.
  const char *characters = text.data();
  const size_t capacity = text.capacity();
  keystore::wipe(text);
  EXPECT_TRUE(text.empty());
  // Has to hold before the next line reads through the old pointer: if the string had moved to
  // another buffer, that pointer would be dangling.
  ASSERT_EQ(text.data(), characters);
  EXPECT_EQ(std::string(characters, capacity), std::string(capacity, '\0'));

  Bytes bytes = byte_vector(kData1);
  bytes.pop_back();
  const std::uint8_t *data = bytes.data();
  const size_t bytes_capacity = bytes.capacity();
  keystore::wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  // As with the string, the old pointer may be read only while the vector still owns the same
  // buffer.
  ASSERT_EQ(bytes.data(), data);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), bytes_capacity),
            std::string(bytes_capacity, '\0'));
}

TEST_F(CxxApiTest, BusErrorIsThrownWithItsRawCode) {
  stop_mock();
  const keystore::Error error = thrown_by([] { (void)keystore::get_reference_key("key-id"); });
  // The mock is started again before any check, so a failed expectation here does not leave the
  // following tests without a service.
  start_mock();
  EXPECT_EQ(error.domain(), G_DBUS_ERROR);
  // The bus's own errors have no keystore code. Callers tell them apart by domain and raw code,
  // and the printed form still gives the code's short name.
  EXPECT_FALSE(error.code());
  EXPECT_EQ(error.raw_code(), G_DBUS_ERROR_SERVICE_UNKNOWN);
  EXPECT_EQ(printed(error), error.message() + " (g-dbus-error-quark, service-unknown)");
}

TEST(CxxError, KeystoreCodeOutsideTheEnumHasNoName) {
  // A code the enum does not know gives no enum value. raw_code() keeps the number, and what()
  // prints 42 where the short name would stand.
  const keystore::Error error(KEYSTORE_ERROR, 42, "odd");
  EXPECT_FALSE(error.code());
  EXPECT_EQ(error.raw_code(), 42);
  EXPECT_STREQ(error.what(), "odd (keystore_dbus_error, 42)");
}

// ---- A child process with nothing of the harness, in which only a Session
// can keep the shared connection alive between calls.

constexpr char kSessionChildFlag[] = "--session-child";

// One round trip to the bus over a private connection. GDBus serves every
// connection of a process from one worker thread, so once the answer is in,
// that thread has finished with every earlier message, and with the
// reference to the shared connection it takes while it handles one.
void settle() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  // The connection is opened by address because g_bus_get_sync would return the shared one and so
  // take a reference to the very object being watched. The message bus flag makes GDBus call Hello
  // while connecting, and that is the round trip.
  g_autoptr(GDBusConnection) connection =
      address == nullptr
          ? nullptr
          : g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  // `error` is set in both cases that lead here, a missing address and a failed connection. The
  // printed line makes the output differ from what the parent test expects, so the problem is not
  // lost.
  if (connection == nullptr) {
    std::printf("cannot settle: %s\n", error->message);
    return;
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
}

// Prints, after each step, whether the shared connection is still alive.
int run_session_child() {
  // GObject sets this to null when the connection is disposed of, so it can tell whether the
  // object lives without keeping it alive.
  GDBusConnection *shared = nullptr;  // a weak pointer
  auto report = [&shared](const char *step) {
    // Without this, a reference still held by the worker thread could make a released connection
    // look alive.
    settle();
    std::printf("%s: %s\n", step, shared != nullptr ? "alive" : "gone");
  };
  try {
    {
      // Created before the block below, so the session already holds the connection when that
      // block drops its own reference.
      keystore::Session session;
      {
        // `bus` is released at the end of this block. After that, only the session keeps the
        // connection alive between calls.
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        shared = bus;
        g_object_add_weak_pointer(G_OBJECT(bus), reinterpret_cast<gpointer *>(&shared));
      }
      // The call takes and drops a reference of its own.
      keystore::delete_key("key-id");
      report("after a call");
      // Moving must hand over the reference: the connection has to stay alive, and the moved-from
      // session must not release it.
      keystore::Session moved(std::move(session));
      report("moved");
      // Move assignment back into the first session has to keep the connection as well.
      session = std::move(moved);
      report("moved back");
    }
    // Both sessions are gone here, so the expected word is "gone". Were it "alive", one of the
    // moves would have left a reference behind.
    report("destroyed");
  } catch (const keystore::Error &error) {
    std::printf("failed: %s\n", error.what());
  }
  // If the connection is still alive, the weak pointer has to be withdrawn before `shared` leaves
  // the stack; otherwise GObject would later write null to an address no longer in use.
  if (shared != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(shared), reinterpret_cast<gpointer *>(&shared));
  // The result is 0 even after an error, since the parent judges the child by the lines it
  // printed.
  return 0;
}

TEST_F(CxxApiTest, SessionKeepsTheSharedConnectionAliveWhileItLives) {
  // The link leads to the running test binary, so the child is the same program, started with the
  // flag that main checks.
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  const gchar *argv[] = {self, kSessionChildFlag, nullptr};
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  ASSERT_NE(child, nullptr) << error->message;
  g_autofree gchar *output = nullptr;
  // Waits for the child to end and collects everything it printed. The text after << is evaluated
  // only when the assertion fails, which is when `error` is set.
  ASSERT_TRUE(g_subprocess_communicate_utf8(child, nullptr, nullptr, &output, nullptr, &error))
      << error->message;
  EXPECT_STREQ(output,
               "after a call: alive\n"
               "moved: alive\n"
               "moved back: alive\n"
               "destroyed: gone\n");
  // The child must also end normally, which catches a crash after the last line was printed.
  EXPECT_TRUE(g_subprocess_get_if_exited(child) && g_subprocess_get_exit_status(child) == 0);
}

}  // namespace

int main(int argc, char **argv) {
  // The flag is checked before run_tests, so the child starts none of the test harness, which
  // could hold a reference to the shared connection itself.
  if (argc == 2 && g_strcmp0(argv[1], kSessionChildFlag) == 0)
    return run_session_child();
  return run_tests(argc, argv, Setup::kBusAndMock);
}
