// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// Two shared objects built with -fvisibility=hidden: one throws a
// keystore::Error, the other catches it.
#pragma once

#include <typeinfo>

#define CXX_VISIBILITY_EXPORT [[gnu::visibility("default")]]

// Makes a call that throws keystore::Error (a refused keystore name).
CXX_VISIBILITY_EXPORT void thrower_throw();
// The type of keystore::Error as each object sees it.
CXX_VISIBILITY_EXPORT const std::type_info *thrower_error_type();
CXX_VISIBILITY_EXPORT const std::type_info *catcher_error_type();
// The raw code of the keystore::Error that `call` throws; -1 if it throws
// anything else, 0 if nothing.
CXX_VISIBILITY_EXPORT int catcher_code_of(void (*call)());
