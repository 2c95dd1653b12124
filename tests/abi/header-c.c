// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* Uses the public headers the way a C program does. Built as C99 and,
 * through header-cpp.cpp, as C++17, both with warnings as errors. */
#include <keystore-error-name.h>
#include <keystore.h>

#include <gio/gio.h>
#include <string.h>

int main(void) {
  GError *error = NULL;
  gchar *output = NULL;
  int failures = 0;

  if (strcmp(g_quark_to_string(KEYSTORE_ERROR), "keystore_dbus_error") != 0)
    failures++;

  /* Both checks fail before any bus traffic, so no bus is needed. */
  if (keystore_protect_key("input", "not a name", &output, &error) ||
      !g_error_matches(error, KEYSTORE_ERROR, KEYSTORE_ERROR_NO_SUCH_KEYSTORE))
    failures++;
  g_clear_error(&error);

  if (keystore_get_reference_key(NULL, &output, &error) ||
      !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
    failures++;
  g_clear_error(&error);

  if (output != NULL)
    failures++;

  if (strcmp(keystore_error_code_name(KEYSTORE_ERROR, KEYSTORE_ERROR_MISSING_KEY), "missing-key") !=
          0 ||
      strcmp(keystore_error_code_name(G_IO_ERROR, G_IO_ERROR_NOT_FOUND), "not-found") != 0)
    failures++;
  return failures == 0 ? 0 : 1;
}
