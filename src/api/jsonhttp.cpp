/*
 * Builds control-plane URLs and query values, and sends requests through http::send. A 2xx answer
 * yields its body, and any other status becomes an error. lookup is a size-capped GET whose
 * refusal names only the status line. exchange carries any method with a JSON body and the
 * caller's headers.
 */
#include "api/jsonhttp.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/http.h"
#include "common/text.h"

namespace vorl::api {

std::string controlURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

std::string queryValue(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Every other byte becomes an uppercase %XX escape, including each byte of a UTF-8 sequence:
      // "é" (C3 A9) gives "%C3%A9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace detail {

Result<std::string> lookup(const Context& ctx, const std::string& url, std::size_t maxBody) {
  http::Request req;
  req.url = url;
  http::Options opts;
  opts.maxBody = maxBody;
  auto resp = http::send(ctx, req, opts);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return fail(Error(fmt::format("control plane returned {}", resp->statusLine),
                      std::error_code(resp->status, http::statusCategory())));
  }
  // Checked after the status, so an oversized refusal still reports its status line rather than
  // its size.
  if (resp->truncated) return fail("control plane answer too large");
  return std::move(resp->body);
}

Result<std::string> exchange(const Context& ctx, std::string_view method, const std::string& url, std::string body,
                             bool wantBody, const Headers& headers) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  // The content type comes first, and the caller's headers follow it in their own order.
  if (method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.body = std::move(body);
  http::Options opts;
  if (!wantBody) {
    // Only a refusal is read then, and only as far as its text is used.
    opts.skipSuccessBody = true;
    opts.maxBody = http::kRefusalBytes;
  }
  auto resp = http::send(ctx, req, opts);
  if (!resp) return fail(std::move(resp.error()));
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return fail(http::refusal(*resp));
}

}  // namespace detail
}  // namespace vorl::api
