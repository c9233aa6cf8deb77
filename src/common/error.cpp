/*
 * Builds Error values: wrapping prefixes the text and keeps a shared copy of the cause along with
 * its code, and is() walks that cause chain looking for a system code.
 */
#include "common/error.h"

#include <cstring>

#include "common/text.h"

namespace vorl {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message_, cause.code_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message), cause.code_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCode(std::error_code code) const {
  Error e = *this;
  e.code_ = code;
  return e;
}

Error Error::fromErrno(int err, std::string_view prefix) {
  return fromCode(std::error_code(err, std::generic_category()), prefix);
}

Error Error::fromCode(std::error_code code, std::string_view prefix) {
  // strerror-style texts start with a capital; ours are lowercase.
  std::string text = text::lowerFirst(code.message());
  if (!prefix.empty()) text = std::string(prefix) + ": " + text;
  return Error(std::move(text), code);
}

bool Error::is(std::errc e) const {
  for (const Error* p = this; p != nullptr; p = p->cause()) {
    // Compared through std::errc's error condition, so a generic code built from ENOENT matches
    // std::errc::no_such_file_or_directory.
    if (p->code_ == e) return true;
  }
  return false;
}

}  // namespace vorl
