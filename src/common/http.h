#pragma once
// A small HTTP client over libcurl. Every request is bound to a Context: its
// deadline becomes the transfer's time-out and its cancellation aborts the
// transfer. No retries, no logging; callers decide.

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vorl::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string statusLine;  // code and reason phrase as received, e.g. "400 Bad Request"
  std::string body;        // at most Options::maxBody bytes
  bool truncated = false;  // the body was longer than maxBody
  std::string retryAfter;  // the Retry-After header's value, trimmed; empty when none
};

struct Options {
  // The body beyond this many bytes is not read.
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
  // An overall time-out of the client itself, besides the context's deadline.
  std::optional<std::chrono::milliseconds> timeout;
  // Read no body at all when the status is 2xx.
  bool skipSuccessBody = false;
};

Result<Response> send(const Context& ctx, const Request& request, const Options& options = {});

// Errors made from an answer's status carry it as their code in this
// category, so a caller can tell a refusal (4xx) from a failure worth retrying.
const std::error_category& statusCategory();
// The HTTP status behind an error, or 0 when it came from the transport.
int statusOf(const Error& e);
// A request that got no answer at all (no connection, a time-out, the end
// of its context, a broken transfer) fails with a code in this category.
const std::error_category& transportCategory();
bool unanswered(const Error& e);
// The wait a refusal asked for with Retry-After in whole seconds, when it
// named one (a date is not read).
std::optional<std::chrono::seconds> retryAfterOf(const Error& e);

// How a refusal (a status outside 2xx) reads: "STATUS LINE: TEXT" with the
// first kRefusalBytes of the answer, trimmed; its code carries the status.
// Its cause is the trimmed text alone, with the same code.
inline constexpr std::size_t kRefusalBytes = 1024;
Error refusal(const Response& response);

// A status with its usual reason phrase, "404 Not Found", as a status line
// reads (the code alone when it has none): for a status that came without
// a line of its own, such as one outcome in an answer of many.
std::string statusLine(int status);

}  // namespace vorl::http
