// The local SOCKS5 proxy on the network layer's loops and pump: one Conn per SOCKS
// client that reads the greeting and the request, dials the relay, sends
// the handshake, turns the relay's answer into the SOCKS reply and then
// hands both sockets to the pump.

#include "socks/proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/hostport.h"
#include "common/log.h"
#include "common/text.h"
#include "net/listener.h"
#include "net/pump.h"
#include "protocol/codec.h"
#include "protocol/framing.h"
#include "protocol/handshake.h"
#include "protocol/records.h"
#include "socks/socks.h"

namespace vorl::socks {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Room for the longest greeting and request and a little early data.
constexpr std::size_t kClientReadChunk = 1024;
// Cap on each recv while reading the relay's answer; onRelayReadable lowers it further so the
// answer buffer stays within one line's limit.
constexpr std::size_t kRelayReadChunk = 4096;

// State common to every connection, built once in Serve before serving starts; each Conn holds it
// by const reference.
struct Shared {
  ProxyConfig config;
  // Tried in resolver order by connectNext, one connect attempt per endpoint.
  std::vector<tcp::endpoint> relay;  // resolved once at start
};

// One SOCKS client through negotiation: every async callback captures shared_from_this, so the
// Conn lives while any operation is pending, and callbacks check stage_ so a completion that
// arrives after the stage moved on does nothing.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(const Shared& app, asio::io_context& loop, tcp::socket socket)
      : app_(app), client_(std::move(socket)), relay_(loop), timer_(loop) {}

