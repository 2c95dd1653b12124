// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <keystore.hpp>

#include "cxx-visibility.h"

void thrower_throw() { (void)keystore::protect_key("key", "not a name"); }

const std::type_info *thrower_error_type() { return &typeid(keystore::Error); }
