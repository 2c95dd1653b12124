// SPDX-FileCopyrightText: 2026 The libkeystore developers
// SPDX-License-Identifier: LGPL-2.1-or-later
/* keystore-tool: calls one libkeystore function from the command line.
 *
 *   keystore-tool COMMAND [OPTION...] [WORD...]
 *
 * Texts are positional words, passed to the library unchanged; the text INPUT
 * of the key-management commands can come from --input FILE instead, so that
 * a secret stays off the command line. Byte strings are read from the files
 * given with --data and --data2 ("-" for standard input). No input is read
 * beyond the bus limit. An input that is a terminal, however it is named, is
 * asked for as one line without echo. Byte results are written raw, in hex or
 * in base64; text results are printed with a newline. On a terminal, text
 * results are escaped and raw bytes refused.
 *
 * Exit status: 0 on success, 1 when the call or reading an input fails (one
 * line on stderr: "keystore-tool: MESSAGE (DOMAIN, CODE)", control characters
 * escaped), 2 for a command line that cannot be run.
 *
 * Secrets: the process is not dumpable and leaves no core, so that no other
 * process of its user can read its memory; every buffer that holds an input
 * or a result is sized once and wiped before it is freed. What GDBus, the bus
 * and the service copy is beyond its reach. */

/* termios, sigaction, pselect and explicit_bzero, which -std=c11 alone hides. */
#define _DEFAULT_SOURCE

#include <keystore.h>

#include <errno.h>
#include <gio/gfiledescriptorbased.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "keystore-error-name.h"
#include "operation-table.h"

enum { EXIT_FAILED = 1, EXIT_USAGE = 2 };

/* The largest message the system bus carries; no input can be larger. */
#define BUS_LIMIT 33554432

/* An input, which may be a secret: allocated once at the largest size an
 * input can have (untouched pages cost nothing), so that reading never moves
 * it and leaves no copy behind; wiped before it is freed. A zero byte follows
 * the bytes read, for a text. */
typedef struct {
  guint8 *data; /* BUS_LIMIT + 1 bytes */
  gsize length;
} Secret;

static Secret *secret_new(void) {
  Secret *secret = g_new0(Secret, 1);
  secret->data = g_malloc(BUS_LIMIT + 1);
  return secret;
}

static void secret_clear(Secret *secret) {
  explicit_bzero(secret->data, secret->length);
  secret->length = 0;
}

static void secret_free(Secret *secret) {
  secret_clear(secret);
  g_free(secret->data);
  g_free(secret);
}

G_DEFINE_AUTOPTR_CLEANUP_FUNC(Secret, secret_free)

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
  const Secret *data;
  const Secret *data2;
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

/* How the columns of the library's operation table come to the command line:
 * the words and the files each argument signature takes, and the request's
 * parts that go to the function in their place. */
#define WORDS_s "INPUT"
#define WORDS_ay ""
#define WORDS_ssay "PARAM1 PARAM2"
#define WORDS_ssayay "PARAM1 PARAM2"
#define INPUTS_s TAKES_INPUT
#define INPUTS_ay TAKES_DATA
#define INPUTS_ssay TAKES_DATA
#define INPUTS_ssayay (TAKES_DATA | TAKES_DATA2)
#define ARGUMENTS_s r->text
#define ARGUMENTS_ay r->data->data, r->data->length
#define ARGUMENTS_ssay r->words[0], r->words[1], r->data->data, r->data->length
#define ARGUMENTS_ssayay \
  r->words[0], r->words[1], r->data->data, r->data->length, r->data2->data, r->data2->length

#define OBJECT_INPUTS_keystore TAKES_KEYSTORE
#define OBJECT_INPUTS_root 0
#define OBJECT_ARGUMENT_keystore , r->keystore
#define OBJECT_ARGUMENT_root

#define RESULT_KIND_text GIVES_TEXT
#define RESULT_KIND_bytes GIVES_BYTES
#define RESULT_KIND_nothing GIVES_NOTHING
#define RESULT_ARGUMENTS_text &result->text,
#define RESULT_ARGUMENTS_bytes &result->bytes, &result->length,
#define RESULT_ARGUMENTS_nothing

