// SPDX-License-Identifier: LGPL-2.1-or-later
/* keystore-tool: calls one libkeystore function from the command line.
 *
 *   keystore-tool COMMAND [OPTION...] [WORD...]
 *
 * Texts are positional words, passed to the library unchanged; the text INPUT
 * of the key-management commands can come from --input FILE instead, so that
 * a secret stays off the command line. Byte strings are read from the files
 * given with --data and --data2 ("-" for standard input). No input is read
 * beyond the bus limit. Byte results are written raw, in hex or in base64;
 * text results are printed with a newline.
 *
 * Exit status: 0 on success, 1 when the call or reading an input fails (one
 * line on stderr: "keystore-tool: MESSAGE (DOMAIN, CODE)", control characters
 * escaped), 2 for a command line that cannot be run. */

/* termios, sigaction and pselect, which -std=c11 alone hides. */
#define _POSIX_C_SOURCE 200809L

#include <keystore.h>

#include <errno.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

/* What a command takes besides its words, and what it gives back. */
typedef enum {
  TAKES_KEYSTORE = 1 << 0, /* --keystore NAME */
  TAKES_DATA = 1 << 1,     /* --data FILE */
  TAKES_DATA2 = 1 << 2,    /* --data2 FILE */
  TAKES_INPUT = 1 << 3,    /* --input FILE, in place of the word INPUT */
} Inputs;

typedef enum { GIVES_NOTHING, GIVES_TEXT, GIVES_BYTES } ResultKind;

/* The arguments of one call, checked against the command's shape. */
typedef struct {
  char **words;
  const char *text;     /* INPUT, from its word or from --input */
  const char *keystore; /* NULL for the root keystore */
  GBytes *data;
  GBytes *data2;
} Request;

/* Whatever the call gave back; only the part of the command's kind is set. */
typedef struct {
  gchar *text;
  guint8 *bytes;
  gsize length;
} Result;

typedef struct {
  const char *name;
  const char *words; /* names of the positional words, space-separated */
  Inputs inputs;
  ResultKind result;
  const char *summary;
  gboolean (*call)(const Request *request, Result *result, GError **error);
} Command;

static const guint8 *bytes_of(GBytes *bytes) { return g_bytes_get_data(bytes, NULL); }

static gboolean call_protect_key(const Request *r, Result *result, GError **error) {
  return keystore_protect_key(r->text, r->keystore, &result->text, error);
}

static gboolean call_generate_key_pair(const Request *r, Result *result, GError **error) {
  return keystore_generate_key_pair(r->text, r->keystore, &result->text, error);
}

static gboolean call_protect_aes_key(const Request *r, Result *result, GError **error) {
  return keystore_protect_aes_key(bytes_of(r->data), g_bytes_get_size(r->data), r->keystore,
                                  &result->text, error);
}

static gboolean call_delete_key(const Request *r, Result *result, GError **error) {
  (void)result;
  return keystore_delete_key(r->text, error);
}

static gboolean call_get_reference_key(const Request *r, Result *result, GError **error) {
  return keystore_get_reference_key(r->text, &result->text, error);
}

static gboolean call_get_certificate_chain(const Request *r, Result *result, GError **error) {
  return keystore_get_certificate_chain(r->text, &result->text, error);
}

static gboolean call_rsa_decrypt(const Request *r, Result *result, GError **error) {
  return keystore_rsa_decrypt(r->words[0], r->words[1], bytes_of(r->data),
                              g_bytes_get_size(r->data), &result->bytes, &result->length, error);
}

static gboolean call_ec_sign(const Request *r, Result *result, GError **error) {
  return keystore_ec_sign(r->words[0], r->words[1], bytes_of(r->data), g_bytes_get_size(r->data),
                          &result->bytes, &result->length, error);
}

static gboolean call_ec_derive_key(const Request *r, Result *result, GError **error) {
  return keystore_ec_derive_key(r->words[0], r->words[1], bytes_of(r->data),
                                g_bytes_get_size(r->data), &result->bytes, &result->length, error);
}

