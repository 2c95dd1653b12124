// SPDX-License-Identifier: LGPL-2.1-or-later
/* libkeystore for C++: the functions of keystore.h with standard types, and
 * failures thrown as keystore::Error.
 *
 * Header-only: everything here is inline over the C functions, so the shared
 * library exports nothing more. Texts are std::string_view, byte strings
 * std::span<const std::uint8_t>, and a keystore name is optional (none means
 * the root keystore). Results are std::string or std::vector<std::uint8_t>,
 * owned by the caller; no GLib pointer is handed out.
 *
 * A text with a zero byte inside is refused with G_IO_ERROR_INVALID_ARGUMENT
 * rather than cut short where C would end it; a keystore name with one is
 * refused like any other unacceptable name, with
 * ErrorCode::no_such_keystore. Like the C functions, every call blocks until
 * the service answers, and any thread may call.
 */
#ifndef KEYSTORE_HPP
#define KEYSTORE_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "keystore.hpp needs C++20 (std::span): compile with -std=c++20, or use keystore.h"
#else

#include <gio/gio.h>
#include <keystore.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace keystore {
// Versioned, so that two versions of this header in one program (in two
// libraries, say) stay distinct instead of breaking the one-definition rule.
inline namespace v1 {

// The codes of KEYSTORE_ERROR, the errors the service reports.
enum class ErrorCode : int {
  command = KEYSTORE_ERROR_COMMAND,
  init = KEYSTORE_ERROR_INIT,
  no_such_keystore = KEYSTORE_ERROR_NO_SUCH_KEYSTORE,  // also a refused keystore name
  no_space_left = KEYSTORE_ERROR_NO_SPACE_LEFT,
  not_supported = KEYSTORE_ERROR_NOT_SUPPORTED,
  incompatible_key = KEYSTORE_ERROR_INCOMPATIBLE_KEY,
  invalid_args = KEYSTORE_ERROR_INVALID_ARGS,
  missing_key = KEYSTORE_ERROR_MISSING_KEY,
  undeletable_key = KEYSTORE_ERROR_UNDELETABLE_KEY,
  disabled_by_policy = KEYSTORE_ERROR_DISABLED_BY_POLICY,
  internal = KEYSTORE_ERROR_INTERNAL,
};

// The code's name, such as "missing-key"; empty for a value outside the enum.
[[nodiscard]] constexpr std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::command:
      return "command";
    case ErrorCode::init:
      return "init";
    case ErrorCode::no_such_keystore:
      return "no-such-keystore";
    case ErrorCode::no_space_left:
      return "no-space-left";
    case ErrorCode::not_supported:
      return "not-supported";
    case ErrorCode::incompatible_key:
      return "incompatible-key";
    case ErrorCode::invalid_args:
      return "invalid-args";
    case ErrorCode::missing_key:
      return "missing-key";
    case ErrorCode::undeletable_key:
      return "undeletable-key";
    case ErrorCode::disabled_by_policy:
      return "disabled-by-policy";
    case ErrorCode::internal:
      return "internal";
  }
  return {};
}

// A failed call: the GError's domain, code and message. what() and operator<<
// give "MESSAGE (DOMAIN, CODE)", with a keystore code by name. Of default
// visibility, so that one shared object built with -fvisibility=hidden can
// throw it and another catch it: both then see one type.
class [[gnu::visibility("default")]] Error : public std::runtime_error {
 public:
  Error(GQuark domain, int code, std::string_view message)
      : std::runtime_error(describe(domain, code, message)),
        domain_(domain),
        code_(code),
        message_length_(message.size()) {}

  GQuark domain() const noexcept { return domain_; }

  // The code of a KEYSTORE_ERROR; empty in any other domain.
  std::optional<ErrorCode> code() const noexcept {
    if (domain_ == KEYSTORE_ERROR && !to_string(static_cast<ErrorCode>(code_)).empty())
      return static_cast<ErrorCode>(code_);
    return std::nullopt;
  }

  // The code as GLib has it, in any domain (a GIOErrorEnum for G_IO_ERROR).
  int raw_code() const noexcept { return code_; }

  std::string message() const { return std::string(what(), message_length_); }

  // Like g_error_matches().
  bool matches(GQuark domain, int code) const noexcept {
    return domain_ == domain && code_ == code;
  }
  bool matches(ErrorCode code) const noexcept { return this->code() == code; }

 private:
  static std::string describe(GQuark domain, int code, std::string_view message) {
    const char *domain_name = g_quark_to_string(domain);
    std::string code_name;
    if (domain == KEYSTORE_ERROR)
      code_name = to_string(static_cast<ErrorCode>(code));
    if (code_name.empty())
      code_name = std::to_string(code);
    std::string text(message);
    text += " (";
    text += domain_name != nullptr ? domain_name : "unknown domain";
    text += ", ";
    text += code_name;
    text += ")";
    return text;
  }

