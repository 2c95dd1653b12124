// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* The eleven functions of keystore.h answered in the process, for the tests
 * of keystore-tool's memory: each result is its first text or byte string
 * reversed, made where nothing else keeps a copy, so that any copy of a
 * secret left in the tool's memory is the tool's own. With
 * KEYSTORE_FAKE_HOLD=W,R set, a call first writes a byte to the descriptor W
 * and waits for one from R. */
#include <keystore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Runs before the answer is allocated, so while the process is blocked here it holds the caller's
// arguments but no result yet. Without the variable, or without a comma in it, the call goes
// straight on.
static void hold(void) {
  const char *fds = getenv("KEYSTORE_FAKE_HOLD");
  const char *comma = fds != NULL ? strchr(fds, ',') : NULL;
  if (comma == NULL)
    return;
  char byte = 'c';
  // atoi stops at the comma, so "5,7" writes to 5 and reads from 7. A failed write skips the wait,
  // and end of file or a read error ends it; the call is then answered all the same.
  if (write(atoi(fds), &byte, 1) == 1 && read(atoi(comma + 1), &byte, 1) == 1)
    return;
}

// The caller owns the copy and frees it with g_free. The extra bytes stay zero after the data:
// "abc" with length 3 and extra 1 gives "cba" and its terminator. With both sizes 0, g_malloc0
// returns NULL.
static guint8 *reversed(const void *data, gsize length, gsize extra) {
  guint8 *copy = g_malloc0(length + extra);
  // Reverses bytes, not characters, so text outside ASCII does not come out as valid UTF-8.
  for (gsize i = 0; i < length; i++)
    copy[i] = ((const guint8 *)data)[length - 1 - i];
  return copy;
}

// A NULL output still holds but allocates nothing; otherwise input must be a terminated string,
// since strlen reads it.
static gboolean text_answer(const gchar *input, gchar **output) {
  hold();
  if (output != NULL)
    *output = (gchar *)reversed(input, strlen(input), 1);
  return TRUE;
}

// Both output pointers must be valid. Empty data succeeds with a NULL output and length 0.
static gboolean bytes_answer(const guint8 *data, gsize length, guint8 **output, gsize *output_len) {
  hold();
  *output = reversed(data, length, 0);
  *output_len = length;
  return TRUE;
}

gboolean keystore_protect_key(const gchar *input, const gchar *keystore, gchar **output,
                              GError **error) {
  (void)keystore, (void)error;
  return text_answer(input, output);
}

gboolean keystore_generate_key_pair(const gchar *input, const gchar *keystore, gchar **output,
                                    GError **error) {
  (void)keystore, (void)error;
  return text_answer(input, output);
}

// The key bytes never reach the answer, which is "sea" for every key.
gboolean keystore_protect_aes_key(const guint8 *data, gsize data_len, const gchar *keystore,
                                  gchar **output, GError **error) {
  (void)data, (void)data_len, (void)keystore, (void)error;
  return text_answer("aes", output);
}

gboolean keystore_delete_key(const gchar *input, GError **error) {
  (void)error;
  return text_answer(input, NULL);
}

// Undoes keystore_protect_key: "key" becomes the handle "yek", whose reference is "key" again.
gboolean keystore_get_reference_key(const gchar *input, gchar **output, GError **error) {
  (void)error;
  return text_answer(input, output);
}

gboolean keystore_get_certificate_chain(const gchar *input, gchar **output, GError **error) {
  (void)error;
  return text_answer(input, output);
}

gboolean keystore_rsa_decrypt(const gchar *param1, const gchar *param2, const guint8 *data,
                              gsize data_len, guint8 **output, gsize *output_len, GError **error) {
  (void)param1, (void)param2, (void)error;
  return bytes_answer(data, data_len, output, output_len);
}

gboolean keystore_ec_sign(const gchar *param1, const gchar *param2, const guint8 *data,
                          gsize data_len, guint8 **output, gsize *output_len, GError **error) {
  (void)param1, (void)param2, (void)error;
  return bytes_answer(data, data_len, output, output_len);
}

gboolean keystore_ec_derive_key(const gchar *param1, const gchar *param2, const guint8 *data,
                                gsize data_len, guint8 **output, gsize *output_len,
                                GError **error) {
  (void)param1, (void)param2, (void)error;
  return bytes_answer(data, data_len, output, output_len);
}

gboolean keystore_aes_encrypt(const gchar *param1, const gchar *param2, const guint8 *data1,
                              gsize data1_len, const guint8 *data2, gsize data2_len,
                              guint8 **output, gsize *output_len, GError **error) {
  (void)param1, (void)param2, (void)data2, (void)data2_len, (void)error;
  return bytes_answer(data1, data1_len, output, output_len);
}

// The same reversal as keystore_aes_encrypt, so decrypting its output gives back the original
// data1, whatever data2 holds.
gboolean keystore_aes_decrypt(const gchar *param1, const gchar *param2, const guint8 *data1,
                              gsize data1_len, const guint8 *data2, gsize data2_len,
                              guint8 **output, gsize *output_len, GError **error) {
  (void)param1, (void)param2, (void)data2, (void)data2_len, (void)error;
  return bytes_answer(data1, data1_len, output, output_len);
}
