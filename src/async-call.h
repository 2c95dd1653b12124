// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
// The asynchronous call of a request: the same request, checks, errors and
// reply unpacking as the blocking call, with GTask in place of the wait.
#pragma once

#include <gio/gio.h>

#include "dbus-channel.h"
#include "operations.h"

namespace keystore {

// The most calls of this library in flight on one connection; the others
// wait in order and go out as answers come back. The system bus lets a
// connection have 128 calls awaiting answers, shared with the program's own
// calls on the same connection; when it refuses one for that, the window
// shrinks to what the bus lets through and grows back as answers come.
inline constexpr guint kWindow = 64;

// Starts the call of `request` if `built`; otherwise delivers `refusal`
// (owned from here on) through the callback, with nothing sent. Everything
// the call needs is copied before it returns, and when the connection is
// open and the window has room, the call is on its way. The callback runs
// once, in the thread-default main context of the caller. `source_tag` is
// the exported _async function.
//
// kCallTimeoutMs counts from here, whatever other callers do: a call ends
// with G_IO_ERROR_TIMED_OUT when its time is up, unsent if it was still
// waiting, and one sent keeps its place in the window until its answer
// comes, since the bus counts it until then.
void call_async(bool built, const Request &request, GError *refusal, gpointer source_tag,
                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);

// The outcomes of a call started with `source_tag`, as the blocking
// call_for_text, call_for_bytes and call_for_nothing give them. A set error
// location makes them do nothing, as it does the blocking functions. A
// result of another function, or one already finished, is refused with
// G_IO_ERROR_INVALID_ARGUMENT.
gboolean finish_text(GAsyncResult *result, gpointer source_tag, gchar **output, GError **error);
gboolean finish_bytes(GAsyncResult *result, gpointer source_tag, guint8 **output, gsize *output_len,
                      GError **error);
gboolean finish_nothing(GAsyncResult *result, gpointer source_tag, GError **error);

}  // namespace keystore
