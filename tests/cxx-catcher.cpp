// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <keystore.hpp>

#include "cxx-visibility.h"

int catcher_code_of(void (*call)()) {
  try {
    call();
  } catch (const keystore::Error &error) {
    // Reached only if the exception thrown through `call` matches this object's own
    // keystore::Error; otherwise the next clause gives -1.
    return error.raw_code();
  } catch (...) {
    return -1;
  }
  return 0;
}

const std::type_info *catcher_error_type() { return &typeid(keystore::Error); }
