// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The eleven operations without blocking, one pair per entry of the
// operation table: each _async builds the request the blocking function
// builds and starts it; each _finish reads the reply as the blocking
// function does.
#include "keystore-async.h"

#include "async-call.h"

using namespace keystore;

namespace {

template <typename Function>
gpointer tag(Function *function) {
  return reinterpret_cast<gpointer>(function);
}

}  // namespace

#define KEYSTORE_DEFINE_ASYNC(name, command, method, arguments, object, reply)               \
  KEYSTORE_EXPORT void keystore_##name##_async(                                              \
      KEYSTORE_PARAMETERS_##arguments KEYSTORE_OBJECT_PARAMETER_##object,                    \
      GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {         \
    Request request;                                                                         \
    GError *refusal = nullptr;                                                               \
    bool built = build_request(&request, method, KEYSTORE_ARGUMENTS_##arguments,             \
                               KEYSTORE_OBJECT_ARGUMENT_##object, &refusal);                 \
    call_async(built, request, refusal, tag(keystore_##name##_async), cancellable, callback, \
               user_data);                                                                   \
  }                                                                                          \
                                                                                             \
  KEYSTORE_EXPORT gboolean keystore_##name##_finish(                                         \
      GAsyncResult *result, KEYSTORE_OUTPUT_PARAMETERS_##reply GError **error) {             \
    return finish_##reply(result, tag(keystore_##name##_async),                              \
                          KEYSTORE_OUTPUT_ARGUMENTS_##reply error);                          \
  }
KEYSTORE_OPERATIONS(KEYSTORE_DEFINE_ASYNC)
