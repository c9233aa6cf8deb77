#include "httpd/wire.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "common/text.h"

namespace vorl::httpd::wire {

void GrowingBody::reader::grow(std::size_t need) {
  if (need <= body_.capacity()) return;
  // Doubling keeps the copies few; a declared length caps the capacity.
  std::size_t want = std::max(need, body_.capacity() * 2);
  if (declared_ >= need && want > declared_) want = static_cast<std::size_t>(declared_);
  body_.reserve(want);
}

void applyLimits(RequestParser& parser, const Limits& limits) {
  parser.header_limit(limits.maxHeaderBytes);
  parser.body_limit(limits.maxBodyBytes);
}

bool declaresTooMuch(const RequestParser& parser, const Limits& limits) {
  auto len = parser.content_length();
  return len && *len > limits.maxBodyBytes;
}

std::optional<Refusal> refusalFor(const boost::beast::error_code& ec) {
  if (ec == http::error::body_limit) return Refusal{413, "request body too large"};
  if (ec == http::error::header_limit) return Refusal{431, "request header too large"};
  const bool httpError = ec.category() == http::make_error_code(http::error::bad_target).category();
  if (httpError && ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::short_read) {
    return Refusal{400, "malformed HTTP request"};
  }
  return std::nullopt;
}

std::optional<Refusal> headerRefusal(const RequestMessage& msg) {
  if (msg.count(http::field::transfer_encoding) > 0) {
    // The codings of every Transfer-Encoding line, in order: the last must be chunked.
    std::string_view last;
    auto [from, to] = msg.equal_range(http::field::transfer_encoding);
    for (auto it = from; it != to; ++it) {
      last = {};
      for (const auto& coding : http::token_list(it->value())) last = std::string_view(coding.data(), coding.size());
    }
    if (!text::equalFold(last, "chunked")) return Refusal{400, "transfer encoding must end in chunked"};
  }
  const std::size_t hosts = msg.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return Refusal{400, "exactly one Host header is required"};
  if (msg.count(http::field::authorization) > 1) return Refusal{400, "more than one Authorization header"};
  return std::nullopt;
}

Request requestFrom(RequestMessage& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (auto it = msg.find(http::field::authorization); it != msg.end()) req.authorization = std::string(it->value());
  for (auto [it, end] = msg.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!req.forwardedFor.empty()) req.forwardedFor += ',';
    req.forwardedFor.append(it->value().data(), it->value().size());
  }
  req.body = std::move(msg.body());
  return req;
}

Framing framingOf(const RequestMessage& msg) {
  return Framing{msg.version(), msg.method() == http::verb::head, msg.keep_alive()};
}

bool fillResponse(Response& res, Reply& reply, const Framing& framing, bool close) {
  res.version(framing.version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(reply.status));
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(framing.keepAlive && !close);
  const bool hasBody = reply.status != 204 && reply.status != 304;
  if (hasBody) res.content_length(reply.bodySize());
  if (!hasBody || framing.head) return false;
  if (reply.shared) return true;
  res.body() = std::move(reply.body);
  return false;
}

}  // namespace vorl::httpd::wire
