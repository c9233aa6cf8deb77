#pragma once
// The connection text: our own pool setting is taken out of it before libpq
// sees it, and the passwords it holds are known so that no error text built
// from it ever shows one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorl::control::postgres {

// The connection-text parameter that sets the pool size (key=value form or a
// URL query parameter); libpq never sees it.
inline constexpr std::string_view kPoolSizeParameter = "vorl_pool_size";
inline constexpr std::size_t kDefaultPoolSize = 8;
inline constexpr std::size_t kMaxPoolSize = 1000;

struct ConnectionSettings {
  // What libpq receives: the parsed options written back in key=value form,
  // without our own parameter.
  std::string conninfo;
  bool hasConnectTimeout = false;
  std::size_t poolSize = kDefaultPoolSize;
  // Every text of the connection text that may be a password; masked in errors.
  std::vector<std::string> secrets;
};

// Parses the URL form and the key=value form. Errors never show a password.
Result<ConnectionSettings> parseConnectionText(std::string_view text);

// The texts of `text` that may be a password: the password option in either
// form (as written and decoded), the password part of a URL's user
// information, and a bare word that follows an unquoted password.
std::vector<std::string> passwordsIn(std::string_view text);

// `message` with every occurrence of every secret replaced by "xxxxx".
std::string redact(std::string message, const std::vector<std::string>& secrets);

// One line from a libpq or server message: lines trimmed and joined with
// "; ", and the server's severity prefix ("ERROR:  ") dropped.
std::string oneLine(std::string_view message);

// `message` with every double-quoted value longer than an excerpt cut to
// one: a database message may repeat a stored or sent value whole.
std::string shortenQuoted(std::string_view message);

}  // namespace vorl::control::postgres