/* What each command says of itself in its --help. */
#define SUMMARY_protect_key "Has the service protect the key INPUT and prints its answer."
#define SUMMARY_generate_key_pair \
  "Has the service generate the key pair INPUT and prints its answer."
#define SUMMARY_protect_aes_key \
  "Has the service protect the AES key read from --data and prints its answer."
#define SUMMARY_delete_key "Has the service delete the key INPUT; prints nothing."
#define SUMMARY_get_reference_key "Prints the service's reference key for INPUT."
#define SUMMARY_get_certificate_chain "Prints the service's certificate chain for INPUT."
#define SUMMARY_rsa_decrypt "Has the service RSA-decrypt the bytes of --data and writes the result."
#define SUMMARY_ec_sign "Has the service EC-sign the bytes of --data and writes the signature."
#define SUMMARY_ec_derive_key \
  "Has the service derive an EC key from the bytes of --data and writes it."
#define SUMMARY_aes_encrypt \
  "Has the service AES-encrypt with the bytes of --data and --data2 and writes the result."
#define SUMMARY_aes_decrypt \
  "Has the service AES-decrypt with the bytes of --data and --data2 and writes the result."

/* One call_NAME per operation: the library's function, given the request. */
#define CALL_FUNCTION(name, command, method, arguments, object, reply)            \
  static gboolean call_##name(const Request *r, Result *result, GError **error) { \
    (void)result;                                                                 \
    return keystore_##name(ARGUMENTS_##arguments OBJECT_ARGUMENT_##object,        \
                           RESULT_ARGUMENTS_##reply error);                       \
  }
KEYSTORE_OPERATIONS(CALL_FUNCTION)
#undef CALL_FUNCTION

#define COMMAND(name, command, method, arguments, object, reply) \
  {command,                                                      \
   WORDS_##arguments,                                            \
   INPUTS_##arguments | OBJECT_INPUTS_##object,                  \
   RESULT_KIND_##reply,                                          \
   SUMMARY_##name,                                               \
   call_##name},
static const Command commands[] = {KEYSTORE_OPERATIONS(COMMAND)};
#undef COMMAND

/* The code of @error by name where one is known, as keystore::Error names
 * it, else as a number. */
static gchar *code_name(const GError *error) {
  const gchar *name = keystore_error_code_name(error->domain, error->code);
  return name != NULL ? g_strdup(name) : g_strdup_printf("%d", error->code);
}

/* @text into @out with its control characters written as \n, \t or \xNN,
 * one per byte, and so are the bytes of anything that is not UTF-8: a message
 * from the service then prints as one line, and cannot steer a terminal. With
 * @keep_newlines a newline stays one, for a text of several lines. @out has
 * room for four bytes for each of @text's and its zero; the length written
 * is returned. Written in place, so that a result leaves no copy behind. */
static gsize escape_into(const char *text, gboolean keep_newlines, char *out) {
  static const char digits[] = "0123456789abcdef";
  char *end = out;
  for (const char *p = text; *p != '\0';) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    gboolean valid = c != (gunichar)-1 && c != (gunichar)-2;
    gsize length = valid ? (gsize)(g_utf8_next_char(p) - p) : 1;
    if (c == '\n' && keep_newlines) {
      *end++ = '\n';
    } else if (c == '\n' || c == '\t') {
      *end++ = '\\';
      *end++ = c == '\n' ? 'n' : 't';
    } else if (!valid || g_unichar_iscntrl(c)) {
      for (gsize i = 0; i < length; i++) {
        *end++ = '\\';
        *end++ = 'x';
        *end++ = digits[(guint8)p[i] >> 4];
        *end++ = digits[(guint8)p[i] & 0xf];
      }
    } else {
      memcpy(end, p, length);
      end += length;
    }
    p += length;
  }
  *end = '\0';
  return (gsize)(end - out);
}

static gchar *escape_controls(const char *text) {
  gchar *escaped = g_malloc(4 * strlen(text) + 1);
  escape_into(text, FALSE, escaped);
  return escaped;
}

static int report_failure(const GError *error) {
  g_autofree gchar *message = escape_controls(error->message);
  /* A service can name any domain, through GDBus's encoded error names. */
  g_autofree gchar *domain = escape_controls(g_quark_to_string(error->domain));
  g_autofree gchar *code = code_name(error);
  g_printerr("keystore-tool: %s (%s, %s)\n", message, domain, code);
  return EXIT_FAILED;
}

