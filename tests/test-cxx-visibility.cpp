// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// keystore::Error crosses between shared objects built with
// -fvisibility=hidden: one throws it, the other catches it, and both see one
// type. Where the C++ runtime compares types by address, two hidden copies
// of its type would not match, and the catch would miss.
#include <keystore.h>

#include "cxx-visibility.h"
#include "keystore-test.h"

namespace {

TEST(CxxVisibility, ErrorThrownInOneHiddenObjectIsCaughtInAnother) {
  EXPECT_EQ(thrower_error_type(), catcher_error_type());
  EXPECT_EQ(catcher_code_of(thrower_throw), KEYSTORE_ERROR_NO_SUCH_KEYSTORE);
}

}  // namespace

int main(int argc, char **argv) {
  return keystore_test::run_tests(argc, argv, keystore_test::Setup::kNoBus);
}
