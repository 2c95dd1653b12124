// keystore-tool against the mock: texts and hex go out as given, results
// and errors come back on stdout and stderr.
#include <string>
#include <vector>

#include "library-test.h"

using namespace keystore_test;

namespace {

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

ToolRun run_tool(std::vector<std::string> args) {
  const char *tool = g_getenv("KEYSTORE_TEST_TOOL");
  EXPECT_NE(tool, nullptr);
  args.insert(args.begin(), tool ? tool : "keystore-tool");
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  gchar *out = nullptr;
  gchar *err = nullptr;
  gint wait_status = 0;
  GError *error = nullptr;
  ToolRun run;
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                   &wait_status, &error)) {
    run.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.out = out;
    run.err = err;
  } else {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  return run;
}

class ToolTest : public MockTest {};

TEST_F(ToolTest, TextInTextOut) {
  mock::add_keystore("vault");
  mock::reply_with(g_variant_new("(s)", "handle-1"));
  ToolRun run = run_tool({"protect-key", "my key", "vault"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "handle-1\n");
  expect_one_call("/com/zelk/Keystore1/vault", "ProtectKey", g_variant_new("(s)", "my key"));
}

TEST_F(ToolTest, HexInHexOut) {
  mock::reply_with(g_variant_new("(@ay)", byte_array(std::string("\x00\xab\x10", 3))));
  ToolRun run = run_tool({"aes-decrypt", "key", "cbc", "00ff", ""});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "00ab10\n");
  expect_one_call(kRootPath, "AesDecrypt",
                  g_variant_new("(ss@ay@ay)", "key", "cbc", byte_array(std::string("\x00\xff", 2)),
                                byte_array("")));
}

TEST_F(ToolTest, ErrorsGoToStderrWithStatusOne) {
  mock::fail_with("com.zelk.Keystore1.Error.MissingKey", "no such key");
  ToolRun run = run_tool({"delete-key", "key-9"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no such key (keystore_dbus_error, code 8)"), std::string::npos)
      << run.err;

  run = run_tool({"ec-sign", "key", "alg", "0g"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(mock::calls().size(), 1u);  // bad hex is not sent
}

}  // namespace

int main(int argc, char **argv) { return run_tests(argc, argv, Setup::kBusAndMock); }