/* The failure to connect to the system bus, with the address tried. */
static int report_unreachable_bus(GError *error) {
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
  /* GIO's "Could not connect" says less than the line already does. */
  const char *reason = error->message;
  if (g_str_has_prefix(reason, "Could not connect: "))
    reason += strlen("Could not connect: ");
  gchar *message = address != NULL
                       ? g_strdup_printf("cannot reach the system bus at %s: %s", address, reason)
                       : g_strdup_printf("cannot reach the system bus: %s", reason);
  g_free(error->message);
  error->message = message;
  return report_failure(error);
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

static void set_too_large(const char *name, GError **error) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
              "%s exceeds the bus limit of %d bytes", name, BUS_LIMIT);
}

/* @stream to its end into @input, read no further than the bus limit and one
 * byte: an input without end fails like any other that is too large. */
static gboolean read_bounded(GInputStream *stream, const char *name, Secret *input,
                             GError **error) {
  gsize n = 0;
  gboolean ok = g_input_stream_read_all(stream, input->data, BUS_LIMIT + 1, &n, NULL, error);
  input->length = n;
  if (ok && n > BUS_LIMIT) {
    set_too_large(name, error);
    ok = FALSE;
  }
  if (ok)
    input->data[n] = '\0';
  return ok;
}

/* The signals that end or stop the tool while it waits for a line with echo
 * off, SIGPIPE for a prompt that finds stderr closed among them. While asking,
 * each is caught and noted, and this thread holds them back except while it
 * waits, so that a signal always finds the terminal in a state to restore. */
static const int terminal_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM, SIGTSTP};
static volatile sig_atomic_t caught_signal;
/* Written to when a signal is caught: a signal that this thread holds back
 * may be taken by GDBus's thread, and the prompt must hear of it. */
static int signal_pipe[2] = {-1, -1};

static void note_signal(int signal_number) {
  int saved_errno = errno;
  caught_signal = signal_number;
  const char byte = 0;
  if (write(signal_pipe[1], &byte, 1) < 0) {
    /* Full already: the prompt has been told. */
  }
  errno = saved_errno;
}

/* Where an input comes from, and how its prompt asks for it. */
typedef struct {
  int fd;
  const char *name;   /* "Standard input" or the path, in messages */
  const char *what;   /* INPUT, DATA or DATA2 */
  const char *option; /* --input, --data or --data2 */
  const char *command;
} Source;

static void set_read_error(const Source *source, int error_number, GError **error) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(error_number), "Cannot read %s: %s",
              source->fd == STDIN_FILENO ? "standard input" : source->name,
              g_strerror(error_number));
}

/* One line from the terminal of @source into @line, without its newline,
 * read where it stays. Signals of @wait_mask are let through only while
 * nothing can be read. FALSE with @error set on failure (the end of input
 * before anything was typed among them), FALSE alone when a caught signal
 * came. */
static gboolean read_line(const Source *source, const sigset_t *wait_mask, Secret *line,
                          GError **error) {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(source->fd, &readable);
    FD_SET(signal_pipe[0], &readable);
    int ready =
        pselect(MAX(source->fd, signal_pipe[0]) + 1, &readable, NULL, NULL, NULL, wait_mask);
    if (ready < 0 && errno != EINTR) {
      set_read_error(source, errno, error);
      return FALSE;
    }
    if (caught_signal != 0)
      return FALSE;
    if (ready < 0 || !FD_ISSET(source->fd, &readable))
      continue;
    if (line->length == BUS_LIMIT) {
      set_too_large(source->name, error);
      return FALSE;
    }
    ssize_t n = read(source->fd, line->data + line->length, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      set_read_error(source, errno, error);
      return FALSE;
    }
    if (n == 0 && line->length == 0) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                  "%s ended before a line was typed; nothing was sent", source->name);
      return FALSE;
    }
    if (n == 0 || line->data[line->length] == '\n') {
      line->data[line->length] = '\0';
      return TRUE;
    }
    line->length++;
  }
}

/* Whether more input follows the line just read, as the rest of a paste of
 * several lines does. Out of canonical mode the terminal counts a last line
 * that was not ended too. */
