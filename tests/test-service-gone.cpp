// A bus without the service, and a service that goes away without
// answering: the bus layer's errors come through with the prefix stripped.
#include <thread>

#include "library-test.h"

using namespace keystore_test;

namespace {

void expect_stripped_dbus_error(GError *error, gint code) {
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, code)) << error->message;
  EXPECT_EQ(std::string(error->message).find("GDBus.Error:"), std::string::npos) << error->message;
}

TEST(ServiceGone, ServiceNotRunning) {
  stop_mock();
  for (const Operation &operation : all_operations()) {
    SCOPED_TRACE(operation.function);
    GError *error = nullptr;
    EXPECT_FALSE(operation.call("payload", &error));
    ErrorPtr owned(error);
    expect_stripped_dbus_error(error, G_DBUS_ERROR_SERVICE_UNKNOWN);
  }
}

TEST(ServiceGone, ServiceExitsWithoutAnswering) {
  start_mock();
  mock::ignore_calls();
  GError *error = nullptr;
  gboolean ok = TRUE;
  std::thread caller([&] { ok = keystore_protect_key("key", nullptr, nullptr, &error); });
  // Bounded wait for the call to arrive before the service goes.
  for (int i = 0; i < 1000 && mock::calls().empty(); i++)
    g_usleep(10 * 1000);
  EXPECT_EQ(mock::calls().size(), 1u);
  stop_mock();
  caller.join();
  ErrorPtr owned(error);
  EXPECT_FALSE(ok);
  expect_stripped_dbus_error(error, G_DBUS_ERROR_NO_REPLY);
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusOnly); }