  // No string members besides the base's, so that copying never throws.
  GQuark domain_;
  int code_;
  std::size_t message_length_;
};

inline std::ostream &operator<<(std::ostream &out, const Error &error) {
  return out << error.what();
}

namespace detail {

struct GFree {
  void operator()(void *pointer) const noexcept { g_free(pointer); }
};
struct ErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// Throws `error`, which it frees.
[[noreturn]] inline void raise(GError *error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  if (!owned)
    throw Error(G_IO_ERROR, G_IO_ERROR_FAILED, "Call failed without an error");
  throw Error(owned->domain, owned->code, owned->message);
}

// A text as C takes it. C would end it at a zero byte and send the rest
// unseen, so a zero byte inside is refused instead.
inline std::string c_text(std::string_view text, const char *argument) {
  if (text.find('\0') != std::string_view::npos) {
    throw Error(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                std::string("Argument '") + argument + "' contains a zero byte");
  }
  return std::string(text);
}

// A keystore name as C takes it: NULL for the root keystore.
class KeystoreName {
 public:
  explicit KeystoreName(std::optional<std::string_view> name) {
    if (!name)
      return;
    // Cut at the zero byte, the name could be a valid one the caller did
    // not mean; refuse it as the library refuses every other bad name.
    if (name->find('\0') != std::string_view::npos)
      throw Error(KEYSTORE_ERROR, KEYSTORE_ERROR_NO_SUCH_KEYSTORE, "No such keystore");
    name_ = std::string(*name);
  }
  const char *get() const noexcept { return name_ ? name_->c_str() : nullptr; }

 private:
  std::optional<std::string> name_;
};

// Runs `call` with a text out-parameter and returns the text.
template <typename Call>
std::string text_result(Call &&call) {
  gchar *output = nullptr;
  GError *error = nullptr;
  const bool ok = call(&output, &error);
  std::unique_ptr<gchar, GFree> owned(output);
  if (!ok)
    raise(error);
  return owned ? std::string(owned.get()) : std::string();
}

// Runs `call` with byte out-parameters and returns the bytes.
template <typename Call>
std::vector<std::uint8_t> bytes_result(Call &&call) {
  guint8 *output = nullptr;
  gsize output_len = 0;
  GError *error = nullptr;
  const bool ok = call(&output, &output_len, &error);
  std::unique_ptr<guint8, GFree> owned(output);
  if (!ok)
    raise(error);
  if (!owned)
    return {};
  return std::vector<std::uint8_t>(owned.get(), owned.get() + output_len);
}

using TextFunction = gboolean (*)(const gchar *, const gchar *, gchar **, GError **);
using RootTextFunction = gboolean (*)(const gchar *, gchar **, GError **);
using OneArrayFunction = gboolean (*)(const gchar *, const gchar *, const guint8 *, gsize,
                                      guint8 **, gsize *, GError **);
using TwoArrayFunction = gboolean (*)(const gchar *, const gchar *, const guint8 *, gsize,
                                      const guint8 *, gsize, guint8 **, gsize *, GError **);

inline std::string call(TextFunction function, std::string_view input,
                        std::optional<std::string_view> keystore) {
  const std::string c_input = c_text(input, "input");
  const KeystoreName name(keystore);
  return text_result([&](gchar **output, GError **error) {
    return function(c_input.c_str(), name.get(), output, error);
  });
}

inline std::string call(RootTextFunction function, std::string_view input) {
  const std::string c_input = c_text(input, "input");
  return text_result(
      [&](gchar **output, GError **error) { return function(c_input.c_str(), output, error); });
}

inline std::vector<std::uint8_t> call(OneArrayFunction function, std::string_view param1,
                                      std::string_view param2, std::span<const std::uint8_t> data) {
  const std::string c_param1 = c_text(param1, "param1");
  const std::string c_param2 = c_text(param2, "param2");
  return bytes_result([&](guint8 **output, gsize *output_len, GError **error) {
    return function(c_param1.c_str(), c_param2.c_str(), data.data(), data.size(), output,
                    output_len, error);
  });
}

inline std::vector<std::uint8_t> call(TwoArrayFunction function, std::string_view param1,
                                      std::string_view param2, std::span<const std::uint8_t> data1,
                                      std::span<const std::uint8_t> data2) {
  const std::string c_param1 = c_text(param1, "param1");
  const std::string c_param2 = c_text(param2, "param2");
  return bytes_result([&](guint8 **output, gsize *output_len, GError **error) {
    return function(c_param1.c_str(), c_param2.c_str(), data1.data(), data1.size(), data2.data(),
                    data2.size(), output, output_len, error);
  });
}

// C's NULL for the root keystore: a null pointer, or an integer as g++'s NULL
// is. As a name it would make a std::string_view of a null pointer.
template <typename T>
concept NullName = std::is_null_pointer_v<T> || std::is_integral_v<T>;

template <typename T>
void refuse_null_name() {
  static_assert(!NullName<T>,
                "keystore: for the root keystore pass std::nullopt, or no keystore at all, "
                "not nullptr or NULL");
}

}  // namespace detail

