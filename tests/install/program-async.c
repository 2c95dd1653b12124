// SPDX-License-Identifier: LGPL-2.1-or-later
/* A C program as a user of the installed asynchronous library writes it:
 * protects the key given as its first argument in the keystore given as its
 * second, from a main loop, and prints the handle. */
#include <keystore-async.h>
#include <stdio.h>

typedef struct {
  GMainLoop *loop;
  gchar *handle;
  GError *error;
} Outcome;

static void protected(GObject *source, GAsyncResult *result, gpointer data) {
  (void)source;
  Outcome *outcome = data;
  keystore_protect_key_finish(result, &outcome->handle, &outcome->error);
  g_main_loop_quit(outcome->loop);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s KEY KEYSTORE\n", argv[0]);
    return 2;
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
  Outcome outcome = {loop, NULL, NULL};
  keystore_protect_key_async(argv[1], argv[2], NULL, protected, &outcome);
  g_main_loop_run(loop);
  g_autofree gchar *handle = outcome.handle;
  g_autoptr(GError) error = outcome.error;
  if (error != NULL) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  printf("%s\n", handle);
  return 0;
}
