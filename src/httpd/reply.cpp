/*
 * Small helpers for handlers: header lookup and replacement across a Reply's fixed fields and its
 * header list, builders for JSON and plain-text replies, a shared never-cancelled context, and
 * lookup of one query parameter.
 */
#include "common/text.h"
#include "httpd/httpd.h"

namespace vorl::httpd {

Context neverCancelled() {
  // Built once, on the first call; later calls return copies of this one context instead of making
  // a new one.
  static const Context never = Context::background();
  return never;
}

void Reply::set(std::string_view name, std::string value) {
  // Clearing the field leaves the list entry as the only Content-Type, which header() finds first.
  if (text::equalFold(name, "Content-Type")) contentType = {};
  for (auto& [k, v] : headers) {
    if (text::equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  // The fixed fields are searched only after the list, so a value given to set() wins.
  if (text::equalFold(name, "Content-Type")) return contentType;
  if (text::equalFold(name, "X-Content-Type-Options") && nosniff) return "nosniff";
  return {};
}

void writeJSON(Reply& reply, std::string_view json) {
  reply.status = 200;
  reply.contentType = kJSONType;
  reply.body.assign(json);
  reply.body.push_back('\n');
}

Reply errorReply(int status, std::string_view text) {
  Reply reply;
  reply.status = status;
  reply.contentType = kTextPlainType;
  reply.nosniff = true;
  // One allocation for the text and its line feed.
  reply.body.reserve(text.size() + 1);
  reply.body.assign(text);
  reply.body.push_back('\n');
  return reply;
}

Reply notFoundReply() { return errorReply(404, kPageNotFound); }

std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  std::string k, v;
  const text::PercentDecoding query{.plusIsSpace = true};
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs (as in "a=1&&b=2") and any pair holding ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // The key is compared after decoding, so "%61=1" matches "a"; for "/x?a=1&a=2" and key "a" the
    // result is "1".
    if (!text::percentDecode(rawKey, k, query) || k != key) continue;
    if (!text::percentDecode(rawValue, v, query)) continue;
    return v;
  }
  return {};
}

}  // namespace vorl::httpd