static gboolean call_aes_encrypt(const Request *r, Result *result, GError **error) {
  return keystore_aes_encrypt(r->words[0], r->words[1], bytes_of(r->data),
                              g_bytes_get_size(r->data), bytes_of(r->data2),
                              g_bytes_get_size(r->data2), &result->bytes, &result->length, error);
}

static gboolean call_aes_decrypt(const Request *r, Result *result, GError **error) {
  return keystore_aes_decrypt(r->words[0], r->words[1], bytes_of(r->data),
                              g_bytes_get_size(r->data), bytes_of(r->data2),
                              g_bytes_get_size(r->data2), &result->bytes, &result->length, error);
}

static const Command commands[] = {
    {"protect-key", "INPUT", TAKES_KEYSTORE | TAKES_INPUT, GIVES_TEXT,
     "Has the service protect the key INPUT and prints its answer.", call_protect_key},
    {"generate-key-pair", "INPUT", TAKES_KEYSTORE | TAKES_INPUT, GIVES_TEXT,
     "Has the service generate the key pair INPUT and prints its answer.", call_generate_key_pair},
    {"protect-aes-key", "", TAKES_KEYSTORE | TAKES_DATA, GIVES_TEXT,
     "Has the service protect the AES key read from --data and prints its answer.",
     call_protect_aes_key},
    {"delete-key", "INPUT", TAKES_INPUT, GIVES_NOTHING,
     "Has the service delete the key INPUT; prints nothing.", call_delete_key},
    {"get-reference-key", "INPUT", TAKES_INPUT, GIVES_TEXT,
     "Prints the service's reference key for INPUT.", call_get_reference_key},
    {"get-certificate-chain", "INPUT", TAKES_INPUT, GIVES_TEXT,
     "Prints the service's certificate chain for INPUT.", call_get_certificate_chain},
    {"rsa-decrypt", "PARAM1 PARAM2", TAKES_DATA, GIVES_BYTES,
     "Has the service RSA-decrypt the bytes of --data and writes the result.", call_rsa_decrypt},
    {"ec-sign", "PARAM1 PARAM2", TAKES_DATA, GIVES_BYTES,
     "Has the service EC-sign the bytes of --data and writes the signature.", call_ec_sign},
    {"ec-derive-key", "PARAM1 PARAM2", TAKES_DATA, GIVES_BYTES,
     "Has the service derive an EC key from the bytes of --data and writes it.",
     call_ec_derive_key},
    {"aes-encrypt", "PARAM1 PARAM2", TAKES_DATA | TAKES_DATA2, GIVES_BYTES,
     "Has the service AES-encrypt with the bytes of --data and --data2 and writes the result.",
     call_aes_encrypt},
    {"aes-decrypt", "PARAM1 PARAM2", TAKES_DATA | TAKES_DATA2, GIVES_BYTES,
     "Has the service AES-decrypt with the bytes of --data and --data2 and writes the result.",
     call_aes_decrypt},
};

/* Names of the KeystoreError codes, as the error line shows them. */
static const char *const keystore_code_names[] = {
    [KEYSTORE_ERROR_COMMAND] = "command",
    [KEYSTORE_ERROR_INIT] = "init",
    [KEYSTORE_ERROR_NO_SUCH_KEYSTORE] = "no-such-keystore",
    [KEYSTORE_ERROR_NO_SPACE_LEFT] = "no-space-left",
    [KEYSTORE_ERROR_NOT_SUPPORTED] = "not-supported",
    [KEYSTORE_ERROR_INCOMPATIBLE_KEY] = "incompatible-key",
    [KEYSTORE_ERROR_INVALID_ARGS] = "invalid-args",
    [KEYSTORE_ERROR_MISSING_KEY] = "missing-key",
    [KEYSTORE_ERROR_UNDELETABLE_KEY] = "undeletable-key",
    [KEYSTORE_ERROR_DISABLED_BY_POLICY] = "disabled-by-policy",
    [KEYSTORE_ERROR_INTERNAL] = "internal",
};

