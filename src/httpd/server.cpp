// One session per connection that owns its buffer, its parser and its time
// limits, and a listener that keeps accepting. Replies may come back from any
// thread; they are written on the connection's strand.

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "common/log.h"
#include "common/text.h"
#include "httpd/httpd.h"
#include "httpd/wire.h"

namespace vorl::httpd {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The memory that request bodies may take, shared by all connections.
// Room is granted in turn: a request that finds none queues, and bytes given
// back go to the queue's head first.
class BodyBudget {
 public:
  using Granted = std::function<void()>;

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes now (0), or queues and returns a ticket; `granted` runs,
  // on the thread that made room, once the bytes are taken for the ticket.
  std::uint64_t takeOrQueue(std::size_t n, Granted granted) {
    std::lock_guard lock(mu_);
    if (queue_.empty() && n <= limit_ - used_) {
      used_ += n;
      return 0;
    }
    queue_.push_back(Waiter{++lastTicket_, n, std::move(granted)});
    return lastTicket_;
  }

  // Leaves the queue; false when the ticket was granted already.
  bool cancel(std::uint64_t ticket) {
    std::vector<Granted> granted;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
      if (it != queue_.end()) {
        queue_.erase(it);
        found = true;
        grantLocked(granted);  // a big request leaving the head may let others in
      }
    }
    for (auto& g : granted) g();
    return found;
  }