static gboolean input_follows(int fd, const struct termios *quiet) {
  struct termios uncooked = *quiet;
  uncooked.c_lflag &= ~(tcflag_t)ICANON;
  uncooked.c_cc[VMIN] = 0;
  uncooked.c_cc[VTIME] = 0;
  /* Should this fail, the lines that were ended are counted still. */
  (void)tcsetattr(fd, TCSANOW, &uncooked);
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

/* Asks for one line on the terminal of @source, with @prompt on stderr and
 * echo off. More than one line is refused: a secret cut at its first line
 * would be worse than none. The terminal is restored on every way out, and
 * what was left unread in it discarded: when a signal comes, before the
 * signal takes its course; after a stop, the question is asked again. */
static gboolean read_secret_line(const Source *source, const char *prompt, Secret *line,
                                 GError **error) {
  if (signal_pipe[0] < 0 && (!g_unix_open_pipe(signal_pipe, FD_CLOEXEC, error) ||
                             !g_unix_set_fd_nonblocking(signal_pipe[0], TRUE, error) ||
                             !g_unix_set_fd_nonblocking(signal_pipe[1], TRUE, error)))
    return FALSE;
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
    char drained[16];
    while (read(signal_pipe[0], drained, sizeof drained) > 0) {
    }
    for (gsize i = 0; i < G_N_ELEMENTS(terminal_signals); i++) {
      sigaction(terminal_signals[i], NULL, &old_actions[i]);
      if (old_actions[i].sa_handler != SIG_IGN)
        sigaction(terminal_signals[i], &noting, NULL);
    }

    gboolean ok = FALSE;
    struct termios saved;
    if (tcgetattr(source->fd, &saved) != 0) {
      set_read_error(source, errno, error);
    } else {
      struct termios quiet = saved;
      quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
      if (tcsetattr(source->fd, TCSAFLUSH, &quiet) != 0) {
        set_read_error(source, errno, error);
      } else {
        g_printerr("%s", prompt);
        ok = read_line(source, &wait_mask, line, error);
        if (ok && input_follows(source->fd, &quiet)) {
          secret_clear(line);
          g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                      "More than one line came for %s at the prompt; nothing was sent, and the "
                      "rest was discarded (a secret of several lines goes in a file: %s FILE)",
                      source->what, source->option);
          ok = FALSE;
        }
        /* Whatever is left unread, the rest of a paste or what was typed
         * before a signal, goes rather than to the next reader of the
         * terminal, such as the shell. */
        tcsetattr(source->fd, TCSAFLUSH, &saved);
        /* The newline that was typed was not echoed. */
        g_printerr("\n");
      }
    }

    for (gsize i = 0; i < G_N_ELEMENTS(terminal_signals); i++)
      sigaction(terminal_signals[i], &old_actions[i], NULL);
    int signal_number = caught_signal;
    /* Whatever was typed before a signal goes; after a stop it is typed anew. */
    if (signal_number != 0) {
      secret_clear(line);
      g_clear_error(error);
      raise(signal_number);
    }
    /* A signal raised above takes its course here. */
    sigprocmask(SIG_SETMASK, &wait_mask, NULL);
    if (signal_number == SIGTSTP)
      continue;
    if (signal_number != 0) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Interrupted by signal %d",
                  signal_number);
      return FALSE;
    }
    return ok;
  }
}

/* One line asked for on the terminal of @source (see read_secret_line); an
 * empty line is refused. */
static gboolean read_typed(const Source *source, Secret *line, GError **error) {
  g_autofree gchar *prompt = g_strdup_printf("%s for %s: ", source->what, source->command);
  if (!read_secret_line(source, prompt, line, error))
    return FALSE;
  if (line->length == 0) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "An empty %s is not taken at the prompt; nothing was sent", source->what);
    return FALSE;
  }
  return TRUE;
}

/* The bytes of the input that @option names by @path ("-" for standard
 * input), which @what names at a prompt. A file or a pipe is read to its
 * end, byte for byte; a terminal, however it is named (-, /dev/stdin,
 * /dev/tty, its own path), is asked for one line without echo. The path is
 * taken as a path, never as a URI. */
