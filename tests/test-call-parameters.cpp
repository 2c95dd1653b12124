// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// What the library asks of GDBus for each function: bus name, object path,
// interface, method, timeout, flags and no reply type (the library checks the
// reply's type itself), seen through an interposed g_dbus_connection_call_sync
// that then makes the real call.
#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "library-test.h"

using namespace keystore_test;

namespace {

// One call_sync to the keystore interface, as asked.
struct Request {
  std::string bus_name;
  std::string object_path;
  std::string interface;
  std::string method;
  std::string parameters_type;
  std::string reply_type;  // "" for none
  GDBusCallFlags flags;
  gint timeout_msec;
};

std::mutex requests_mutex;
std::vector<Request> requests;

std::vector<Request> take_requests() {
  std::lock_guard<std::mutex> lock(requests_mutex);
  return std::exchange(requests, {});
}

using CallSync = GVariant *(*)(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                               const gchar *, GVariant *, const GVariantType *, GDBusCallFlags,
                               gint, GCancellable *, GError **);

}  // namespace

// Takes the place of gio's for the whole process; the harness's own calls,
// on another interface, pass through unrecorded.
extern "C" GVariant *g_dbus_connection_call_sync(GDBusConnection *connection, const gchar *bus_name,
                                                 const gchar *object_path,
                                                 const gchar *interface_name,
                                                 const gchar *method_name, GVariant *parameters,
                                                 const GVariantType *reply_type,
                                                 GDBusCallFlags flags, gint timeout_msec,
                                                 GCancellable *cancellable, GError **error) {
  static const auto real =
      reinterpret_cast<CallSync>(dlsym(RTLD_NEXT, "g_dbus_connection_call_sync"));
  if (g_strcmp0(interface_name, kInterface) == 0) {
    std::string type;
    if (reply_type != nullptr)
      type.assign(g_variant_type_peek_string(reply_type),
                  g_variant_type_get_string_length(reply_type));
    std::lock_guard<std::mutex> lock(requests_mutex);
    requests.push_back(Request{bus_name != nullptr ? bus_name : "", object_path, interface_name,
                               method_name,
                               parameters != nullptr ? g_variant_get_type_string(parameters) : "",
                               type, flags, timeout_msec});
  }
  return real(connection, bus_name, object_path, interface_name, method_name, parameters,
              reply_type, flags, timeout_msec, cancellable, error);
}

namespace {

constexpr char kKeystore[] = "vault_7";
constexpr gint kTimeoutMsec = 480000;

// What the library asks of GDBus for one call of `operation`.
void expect_request(const char *path, const Operation &operation) {
  std::vector<Request> seen = take_requests();
  ASSERT_EQ(seen.size(), 1u);
  const Request &request = seen[0];
  EXPECT_EQ(request.bus_name, "com.zelk.Keystore1");
  EXPECT_EQ(request.object_path, path);
  EXPECT_EQ(request.interface, "com.zelk.Keystore1");
  EXPECT_EQ(request.method, operation.method);
  EXPECT_EQ(request.parameters_type, operation.in_signature);
  // GDBus words a reply of the wrong type differently for blocking and
  // asynchronous calls, so the library checks the type itself.
  EXPECT_EQ(request.reply_type, "");
  EXPECT_EQ(request.flags, G_DBUS_CALL_FLAGS_NONE);
  EXPECT_EQ(request.timeout_msec, kTimeoutMsec);
}

class CallParametersTest : public MockTest {
 protected:
  void SetUp() override {
    MockTest::SetUp();
    mock::echo_calls();
    take_requests();
  }
};

TEST_F(CallParametersTest, EachFunctionAtTheRoot) {
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    EXPECT_TRUE(operation.call("payload", &error));
    ErrorPtr owned(error);
    EXPECT_EQ(error, nullptr) << error->message;
    expect_request(kRootPath, operation);
  }
}

// The three functions that take a keystore call its object.
TEST_F(CallParametersTest, TextFunctionsInAKeystore) {
  mock::add_keystore(kKeystore);
  const std::string path = std::string(kRootPath) + "/" + kKeystore;
  for (const Operation &operation : all_operations()) {
    if (!operation.takes_keystore)
      continue;
    SCOPED_TRACE(operation.function);
    const std::vector<std::string> values = {"payload"};
    const Result result = operation.result(arguments_from(operation, values), kKeystore);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, nullptr) << result.error->message;
    expect_request(path.c_str(), operation);
  }
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