/* The code of @error by name where one is known, else as a number. */
static gchar *code_name(const GError *error) {
  if (error->domain == KEYSTORE_ERROR && error->code > 0 &&
      (gsize)error->code < G_N_ELEMENTS(keystore_code_names))
    return g_strdup(keystore_code_names[error->code]);

  GType enum_type = G_TYPE_INVALID;
  if (error->domain == G_IO_ERROR)
    enum_type = G_TYPE_IO_ERROR_ENUM;
  else if (error->domain == G_DBUS_ERROR)
    enum_type = G_TYPE_DBUS_ERROR;
  if (enum_type != G_TYPE_INVALID) {
    g_autoptr(GEnumClass) enum_class = g_type_class_ref(enum_type);
    const GEnumValue *value = g_enum_get_value(enum_class, error->code);
    if (value != NULL)
      return g_strdup(value->value_nick);
  }
  return g_strdup_printf("%d", error->code);
}

/* @text with its control characters written as \n, \t or \xNN, one per
 * byte, and so are the bytes of anything that is not UTF-8: a message from the
 * service then prints as one line, and cannot steer a terminal. */
static gchar *escape_controls(const char *text) {
  GString *escaped = g_string_new(NULL);
  for (const char *p = text; *p != '\0';) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    gboolean valid = c != (gunichar)-1 && c != (gunichar)-2;
    gsize length = valid ? (gsize)(g_utf8_next_char(p) - p) : 1;
    if (c == '\n') {
      g_string_append(escaped, "\\n");
    } else if (c == '\t') {
      g_string_append(escaped, "\\t");
    } else if (!valid || g_unichar_iscntrl(c)) {
      for (gsize i = 0; i < length; i++)
        g_string_append_printf(escaped, "\\x%02x", (guint8)p[i]);
    } else {
      g_string_append_len(escaped, p, (gssize)length);
    }
    p += length;
  }
  return g_string_free(escaped, FALSE);
}

static int report_failure(const GError *error) {
  g_autofree gchar *message = escape_controls(error->message);
  /* A service can name any domain, through GDBus's encoded error names. */
  g_autofree gchar *domain = escape_controls(g_quark_to_string(error->domain));
  g_autofree gchar *code = code_name(error);
  g_printerr("keystore-tool: %s (%s, %s)\n", message, domain, code);
  return EXIT_FAILED;
}

/* The command line of @command in short, e.g.
 * "keystore-tool ec-sign --data FILE [--hex|--base64] PARAM1 PARAM2". */
static gchar *synopsis(const Command *command) {
  GString *line = g_string_new("keystore-tool ");
  g_string_append(line, command->name);
  if (command->inputs & TAKES_KEYSTORE)
    g_string_append(line, " [--keystore NAME]");
  if (command->inputs & TAKES_DATA)
    g_string_append(line, " --data FILE");
  if (command->inputs & TAKES_DATA2)
    g_string_append(line, " --data2 FILE");
  if (command->result == GIVES_BYTES)
    g_string_append(line, " [--hex|--base64]");
  if (command->inputs & TAKES_INPUT)
    g_string_append(line, " --input FILE|");
  else if (command->words[0] != '\0')
    g_string_append_c(line, ' ');
  g_string_append(line, command->words);
  return g_string_free(line, FALSE);
}

/* Prints "keystore-tool: MESSAGE" and a usage line for @command, or for the
 * whole tool when @command is NULL. */
G_GNUC_PRINTF(2, 3)
static int usage_error(const Command *command, const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree gchar *message = escape_controls(text);

  g_autofree gchar *usage =
      command != NULL ? synopsis(command) : g_strdup("keystore-tool COMMAND [OPTION...] [WORD...]");
  g_printerr("keystore-tool: %s\nusage: %s\n", message, usage);
  return EXIT_USAGE;
}

