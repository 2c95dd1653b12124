// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// An error location that already holds an error is a caller's bug by GLib's
// rule. Every function then returns FALSE at once: it sends nothing, leaves
// the error as it was, and logs nothing (GLib would log "GError set over the
// top of a previous GError").

#include "library-test.h"

using namespace keystore_test;

namespace {

// What the call would otherwise have met: a success, a service error, or an
// argument refused before sending.
struct Case {
  const char *what;
  void (*answer)();
  std::string payload;
};

TEST(ErrorLocation, AlreadySetErrorStopsEveryFunction) {
  const Case cases[] = {
      {"service answers", mock::echo_calls, "payload"},
      {"service fails", [] { mock::fail_with("com.zelk.Keystore1.Error.Internal", "broken"); },
       "payload"},
      {"text is not UTF-8", mock::echo_calls, "\xff"},
  };
  for (const Case &c : cases) {
    for (const Operation &operation : all_operations()) {
      SCOPED_TRACE(std::string(operation.function) + ", " + c.what);
      mock::reset();
      c.answer();
      GError *earlier = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
      GError *error = earlier;
      EXPECT_FALSE(operation.call(c.payload, &error));
      ErrorPtr owned(error);
      EXPECT_EQ(error, earlier);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
      EXPECT_STREQ(error->message, "earlier");
      EXPECT_TRUE(mock::calls().empty());
    }
  }
  LogRecorder::expect_nothing_logged();
}

}  // namespace

int main(int argc, char **argv) {
  LogRecorder::install();
  return run_tests(argc, argv, Setup::kBusAndMock);
}
