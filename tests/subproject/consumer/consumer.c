// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* Calls the service once through each library: protects the key given as the
 * first argument in the keystore given as the second, blocking, then asks
 * for its reference key without blocking, and prints both answers. */
#include <keystore-async.h>
#include <keystore.h>
#include <stdio.h>

struct reference {
  gboolean done;
  gchar *text;
};

static void reference_done(GObject *source, GAsyncResult *result, gpointer user_data) {
  struct reference *reference = user_data;
  g_autoptr(GError) error = NULL;
  (void)source;
  if (!keystore_get_reference_key_finish(result, &reference->text, &error))
    fprintf(stderr, "get_reference_key: %s\n", error->message);
  reference->done = TRUE;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s KEY KEYSTORE\n", argv[0]);
    return 2;
  }
  g_autoptr(GError) error = NULL;
  g_autofree gchar *handle = NULL;
  if (!keystore_protect_key(argv[1], argv[2], &handle, &error)) {
    fprintf(stderr, "protect_key: %s\n", error->message);
    return 1;
  }
  printf("%s\n", handle);

  struct reference reference = {FALSE, NULL};
  keystore_get_reference_key_async(handle, NULL, reference_done, &reference);
  /* The callback comes by the call's own timeout at the latest. */
  while (!reference.done)
    g_main_context_iteration(NULL, TRUE);
  if (reference.text == NULL)
    return 1;
  printf("%s\n", reference.text);
  g_free(reference.text);
  return 0;
}