/* The largest message the system bus carries; no input can be larger. */
#define BUS_LIMIT 33554432

static void set_too_large(const char *name, GError **error) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
              "%s exceeds the bus limit of %d bytes", name, BUS_LIMIT);
}

/* @stream to its end, read no further than the bus limit and one byte: an
 * input without end fails like any other that is too large. */
static GBytes *read_bounded(GInputStream *stream, const char *name, GError **error) {
  g_autoptr(GByteArray) bytes = g_byte_array_new();
  guint8 buffer[65536];
  gsize n;
  do {
    if (!g_input_stream_read_all(stream, buffer, MIN(sizeof buffer, BUS_LIMIT + 1 - bytes->len), &n,
                                 NULL, error))
      return NULL;
    g_byte_array_append(bytes, buffer, (guint)n);
    if (bytes->len > BUS_LIMIT) {
      set_too_large(name, error);
      return NULL;
    }
  } while (n > 0);
  return g_byte_array_free_to_bytes(g_steal_pointer(&bytes));
}

/* The bytes of the file at @path, or of standard input for "-". The path is
 * taken as a path, never as a URI. */
static GBytes *read_input(const char *path, GError **error) {
  if (strcmp(path, "-") == 0) {
    g_autoptr(GInputStream) stream = g_unix_input_stream_new(STDIN_FILENO, FALSE);
    return read_bounded(stream, "Standard input", error);
  }
  g_autoptr(GFile) file = g_file_new_for_path(path);
  g_autoptr(GFileInputStream) stream = g_file_read(file, NULL, error);
  if (stream == NULL)
    return NULL;
  return read_bounded(G_INPUT_STREAM(stream), path, error);
}

/* The signals that end or stop the tool while it waits for a line with echo
 * off, SIGPIPE for a prompt that finds stderr closed among them. Each is held
 * back except while waiting, so that it always finds the terminal in a state
 * to restore. */
static const int terminal_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGTSTP};
static volatile sig_atomic_t caught_signal;

static void note_signal(int signal_number) { caught_signal = signal_number; }

static void set_read_error(GError **error, int error_number) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(error_number),
              "Cannot read standard input: %s", g_strerror(error_number));
}

/* One line from the terminal on standard input, without its newline. Signals
 * of @wait_mask are let through only while nothing can be read. NULL with
 * @error set on failure, NULL alone when a caught signal came. */
static GBytes *read_line(const sigset_t *wait_mask, GError **error) {
  g_autoptr(GByteArray) line = g_byte_array_new();
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    if (pselect(STDIN_FILENO + 1, &readable, NULL, NULL, NULL, wait_mask) < 0) {
      if (errno != EINTR) {
        set_read_error(error, errno);
        return NULL;
      }
      if (caught_signal != 0)
        return NULL;
      continue;
    }
    guint8 byte;
    ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno != EINTR) {
      set_read_error(error, errno);
      return NULL;
    }
    if (n == 0 || (n == 1 && byte == '\n'))
      return g_byte_array_free_to_bytes(g_steal_pointer(&line));
    if (n == 1)
      g_byte_array_append(line, &byte, 1);
    if (line->len > BUS_LIMIT) {
      set_too_large("Standard input", error);
      return NULL;
    }
  }
}

/* Asks for one line on the terminal that standard input is, with @prompt on
 * stderr and echo off. The terminal is restored on every way out: when a
 * signal comes, before the signal takes its course; after a stop, the
 * question is asked again. */