  void give(std::size_t n) {
    if (n == 0) return;
    std::vector<Granted> granted;
    {
      std::lock_guard lock(mu_);
      used_ -= std::min(n, used_);
      grantLocked(granted);
    }
    for (auto& g : granted) g();
  }

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::size_t n;
    Granted granted;
  };

  void grantLocked(std::vector<Granted>& out) {
    while (!queue_.empty() && queue_.front().n <= limit_ - used_) {
      used_ += queue_.front().n;
      out.push_back(std::move(queue_.front().granted));
      queue_.pop_front();
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::size_t used_ = 0;
  std::deque<Waiter> queue_;
  std::uint64_t lastTicket_ = 0;
};

// What every session shares; read-only after start but for the counters.
struct App {
  Handler handler;
  Limits limits;
  std::function<void(Reply&)> onRefusal;
  std::size_t maxConnections = 0;
  std::shared_ptr<Stats> stats;  // never null
  std::unique_ptr<BodyBudget> bodies;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The most one read adds to a body (Beast reads up to 64 KiB at a time).
  static constexpr std::size_t kBodyStep = 64 << 10;

  Session(tcp::socket&& socket, std::shared_ptr<const App> app)
      : stream_(std::move(socket)), app_(std::move(app)), roomTimer_(stream_.get_executor()) {
    ++app_->stats->openConnections;
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
  }

  ~Session() {
    cancelRequest();
    giveBackBody();
    --app_->stats->openConnections;
  }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->start(); });
  }

 private:
  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Only the disconnect probe uses synchronous calls; they must not block.
    stream_.socket().non_blocking(true, ec);
    readHeader();
  }

  // A header must be complete within the header time limit: counted from the
  // accept for a connection's first request, from the first byte for later ones.
  void readHeader() {
    parser_.emplace();
    wire::applyLimits(*parser_, app_->limits);
    stream_.expires_after(app_->limits.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return failRead(ec);
    // A declared length above the limit is refused before a byte of the body is read.
    if (wire::declaresTooMuch(*parser_, app_->limits)) return failRead(http::error::body_limit);
    if (auto refusal = wire::headerRefusal(parser_->get())) return refuse(*refusal);
    bodyDeadline_ = std::chrono::steady_clock::now() + app_->limits.bodyTimeout;
    readBody();
  }

  // The body arrives in steps, each only with room in the body budget for
  // what it may add; the whole body within the body time limit.
  void readBody() {
    if (parser_->is_done()) return onRequest({}, 0);
    const std::size_t body = parser_->get().body().size();
    std::size_t need = body + buffer_.size() + kBodyStep;
    if (auto left = parser_->content_length_remaining()) need = std::min<std::size_t>(need, body + *left);
    if (need > held_) {
      const std::size_t more = need - held_;
      std::weak_ptr<Session> weak = weak_from_this();
      const std::uint64_t ticket = app_->bodies->takeOrQueue(more, [weak] {
        if (auto self = weak.lock()) {
          net::post(self->stream_.get_executor(), [self] { self->onRoom(); });
        }
      });
      if (ticket != 0) {
        waiting_ = ticket;
        waitingFor_ = more;
        roomTimer_.expires_at(bodyDeadline_);
        roomTimer_.async_wait([self = shared_from_this(), ticket](beast::error_code ec) {
          if (!ec) self->onNoRoom(ticket);
        });
        return;
      }
      held_ += more;
    }
    stream_.expires_at(bodyDeadline_);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failRead(ec);
      self->readBody();
    });
  }

  // The queued bytes were granted: they are this connection's now.
  void onRoom() {
    if (waiting_ == 0) return;  // given up meanwhile; the bytes were counted then
    waiting_ = 0;
    held_ += waitingFor_;
    roomTimer_.cancel();
    readBody();
  }

  void onNoRoom(std::uint64_t ticket) {
    if (waiting_ != ticket) return;
    waiting_ = 0;
    // Granted just now: the bytes are ours to give back with the rest.
    if (!app_->bodies->cancel(ticket)) held_ += waitingFor_;
    refuse(wire::Refusal{503, kNoRoomForBody});
  }

  void giveBackBody() {
    if (waiting_ != 0 && !app_->bodies->cancel(waiting_)) held_ += waitingFor_;
    waiting_ = 0;
    app_->bodies->give(std::exchange(held_, 0));
  }

  void onRequest(beast::error_code ec, std::size_t) {
    if (ec) return failRead(ec);
    auto& msg = parser_->get();
    framing_ = wire::framingOf(msg);
    Request req = wire::requestFrom(msg);
    req.remote = remote_;
    ctx_ = Context::withCancel(Context::background());
    req.ctx = *ctx_;
    parser_.reset();

    auto answered = std::make_shared<std::atomic<bool>>(false);
    app_->handler(std::move(req), [self = shared_from_this(), answered](Reply reply) {
      answered->store(true, std::memory_order_release);
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(reply)]() mutable { self->sendReply(std::move(reply), false); });
    });
    // A handler that answered at once needs no watch for a hang-up; arming
    // one costs two reactor calls per request.
    if (!answered->load(std::memory_order_acquire)) watchDisconnect();
  }

  // Read errors: a broken or slow peer is dropped; a request over a limit or
  // not HTTP gets its status first.
  void failRead(beast::error_code ec) {
    Stats& stats = *app_->stats;
    if (ec == beast::error::timeout) ++stats.timedOut;
    auto refusal = wire::refusalFor(ec);
    if (!refusal) return close();
    refuse(*refusal);
  }

  // Answers a request the handler never sees, then closes the connection.
  void refuse(const wire::Refusal& refusal) {
    Stats& stats = *app_->stats;
    if (refusal.status == 413) ++stats.bodyTooLarge;
    else if (refusal.status == 431) ++stats.headerTooLarge;
    else if (refusal.status == 400) ++stats.malformed;
    giveBackBody();
    framing_ = wire::Framing{};
    if (parser_ && parser_->is_header_done()) framing_.version = parser_->get().version();
    Reply reply = errorReply(refusal.status, refusal.text);
    if (app_->onRefusal) app_->onRefusal(reply);
    sendReply(std::move(reply), true);
  }

  // While a handler runs nobody reads the socket, so a hang-up would go
  // unnoticed; this waits for it and cancels the request's context.
  void watchDisconnect() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        net::bind_executor(stream_.get_executor(), [self = shared_from_this(), gen = ++gen_](beast::error_code ec) {
          self->onReadable(ec, gen);
        }));
  }

  void onReadable(beast::error_code ec, unsigned gen) {
    if (!watching_ || gen != gen_ || ec == net::error::operation_aborted) return;
    if (!ec) {
      char c;
      stream_.socket().receive(net::buffer(&c, 1), tcp::socket::message_peek, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) return watchDisconnect();
      // More bytes (the next request, early), or the end of what the peer
      // sends: a half-closed connection still waits for its answer.
      if (!ec || ec == net::error::eof) {
        watching_ = false;
        return;
      }
    }
    // A read error or a reset: nobody is left to answer.
    watching_ = false;
    cancelRequest();
  }

  void stopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void sendReply(Reply reply, bool closeAfter) {
    stopWatching();
    // The body lived until the handler answered; its room is free again.
    giveBackBody();
    res_.emplace();
    closeAfter_ = closeAfter || !framing_.keepAlive;
    const bool kept = wire::fillResponse(*res_, reply, framing_, closeAfter_);
    stream_.expires_after(app_->limits.writeTimeout);
    if (kept) {
      // A kept body goes out as it is: the header, then the body and its tail, in one gathered write.
      http::fields::writer header{res_->base(), res_->version(), res_->result_int()};
      headerText_ = beast::buffers_to_string(header.get());
      shared_ = std::move(reply.shared);
      tail_ = std::move(reply.body);
      const std::array<net::const_buffer, 3> buffers{net::buffer(headerText_), net::buffer(*shared_), net::buffer(tail_)};
      net::async_write(stream_, buffers, beast::bind_front_handler(&Session::onWrite, shared_from_this()));
      return;
    }
    http::async_write(stream_, *res_, beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    res_.reset();
    shared_.reset();
    if (ec) return close();
    if (closeAfter_) return lingerClose();
    framing_.head = false;
    if (buffer_.size() > 0) return readHeader();
    // Idle until the next request's first byte.
    stream_.expires_after(app_->limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096), beast::bind_front_handler(&Session::onIdle, shared_from_this()));
  }

  void onIdle(beast::error_code ec, std::size_t n) {
    if (ec) return close();
    buffer_.commit(n);
    readHeader();
  }

  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the reply in flight; so stop sending and discard what the
  // peer still sends, for a short while only.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    lingerLeft_ = kLingerBytes;
    stream_.expires_after(1s);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || n >= self->lingerLeft_) return self->close();
      self->lingerLeft_ -= n;
      self->drain();
    });
  }

  void close() {
    cancelRequest();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void cancelRequest() {
    if (ctx_) ctx_->cancel();
  }

  static constexpr std::size_t kLingerBytes = 256 << 10;
  static constexpr std::string_view kNoRoomForBody = "server busy: no room for the request body, try again later";

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const App> app_;
  std::string remote_;  // the peer's address, for per-client limits
  std::optional<wire::RequestParser> parser_;
  std::optional<wire::Response> res_;
  std::string headerText_;                      // a kept body's header, while it is written
  std::shared_ptr<const std::string> shared_;   // a kept body, while it is written
  std::string tail_;
  std::optional<Context> ctx_;
  wire::Framing framing_;
  bool closeAfter_ = false;
  bool watching_ = false;
  unsigned gen_ = 0;
  std::size_t lingerLeft_ = 0;
  std::array<char, 4096> scratch_{};
  // Body memory: bytes held in the budget, and the ticket of a wait for more.
  net::steady_timer roomTimer_;
  std::chrono::steady_clock::time_point bodyDeadline_;
  std::size_t held_ = 0;
  std::uint64_t waiting_ = 0;
  std::size_t waitingFor_ = 0;
};

