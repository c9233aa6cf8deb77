/*
 * Opens a listening TCP socket from "host:port" text and runs one io_context per hardware thread
 * around an AcceptLoop. serve hands accepted sockets to the contexts in turn and posts each to its
 * own context's thread, while a timer on the first context polls the Context. Once that is done,
 * the listener closes, every context stops, and serve returns after all threads join.
 */
#include "net/listener.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/hostport.h"
#include "common/log.h"
#include "common/text.h"
#include "net/accept.h"

namespace vorl::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

// The context has no callback, so the listener closer looks at it this often.
constexpr auto kContextPoll = 200ms;

}  // namespace

// Out of per-process descriptors, out of the system file table (ENFILE), or out of buffer space or
// memory: the failures AcceptLoop meets with a growing pause.
bool outOfResources(const error_code& ec) {
  // Compared within the system category: a conversion to std::errc goes
  // through Boost's std category mapping, which we have no need for here.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Result<tcp::acceptor> openListener(asio::io_context& loop, const std::string& addr) {
  const std::string prefix = fmt::format("listen tcp {}", addr);
  auto hp = splitHostPort(addr);
  if (!hp) return fail(fmt::format("{}: {}", prefix, hp.error().message()));
  std::string port = hp->port.empty() ? "0" : hp->port;
  tcp::resolver resolver(loop);
  error_code ec;
  // passive asks for addresses to bind; an empty host becomes "::", every IPv6 interface, which
  // turning off v6_only below widens to IPv4.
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
  // With v6_only off, an IPv6 socket also takes IPv4 connections as mapped addresses. Errors of
  // the two options stay in ec without stopping; bind's result replaces them.
  if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) return step("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return step("listen");
  return acceptor;
}

Loops::Loops() {
  // hardware_concurrency may report 0, so at least one context is made; the hint of 1 tells each
  // context a single thread runs it.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

Loops::~Loops() = default;

void Loops::serve(const Context& ctx, tcp::acceptor acceptor, OnConnection onConnection, Admit admit) {
  using Accept = AcceptLoop<tcp::socket>;
  Accept::Hooks hooks;
  // The first loop accepts; connections go to every loop in turn.
  hooks.socket = [this, next = std::size_t{0}]() mutable { return tcp::socket(*loops_[next++ % loops_.size()]); };
  hooks.accepted = [on = std::make_shared<OnConnection>(std::move(onConnection)),
                    admit = std::move(admit)](tcp::socket socket) {
    if (admit && !admit(socket)) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    auto& loop = static_cast<asio::io_context&>(socket.get_executor().context());
    asio::post(loop, [on, &loop, socket = std::move(socket)]() mutable { (*on)(loop, std::move(socket)); });
  };
  // Once ctx is done, a failure ends the loop without logging; the pause itself is left to
  // AcceptLoop.
  hooks.failed = [&ctx](const error_code& ec, Accept::Pause) {
    if (ctx.done()) return false;
    log::printf("accept failed: {}", text::lowerFirst(ec.message()));
    return true;
  };
  // AcceptLoop keeps itself alive through shared_from_this in its handlers, so it must be owned by
  // a shared_ptr.
  auto listener = std::make_shared<Accept>(std::move(acceptor), std::move(hooks));
  listener->accept();

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops_) guards.push_back(asio::make_work_guard(*l));
  asio::steady_timer closer(first());
  // Re-arms every 200ms until ctx is done, then closes the listener and stops every context, which
  // makes each run() return despite the work guards. closer and watch are locals captured by
  // reference; serve returns only after every run() has.
  std::function<void()> watch = [&] {
    closer.expires_after(kContextPoll);
    closer.async_wait([&](const error_code& ec) {
      if (ec) return;
      if (!ctx.done()) return watch();
      listener->close();
      for (auto& l : loops_) l->stop();
    });
  };
  watch();

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([&l = *loops_[i]] { l.run(); });
  loops_[0]->run();
  for (auto& t : threads) t.join();
  guards.clear();
  listener.reset();
}

}  // namespace vorl::net