  // Must be called on a Conn owned by a shared_ptr, since shared_from_this is used; the timer set
  // here covers only the greeting and request, and dial replaces it.
  void start() {
    error_code ec;
    client_.non_blocking(true, ec);
    timer_.expires_after(kNegotiationTimeLimit);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->onTimeout();
    });
    waitClient();
  }

 private:
  // Replying: the success reply is being written; a time-out that fell due
  // in the same turn must not write a refusal behind it.
  enum class Stage { Greeting, Request, Dialling, Answer, Replying, Closing, Relaying };

  void waitClient() {
    client_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->onClientReadable(ec); });
  }

  // Reads what the client has sent and moves the negotiation on.
  void onClientReadable(const error_code& ec) {
    // Readiness reported after a time-out, refusal or dial moved the stage on is dropped.
    if (stage_ != Stage::Greeting && stage_ != Stage::Request) return;
    if (ec) return closeAll();
    // Grows the buffer by a whole chunk, receives into its tail, then shrinks it to what arrived:
    // with 3 bytes held and 7 received, the size goes 3, 1027, 10; on an error it goes back to 3.
    const std::size_t old = received_.size();
    received_.resize(old + kClientReadChunk);
    ssize_t n;
    do {
      n = ::recv(client_.native_handle(), received_.data() + old, kClientReadChunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    received_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    // Nothing to read after all: wait for the next readiness.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitClient();
    if (n <= 0) return closeAll();  // gone before asking for anything
    negotiate();
  }

  // received_ may hold the greeting and the request from one read, so both are parsed from the
  // same buffer, each erased once consumed.
  void negotiate() {
    if (stage_ == Stage::Greeting) {
      const Greeting g = readGreeting(received_);
      // A size of 0 means the message is still incomplete.
      if (g.size == 0) return waitClient();
      received_.erase(0, g.size);
      const auto answer = methodAnswer(g.method);
      // Any method other than no authentication gets its method answer and the connection closes.
      if (g.method != kNoAuthentication) return answerAndClose(std::string(answer.data(), answer.size()));
      stage_ = Stage::Request;
      // Written at once: the request cannot come before the client reads it.
      out_.assign(answer.data(), answer.size());
      // No client read is pending during this write; on completion negotiate runs again, which
      // parses a request already buffered or waits for one.
      asio::async_write(client_, asio::buffer(out_), [self = shared_from_this()](const error_code& e, std::size_t) {
        if (e) return self->closeAll();
        self->negotiate();
      });
      return;
    }
    const Request r = readRequest(received_);
    if (r.size == 0) return waitClient();
    received_.erase(0, r.size);  // what is left is early data for the target
    // A request the parser refuses gets that reply code and the connection closes.
    if (r.refusal != Reply::Succeeded) return reply(r.refusal);
    target_ = r.target;
    dial();
  }

  void dial() {
    stage_ = Stage::Dialling;
    // Cancelling makes the earlier wait complete with an error, so its callback skips onTimeout;
    // the new limit covers connect, handshake and answer together.
    timer_.cancel();
    timer_.expires_after(kRelayTimeLimit);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->onTimeout();
    });
    connectNext();
  }

  void connectNext() {
    // With two endpoints where the first refuses, lastError_ records that failure and the second
    // is tried; only after the last one fails does the client get a general failure.
    if (next_ >= app_.relay.size()) {
      log::printf("socks: {}: relay {} unreachable: {}", target_, app_.config.relay, lastError_);
      return reply(Reply::GeneralFailure);
    }
    error_code ignored;
    // Drops the socket left by a failed attempt before connecting again.
    relay_.close(ignored);
    relay_.async_connect(app_.relay[next_++], [self = shared_from_this()](const error_code& ec) {
      if (self->stage_ != Stage::Dialling) return;
      if (ec) {
        self->lastError_ = text::lowerFirst(ec.message());
        return self->connectNext();
      }
      self->sendHandshake();
    });
  }

  void sendHandshake() {
    stage_ = Stage::Answer;
    // The request is one encoded line ended by a newline; out_ holds it because the buffer must
    // stay alive until the write completes.
    out_ = protocol::encode(
        protocol::ConnectRequest{std::string(protocol::ProtocolVersion), target_, app_.config.clientPublicKey});
    out_.push_back('\n');
    asio::async_write(relay_, asio::buffer(out_), [self = shared_from_this()](const error_code& e, std::size_t) {
      if (self->stage_ != Stage::Answer) return;
      if (e) return self->relayFailed(text::lowerFirst(e.message()));
      self->waitRelay();
    });
  }

  void waitRelay() {
    relay_.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const error_code& ec) { self->onRelayReadable(ec); });
  }

  void onRelayReadable(const error_code& ec) {
    if (stage_ != Stage::Answer) return;
    if (ec) return relayFailed(text::lowerFirst(ec.message()));
    for (;;) {
      const std::size_t old = answer_.size();
      // Keeps answer_ at most kMaxLineBytes + 1 bytes, one more than a line may hold, so an
      // over-long answer can be told apart.
      const std::size_t room = std::min(kRelayReadChunk, protocol::kMaxLineBytes + 1 - old);
      answer_.resize(old + room);
      ssize_t n = ::recv(relay_.native_handle(), answer_.data() + old, room, MSG_DONTWAIT);
      answer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        // Once lineDecided reports the line settled, onAnswer handles both a complete line and one
        // that is too long.
        if (protocol::lineDecided(answer_)) return onAnswer();
        continue;
      }
      if (n == 0) return relayFailed("relay closed the connection before answering");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return waitRelay();
      return relayFailed(text::lowerFirst(std::strerror(errno)));
    }
  }

  void onAnswer() {
    const auto end = answer_.find('\n');
    protocol::ConnectResponse response;
    // No newline means the buffer filled without ending a line.
    if (end == std::string::npos) return relayFailed("relay answer longer than a line may be");
    // Only the bytes up to and including the newline are decoded; anything after them belongs to
    // the target.
    if (auto st = protocol::decode(std::string_view(answer_).substr(0, end + 1), response, protocol::Trailing::Reject);
        !st) {
      return relayFailed(fmt::format("bad relay answer: {}", st.error().message()));
    }
    if (!response.ok) {
      log::printf("socks: {}: refused by the relay: {}", target_, response.message);
      // The relay's refusal message is mapped to a SOCKS reply code.
      return reply(replyForRefusal(response.message));
    }
    // Leftover bytes are the target's first data, sent to the client behind the success reply.
    answer_.erase(0, end + 1);  // bytes the target already sent
    startRelaying();
  }

  void relayFailed(const std::string& why) {
    log::printf("socks: {}: relay {}: {}", target_, app_.config.relay, why);
    reply(Reply::GeneralFailure);
  }

  void onTimeout() {
    // Before dialling, a time-out closes without a reply; in Replying, Closing and Relaying it
    // does nothing, so no refusal follows a success reply.
    if (stage_ == Stage::Greeting || stage_ == Stage::Request) return closeAll();
    if (stage_ == Stage::Dialling || stage_ == Stage::Answer) {
      relayFailed(fmt::format("no answer within {}s", kRelayTimeLimit.count()));
    }
  }

  // A refusal: the reply, then the connection closes.
  void reply(Reply code) {
    const auto bytes = replyBytes(code);
    answerAndClose(std::string(bytes.data(), bytes.size()));
  }

  // Setting Closing first makes pending relay callbacks return as stale; the client is closed
  // after the write whether or not it succeeded.
  void answerAndClose(std::string bytes) {
    stage_ = Stage::Closing;
    timer_.cancel();
    error_code ignored;
    relay_.close(ignored);
    out_ = std::move(bytes);
    asio::async_write(client_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code&, std::size_t) { self->closeAll(); });
  }

  void startRelaying() {
    stage_ = Stage::Replying;
    timer_.cancel();
    const auto ok = replyBytes(Reply::Succeeded);
    out_.assign(ok.data(), ok.size());
    // The success reply and the target's early bytes go out in one write.
    out_ += answer_;
    // Swapping with an empty string releases the buffer's memory, not just its contents.
    std::string().swap(answer_);
    asio::async_write(client_, asio::buffer(out_), [self = shared_from_this()](const error_code& e, std::size_t) {
      if (e) return self->closeAll();
      self->handOver();
    });
  }

  void handOver() {
    stage_ = Stage::Relaying;
    std::string().swap(out_);
    net::PumpOptions o;
    // Bytes the client sent after its request are passed to the pump to be sent on first.
    o.firstBytes = std::move(received_);
    // Both directions end on their own (the relay closes after its receipt);
    // the pump keeps this connection alive until then.
    o.idleTimeout = app_.config.idleTimeout;
    o.onIdle = [self = shared_from_this()] {
      log::printf("socks: {}: idle for {:g}s; closing the connection", self->target_,
                  std::chrono::duration<double>(self->app_.config.idleTimeout).count());
      // The weak pointer avoids a cycle, since the pump holds these callbacks and they hold this
      // Conn; if the pump is already gone there is nothing to close.
      if (auto pump = self->pump_.lock()) pump->close();
    };
    o.onFinished = [self = shared_from_this()](net::Direction) {
      auto pump = self->pump_.lock();
      // Closes only once both directions have finished, whichever finished last.
      if (pump && pump->finished(net::Direction::Forward) && pump->finished(net::Direction::Backward)) {
        pump->close();
      }
    };
    pump_ = net::Pump::start(std::move(client_), std::move(relay_), std::move(o));
  }

  // Cancelling and closing make pending operations complete with errors, whose callbacks then end
  // without further work.
  void closeAll() {
    error_code ignored;
    timer_.cancel();
    relay_.close(ignored);
    client_.close(ignored);
  }

  const Shared& app_;
  tcp::socket client_;
  tcp::socket relay_;
  asio::steady_timer timer_;
  Stage stage_ = Stage::Greeting;
  // Client bytes not yet parsed, then the early data left after the request.
  std::string received_;
  std::string target_;
  // Index of the next relay endpoint connectNext will try.
  std::size_t next_ = 0;
  std::string lastError_;
  // Buffer of the write in flight; it must not change until that write completes.
  std::string out_;
  std::string answer_;
  std::weak_ptr<net::Pump> pump_;
};

