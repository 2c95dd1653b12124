/* keystore-tool: calls one libkeystore function from the command line.
 *
 * Texts are passed as they are; byte strings are given and printed in hex.
 * Prints the result on stdout, or the error on stderr and exits with 1. */
#include <keystore.h>

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  const char *name;
  const char *usage;
  int min_args;
  int max_args;
  gboolean (*run)(char **args, int n_args, GString *result, GError **error);
} Command;

static GByteArray *parse_hex(const char *hex, GError **error) {
  gsize length = strlen(hex);
  if (length % 2 != 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "'%s' is not an even number of hex digits", hex);
    return NULL;
  }
  g_autoptr(GByteArray) bytes = g_byte_array_sized_new((guint)(length / 2));
  for (gsize i = 0; i < length; i += 2) {
    int high = g_ascii_xdigit_value(hex[i]);
    int low = g_ascii_xdigit_value(hex[i + 1]);
    if (high < 0 || low < 0) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "'%s' is not hex", hex);
      return NULL;
    }
    guint8 byte = (guint8)(high << 4 | low);
    g_byte_array_append(bytes, &byte, 1);
  }
  return g_steal_pointer(&bytes);
}

static void append_hex(GString *result, const guint8 *data, gsize length) {
  for (gsize i = 0; i < length; i++)
    g_string_append_printf(result, "%02x", data[i]);
}

/* These take the out-variables by address: the call that fills them must
 * have run before they are read. */
static gboolean take_text(gboolean ok, gchar **text, GString *result) {
  if (ok)
    g_string_append(result, *text);
  g_free(*text);
  return ok;
}

static gboolean take_bytes(gboolean ok, guint8 **data, const gsize *length, GString *result) {
  if (ok)
    append_hex(result, *data, *length);
  g_free(*data);
  return ok;
}

#define OPTIONAL_ARG(i) (n_args > (i) ? args[i] : NULL)

static gboolean run_protect_key(char **args, int n_args, GString *result, GError **error) {
  gchar *text = NULL;
  return take_text(keystore_protect_key(args[0], OPTIONAL_ARG(1), &text, error), &text, result);
}

static gboolean run_generate_key_pair(char **args, int n_args, GString *result, GError **error) {
  gchar *text = NULL;
  return take_text(keystore_generate_key_pair(args[0], OPTIONAL_ARG(1), &text, error), &text,
                   result);
}

static gboolean run_protect_aes_key(char **args, int n_args, GString *result, GError **error) {
  g_autoptr(GByteArray) data = parse_hex(args[0], error);
  if (data == NULL)
    return FALSE;
  gchar *text = NULL;
  return take_text(keystore_protect_aes_key(data->data, data->len, OPTIONAL_ARG(1), &text, error),
                   &text, result);
}

static gboolean run_delete_key(char **args, int n_args, GString *result, GError **error) {
  (void)n_args;
  if (!keystore_delete_key(args[0], error))
    return FALSE;
  g_string_append(result, "deleted");
  return TRUE;
}

static gboolean run_get_reference_key(char **args, int n_args, GString *result, GError **error) {
  (void)n_args;
  gchar *text = NULL;
  return take_text(keystore_get_reference_key(args[0], &text, error), &text, result);
}

static gboolean run_get_certificate_chain(char **args, int n_args, GString *result,
                                          GError **error) {
  (void)n_args;
  gchar *text = NULL;
  return take_text(keystore_get_certificate_chain(args[0], &text, error), &text, result);
}

typedef gboolean (*OneArrayFunction)(const gchar *, const gchar *, const guint8 *, gsize, guint8 **,
                                     gsize *, GError **);
typedef gboolean (*TwoArrayFunction)(const gchar *, const gchar *, const guint8 *, gsize,
                                     const guint8 *, gsize, guint8 **, gsize *, GError **);

