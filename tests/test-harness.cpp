// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The harness itself: the private bus keeps the system bus's rules, the
// mock records each call as sent and answers as it is told, and calls that
// do not fit the interface fail the test that made them.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <thread>

#include "keystore-test.h"

using namespace keystore_test;

namespace {

constexpr char kService[] = "com.zelk.Keystore1";
constexpr char kRoot[] = "/com/zelk/Keystore1";
constexpr char kInterface[] = "com.zelk.Keystore1";
constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

struct ConnectionDeleter {
  void operator()(GDBusConnection *c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

ConnectionPtr connect_to_bus() {
  GError *error = nullptr;
  ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
      bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  ErrorPtr owned(error);
  EXPECT_TRUE(connection) << error->message;
  return connection;
}

struct Outcome {
  VariantPtr reply;
  ErrorPtr error;
};

// Calls the service; `body` may be null for a call without one.
Outcome call(GDBusConnection *connection, const char *path, const char *method, GVariant *body,
             const char *interface = kInterface) {
  GError *error = nullptr;
  GVariant *reply =
      g_dbus_connection_call_sync(connection, kService, path, interface, method, body, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  return {VariantPtr(reply), ErrorPtr(error)};
}

// `expected` is consumed if floating.
void expect_reply(const Outcome &outcome, GVariant *expected) {
  VariantPtr owned(g_variant_ref_sink(expected));
  ASSERT_FALSE(outcome.error) << outcome.error->message;
  CharPtr printed(g_variant_print(outcome.reply.get(), TRUE));
  EXPECT_TRUE(g_variant_equal(outcome.reply.get(), owned.get())) << printed.get();
}

void expect_error(const Outcome &outcome, const char *name, const char *message) {
  ASSERT_TRUE(outcome.error);
  CharPtr remote_name(g_dbus_error_get_remote_error(outcome.error.get()));
  EXPECT_STREQ(remote_name.get(), name);
  ErrorPtr stripped(g_error_copy(outcome.error.get()));
  g_dbus_error_strip_remote_error(stripped.get());
  EXPECT_STREQ(stripped->message, message);
}

GVariant *bytes(const char *data, gsize length) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, length, 1);
}

// A client of the service with a connection of its own, which calls methods
// of its own making.
class HarnessTest : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    mock::allow_off_contract_calls();
    client_ = connect_to_bus();
    ASSERT_TRUE(client_);
  }

  Outcome call_root(const char *method, GVariant *body) {
    return call(client_.get(), kRoot, method, body);
  }

  ConnectionPtr client_;
};

struct BodyCase {
  const char *description;
  const char *text;  // GVariant text of the body, or null to send none
  const char *signature;
};

// Whatever the body, and whether or not the method takes it (ECSign takes
// "(ssay)"; the others are refused as GDBus refuses them).
TEST_F(HarnessTest, RecordsEachCallAsSent) {
  const BodyCase cases[] = {
      {"no body", nullptr, "()"},
      {"empty tuple", "()", "()"},
      {"text", "('text',)", "(s)"},
      {"texts and bytes with zeros", "('a', 'b', b'\\x00\\x01\\x00')", "(ssay)"},
      {"nested", "({'k': <uint16 1>}, (int64 -1, ['x', '']), objectpath '/a', true, 2.5)",
       "(a{sv}(xas)obd)"},
  };
  for (const BodyCase &c : cases) {
    SCOPED_TRACE(c.description);
    mock::reset();
    VariantPtr sent(c.text != nullptr ? g_variant_ref_sink(g_variant_new_parsed(c.text)) : nullptr);
    Outcome outcome = call_root("ECSign", sent.get());
    if (g_str_equal(c.signature, "(ssay)"))
      expect_reply(outcome, g_variant_new("()"));
    else
      expect_error(outcome, kInvalidArgs,
                   (std::string("Type of message, “") + c.signature +
                    "”, does not match expected type “(ssay)”")
                       .c_str());

    VariantPtr expected(sent ? g_variant_ref(sent.get()) : g_variant_ref_sink(g_variant_new("()")));
    std::vector<mock::Call> calls = mock::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, kRoot);
    EXPECT_EQ(calls[0].interface, kInterface);
    EXPECT_EQ(calls[0].method, "ECSign");
    EXPECT_EQ(calls[0].signature, c.signature);
    VariantPtr received = mock::body(0);
    ASSERT_TRUE(received);
    EXPECT_TRUE(g_variant_equal(received.get(), expected.get()));
  }
}

