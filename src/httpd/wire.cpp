/*
 * Turns the bytes of one connection into a request, and a reply into header bytes. RequestParser
 * receives Beast's parse callbacks and keeps the request line, the few header facts that
 * headerRefusal checks, and a body grown in place. put drives the parser over a read buffer, first
 * only to the end of the header and later through the body, so declaresTooMuch and headerRefusal
 * can act in between. refusalFor maps read errors to a status; requestFrom and framingOf take the
 * results out; writeHead renders the reply's status line and headers.
 */
#include "httpd/wire.h"

#include <algorithm>
#include <charconv>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include "common/text.h"

namespace vorl::httpd::wire {

namespace beast = boost::beast;

// With eager off, a put call stops at the end of the header instead of running on into the body;
// put sets it on each call.
RequestParser::RequestParser() { eager(false); }

void RequestParser::on_request_impl(http::verb verb, beast::string_view method, beast::string_view target, int version,
                                    beast::error_code& ec) {
  verb_ = verb;
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  // Beast gives ten times the major version plus the minor, so HTTP/1.1 is 11 and HTTP/1.0 is 10,
  // the values headerRefusal and writeHead compare.
  version_ = static_cast<unsigned>(version);
  ec = {};
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                                  beast::error_code& ec) {
  ec = {};
  switch (name) {
    case http::field::unknown:
      // The name is matched by its text, ignoring case, and every occurrence is kept: lines "a"
      // and "b" give "a,b".
      if (text::equalFold(std::string_view(nameText.data(), nameText.size()), "X-Forwarded-For")) {
        if (!forwardedFor.empty()) forwardedFor += ',';
        forwardedFor.append(value.data(), value.size());
      }
      break;
    case http::field::host:
      ++hosts;
      break;
    case http::field::expect:
      expectContinue = text::equalFold(std::string_view(value.data(), value.size()), "100-continue");
      break;
    case http::field::authorization:
      // Only the first value is kept; the count lets headerRefusal reject a second one.
      if (++authorizations == 1) authorization.assign(value.data(), value.size());
      break;
    case http::field::transfer_encoding: {
      // The codings of every Transfer-Encoding line, in order: the last counts.
      transferEncoding = true;
      std::string_view last;
      for (const auto& coding : http::token_list(value)) last = std::string_view(coding.data(), coding.size());
      // Each line overwrites the flag, so lines "gzip, chunked" then "gzip" leave it false; a line
      // with no token compares an empty coding and also leaves it false.
      lastCodingChunked = text::equalFold(last, "chunked");
      break;
    }
    default:
      break;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
  declared_ = length ? *length : 0;
  ec = {};
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  append(body);
  ec = {};
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  append(body);
  ec = {};
  return body.size();
}

void RequestParser::append(beast::string_view bytes) {
  const std::size_t need = body_.size() + bytes.size();
  if (need > body_.capacity()) {
    // Doubling keeps the copies few; a declared length caps the capacity.
    std::size_t want = std::max(need, body_.capacity() * 2);
    // With 1000 declared, capacity 800 and need 900 give want 1600, capped to 1000. The cap holds
    // only while the declared length covers need; a chunked body leaves declared_ at zero, so it
    // just doubles.
    if (declared_ >= need && want > declared_) want = static_cast<std::size_t>(declared_);
    body_.reserve(want);
  }
  body_.append(bytes.data(), bytes.size());
}

void applyLimits(RequestParser& parser, const Limits& limits) {
  parser.header_limit(limits.maxHeaderBytes);
  parser.body_limit(limits.maxBodyBytes);
  parser.headerLimit_ = limits.maxHeaderBytes;
}

void put(RequestParser& parser, beast::flat_buffer& in, bool bodyToo, beast::error_code& ec) {
  ec = {};
  // Off while only the header is wanted, so the parser halts at its end and leaves the body bytes
  // in `in`.
  parser.eager(bodyToo);
  while (in.size() > 0 && !parser.is_done() && (bodyToo || !parser.is_header_done())) {
    const bool header = !parser.is_header_done();
    const std::size_t n = parser.put(in.data(), ec);
    in.consume(n);
    if (header && (!ec || ec == http::error::need_more)) {
      parser.headerTaken_ += n;
      const bool done = parser.is_header_done();
      // Bytes still buffered count against an unfinished header, since they can only lengthen it.
      const std::size_t seen = parser.headerTaken_ + (done ? 0 : in.size());
      // The limit over the whole header: a finished one may end at it, an unfinished one may not reach it.
      if (done ? seen > parser.headerLimit_ : seen >= parser.headerLimit_) {
        ec = http::error::header_limit;
        return;
      }
    }
    if (ec == http::error::need_more) {
      ec = {};
      return;
    }
    if (ec || n == 0) return;
  }
}

bool declaresTooMuch(const RequestParser& parser, const Limits& limits) {
  auto len = parser.content_length();
  return len && *len > limits.maxBodyBytes;
}

std::optional<Refusal> refusalFor(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return Refusal{413, "request body too large"};
  if (ec == http::error::header_limit) return Refusal{431, "request header too large"};
  const bool httpError = ec.category() == http::make_error_code(http::error::bad_target).category();
  // A stream that ends early gets no reply, and neither does an error outside Beast's HTTP
  // category, such as a socket error.
  if (httpError && ec != http::error::end_of_stream && ec != http::error::partial_message &&
      ec != http::error::short_read) {
    return Refusal{400, "malformed HTTP request"};
  }
  return std::nullopt;
}

std::optional<Refusal> headerRefusal(const RequestParser& parser) {
  if (parser.transferEncoding && !parser.lastCodingChunked) {
    return Refusal{400, "transfer encoding must end in chunked"};
  }
  if (parser.hosts > 1 || (parser.hosts == 0 && parser.version() >= 11)) {
    return Refusal{400, "exactly one Host header is required"};
  }
  if (parser.authorizations > 1) return Refusal{400, "more than one Authorization header"};
  return std::nullopt;
}

Request requestFrom(RequestParser& parser) {
  Request req;
  req.method = std::move(parser.method_);
  req.target = std::move(parser.target_);
  req.authorization = std::move(parser.authorization);
  req.forwardedFor = std::move(parser.forwardedFor);
  req.body = std::move(parser.body());
  return req;
}

Framing framingOf(const RequestParser& parser) {
  return Framing{parser.version(), parser.verb() == http::verb::head, parser.keep_alive()};
}

namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  // A 64-bit value has at most 20 decimal digits, so the 24-byte buffer always holds it.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

// A header value never ends a line early, whatever a handler put in it.
void appendValue(std::string& out, std::string_view value) {
  const std::size_t from = out.size();
  out.append(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

}  // namespace

bool writeHead(std::string& out, const Reply& reply, const Framing& framing, bool close) {
  out.clear();
  const bool http10 = framing.version == 10;
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  appendNumber(out, static_cast<std::uint64_t>(reply.status));
  out += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!reply.contentType.empty()) {
    out += "Content-Type: ";
    appendValue(out, reply.contentType);
    out += "\r\n";
  }
  if (reply.nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  // Appended as given, without the CR and LF replacement the other values get.
  out += reply.fixedLines;
  for (const auto& [name, value] : reply.headers) {
    appendValue(out, name);
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
  }
  const bool keepAlive = framing.keepAlive && !close;
  // Persistence is HTTP/1.1's default and not HTTP/1.0's, so each version only names the case that
  // differs from its default.
  if (!http10 && !keepAlive) out += "Connection: close\r\n";
  if (http10 && keepAlive) out += "Connection: keep-alive\r\n";
  // A HEAD reply still carries the Content-Length its body would have; only the return value holds
  // the body back.
  const bool hasBody = reply.status != 204 && reply.status != 304;
  if (hasBody) {
    out += "Content-Length: ";
    appendNumber(out, reply.bodySize());
    out += "\r\n";
  }
  out += "\r\n";
  return hasBody && !framing.head;
}

}  // namespace vorl::httpd::wire