bool outOfResources(const beast::error_code& ec) {
  // Compared within the system category: a conversion to std::errc goes
  // through Boost's std category mapping, which we have no need for here.
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         (ec.category() == net::error::get_system_category() && ec.value() == ENFILE);
}

// Accepts until the listening socket itself breaks. A full descriptor table
// or a refused connection is waited out, never the end of the server.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Fatal = std::function<void(const beast::error_code&)>;

  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, std::string where, std::shared_ptr<const App> app,
           Fatal fatal)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        backoff_(ioc),
        app_(std::move(app)),
        fatal_(std::move(fatal)),
        where_(std::move(where)) {}

  void accept() {
    if (app_->stats->openConnections.load() >= app_->maxConnections) {
      // Full: the next client waits in the backlog until a connection ends.
      if (!full_) log::printf("connection limit reached ({} open); new connections wait", app_->maxConnections);
      full_ = true;
      backoff_.expires_after(10ms);
      backoff_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
      return;
    }
    // Accepting into a socket of our own: the move-accept form of this Boost
    // mishandles the new socket's strand when the accept itself fails.
    peer_.emplace(net::make_strand(ioc_));
    acceptor_.async_accept(*peer_, beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec) {
    full_ = false;
    if (!ec) {
      delay_ = 0ms;
      std::make_shared<Session>(std::move(*peer_), app_)->run();
      peer_.reset();
      return accept();
    }
    peer_.reset();
    if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument || ec == net::error::not_socket ||
        ec == net::error::operation_aborted) {
      return fatal_(ec);
    }
    if (!outOfResources(ec)) return accept();  // e.g. a peer that reset before we got to it
    delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
    log::printf("accept tcp {}: {}; retrying in {}ms", where_, text::lowerFirst(ec.message()), delay_.count());
    backoff_.expires_after(delay_);
    backoff_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> peer_;
  net::steady_timer backoff_;
  std::shared_ptr<const App> app_;
  Fatal fatal_;
  std::chrono::milliseconds delay_{0};
  bool full_ = false;
  std::string where_;  // the bound address, for the log
};