// Calls hop from the GDBus worker thread to the mock's main loop; many in
// flight at once must still be recorded in the order they were sent.
TEST_F(HarnessTest, KeepsArrivalOrder) {
  constexpr guint kCalls = 50;
  guint answered = 0;
  for (guint i = 0; i < kCalls; i++) {
    g_dbus_connection_call(
        client_.get(), kService, kRoot, kInterface, "GetReferenceKey",
        g_variant_new("(s)", std::to_string(i).c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          VariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          EXPECT_TRUE(reply);
          ++*static_cast<guint *>(data);
        },
        &answered);
  }
  wait_until("every answer", [&] { return answered >= kCalls; });

  std::vector<mock::Call> calls = mock::calls();
  ASSERT_EQ(calls.size(), kCalls);
  for (guint i = 0; i < kCalls; i++)
    EXPECT_EQ(calls[i].arguments, "('" + std::to_string(i) + "',)") << "call " << i;
}

struct AnswerCase {
  const char *description;
  void (*steer)();
  const char *path;
  const char *reply;  // GVariant text of the expected reply, or null for an error
  const char *error_name;
  const char *error_message;
};

TEST_F(HarnessTest, AnswersAsTold) {
  const AnswerCase cases[] = {
      {"default", [] {}, kRoot, "()", nullptr, nullptr},
      {"reply_with", [] { mock::reply_with(g_variant_new("(s@ay)", "r", bytes("\0x", 2))); }, kRoot,
       "('r', [byte 0x00, 0x78])", nullptr, nullptr},
      {"reply_with an empty tuple",
       [] {
         mock::reply_with(g_variant_new("(s)", "r"));
         mock::reply_with(g_variant_new("()"));
       },
       kRoot, "()", nullptr, nullptr},
      {"fail_with", [] { mock::fail_with("com.zelk.Keystore1.Error.MissingKey", "no key “k”"); },
       kRoot, nullptr, "com.zelk.Keystore1.Error.MissingKey", "no key “k”"},
      {"object not exported", [] {}, "/com/zelk/Keystore1/foo", nullptr, kUnknownMethod,
       "No such interface “com.zelk.Keystore1” on object at path /com/zelk/Keystore1/foo"},
      {"object not exported, whatever the answer",
       [] { mock::reply_with(g_variant_new("(s)", "r")); }, "/com/zelk/Keystore1/foo", nullptr,
       kUnknownMethod,
       "No such interface “com.zelk.Keystore1” on object at path /com/zelk/Keystore1/foo"},
      {"added keystore",
       [] {
         mock::add_keystore("vault");
         mock::reply_with(g_variant_new("(s)", "in vault"));
       },
       "/com/zelk/Keystore1/vault", "('in vault',)", nullptr, nullptr},
      {"added keystore is below the root only", [] { mock::add_keystore("vault"); },
       "/com/zelk/Keystore1/vault/deeper", nullptr, kUnknownMethod,
       "No such interface “com.zelk.Keystore1” on object at path "
       "/com/zelk/Keystore1/vault/deeper"},
  };
  for (const AnswerCase &c : cases) {
    SCOPED_TRACE(c.description);
    mock::reset();
    c.steer();
    Outcome outcome = call(client_.get(), c.path, "ProtectKey", g_variant_new("(s)", "x"));
    if (c.reply != nullptr)
      expect_reply(outcome, g_variant_new_parsed(c.reply));
    else
      expect_error(outcome, c.error_name, c.error_message);
    std::vector<mock::Call> calls = mock::calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, c.path);
  }
}

