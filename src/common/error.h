#pragma once
// Errors are values: an exact text, an optional cause and an optional system code.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace vorl {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // "prefix: cause" keeping the cause, like a wrapped error.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A text of its own that still keeps `cause` (a fixed format around it).
  static Error withCause(std::string message, const Error& cause);
  // An error built from a system error code; the text is the platform's.
  static Error fromErrno(int err, std::string_view prefix = {});
  static Error fromCode(std::error_code code, std::string_view prefix = {});

  // The same error marked with a code of its own (a kind a caller tells
  // apart); the causes keep theirs.
  Error withCode(std::error_code code) const;

  const std::string& message() const { return message_; }
  const std::error_code& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any cause carries the given system code.
  bool is(std::errc e) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace vorl
