/*
 * Opens the listening socket and runs one single-threaded Asio event loop per hardware thread,
 * with one acceptor spreading the accepted sockets over those loops. Each accept creates its peer
 * socket on the next loop in turn, so the socket belongs to that loop, and the connection callback
 * is posted there. Loops::serve runs loop 0 on the caller's thread and every other loop on a
 * thread of its own. A timer polls the context every 200 ms; once the context is done, it closes
 * the acceptor and stops the loops, and serve then joins the threads.
 */
#include "relay/listener.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.h"
#include "common/text.h"
#include "relay/handshake.h"

namespace vorl::relay {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

// The context has no callback, so the listener closer looks at it this often.
constexpr auto kContextPoll = 200ms;

// Errors that mean the process or the system has run out of descriptors or memory; ENFILE is
// matched by its value in the system category.
bool outOfResources(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         (ec.category() == net::error::get_system_category() && ec.value() == ENFILE);
}

// Accepts on the first loop and hands connections to every loop in turn.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, std::vector<net::io_context*> loops, OnConnection onConnection, const Context& ctx)
      : acceptor_(std::move(acceptor)),
        loops_(std::move(loops)),
        onConnection_(std::move(onConnection)),
        ctx_(ctx),
        backoff_(*loops_[0]) {}

  // Round robin: with four loops, accepts go to loops 0, 1, 2, 3, 0 and so on. The shared pointer
  // in the handler keeps the listener alive while an accept is pending.
  void accept() {
    net::io_context& loop = *loops_[next_++ % loops_.size()];
    peer_.emplace(loop);
    acceptor_.async_accept(*peer_,
                           [self = shared_from_this(), &loop](const error_code& ec) { self->onAccept(ec, loop); });
  }

  // Cancelling the back-off timer stops any retry that is waiting, because its handler sees an
  // error and does not accept.
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  }

 private:
  void onAccept(const error_code& ec, net::io_context& loop) {
    if (!ec) {
      delay_ = 0ms;
      // The socket is moved into the posted handler before peer_ is reset, and the next accept
      // starts at once without waiting for the callback.
      net::post(loop, [self = shared_from_this(), &loop, socket = std::move(*peer_)]() mutable {
        self->onConnection_(loop, std::move(socket));
      });
      peer_.reset();
      return accept();
    }
    peer_.reset();
    // If close() has closed the acceptor or the context is done, the accept chain ends here
    // without logging.
    if (ctx_.done() || !acceptor_.is_open()) return;
    log::printf("accept failed: {}", text::lowerFirst(ec.message()));
    if (!outOfResources(ec)) return accept();
    // Out of descriptors or memory: retrying at once would only spin.
    delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
    backoff_.expires_after(delay_);
    backoff_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->accept();
    });
  }

  tcp::acceptor acceptor_;
  std::vector<net::io_context*> loops_;
  std::size_t next_ = 0;
  std::optional<tcp::socket> peer_;
  OnConnection onConnection_;
  const Context& ctx_;
  net::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Result<tcp::acceptor> openListener(net::io_context& loop, const std::string& addr) {
  const std::string prefix = fmt::format("listen tcp {}", addr);
  auto colon = addr.rfind(':');
  // An address with no colon at all, such as 9000, is refused before it is split.
  if (colon == std::string::npos) return fail(fmt::format("{}: address {}: missing port in address", prefix, addr));
  auto hp = splitHostPort(addr);
  if (!hp) return fail(fmt::format("{}: {}", prefix, hp.error().message()));
  // An empty port becomes 0, so the system picks one; the acceptor's local endpoint then shows the
  // real port.
  std::string port = hp->port.empty() ? "0" : hp->port;
  tcp::resolver resolver(loop);
  error_code ec;
  // An empty host, as in :9000, resolves passively to ::, meaning every interface.
  auto results = resolver.resolve(hp->host.empty() ? "::" : hp->host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail(fmt::format("{}: lookup {}: {}", prefix, hp->host.empty() ? port : hp->host,
                            text::lowerFirst(ec ? ec.message() : "no such host")));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  // A name with both families (localhost) listens on its IPv4 address.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  tcp::acceptor acceptor(loop);
  auto step = [&](const char* what) {
    return fail(fmt::format("{}: {}: {}", prefix, what, text::lowerFirst(ec.message())));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // No IPv6 on this machine: every interface means every IPv4 one.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return step("socket");
  // With IPv6-only turned off, an acceptor on :: also takes IPv4 clients where the system allows
  // it.
  if (ep.address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  // Lets the port be bound again while connections from an earlier run are still in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) return step("bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return step("listen");
  return acceptor;
}

Loops::Loops() {
  // hardware_concurrency may return 0, so at least one loop is made; the hint of 1 tells each
  // io_context that it runs on one thread.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<net::io_context>(1));
}

Loops::~Loops() = default;

void Loops::serve(const Context& ctx, tcp::acceptor acceptor, OnConnection onConnection) {
  std::vector<net::io_context*> ptrs;
  for (auto& l : loops_) ptrs.push_back(l.get());
  auto listener = std::make_shared<Listener>(std::move(acceptor), ptrs, std::move(onConnection), ctx);
  listener->accept();

  // Without these guards, a loop with no pending work would return from run at once.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& l : loops_) guards.push_back(net::make_work_guard(*l));
  net::steady_timer closer(first());
  std::function<void()> watch = [&] {
    closer.expires_after(kContextPoll);
    closer.async_wait([&](const error_code& ec) {
      if (ec) return;
      // The timer re-arms itself every 200 ms until the context is done.
      if (!ctx.done()) return watch();
      listener->close();
      for (auto& l : loops_) l->stop();
    });
  };
  watch();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([&l = *loops_[i]] { l.run(); });
  // The caller's thread runs loop 0 and blocks here until the closer stops the loops.
  loops_[0]->run();
  for (auto& t : threads) t.join();
  guards.clear();
  listener.reset();
}

}  // namespace vorl::relay