bool loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

// The address to listen on without --allow-remote: the listen text is
// resolved once, every address it names must be a loopback one, and the
// listener is opened on the literal address picked from that one answer (the
// first IPv4 one, else the first, as net::openListener picks), so a name
// that resolves otherwise a second time cannot move the listener.
Result<std::string> checkedLoopback(asio::io_context& loop, const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return fail(fmt::format("listen tcp {}: {}", listen, hp.error().message()));
  // An empty host means every interface, which is never local.
  bool local = !hp->host.empty();
  std::optional<tcp::endpoint> picked;
  if (local) {
    tcp::resolver resolver(loop);
    error_code ec;
    // An empty port resolves as 0, letting the system pick one.
    auto results = resolver.resolve(hp->host, hp->port.empty() ? "0" : hp->port, tcp::resolver::passive, ec);
    if (ec) return fail(fmt::format("listen tcp {}: lookup {}: {}", listen, hp->host, text::lowerFirst(ec.message())));
    for (const auto& r : results) {
      const auto ep = r.endpoint();
      local = local && loopback(ep.address());
      if (!picked || (!picked->address().is_v4() && ep.address().is_v4())) picked = ep;
    }
    // A lookup returning no answers is not treated as local.
    local = local && picked.has_value();
  }
  if (local) return net::endpointText(*picked);
  return fail(fmt::format(
      "refusing to listen on {}: not a loopback address, so other hosts could use the relay in this client's name; "
      "pass --allow-remote to allow it",
      listen));
}

