// The control server's request handling fed the raw bytes of one client
// connection, in process, with an in-memory store behind it. Requests are read
// with Beast's parser under the server's limits, one after another while the
// connection stays open, and handed to the server's router; store calls run
// inline. Every reply must be well formed: one per request, the cross-origin
// headers, plain-text errors, and valid compact JSON for API successes.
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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "control/memory_store.h"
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
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

std::string_view header(const httpd::Reply& reply, std::string_view name) {
  for (const auto& [k, v] : reply.headers) {
    if (beast::iequals(beast::string_view(k.data(), k.size()), beast::string_view(name.data(), name.size()))) return v;
  }
  return {};
}

void checkReply(const httpd::Reply& reply, std::string_view target) {
  fuzz::require(reply.status >= 100 && reply.status <= 599, "a reply status is out of range");
  fuzz::require(header(reply, "Access-Control-Allow-Origin") == "*", "a reply lacks the cross-origin headers");
  for (const auto& [k, v] : reply.headers) {
    fuzz::require(k.find_first_of("\r\n:") == std::string::npos && v.find_first_of("\r\n") == std::string::npos,
                  "a reply header would split the response", k + ": " + v);
  }
  if (reply.status == 204) return;
  if (reply.status >= 400) {
    fuzz::require(header(reply, "Content-Type").starts_with("text/plain") && reply.body.ends_with('\n'),
                  "an error reply is not one line of plain text", reply.body);
    return;
  }
  if (reply.status == 200 && target.starts_with("/api/")) {
    fuzz::require(header(reply, "Content-Type") == "application/json" && reply.body.ends_with('\n'),
                  "an API reply is not JSON and a line feed", reply.body);
    const std::string_view json(reply.body.data(), reply.body.size() - 1);
    fuzz::require(nlohmann::json::accept(json), "an API reply is not valid JSON", reply.body);
    fuzz::require(json.find_first_of("<>&\n") == std::string_view::npos, "an API reply is not compact escaped JSON",
                  reply.body);
  }
}

// The reply as the connection would write it.
std::string serialize(httpd::Reply reply, const httpd::wire::Framing& framing, bool close) {
  httpd::wire::Response res;
  const bool kept = httpd::wire::fillResponse(res, reply, framing, close);
  bhttp::response_serializer<bhttp::string_body> sr(res);
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  if (kept) return out + *reply.shared + reply.body;
  while (!sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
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
  auto inline_ = [](std::function<void()> task) { task(); };
  const httpd::Handler handler = control::withCORS(
      control::makeRouter(store, {inline_, inline_, inline_}, std::string(kAdminToken), control::notFoundPage,
                          std::chrono::seconds(0)));
  const httpd::Limits limits;

  beast::flat_buffer buffer;
  for (std::size_t n = 0; n < kMaxRequests; ++n) {
    httpd::wire::RequestParser parser;
    httpd::wire::applyLimits(parser, limits);
    beast::error_code ec;
    bhttp::read_header(peer, buffer, parser, ec);
    if (!ec && httpd::wire::declaresTooMuch(parser, limits)) ec = bhttp::error::body_limit;
    std::optional<httpd::wire::Refusal> framingRefusal;
    if (!ec) framingRefusal = httpd::wire::headerRefusal(parser.get());
    if (!ec && !framingRefusal) bhttp::read(peer, buffer, parser, ec);
    if (ec || framingRefusal) {
      // What the server answers before it closes, when it answers at all.
      if (auto refusal = framingRefusal ? framingRefusal : httpd::wire::refusalFor(ec)) {
        httpd::Reply reply = httpd::errorReply(refusal->status, refusal->text);
        control::addCORSHeaders(reply);
        checkReply(reply, "");
        httpd::wire::Framing framing;
        if (parser.is_header_done()) framing.version = parser.get().version();
        (void)serialize(std::move(reply), framing, true);
      }
      break;
    }

    auto& msg = parser.get();
    const httpd::wire::Framing framing = httpd::wire::framingOf(msg);
    httpd::Request req = httpd::wire::requestFrom(msg);
    const std::string target = req.target;

    int answers = 0;
    std::optional<httpd::Reply> reply;
    handler(std::move(req), [&](httpd::Reply r) {
      ++answers;
      reply = std::move(r);
    });
    fuzz::require(answers == 1, "a request was not answered exactly once", target);
    // A kept body goes out ahead of the reply's own bytes; the check sees them together.
    httpd::Reply whole = *reply;
    if (whole.shared) {
      whole.body.insert(0, *whole.shared);
      whole.shared.reset();
    }
    checkReply(whole, target.substr(0, target.find('?')));
    (void)serialize(std::move(*reply), framing, false);
    if (!framing.keepAlive) break;
  }
  return 0;
}