static GBytes *read_secret_line(const char *prompt, GError **error) {
  sigset_t held;
  sigemptyset(&held);
  for (gsize i = 0; i < G_N_ELEMENTS(terminal_signals); i++)
    sigaddset(&held, terminal_signals[i]);

  for (;;) {
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &held, &wait_mask);
    /* A signal the tool was started to ignore stays ignored. */
    struct sigaction old_actions[G_N_ELEMENTS(terminal_signals)];
    const struct sigaction noting = {.sa_handler = note_signal};
    caught_signal = 0;
    for (gsize i = 0; i < G_N_ELEMENTS(terminal_signals); i++) {
      sigaction(terminal_signals[i], NULL, &old_actions[i]);
      if (old_actions[i].sa_handler != SIG_IGN)
        sigaction(terminal_signals[i], &noting, NULL);
    }

    GBytes *line = NULL;
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
      set_read_error(error, errno);
    } else {
      struct termios quiet = saved;
      quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
      if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        set_read_error(error, errno);
      } else {
        g_printerr("%s", prompt);
        line = read_line(&wait_mask, error);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        /* The newline that was typed was not echoed. */
        g_printerr("\n");
      }
    }

    for (gsize i = 0; i < G_N_ELEMENTS(terminal_signals); i++)
      sigaction(terminal_signals[i], &old_actions[i], NULL);
    int signal_number = caught_signal;
    if (signal_number != 0)
      raise(signal_number);
    /* A signal raised above takes its course here. */
    sigprocmask(SIG_SETMASK, &wait_mask, NULL);
    if (signal_number == SIGTSTP)
      continue;
    if (signal_number != 0) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Interrupted by signal %d",
                  signal_number);
      return NULL;
    }
    return line;
  }
}

/* The text of --input: the bytes of @path ("-" for standard input) as they
 * are, or one line asked for when standard input is a terminal. It must be
 * UTF-8 without a zero byte. */
static gchar *read_text(const Command *command, const char *path, GError **error) {
  gboolean from_stdin = strcmp(path, "-") == 0;
  const char *name = from_stdin ? "Standard input" : path;
  g_autoptr(GBytes) bytes = NULL;
  if (from_stdin && isatty(STDIN_FILENO)) {
    g_autofree gchar *prompt = g_strdup_printf("%s for %s: ", command->words, command->name);
    bytes = read_secret_line(prompt, error);
  } else {
    bytes = read_input(path, error);
  }
  if (bytes == NULL)
    return NULL;
  gsize size = 0;
  const char *data = g_bytes_get_data(bytes, &size);
  if (size == 0)
    return g_strdup("");
  if (memchr(data, '\0', size) != NULL) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s holds a zero byte", name);
    return NULL;
  }
  if (!g_utf8_validate_len(data, size, NULL)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s is not valid UTF-8", name);
    return NULL;
  }
  return g_strndup(data, size);
}

static gboolean write_stdout(const void *data, gsize length) {
  return length == 0 || fwrite(data, 1, length, stdout) == length;
}

static gboolean write_result(const Command *command, const Result *result, gboolean hex,
                             gboolean base64, GError **error) {
  gboolean ok = TRUE;
  if (command->result == GIVES_TEXT) {
    ok = write_stdout(result->text, strlen(result->text)) && write_stdout("\n", 1);
  } else if (command->result == GIVES_BYTES && hex) {
    for (gsize i = 0; ok && i < result->length; i++)
      ok = fprintf(stdout, "%02x", result->bytes[i]) == 2;
    ok = ok && write_stdout("\n", 1);
  } else if (command->result == GIVES_BYTES && base64) {
    g_autofree gchar *text = g_base64_encode(result->bytes, result->length);
    ok = write_stdout(text, strlen(text)) && write_stdout("\n", 1);
  } else if (command->result == GIVES_BYTES) {
    ok = write_stdout(result->bytes, result->length);
  }
  /* A result that did not reach its reader is a failure, not a success. */
  if (fflush(stdout) != 0 || !ok) {
    int saved_errno = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno),
                "Cannot write standard output: %s", g_strerror(saved_errno));
    return FALSE;
  }
  return TRUE;
}

