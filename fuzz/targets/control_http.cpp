// The control server's request handling fed the raw bytes of one client
// connection, in process, with an in-memory store behind it. Requests are fed
// to the server's parser from the connection's buffer under the server's
// limits, one after another while the connection stays open, and handed to
// the server's handler; store calls run inline. Every reply must be well
// formed: one per request, the cross-origin headers, plain-text errors, and
// valid compact JSON for API successes.
//
// Each step is the server's own (httpd/wire.h); only the socket is replaced
// by a peer that hands over the input in pieces.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "control/memory_store.h"
#include "control/metrics.h"
#include "control/server.h"
#include "control/server_routes.h"
#include "fuzz_check.h"
#include "httpd/wire.h"

namespace {

using namespace vorl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

constexpr std::string_view kAdminToken = "fuzz-admin-token";
constexpr std::size_t kMaxRequests = 32;

// A peer that sends the input in pieces and then half-closes.
class Peer {
 public:
  Peer(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    if (pos_ == data_.size()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        net::buffer_copy(buffers, net::buffer(data_.data() + pos_, std::min(piece_, data_.size() - pos_)));
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// The reply as the connection would write it: the head, then the body.
std::string serialize(const httpd::Reply& reply, const httpd::wire::Framing& framing, bool close) {
  std::string out;
  if (httpd::wire::writeHead(out, reply, framing, close)) {
    if (reply.shared) out += *reply.shared;
    out += reply.body;
  }
  return out;
}

void checkReply(const httpd::Reply& reply, std::string_view target, const httpd::wire::Framing& framing, bool close) {
  fuzz::require(reply.status >= 100 && reply.status <= 599, "a reply status is out of range");
  for (const auto& [k, v] : reply.headers) {
    fuzz::require(k.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos,
                  "a reply header would split the response", k + ": " + v);
  }
  const std::string wire = serialize(reply, framing, close);
  const std::size_t headEnd = wire.find("\r\n\r\n");
  fuzz::require(headEnd != std::string::npos, "a reply has no end of header", wire);
  const std::string_view head(wire.data(), headEnd + 2);
  fuzz::require(head.find("\r\nAccess-Control-Allow-Origin: *\r\n") != std::string_view::npos,
                "a reply lacks the cross-origin headers", wire);
  std::string body = reply.shared ? *reply.shared + reply.body : reply.body;
  if (reply.status == 204) return;
  if (reply.status >= 400) {
    fuzz::require(reply.header("Content-Type").starts_with("text/plain") && body.ends_with('\n'),
                  "an error reply is not one line of plain text", body);
    return;
  }
  if (reply.status == 200 && target.starts_with("/api/")) {
    fuzz::require(reply.header("Content-Type") == "application/json" && body.ends_with('\n'),
                  "an API reply is not JSON and a line feed", body);
    const std::string_view json(body.data(), body.size() - 1);
    fuzz::require(nlohmann::json::accept(json), "an API reply is not valid JSON", body);
    fuzz::require(json.find_first_of("<>&\n") == std::string_view::npos, "an API reply is not compact escaped JSON",
                  body);
  }
}

// Reads into `buffer` until the parser has its header (or, `bodyToo`, the
// whole request), as the connection does: feed what is buffered, then read.
void readRequest(Peer& peer, beast::flat_buffer& buffer, httpd::wire::RequestParser& parser, bool bodyToo,
                 beast::error_code& ec) {
  for (;;) {
    httpd::wire::put(parser, buffer, bodyToo, ec);
    if (ec || (bodyToo ? parser.is_done() : parser.is_header_done())) return;
    const std::size_t n = peer.read_some(buffer.prepare(4096), ec);
    if (ec) return;
    buffer.commit(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int sodium = ::sodium_init();
  (void)sodium;
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the peer's bytes arrive in.
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 31;
  Peer peer(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), piece);

  auto store = std::make_shared<control::MemoryStore>();
  store->setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1717171800)); });
  static const auto metrics = std::make_shared<control::ServerMetrics>();
  // Every lane empty: store calls run inline.
  const httpd::Handler handler =
      control::makeRouter(store, {}, std::string(kAdminToken), control::notFoundPage, std::chrono::seconds(0), metrics);
  const httpd::Limits limits;

  beast::flat_buffer buffer;
  for (std::size_t n = 0; n < kMaxRequests; ++n) {
    httpd::wire::RequestParser parser;
    httpd::wire::applyLimits(parser, limits);
    beast::error_code ec;
    readRequest(peer, buffer, parser, false, ec);
    if (!ec && httpd::wire::declaresTooMuch(parser, limits)) ec = bhttp::error::body_limit;
    std::optional<httpd::wire::Refusal> framingRefusal;
    if (!ec) framingRefusal = httpd::wire::headerRefusal(parser);
    if (!ec && !framingRefusal) readRequest(peer, buffer, parser, true, ec);
    if (ec || framingRefusal) {
      // What the server answers before it closes, when it answers at all.
      if (auto refusal = framingRefusal ? framingRefusal : httpd::wire::refusalFor(ec)) {
        httpd::Reply reply = httpd::errorReply(refusal->status, refusal->text);
        control::addCORSHeaders(reply);
        httpd::wire::Framing framing;
        if (parser.is_header_done()) framing.version = parser.version();
        checkReply(reply, "", framing, true);
      }
      break;
    }

    const httpd::wire::Framing framing = httpd::wire::framingOf(parser);
    httpd::Request req = httpd::wire::requestFrom(parser);
    const std::string target = req.target;

    int answers = 0;
    std::optional<httpd::Reply> reply;
    handler(std::move(req), [&](httpd::Reply r) {
      ++answers;
      reply = std::move(r);
    });
    fuzz::require(answers == 1, "a request was not answered exactly once", target);
    checkReply(*reply, target.substr(0, target.find('?')), framing, false);
    if (!framing.keepAlive) break;
  }
  return 0;
}
