// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* A C program as a user of the installed library writes it: protects the key
 * given as its first argument in the keystore given as its second, and
 * prints the handle. */
#include <keystore.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s KEY KEYSTORE\n", argv[0]);
    return 2;
  }
  g_autoptr(GError) error = NULL;
  g_autofree gchar *handle = NULL;
  if (!keystore_protect_key(argv[1], argv[2], &handle, &error)) {
    fprintf(stderr, "%s\n", error->message);
    return 1;
  }
  printf("%s\n", handle);
  return 0;
}