TEST_F(HarnessTest, ResetForgetsCallsKeystoresAndAnswer) {
  void (*const steers[])() = {
      [] { mock::reply_with(g_variant_new("(s)", "r")); },
      [] { mock::fail_with("com.zelk.Keystore1.Error.Internal", "broken"); },
      [] { mock::ignore_calls(); },
  };
  for (auto steer : steers) {
    mock::reset();
    mock::add_keystore("vault");
    expect_reply(
        call(client_.get(), "/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "x")),
        g_variant_new("()"));
    steer();
    mock::reset();
    EXPECT_TRUE(mock::calls().empty());
    expect_reply(call_root("ProtectKey", g_variant_new("(s)", "x")), g_variant_new("()"));
    expect_error(
        call(client_.get(), "/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "x")),
        kUnknownMethod,
        "No such interface “com.zelk.Keystore1” on object at path /com/zelk/Keystore1/vault");
  }
}

// An ignored call stays unanswered until the mock leaves; the bus then ends
// it. Stopping the mock leaves this process alone, and a restarted mock
// starts afresh.
TEST_F(HarnessTest, IgnoredCallEndsWhenMockStops) {
  mock::ignore_calls();
  Outcome outcome;
  std::thread caller([&] { outcome = call_root("ProtectKey", g_variant_new("(s)", "x")); });
  mock::wait_for_calls(1);
  EXPECT_EQ(mock::calls().size(), 1u);
  stop_mock();
  caller.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(g_error_matches(outcome.error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
      << outcome.error->message;

  start_mock();
  EXPECT_TRUE(mock::calls().empty());
  // A fresh mock gives its own default answer, not the harness's.
  expect_reply(call_root("ProtectKey", g_variant_new("(s)", "x")),
               g_variant_new("(s)", "ProtectKey:x"));
}

// Held answers go out on release, each as the mock then answers; a wait for
// calls returns once they have all arrived.
TEST_F(HarnessTest, HeldAnswersGoOutOnRelease) {
  constexpr int kCalls = 3;
  mock::echo_calls();
  mock::hold_answers();
  Outcome outcomes[kCalls];
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; i++) {
    callers.emplace_back([&, i] {
      outcomes[i] = call_root("ProtectKey", g_variant_new("(s)", std::to_string(i).c_str()));
    });
  }
  mock::wait_for_calls(kCalls);
  EXPECT_EQ(mock::calls().size(), static_cast<size_t>(kCalls));
  mock::release_answers();
  for (std::thread &caller : callers)
    caller.join();
  for (int i = 0; i < kCalls; i++) {
    std::string echoed = "ProtectKey:" + std::to_string(i);
    expect_reply(outcomes[i], g_variant_new("(s)", echoed.c_str()));
  }
  expect_reply(call_root("ProtectKey", g_variant_new("(s)", "x")),
               g_variant_new("(s)", "ProtectKey:x"));
}

// A control call the mock refuses is a test failure, not a silent no-op.
TEST_F(HarnessTest, RefusedControlsFail) {
  EXPECT_NONFATAL_FAILURE(mock::reply_with(g_variant_new_string("not a tuple")), "tuple");
  EXPECT_NONFATAL_FAILURE(mock::fail_with("not an error name", "m"), "error name");
  EXPECT_NONFATAL_FAILURE(mock::body(0), "No call 0");
}

struct ContractCase {
  const char *description;
  const char *path;
  const char *interface;
  const char *method;
  const char *body;       // GVariant text, or null to send none
  const char *violation;  // part of what the mock says, or null if the call fits
};

TEST_F(HarnessTest, TellsCallsOffTheInterface) {
  const ContractCase cases[] = {
      {"fits", kRoot, kInterface, "ECSign", "('k', 'a', b'x')", nullptr},
      {"fits a keystore object", "/com/zelk/Keystore1/vault", kInterface, "ProtectAesKey",
       "(b'x',)", nullptr},
      {"another interface", kRoot, "org.example.Other", "ECSign", "('k', 'a', b'x')",
       "ECSign on /com/zelk/Keystore1: interface 'org.example.Other' is not com.zelk.Keystore1"},
      {"unknown method", kRoot, kInterface, "Sign", "('k',)", "no method 'Sign'"},
      {"arguments out of order", kRoot, kInterface, "ECSign", "('k', b'x', 'a')",
       "arguments (says), where ECSign takes (ssay)"},
      {"no arguments", kRoot, kInterface, "DeleteKey", nullptr,
       "arguments (), where DeleteKey takes (s)"},
      {"a root method on a keystore object", "/com/zelk/Keystore1/vault", kInterface, "DeleteKey",
       "('k',)", "DeleteKey is called on the root object only"},
      {"below a keystore object", "/com/zelk/Keystore1/vault/deeper", kInterface, "ProtectKey",
       "('k',)", "neither the root nor a keystore object"},
      {"outside the root", "/com/zelk/Other", kInterface, "ProtectKey", "('k',)",
       "neither the root nor a keystore object"},
  };
  for (const ContractCase &c : cases) {
    SCOPED_TRACE(c.description);
    mock::reset();
    mock::add_keystore("vault");
    call(client_.get(), c.path, c.method,
         c.body != nullptr ? g_variant_new_parsed(c.body) : nullptr, c.interface);
    // Recorded all the same.
    EXPECT_EQ(mock::calls().size(), 1u);
    if (c.violation == nullptr)
      EXPECT_THAT(mock::take_violations(), ::testing::IsEmpty());
    else
      EXPECT_THAT(mock::take_violations(),
                  ::testing::ElementsAre(::testing::HasSubstr(c.violation)));
  }
}

// Reset leaves them for the end of the test.
TEST_F(HarnessTest, ResetKeepsCallsOffTheInterface) {
  call_root("AnyMethod", nullptr);
  mock::reset();
  EXPECT_EQ(mock::take_violations().size(), 1u);
}

// Outside HarnessTest, which allows them.
TEST(ContractCheck, FailsTheTestThatMadeCallsOffTheInterface) {
  ConnectionPtr client = connect_to_bus();
  ASSERT_TRUE(client);
  call(client.get(), kRoot, "AnyMethod", nullptr);
  EXPECT_NONFATAL_FAILURE(expect_calls_on_contract(), "AnyMethod on /com/zelk/Keystore1");
  // Each is told once.
  expect_calls_on_contract();

  mock::allow_off_contract_calls();
  call(client.get(), kRoot, "AnyMethod", nullptr);
  expect_calls_on_contract();
}

TEST(PrivateBus, IsTheSystemBusOfThisProcess) {
  ASSERT_FALSE(bus_address().empty());
  EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus_address().c_str());
  EXPECT_EQ(bus_address().rfind("unix:path=", 0), 0u) << bus_address();
}

// The system bus's default policy: only the service's name may be owned, and
// method calls go only to the service (and the bus itself).
TEST(PrivateBus, KeepsTheSystemBusPolicy) {
  ConnectionPtr first = connect_to_bus();
  ConnectionPtr second = connect_to_bus();
  ASSERT_TRUE(first && second);

  GError *error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      first.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.example.Other", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  ErrorPtr own_error(error);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
      << (error != nullptr ? error->message : "name granted");

  error = nullptr;
  reply.reset(g_dbus_connection_call_sync(
      first.get(), g_dbus_connection_get_unique_name(second.get()), "/", "org.example.Peer",
      "Hello", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  ErrorPtr call_error(error);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
      << (error != nullptr ? error->message : "call delivered");
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
