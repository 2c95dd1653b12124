// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* A main-loop program as a user of the installed libkeystore-async writes it:
 * asks for the reference key of the key given as its first argument without
 * blocking its loop, gives up after ten seconds, and prints the answer. */
#include <keystore-async.h>
#include <stdio.h>

typedef struct {
  GMainLoop *loop;
  GCancellable *cancellable;
  guint timeout_id;
  int status;
} App;

static void on_reference_key(GObject *source G_GNUC_UNUSED, GAsyncResult *result, gpointer data) {
  App *app = data;
  g_autoptr(GError) error = NULL;
  g_autofree gchar *reference = NULL;
  if (keystore_get_reference_key_finish(result, &reference, &error)) {
    printf("%s\n", reference);
  } else {
    /* G_IO_ERROR_CANCELLED if give_up() came first. */
    fprintf(stderr, "%s\n", error->message);
    app->status = 1;
  }
  g_main_loop_quit(app->loop);
}

static gboolean give_up(gpointer data) {
  App *app = data;
  app->timeout_id = 0;
  g_cancellable_cancel(app->cancellable);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s KEY\n", argv[0]);
    return 2;
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  App app = {loop, cancellable, 0, 0};

  app.timeout_id = g_timeout_add_seconds(10, give_up, &app);
  /* Returns at once; the callback runs in this loop. argv[1] could be freed
   * right away. */
  keystore_get_reference_key_async(argv[1], cancellable, on_reference_key, &app);
  g_main_loop_run(loop);

  if (app.timeout_id != 0)
    g_source_remove(app.timeout_id);
  return app.status;
}
