// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The eleven blocking functions of keystore.h, one per entry of the
// operation table: each checks its outputs, then its arguments, sends the
// request and waits for the reply, which it copies out.
#include "keystore.h"

#include "operations.h"

using namespace keystore;

#define KEYSTORE_DEFINE_BLOCKING(name, command, method, arguments, object, reply) \
  KEYSTORE_EXPORT gboolean keystore_##name(                                       \
      KEYSTORE_PARAMETERS_##arguments KEYSTORE_OBJECT_PARAMETER_##object,         \
      KEYSTORE_OUTPUT_PARAMETERS_##reply GError **error) {                        \
    Request request;                                                              \
    return error_location_is_clear(error) &&                                      \
           check_outputs(KEYSTORE_OUTPUT_ARGUMENTS_##reply error) &&              \
           build_request(&request, method, KEYSTORE_ARGUMENTS_##arguments,        \
                         KEYSTORE_OBJECT_ARGUMENT_##object, error) &&             \
           call_for_##reply(request, KEYSTORE_OUTPUT_ARGUMENTS_##reply error);    \
  }
KEYSTORE_OPERATIONS(KEYSTORE_DEFINE_BLOCKING)
