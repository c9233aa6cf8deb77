#pragma once
// The Beast-level steps of one connection, as plain functions: the server's
// sessions and the HTTP fuzz target run exactly this code. Only those two
// include this header (it pulls in Boost.Beast).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "httpd/httpd.h"

namespace vorl::httpd::wire {

namespace http = boost::beast::http;

// Beast's request parser, keeping only what the server needs of a header
// (no field is stored on its own) and the body in a string that grows with
// what arrived, never beyond the declared length: a connection that sends a
// header and stalls costs no more than what it sent.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser();

  std::string_view method() const { return method_; }
  http::verb verb() const { return verb_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  std::string& body() { return body_; }

  // What the header rules need (see headerRefusal).
  unsigned hosts = 0;
  unsigned authorizations = 0;
  bool transferEncoding = false;
  bool lastCodingChunked = false;
  bool expectContinue = false;  // Expect: 100-continue
  std::string authorization;
  std::string forwardedFor;  // every X-Forwarded-For, joined by commas

 private:
  friend Request requestFrom(RequestParser& parser);
  friend void applyLimits(RequestParser& parser, const Limits& limits);
  friend void put(RequestParser& parser, boost::beast::flat_buffer& in, bool bodyToo, boost::beast::error_code& ec);

  void on_request_impl(http::verb verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  void append(boost::beast::string_view bytes);

  http::verb verb_ = http::verb::unknown;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  std::string body_;
  std::uint64_t declared_ = 0;
  // The parser checks its header limit against what one call sees, but it
  // takes whole fields as they come: what it took before counts here.
  std::size_t headerLimit_ = 0;
  std::size_t headerTaken_ = 0;
};

// The parser's header and body limits; it stops after the header.
void applyLimits(RequestParser& parser, const Limits& limits);
// Feeds the parser what `in` holds, consuming what it took: through the
// header first, then (once `bodyToo`) the body. need_more is no error here.
void put(RequestParser& parser, boost::beast::flat_buffer& in, bool bodyToo, boost::beast::error_code& ec);
// True when a complete header declares a body above the limit, which is
// refused before a byte of it is read.
bool declaresTooMuch(const RequestParser& parser, const Limits& limits);

// What a read error is answered with before the connection closes; nullopt
// for a broken or slow peer, which is dropped without a word.
struct Refusal {
  int status;
  std::string_view text;
};
std::optional<Refusal> refusalFor(const boost::beast::error_code& ec);

// Header rules the parser leaves to us (RFC 9112): a Transfer-Encoding that
// does not end in chunked would leave its body to be read as a second
// request; HTTP/1.1 needs exactly one Host; one Authorization at most.
// Answered 400, then the connection closes.
std::optional<Refusal> headerRefusal(const RequestParser& parser);

// The parsed request for the handler; its body is moved out of the parser.
Request requestFrom(RequestParser& parser);

// How the parsed request wants its reply framed.
struct Framing {
  unsigned version = 11;
  bool head = false;       // HEAD: the header only
  bool keepAlive = false;  // the request asked to keep the connection
};
Framing framingOf(const RequestParser& parser);

// Writes the status line and headers of `reply` into `out` (replacing what
// it held): keep-alive off when `close` or the request did not ask for it,
// the length, and a header value's CR and LF as blanks. Returns true when the
// body goes out after the header: not for HEAD nor a status without one.
bool writeHead(std::string& out, const Reply& reply, const Framing& framing, bool close);

}  // namespace vorl::httpd::wire