static gboolean run_one_array(OneArrayFunction function, char **args, GString *result,
                              GError **error) {
  g_autoptr(GByteArray) data = parse_hex(args[2], error);
  if (data == NULL)
    return FALSE;
  guint8 *output = NULL;
  gsize output_len = 0;
  return take_bytes(function(args[0], args[1], data->data, data->len, &output, &output_len, error),
                    &output, &output_len, result);
}

static gboolean run_two_arrays(TwoArrayFunction function, char **args, GString *result,
                               GError **error) {
  g_autoptr(GByteArray) data1 = parse_hex(args[2], error);
  if (data1 == NULL)
    return FALSE;
  g_autoptr(GByteArray) data2 = parse_hex(args[3], error);
  if (data2 == NULL)
    return FALSE;
  guint8 *output = NULL;
  gsize output_len = 0;
  return take_bytes(function(args[0], args[1], data1->data, data1->len, data2->data, data2->len,
                             &output, &output_len, error),
                    &output, &output_len, result);
}

#define ONE_ARRAY(fn)                                                                  \
  static gboolean run_##fn(char **args, int n_args, GString *result, GError **error) { \
    (void)n_args;                                                                      \
    return run_one_array(keystore_##fn, args, result, error);                          \
  }
#define TWO_ARRAYS(fn)                                                                 \
  static gboolean run_##fn(char **args, int n_args, GString *result, GError **error) { \
    (void)n_args;                                                                      \
    return run_two_arrays(keystore_##fn, args, result, error);                         \
  }

ONE_ARRAY(rsa_decrypt)
ONE_ARRAY(ec_sign)
ONE_ARRAY(ec_derive_key)
TWO_ARRAYS(aes_encrypt)
TWO_ARRAYS(aes_decrypt)

static const Command commands[] = {
    {"protect-key", "INPUT [KEYSTORE]", 1, 2, run_protect_key},
    {"generate-key-pair", "INPUT [KEYSTORE]", 1, 2, run_generate_key_pair},
    {"protect-aes-key", "HEX [KEYSTORE]", 1, 2, run_protect_aes_key},
    {"delete-key", "INPUT", 1, 1, run_delete_key},
    {"get-reference-key", "INPUT", 1, 1, run_get_reference_key},
    {"get-certificate-chain", "INPUT", 1, 1, run_get_certificate_chain},
    {"rsa-decrypt", "PARAM1 PARAM2 HEX", 3, 3, run_rsa_decrypt},
    {"ec-sign", "PARAM1 PARAM2 HEX", 3, 3, run_ec_sign},
    {"ec-derive-key", "PARAM1 PARAM2 HEX", 3, 3, run_ec_derive_key},
    {"aes-encrypt", "PARAM1 PARAM2 HEX1 HEX2", 4, 4, run_aes_encrypt},
    {"aes-decrypt", "PARAM1 PARAM2 HEX1 HEX2", 4, 4, run_aes_decrypt},
};

static int usage(void) {
  fprintf(stderr, "usage: keystore-tool COMMAND ARGS...\n");
  for (gsize i = 0; i < G_N_ELEMENTS(commands); i++)
    fprintf(stderr, "  keystore-tool %s %s\n", commands[i].name, commands[i].usage);
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return usage();
  for (gsize i = 0; i < G_N_ELEMENTS(commands); i++) {
    const Command *command = &commands[i];
    if (strcmp(argv[1], command->name) != 0)
      continue;
    int n_args = argc - 2;
    if (n_args < command->min_args || n_args > command->max_args)
      return usage();

    g_autoptr(GString) result = g_string_new(NULL);
    g_autoptr(GError) error = NULL;
    if (!command->run(argv + 2, n_args, result, &error)) {
      fprintf(stderr, "keystore-tool: %s (%s, code %d)\n", error->message,
              g_quark_to_string(error->domain), error->code);
      return 1;
    }
    printf("%s\n", result->str);
    return 0;
  }
  return usage();
}