/* Why a secret goes through --input rather than a word. */
static const char secrets_advice[] =
    "Give a secret INPUT with --input -, not as a word: a word shows in the process\n"
    "list and in the shell history. On a terminal, --input - asks for one line\n"
    "without echo; from a file or a pipe, what --input reads is sent byte for byte,\n"
    "a final newline included.";

static guint count_words(const char *words) {
  g_auto(GStrv) names = g_strsplit(words, " ", -1);
  return words[0] == '\0' ? 0 : g_strv_length(names);
}

/* Parses the rest of the command line for @command (argv[0] is its name),
 * makes the call and prints its result. Returns the exit status. */
static int run_command(const Command *command, int argc, char **argv) {
  g_autofree gchar *keystore = NULL;
  g_autofree gchar *data_path = NULL;
  g_autofree gchar *data2_path = NULL;
  g_autofree gchar *input_path = NULL;
  gboolean hex = FALSE;
  gboolean base64 = FALSE;
  g_auto(GStrv) words = NULL;

  /* Texts are taken as FILENAME, so they reach the library byte for byte,
   * whatever the locale. */
  const GOptionEntry keystore_entry = {
      .long_name = "keystore",
      .arg = G_OPTION_ARG_FILENAME,
      .arg_data = &keystore,
      .description = "Use the keystore NAME instead of the root keystore",
      .arg_description = "NAME",
  };
  const GOptionEntry data_entry = {
      .long_name = "data",
      .arg = G_OPTION_ARG_FILENAME,
      .arg_data = &data_path,
      .description = "Read the byte string from FILE (- for standard input)",
      .arg_description = "FILE",
  };
  const GOptionEntry data2_entry = {
      .long_name = "data2",
      .arg = G_OPTION_ARG_FILENAME,
      .arg_data = &data2_path,
      .description = "Read the second byte string from FILE (- for standard input)",
      .arg_description = "FILE",
  };
  const GOptionEntry input_entry = {
      .long_name = "input",
      .arg = G_OPTION_ARG_FILENAME,
      .arg_data = &input_path,
      .description =
          "Read INPUT from FILE, byte for byte, instead of taking it as a word "
          "(- for standard input)",
      .arg_description = "FILE",
  };
  const GOptionEntry hex_entry = {
      .long_name = "hex",
      .arg = G_OPTION_ARG_NONE,
      .arg_data = &hex,
      .description = "Write the result in hex, with a newline",
  };
  const GOptionEntry base64_entry = {
      .long_name = "base64",
      .arg = G_OPTION_ARG_NONE,
      .arg_data = &base64,
      .description = "Write the result in base64, with a newline",
  };
  const GOptionEntry words_entry = {
      .long_name = G_OPTION_REMAINING,
      .arg = G_OPTION_ARG_FILENAME_ARRAY,
      .arg_data = &words,
  };

  GOptionEntry entries[8];
  guint n_entries = 0;
  if (command->inputs & TAKES_KEYSTORE)
    entries[n_entries++] = keystore_entry;
  if (command->inputs & TAKES_DATA)
    entries[n_entries++] = data_entry;
  if (command->inputs & TAKES_DATA2)
    entries[n_entries++] = data2_entry;
  if (command->inputs & TAKES_INPUT)
    entries[n_entries++] = input_entry;
  if (command->result == GIVES_BYTES) {
    entries[n_entries++] = hex_entry;
    entries[n_entries++] = base64_entry;
  }
  entries[n_entries++] = words_entry;
  entries[n_entries] = (GOptionEntry){.long_name = NULL};

  g_autofree gchar *prgname = g_strdup_printf("keystore-tool %s", command->name);
  g_set_prgname(prgname);
  gboolean takes_input = (command->inputs & TAKES_INPUT) != 0;
  g_autoptr(GOptionContext) context =
      g_option_context_new(takes_input ? "--input FILE|INPUT" : command->words);
  g_option_context_set_summary(context, command->summary);
  g_autofree gchar *description =
      takes_input ? g_strdup_printf("%s\n\nExample:\n  keystore-tool %s --input -", secrets_advice,
                                    command->name)
                  : NULL;
  g_option_context_set_description(context, description);
  g_option_context_add_main_entries(context, entries, NULL);
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse(context, &argc, &argv, &error))
    return usage_error(command, "%s", error->message);

  /* --input stands for the word INPUT, the only word of its commands. */
  guint expected = input_path != NULL ? 0 : count_words(command->words);
  guint given = words != NULL ? g_strv_length(words) : 0;
  if (given != expected)
    return usage_error(command, "%s takes %u word%s%s, not %u", command->name, expected,
                       expected == 1 ? "" : "s", input_path != NULL ? " with --input" : "", given);
  if (hex && base64)
    return usage_error(command, "--hex and --base64 exclude each other");
  if ((command->inputs & TAKES_DATA) && data_path == NULL)
    return usage_error(command, "--data FILE is missing");
  if ((command->inputs & TAKES_DATA2) && data2_path == NULL)
    return usage_error(command, "--data2 FILE is missing");
  if ((g_strcmp0(data_path, "-") == 0) + (g_strcmp0(data2_path, "-") == 0) +
          (g_strcmp0(input_path, "-") == 0) >
      1)
    return usage_error(command, "only one input can be standard input");

  g_autofree gchar *text = NULL;
  if (input_path != NULL && (text = read_text(command, input_path, &error)) == NULL)
    return report_failure(error);
  g_autoptr(GBytes) data = NULL;
  g_autoptr(GBytes) data2 = NULL;
  if (data_path != NULL && (data = read_input(data_path, &error)) == NULL)
    return report_failure(error);
  if (data2_path != NULL && (data2 = read_input(data2_path, &error)) == NULL)
    return report_failure(error);

  const Request request = {words, takes_input && text == NULL ? words[0] : text, keystore, data,
                           data2};
  Result result = {NULL, NULL, 0};
  gboolean ok = command->call(&request, &result, &error) &&
                write_result(command, &result, hex, base64, &error);
  g_free(result.text);
  g_free(result.bytes);
  return ok ? EXIT_SUCCESS : report_failure(error);
}