Result<std::vector<tcp::endpoint>> resolveRelay(asio::io_context& loop, const std::string& relayAddr) {
  auto hp = splitHostPort(relayAddr);
  // Both a split host and port and a valid target are required before any lookup.
  if (!hp || !protocol::validTarget(relayAddr))
    return fail(fmt::format("relay address {} must be host:port", relayAddr));
  tcp::resolver resolver(loop);
  error_code ec;
  auto results = resolver.resolve(hp->host, hp->port, ec);
  // An empty answer without an error code is reported as no such host.
  if (ec || results.empty()) {
    return fail(fmt::format("relay {}: lookup {}: {}", relayAddr, hp->host,
                            text::lowerFirst(ec ? ec.message() : "no such host")));
  }
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

}  // namespace

// Order matters: the key is checked, the listen address vetted and the relay resolved before the
// listener opens, and config is moved into app only after its fields are read.
Status Serve(const Context& ctx, ProxyConfig config) {
  if (config.clientPublicKey.empty()) return fail(std::string(protocol::kClientKeyRequired));
  // A client that goes away mid-splice must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  net::Loops loops;
  std::string bind = config.listen;
  if (!config.allowRemote) {
    auto checked = checkedLoopback(loops.first(), config.listen);
    if (!checked) return fail(checked.error());
    bind = std::move(*checked);
  }
  Shared app;
  auto endpoints = resolveRelay(loops.first(), config.relay);
  if (!endpoints) return fail(endpoints.error());
  app.relay = std::move(*endpoints);
  // Opens on the literal address vetted above, not on the listen text, unless remote listening is
  // allowed.
  auto acceptor = net::openListener(loops.first(), bind);
  if (!acceptor) return fail(acceptor.error());
  app.config = std::move(config);
  log::printf("socks5 proxy listening on {} through relay {}", app.config.listen, app.config.relay);
  // The bound endpoint shows the real port, such as the one chosen when 0 was asked for.
  log::printf("socks5 proxy bound to {}", net::endpointText(acceptor->local_endpoint()));
  loops.serve(ctx, std::move(*acceptor), [&app](asio::io_context& loop, tcp::socket socket) {
    // Each accepted socket gets its own Conn on the loop that accepted it; make_shared is needed
    // for shared_from_this.
    std::make_shared<Conn>(app, loop, std::move(socket))->start();
  });
  // Serving returns only when the context ends, so its error becomes the result.
  return fail(ctx.err());
}

}  // namespace vorl::socks