// "host:port" as the listener takes it: an empty host is every interface.
Result<tcp::endpoint> resolveListenAddress(const std::string& addr) {
  const std::string prefix = fmt::format("listen tcp {}", addr);
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return fail(fmt::format("{}: address {}: missing port in address", prefix, addr));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos && addr.front() != '[') {
    return fail(fmt::format("{}: address {}: too many colons in address", prefix, addr));
  }
  if (port.empty()) port = "0";
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(host.empty() ? "::" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail(fmt::format("{}: lookup {}: {}", prefix, host.empty() ? port : host,
                            text::lowerFirst(ec ? ec.message() : "no such host")));
  }
  // A name with both families (localhost) listens on its IPv4 address.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

Result<tcp::acceptor> openListener(net::io_context& ioc, const std::string& addr) {
  auto ep = resolveListenAddress(addr);
  if (!ep) return fail(ep.error());
  const std::string prefix = fmt::format("listen tcp {}", addr);
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  auto step = [&](const char* what) { return fail(fmt::format("{}: {}: {}", prefix, what, text::lowerFirst(ec.message()))); };
  acceptor.open(ep->protocol(), ec);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    // No IPv6 on this machine: every interface means every IPv4 one.
    ep = tcp::endpoint(tcp::v4(), ep->port());
    ec.clear();
    acceptor.open(ep->protocol(), ec);
  }
  if (ec) return step("socket");
  if (ep->address().is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(*ep, ec); ec) return step("bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return step("listen");
  return acceptor;
}

// Connections may use the descriptor table only up to a reserve, which stays
// free for the store, the Solana RPC client and the process itself.
std::size_t connectionLimit(std::size_t configured) {
  if (configured > 0) return configured;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 10000;
  const auto files = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t reserve = std::max<std::size_t>(32, files / 8);
  return files > reserve ? files - reserve : 1;
}

std::size_t minBodyMemory(const Limits& limits) {
  return limits.maxBodyBytes + limits.maxHeaderBytes + Session::kBodyStep;
}

// Buffers of 64 KiB and more (bodies, read buffers) get mappings of their
// own, which go back to the system when freed. glibc would otherwise raise
// that threshold after the first large free and keep a flood's memory.
void keepLargeBuffersApart() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 64 << 10); });
#endif
}

}  // namespace

struct Server::Impl {
  net::io_context ioc;
  unsigned threads;
  std::string bound;
  std::shared_ptr<Listener> listener;
  std::mutex mu;
  std::optional<Error> fatal;

  explicit Impl(unsigned n) : ioc(static_cast<int>(n)), threads(n) {}
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, Handler handler, Options options) {
  auto impl = std::make_unique<Impl>(std::max(1u, options.threads));
  auto acceptor = openListener(impl->ioc, addr);
  if (!acceptor) return fail(acceptor.error());
  impl->bound = endpointText(acceptor->local_endpoint());
  auto app = std::make_shared<App>();
  app->handler = std::move(handler);
  app->limits = options.limits;
  app->onRefusal = std::move(options.onRefusal);
  app->maxConnections = connectionLimit(options.limits.maxConnections);
  app->stats = options.stats ? std::move(options.stats) : std::make_shared<Stats>();
  // The largest request must always fit, or it would wait for nothing.
  app->bodies = std::make_unique<BodyBudget>(std::max(options.limits.maxBodyMemory, minBodyMemory(options.limits)));
  keepLargeBuffersApart();
  Impl* raw = impl.get();
  impl->listener = std::make_shared<Listener>(raw->ioc, std::move(*acceptor), raw->bound, std::move(app),
                                              [raw](const beast::error_code& ec) {
                                                std::lock_guard lock(raw->mu);
                                                raw->fatal = Error(fmt::format("accept tcp {}: {}", raw->bound,
                                                                               text::lowerFirst(ec.message())));
                                                raw->ioc.stop();
                                              });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::bound() const { return impl_->bound; }

Error Server::Run() {
  impl_->listener->accept();
  impl_->listener.reset();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < impl_->threads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->fatal.value_or(Error("server stopped"));
}

void Server::Stop() { impl_->ioc.stop(); }

}  // namespace vorl::httpd
