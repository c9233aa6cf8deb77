#pragma once
// The Beast-level steps of one connection, as plain functions: the server's
// sessions and the HTTP fuzz target run exactly this code. Only those two
// include this header (it pulls in Boost.Beast).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpd/httpd.h"

namespace vorl::httpd::wire {

namespace http = boost::beast::http;
// A request body kept in a std::string that grows with what arrived (never
// beyond the declared length), not reserved whole when the header declares
// its length: a connection that sends a header and stalls costs no more
// than what it sent.
struct GrowingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      declared_ = length ? *length : 0;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const std::size_t size = body_.size();
      std::size_t extra = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        extra += boost::asio::const_buffer(*it).size();
      }
      grow(size + extra);
      body_.resize(size + extra);
      char* dest = body_.data() + size;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b(*it);
        std::memcpy(dest, b.data(), b.size());
        dest += b.size();
      }
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    void grow(std::size_t need);
    value_type& body_;
    std::uint64_t declared_ = 0;
  };
};

using RequestMessage = http::request<GrowingBody>;
using RequestParser = http::request_parser<GrowingBody>;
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

// Header rules the parser leaves to us (RFC 9112): a Transfer-Encoding that
// does not end in chunked would leave its body to be read as a second
// request; HTTP/1.1 needs exactly one Host; one Authorization at most.
// Answered 400, then the connection closes.
std::optional<Refusal> headerRefusal(const RequestMessage& msg);

// The parsed request for the handler; its body is moved out of `msg`.
Request requestFrom(RequestMessage& msg);

// How the parsed request wants its reply framed.
struct Framing {
  unsigned version = 11;
  bool head = false;       // HEAD: the header only
  bool keepAlive = false;  // the request asked to keep the connection
};
Framing framingOf(const RequestMessage& msg);

// Builds `res` for `reply`: status, headers, keep-alive (off when `close` or
// the request did not ask for it) and length, and the
// body unless the request was HEAD or the status has none. Returns true when
// the body is a kept one: it then stays in reply.shared and reply.body (its
// tail), to go out after the header as it is.
bool fillResponse(Response& res, Reply& reply, const Framing& framing, bool close);

}  // namespace vorl::httpd::wire