static Secret *read_input(const Command *command, const char *option, const char *what,
                          const char *path, GError **error) {
  gboolean from_stdin = strcmp(path, "-") == 0;
  Source source = {STDIN_FILENO, from_stdin ? "Standard input" : path, what, option, command->name};
  g_autoptr(GInputStream) stream = NULL;
  if (from_stdin) {
    stream = g_unix_input_stream_new(STDIN_FILENO, FALSE);
  } else {
    g_autoptr(GFile) file = g_file_new_for_path(path);
    GFileInputStream *opened = g_file_read(file, NULL, error);
    if (opened == NULL)
      return NULL;
    stream = G_INPUT_STREAM(opened);
    source.fd = G_IS_FILE_DESCRIPTOR_BASED(stream)
                    ? g_file_descriptor_based_get_fd(G_FILE_DESCRIPTOR_BASED(stream))
                    : -1;
  }
  g_autoptr(Secret) input = secret_new();
  gboolean ok = source.fd >= 0 && isatty(source.fd)
                    ? read_typed(&source, input, error)
                    : read_bounded(stream, source.name, input, error);
  return ok ? g_steal_pointer(&input) : NULL;
}

/* The text of --input, read as read_input reads. It must be UTF-8 without a
 * zero byte. */
static Secret *read_text(const Command *command, const char *path, GError **error) {
  const char *name = strcmp(path, "-") == 0 ? "Standard input" : path;
  g_autoptr(Secret) text = read_input(command, "--input", command->words, path, error);
  if (text == NULL)
    return NULL;
  if (memchr(text->data, '\0', text->length) != NULL) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s holds a zero byte", name);
    return NULL;
  }
  if (!g_utf8_validate_len((const char *)text->data, text->length, NULL)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "%s is not valid UTF-8", name);
    return NULL;
  }
  return g_steal_pointer(&text);
}

/* All of @data to standard output, straight from where it is: stdio would
 * keep a copy of a result in its buffer. errno is set on failure. */
static gboolean write_stdout(const void *data, gsize length) {
  const guint8 *rest = data;
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, rest, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FALSE;
    rest += n;
    length -= (gsize)n;
  }
  return TRUE;
}

/* @text, which may hold a secret, wiped and freed. */
static void free_secret_text(gchar *text) {
  if (text != NULL)
    explicit_bzero(text, strlen(text));
  g_free(text);
}

/* @text and a newline, with its control characters escaped as in an error
 * line, but its newlines kept: what a service sends cannot steer the
 * terminal. The escaped copy is wiped. */
static gboolean write_escaped(const gchar *text) {
  gsize size = 4 * strlen(text) + 2;
  gchar *shown = g_malloc(size);
  gsize length = escape_into(text, TRUE, shown);
  shown[length++] = '\n';
  gboolean ok = write_stdout(shown, length);
  int saved_errno = errno;
  explicit_bzero(shown, size);
  g_free(shown);
  errno = saved_errno;
  return ok;
}

/* The result on standard output: a text as it is, or escaped on a terminal;
 * bytes raw (never on a terminal: see run_command), in hex or in base64. */
