/*
 * Builds URLs on the control plane and runs one HTTP exchange for the JSON helpers. exchange fills
 * a request, sends it under the caller's context, and turns any status outside 200–299 into an
 * error built from the response. When the caller does not want the body, a success body is skipped
 * and a refusal is read only up to a fixed limit.
 */
#include "cli/jsonhttp.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/http.h"
#include "common/text.h"

namespace vorl::cli {

std::string controlURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

namespace detail {

Result<std::string> exchange(const Context& ctx, std::string_view method, const std::string& url, std::string body,
                             bool wantBody, const Headers& headers) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  // Caller headers come after this one, so a caller's Content-Type is sent as a second header and
  // does not replace it.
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
}  // namespace vorl::cli
