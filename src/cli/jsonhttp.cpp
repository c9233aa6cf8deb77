#include "cli/jsonhttp.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/http.h"
#include "common/text.h"

namespace vorl::cli {

namespace {
constexpr std::size_t kRefusalBytes = 1024;
}

std::string controlURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

namespace detail {

Result<std::string> exchange(const Context& ctx, std::string_view method, const std::string& url,
                             std::string body, bool wantBody, const Headers& headers) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  if (method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.body = std::move(body);
  http::Options opts;
  if (!wantBody) {
    // Only a refusal is read then, and only as far as its text is used.
    opts.skipSuccessBody = true;
    opts.maxBody = kRefusalBytes;
  }
  auto resp = http::send(ctx, req, opts);
  if (!resp) return fail(std::move(resp.error()));
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  // Cut first, then trim: the text is the server's first bytes.
  std::string_view text(resp->body);
  text = text::trim(text.substr(0, std::min(text.size(), kRefusalBytes)));
  return fail(Error(fmt::format("{}: {}", resp->statusLine, text), std::error_code(resp->status, http::statusCategory())));
}

}  // namespace detail
}  // namespace vorl::cli