static gchar *describe_commands(void) {
  GString *text = g_string_new("Commands:\n");
  for (gsize i = 0; i < G_N_ELEMENTS(commands); i++) {
    g_autofree gchar *line = synopsis(&commands[i]);
    g_string_append_printf(text, "  %s\n", line);
  }
  g_string_append_printf(text,
                         "\n%s\n\n"
                         "Examples:\n"
                         "  keystore-tool protect-key --keystore vault --input - < key.txt\n"
                         "  keystore-tool ec-sign --data digest.bin --hex key-1 sha256\n"
                         "\nRun \"keystore-tool COMMAND --help\" for the options of a command.\n"
                         "See keystore-tool(1) for the details.",
                         secrets_advice);
  return g_string_free(text, FALSE);
}

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  g_set_prgname("keystore-tool");

  g_autoptr(GOptionContext) context = g_option_context_new("COMMAND [OPTION…] [WORD…]");
  g_option_context_set_summary(context,
                               "Calls one function of libkeystore, and so one method of the "
                               "keystore service on the system bus.");
  g_autofree gchar *description = describe_commands();
  g_option_context_set_description(context, description);
  /* Stop at the command: what follows it is the command's to parse. */
  g_option_context_set_strict_posix(context, TRUE);
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse(context, &argc, &argv, &error))
    return usage_error(NULL, "%s", error->message);
  if (argc < 2)
    return usage_error(NULL, "no command given");

  for (gsize i = 0; i < G_N_ELEMENTS(commands); i++) {
    if (strcmp(argv[1], commands[i].name) == 0)
      return run_command(&commands[i], argc - 1, argv + 1);
  }
  return usage_error(NULL, "unknown command '%s'", argv[1]);
}