static gboolean write_result(const Command *command, const Result *result, gboolean hex,
                             gboolean base64, gboolean to_terminal, GError **error) {
  gboolean ok = TRUE;
  if (command->result == GIVES_TEXT && to_terminal) {
    ok = write_escaped(result->text);
  } else if (command->result == GIVES_TEXT) {
    ok = write_stdout(result->text, strlen(result->text)) && write_stdout("\n", 1);
  } else if (command->result == GIVES_BYTES && hex) {
    static const char digits[] = "0123456789abcdef";
    gchar *text = g_malloc(2 * result->length + 1);
    for (gsize i = 0; i < result->length; i++) {
      text[2 * i] = digits[result->bytes[i] >> 4];
      text[2 * i + 1] = digits[result->bytes[i] & 0xf];
    }
    text[2 * result->length] = '\n';
    ok = write_stdout(text, 2 * result->length + 1);
    int saved_errno = errno;
    explicit_bzero(text, 2 * result->length + 1);
    g_free(text);
    errno = saved_errno;
  } else if (command->result == GIVES_BYTES && base64) {
    gchar *text = g_base64_encode(result->bytes, result->length);
    ok = write_stdout(text, strlen(text)) && write_stdout("\n", 1);
    int saved_errno = errno;
    free_secret_text(text);
    errno = saved_errno;
  } else if (command->result == GIVES_BYTES) {
    ok = write_stdout(result->bytes, result->length);
  }
  /* A result that did not reach its reader is a failure, not a success. */
  if (!ok) {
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
    "list and in the shell history. An input that is a terminal (-, /dev/stdin,\n"
    "/dev/tty...) is asked for as one line without echo; a secret of several lines\n"
    "goes in a file. From a file or a pipe, what --input reads is sent byte for\n"
    "byte, a final newline included. On a terminal, text results are escaped and\n"
    "raw result bytes refused.";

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

  /* Raw bytes would reach a terminal as they are, escape sequences and all;
   * refused before anything is asked for or sent. */
  gboolean to_terminal = isatty(STDOUT_FILENO);
  if (command->result == GIVES_BYTES && !hex && !base64 && to_terminal) {
    g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "Raw result bytes are not written to a terminal; nothing was sent. "
                        "Use --hex or --base64, or redirect standard output to a file or a pipe");
    return report_failure(error);
  }

  /* Held for the call, and reached before any input is asked for or read. */
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  if (bus == NULL)
    return report_unreachable_bus(error);

  g_autoptr(Secret) text = NULL;
  if (input_path != NULL && (text = read_text(command, input_path, &error)) == NULL)
    return report_failure(error);
  g_autoptr(Secret) data = NULL;
  g_autoptr(Secret) data2 = NULL;
  if (data_path != NULL &&
      (data = read_input(command, "--data", "DATA", data_path, &error)) == NULL)
    return report_failure(error);
  if (data2_path != NULL &&
      (data2 = read_input(command, "--data2", "DATA2", data2_path, &error)) == NULL)
    return report_failure(error);

  const char *text_word = takes_input && text == NULL ? words[0] : NULL;
  const Request request = {words, text != NULL ? (const char *)text->data : text_word, keystore,
                           data, data2};
  Result result = {NULL, NULL, 0};
  gboolean ok = command->call(&request, &result, &error);
  /* The inputs are done with once the call is. */
  g_clear_pointer(&text, secret_free);
  g_clear_pointer(&data, secret_free);
  g_clear_pointer(&data2, secret_free);
  ok = ok && write_result(command, &result, hex, base64, to_terminal, &error);
  free_secret_text(result.text);
  if (result.bytes != NULL)
    explicit_bzero(result.bytes, result.length);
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

/* GLib's texts have typographic punctuation (…, “ ”). Where the locale's
 * charset cannot show it, as in the C or POSIX locale, GLib would print '?';
 * the text is then written in the charset if it fits, else in ASCII. */
static void print_in_locale(const gchar *text, FILE *stream) {
  g_autofree gchar *converted = NULL;
  if (!g_get_charset(NULL)) {
    converted = g_locale_from_utf8(text, -1, NULL, NULL, NULL);
    if (converted == NULL)
      converted = g_str_to_ascii(text, "C");
  }
  fputs(converted != NULL ? converted : text, stream);
  fflush(stream);
}

static void print_stdout(const gchar *text) { print_in_locale(text, stdout); }

static void print_stderr(const gchar *text) { print_in_locale(text, stderr); }

int main(int argc, char **argv) {
  /* Before any secret is read, until the end: no core, and no other process
   * of the user may read this one's memory or trace it. */
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  setlocale(LC_ALL, "");
  g_set_print_handler(print_stdout);
  g_set_printerr_handler(print_stderr);
  g_set_prgname("keystore-tool");

  gboolean version = FALSE;
  const GOptionEntry entries[] = {
      {.long_name = "version",
       .arg = G_OPTION_ARG_NONE,
       .arg_data = &version,
       .description = "Print the version and exit"},
      {.long_name = NULL},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("COMMAND [OPTION…] [WORD…]");
  g_option_context_add_main_entries(context, entries, NULL);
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
  if (version) {
    g_print("keystore-tool %s\n", KEYSTORE_TOOL_VERSION);
    return EXIT_SUCCESS;
  }
  if (argc < 2)
    return usage_error(NULL, "no command given");

  for (gsize i = 0; i < G_N_ELEMENTS(commands); i++) {
    if (strcmp(argv[1], commands[i].name) == 0)
      return run_command(&commands[i], argc - 1, argv + 1);
  }
  return usage_error(NULL, "unknown command '%s'", argv[1]);
}
