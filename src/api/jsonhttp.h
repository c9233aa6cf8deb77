#pragma once
// How the commands and the node's tunnel books talk to the control plane: one
// JSON record (or list) each way over HTTP, bound to the caller's context. A
// refusal (a status outside 2xx) becomes the error "STATUS LINE: TEXT" with
// the server's first 1024 bytes, trimmed, whose code carries the status
// (http::statusOf). No retries and no logging: the caller decides.
// Kept apart from `protocol` (pure records and texts) and `common` (which
// knows no records), so that every module that calls the control plane can.

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "protocol/codec.h"

namespace vorl::api {

// The first text that is not empty, or the empty text: flag, then
// configuration file, then built-in default.
template <class... Texts>
std::string firstNonEmpty(const Texts&... texts) {
  for (std::string_view t : std::initializer_list<std::string_view>{texts...}) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// The control URL without its trailing slashes, then the route path.
std::string controlURL(std::string_view base, std::string_view path);

// Extra request headers (name, value), such as an Authorization header.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A query value percent-encoded: unreserved bytes stay, a space is "+".
std::string queryValue(std::string_view value);

namespace detail {
// Sends the request; on 2xx gives the body (empty when not wanted), on any
// other status the refusal error.
Result<std::string> exchange(const Context& ctx, std::string_view method, const std::string& url, std::string body,
                             bool wantBody, const Headers& headers = {});
// GET for a lookup; a refusal is "control plane returned STATUS LINE" (its
// text not used), an answer beyond `maxBody` is "control plane answer too large".
Result<std::string> lookup(const Context& ctx, const std::string& url, std::size_t maxBody);
}  // namespace detail

// GET url and decode one JSON value into `out`, as the lists of relays and
// sessions are looked up (see detail::lookup for the errors).
template <class T>
Status fetchJSON(const Context& ctx, const std::string& url, T& out,
                 std::size_t maxBody = std::numeric_limits<std::size_t>::max()) {
  auto body = detail::lookup(ctx, url, maxBody);
  if (!body) return fail(std::move(body.error()));
  return protocol::decode(*body, out, protocol::Trailing::Ignore);
}

// GET url and decode one JSON value into `out`; what follows it is ignored.
template <class T>
Status getJSON(const Context& ctx, const std::string& url, T& out) {
  auto body = detail::exchange(ctx, "GET", url, {}, true);
  if (!body) return fail(std::move(body.error()));
  return protocol::decode(*body, out, protocol::Trailing::Ignore);
}

// POST `in` as JSON and decode the answer into `out`.
template <class In, class Out>
Status postJSON(const Context& ctx, const std::string& url, const In& in, Out& out, const Headers& headers = {}) {
  auto body = detail::exchange(ctx, "POST", url, protocol::encode(in), true, headers);
  if (!body) return fail(std::move(body.error()));
  return protocol::decode(*body, out, protocol::Trailing::Ignore);
}

// POST `in` as JSON; any 2xx answer succeeds and its body is never read.
template <class In>
Status postJSON(const Context& ctx, const std::string& url, const In& in) {
  auto body = detail::exchange(ctx, "POST", url, protocol::encode(in), false);
  if (!body) return fail(std::move(body.error()));
  return {};
}

}  // namespace vorl::api
