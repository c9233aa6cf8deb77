#pragma once
// The Beast-level steps of one connection, as plain functions: the server's
// sessions and the HTTP fuzz target run exactly this code. Only those two
// include this header (it pulls in Boost.Beast).

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpd/httpd.h"

namespace vorl::httpd::wire {

namespace http = boost::beast::http;
using RequestParser = http::request_parser<http::string_body>;
using Response = http::response<http::string_body>;

// The parser's header and body limits.
void applyLimits(RequestParser& parser, const Limits& limits);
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

// The parsed request for the handler; its body is moved out of `msg`.
Request requestFrom(http::request<http::string_body>& msg);

// How the parsed request wants its reply framed.
struct Framing {
  unsigned version = 11;
  bool head = false;       // HEAD: the header only
  bool keepAlive = false;  // the request asked to keep the connection
};
Framing framingOf(const http::request<http::string_body>& msg);

// Builds `res` for `reply`: status, headers, keep-alive (off when `close` or
// the request did not ask for it) and length, and the
// body unless the request was HEAD or the status has none. Returns true when
// the body is a kept one: it then stays in reply.shared and reply.body (its
// tail), to go out after the header as it is.
bool fillResponse(Response& res, Reply& reply, const Framing& framing, bool close);

}  // namespace vorl::httpd::wire
