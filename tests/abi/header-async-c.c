// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* Uses the asynchronous header the way a C program does, linked with
 * libkeystore-async alone. Built as C99 and, through header-async-cpp.cpp,
 * as C++17, both with warnings as errors. */
#include <keystore-async.h>

typedef struct {
  gboolean done;
  int failures;
} Outcome;

static void on_reference_key(GObject *source, GAsyncResult *result, gpointer data) {
  Outcome *outcome = (Outcome *)data;
  GError *error = NULL;
  gchar *output = NULL;
  (void)source;
  /* A NULL input is refused through the callback, before any bus traffic. */
  if (keystore_get_reference_key_finish(result, &output, &error) ||
      !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT) || output != NULL)
    outcome->failures++;
  g_clear_error(&error);
  outcome->done = TRUE;
}

int main(void) {
  Outcome outcome = {FALSE, 0};
  keystore_get_reference_key_async(NULL, NULL, on_reference_key, &outcome);
  if (outcome.done) /* the callback never runs within _async */
    return 1;
  while (!outcome.done)
    g_main_context_iteration(NULL, TRUE);
  return outcome.failures == 0 ? 0 : 1;
}