// Key management. A keystore name is 1 to 64 ASCII letters, digits or
// underscores; none means the root keystore.

[[nodiscard]] inline std::string protect_key(
    std::string_view input, std::optional<std::string_view> keystore = std::nullopt) {
  return detail::call(keystore_protect_key, input, keystore);
}

[[nodiscard]] inline std::string generate_key_pair(
    std::string_view input, std::optional<std::string_view> keystore = std::nullopt) {
  return detail::call(keystore_generate_key_pair, input, keystore);
}

[[nodiscard]] inline std::string protect_aes_key(
    std::span<const std::uint8_t> data, std::optional<std::string_view> keystore = std::nullopt) {
  const detail::KeystoreName name(keystore);
  return detail::text_result([&](gchar **output, GError **error) {
    return keystore_protect_aes_key(data.data(), data.size(), name.get(), output, error);
  });
}

// A keystore of nullptr or NULL fails to compile, pointing to std::nullopt.
template <detail::NullName Null>
std::string protect_key(std::string_view, Null) {
  detail::refuse_null_name<Null>();
  return {};
}
template <detail::NullName Null>
std::string generate_key_pair(std::string_view, Null) {
  detail::refuse_null_name<Null>();
  return {};
}
template <detail::NullName Null>
std::string protect_aes_key(std::span<const std::uint8_t>, Null) {
  detail::refuse_null_name<Null>();
  return {};
}

// Any answer of the service that is not an error counts as success.
inline void delete_key(std::string_view input) {
  const std::string c_input = detail::c_text(input, "input");
  GError *error = nullptr;
  if (!keystore_delete_key(c_input.c_str(), &error))
    detail::raise(error);
}

[[nodiscard]] inline std::string get_reference_key(std::string_view input) {
  return detail::call(keystore_get_reference_key, input);
}

[[nodiscard]] inline std::string get_certificate_chain(std::string_view input) {
  return detail::call(keystore_get_certificate_chain, input);
}

// Cryptographic operations, always on the root keystore.

[[nodiscard]] inline std::vector<std::uint8_t> rsa_decrypt(std::string_view param1,
                                                           std::string_view param2,
                                                           std::span<const std::uint8_t> data) {
  return detail::call(keystore_rsa_decrypt, param1, param2, data);
}

[[nodiscard]] inline std::vector<std::uint8_t> ec_sign(std::string_view param1,
                                                       std::string_view param2,
                                                       std::span<const std::uint8_t> data) {
  return detail::call(keystore_ec_sign, param1, param2, data);
}

[[nodiscard]] inline std::vector<std::uint8_t> ec_derive_key(std::string_view param1,
                                                             std::string_view param2,
                                                             std::span<const std::uint8_t> data) {
  return detail::call(keystore_ec_derive_key, param1, param2, data);
}

[[nodiscard]] inline std::vector<std::uint8_t> aes_encrypt(std::string_view param1,
                                                           std::string_view param2,
                                                           std::span<const std::uint8_t> data1,
                                                           std::span<const std::uint8_t> data2) {
  return detail::call(keystore_aes_encrypt, param1, param2, data1, data2);
}

[[nodiscard]] inline std::vector<std::uint8_t> aes_decrypt(std::string_view param1,
                                                           std::string_view param2,
                                                           std::span<const std::uint8_t> data1,
                                                           std::span<const std::uint8_t> data2) {
  return detail::call(keystore_aes_decrypt, param1, param2, data1, data2);
}

// Holds GLib's shared system-bus connection while it lives. GLib keeps that
// connection only while someone holds it; without a holder, each call may
// connect anew, which measured about 2.2 times the time of a call on a held
// connection. Calls made from any thread meanwhile reuse it.
class [[nodiscard]] Session {
 public:
  // Connects to the system bus, or throws Error.
  [[nodiscard]] Session() {
    GError *error = nullptr;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!connection_)
      detail::raise(error);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  // A moved-from Session holds nothing.
  Session(Session &&) noexcept = default;
  Session &operator=(Session &&) noexcept = default;
  ~Session() = default;

 private:
  std::unique_ptr<GDBusConnection, detail::ObjectUnref> connection_;
};

}  // namespace v1
}  // namespace keystore

#endif /* C++20 */
#endif /* KEYSTORE_HPP */
