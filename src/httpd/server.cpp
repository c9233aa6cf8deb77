// One session per connection that owns its buffer, its parser and its time
// limit, and a listener that keeps accepting. Replies may come back from any
// thread; they are written on the connection's strand.

#include <cstdlib>  // sets __GLIBC__ for the test below

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/log.h"
#include "common/text.h"
#include "httpd/httpd.h"
#include "httpd/wire.h"
#include "net/accept.h"
#include "net/descriptors.h"
#include "net/listener.h"

namespace vorl::httpd {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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

// A connection's socket and timer name their strand's type: an erased
// executor would cost an allocation per operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

// What every session shares; read-only after start but for the counters.
struct App {
  Handler handler;
  Limits limits;
  std::chrono::steady_clock::duration tick;  // the shortest time limit
  std::function<void(Reply&)> onRefusal;
  std::size_t maxConnections = 0;
  std::shared_ptr<Stats> stats;  // never null
  std::unique_ptr<BodyBudget> bodies;
};

// The connection's steps run on its strand. Requests are parsed from the
// connection's own buffer; one timer keeps whichever time limit applies now,
// re-armed only when it fires; a reply that comes back on the I/O thread is
// written at once, header and body in one gathered write, and only a write
// the socket cannot take now waits for writability.
class Session final : public Responder, public std::enable_shared_from_this<Session> {
 public:
  // The most one read adds to a body.
  static constexpr std::size_t kBodyStep = 64 << 10;

  // The most a request's body may hold of the budget at once: the body, an
  // unfinished chunk line or trailer, and one read.
  static std::size_t mostHeld(const Limits& limits) { return limits.maxBodyBytes + limits.maxHeaderBytes + kBodyStep; }

  Session(Socket&& socket, Strand strand, std::shared_ptr<const App> app)
      : socket_(std::move(socket)), strand_(std::move(strand)), timer_(strand_), app_(std::move(app)) {
    ++app_->stats->openConnections;
    beast::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
  }

  ~Session() override {
    cancelRequest();
    giveBackBody();
    --app_->stats->openConnections;
  }

  void run() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->start(); });
  }

  // From any thread; on the connection's own strand the reply goes out at once.
  void soon() override { soon_ = true; }

  void respond(Reply reply) override {
    if (strand_.running_in_this_thread()) return sendReply(std::move(reply), false);
    asio::post(strand_, [self = shared_from_this(), reply = std::move(reply)]() mutable {
      self->sendReply(std::move(reply), false);
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { header, body, room, handling, writing, idle, linger, closed };
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  static constexpr std::size_t kHeaderRead = 4096;
  static constexpr unsigned kMostNested = 16;

  void start() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes are tried at once, and the disconnect probe peeks: neither may block.
    socket_.non_blocking(true, ec);
    // One cancellation for the connection's requests, which come one at a time.
    ctx_ = Context::withCancel(neverCancelled());
    beginRequest();
  }

  // A header must be complete within the header time limit: counted from the
  // accept for a connection's first request, from the first byte for later ones.
  void beginRequest() {
    parser_.emplace();
    wire::applyLimits(*parser_, app_->limits);
    phase_ = Phase::header;
    setDeadline(Clock::now() + app_->limits.headerTimeout);
    onHeaderBytes();
  }

  void onHeaderBytes() {
    beast::error_code ec;
    wire::put(*parser_, buffer_, false, ec);
    if (ec) return failRead(ec);
    if (!parser_->is_header_done()) return readSome(kHeaderRead);
    // A declared length above the limit is refused before a byte of the body is read.
    if (wire::declaresTooMuch(*parser_, app_->limits)) return failRead(http::error::body_limit);
    if (auto refusal = wire::headerRefusal(*parser_)) return refuse(*refusal);
    if (parser_->expectContinue && !parser_->is_done() && buffer_.size() == 0 && parser_->version() >= 11 &&
        !sendContinue()) {
      return close();
    }
    bodyDeadline_ = Clock::now() + app_->limits.bodyTimeout;
    phase_ = Phase::body;
    setDeadline(bodyDeadline_);
    onBodyBytes();
  }

  // The body arrives in steps, each only with room in the body budget for
  // what it may add; the whole body within the body time limit.
  void onBodyBytes() {
    if (!parser_->is_done()) {
      const std::size_t body = parser_->body().size();
      std::size_t need = body + buffer_.size() + kBodyStep;
      if (auto left = parser_->content_length_remaining()) need = std::min<std::size_t>(need, body + *left);
      // Small chunks bring more framing than body; a request never waits for
      // more than the budget always has.
      need = std::min(need, mostHeld(app_->limits));
      if (need > held_ && !takeRoom(need - held_)) return;
      beast::error_code ec;
      wire::put(*parser_, buffer_, true, ec);
      if (ec) return failRead(ec);
      // What the parser leaves unread is an unfinished chunk line or trailer,
      // which the body limit does not count: it gets the header limit.
      if (!parser_->is_done() && buffer_.size() > app_->limits.maxHeaderBytes) {
        return failRead(http::error::header_limit);
      }
    }
    if (parser_->is_done()) return onRequest();
    readSome(kBodyStep);
  }

  // A client that expects it sends its body only after this line (or after
  // a wait of its own). Between requests nothing is left to send, so the
  // socket takes it at once; a line it could take only in part would cut
  // into the reply, so then the connection ends (false).
  bool sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    return !ec && n == kContinue.size();
  }

  // Takes `more` bytes of the budget, or waits for them (false) until the body's deadline.
  bool takeRoom(std::size_t more) {
    std::weak_ptr<Session> weak = weak_from_this();
    const std::uint64_t ticket = app_->bodies->takeOrQueue(more, [weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->onRoom(); });
    });
    if (ticket == 0) {
      held_ += more;
      return true;
    }
    waiting_ = ticket;
    waitingFor_ = more;
    phase_ = Phase::room;
    return false;
  }

  // The queued bytes were granted: they are this connection's now.
  void onRoom() {
    if (waiting_ == 0 || phase_ != Phase::room) return;  // given up meanwhile; the bytes were counted then
    waiting_ = 0;
    held_ += waitingFor_;
    phase_ = Phase::body;
    onBodyBytes();
  }

  void onNoRoom() {
    const std::uint64_t ticket = std::exchange(waiting_, 0);
    // Granted just now: the bytes are ours to give back with the rest.
    if (!app_->bodies->cancel(ticket)) held_ += waitingFor_;
    refuse(wire::Refusal{503, kNoRoomForBody});
  }

  void giveBackBody() {
    if (waiting_ != 0 && !app_->bodies->cancel(waiting_)) held_ += waitingFor_;
    waiting_ = 0;
    app_->bodies->give(std::exchange(held_, 0));
  }

  void readSome(std::size_t size) {
    socket_.async_read_some(buffer_.prepare(size),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (phase_ == Phase::closed) return;
    nested_ = 0;
    if (ec) return phase_ == Phase::idle ? close() : failRead(ec);
    buffer_.commit(n);
    switch (phase_) {
      case Phase::idle:
        return beginRequest();
      case Phase::header:
        return onHeaderBytes();
      default:
        return onBodyBytes();
    }
  }

  void onRequest() {
    framing_ = wire::framingOf(*parser_);
    Request req = wire::requestFrom(*parser_);
    req.remote = remote_;
    req.ctx = *ctx_;
    parser_.reset();
    phase_ = Phase::handling;
    deadline_ = kNever;
    const std::uint64_t seq = ++requests_;
    soon_ = false;
    app_->handler(std::move(req), Done(shared_from_this()));
    // A handler that answered at once, or will soon, needs no watch for a
    // hang-up; arming one costs two reactor calls per request.
    if (phase_ == Phase::handling && requests_ == seq && !soon_) watchDisconnect();
  }

  // Read errors: a broken peer is dropped; a request over a limit or not
  // HTTP gets its status first.
  void failRead(beast::error_code ec) {
    auto refusal = wire::refusalFor(ec);
    if (!refusal) return close();
    refuse(*refusal);
  }

  // Answers a request the handler never sees, then closes the connection.
  void refuse(const wire::Refusal& refusal) {
    Stats& stats = *app_->stats;
    if (refusal.status == 413)
      ++stats.bodyTooLarge;
    else if (refusal.status == 431)
      ++stats.headerTooLarge;
    else if (refusal.status == 400)
      ++stats.malformed;
    giveBackBody();
    framing_ = wire::Framing{};
    if (parser_ && parser_->is_header_done()) framing_.version = parser_->version();
    Reply reply = errorReply(refusal.status, refusal.text);
    if (app_->onRefusal) app_->onRefusal(reply);
    sendReply(std::move(reply), true);
  }

  // While a handler runs nobody reads the socket, so a hang-up would go
  // unnoticed; this waits for it and cancels the request's context.
  void watchDisconnect() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen = ++watchGen_](beast::error_code ec) {
      self->onReadable(ec, gen);
    });
  }

  void onReadable(beast::error_code ec, unsigned gen) {
    if (!watching_ || gen != watchGen_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      char c;
      socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return watchDisconnect();
      // More bytes (the next request, early), or the end of what the peer
      // sends: a half-closed connection still waits for its answer.
      if (!ec || ec == asio::error::eof) {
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
    socket_.cancel(ec);
  }

  void sendReply(Reply reply, bool closeAfter) {
    if (phase_ == Phase::closed) return;
    stopWatching();
    // The body lived until the handler answered; its room is free again.
    giveBackBody();
    closeAfter_ = closeAfter || !framing_.keepAlive;
    reply_ = std::move(reply);
    const bool body = wire::writeHead(head_, reply_, framing_, closeAfter_);
    out_ = {asio::buffer(head_), asio::const_buffer(), asio::const_buffer()};
    if (body && reply_.shared) out_[1] = asio::buffer(*reply_.shared);
    if (body) out_[2] = asio::buffer(reply_.body);
    phase_ = Phase::writing;
    tryWrite();
  }

  // Writes what the socket takes now; the rest waits for writability.
  void tryWrite() {
    for (;;) {
      beast::error_code ec;
      const std::size_t n = socket_.write_some(out_, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return close();
      if (consume(n)) return afterWrite();
    }
    setDeadline(Clock::now() + app_->limits.writeTimeout);
    asio::async_write(socket_, out_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->phase_ == Phase::closed) return;
      if (ec) return self->close();
      self->nested_ = 0;
      self->afterWrite();
    });
  }

  // Drops `n` written bytes from the front of out_; true when all went.
  bool consume(std::size_t n) {
    bool left = false;
    for (auto& b : out_) {
      const std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
      left = left || b.size() > 0;
    }
    return !left;
  }

  void afterWrite() {
    reply_ = Reply{};
    if (closeAfter_) return lingerClose();
    framing_.head = false;
    if (buffer_.size() > 0) {
      // The next request is here already; a long run of them continues from the queue.
      if (++nested_ < kMostNested) return beginRequest();
      nested_ = 0;
      phase_ = Phase::idle;
      return asio::post(strand_, [self = shared_from_this()] {
        if (self->phase_ == Phase::idle) self->beginRequest();
      });
    }
    // Idle until the next request's first byte.
    phase_ = Phase::idle;
    setDeadline(Clock::now() + app_->limits.idleTimeout);
    readSome(kHeaderRead);
  }

  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the reply in flight; so stop sending and discard what the
  // peer still sends, for a short while only.
  void lingerClose() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    lingerLeft_ = kLingerBytes;
    phase_ = Phase::linger;
    setDeadline(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->phase_ == Phase::closed) return;
      if (ec || n >= self->lingerLeft_) return self->close();
      self->lingerLeft_ -= n;
      self->drain();
    });
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    cancelRequest();
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void cancelRequest() {
    if (ctx_) ctx_->cancel();
  }

  // The one timer: it fires at the latest one tick (the shortest limit)
  // ahead, so a later deadline never needs it re-armed, and an earlier one
  // (the linger time) re-arms it.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (!timerArmed_ || at < timerAt_) arm(std::min(at, Clock::now() + app_->tick));
  }

  void arm(Clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](beast::error_code) { self->onTimer(gen); });
  }

  void onTimer(unsigned gen) {
    if (gen != timerGen_ || phase_ == Phase::closed) return;
    timerArmed_ = false;
    if (deadline_ == kNever) return;
    const auto now = Clock::now();
    if (now < deadline_) return arm(std::min(deadline_, now + app_->tick));
    switch (phase_) {
      case Phase::header:
      case Phase::body:
        ++app_->stats->timedOut;
        return close();
      case Phase::room:
        return onNoRoom();
      case Phase::handling:
        return;
      default:
        return close();
    }
  }

  static constexpr std::size_t kLingerBytes = 256 << 10;
  static constexpr std::chrono::seconds kLingerTime{1};
  static constexpr std::string_view kNoRoomForBody = "server busy: no room for the request body, try again later";

  Socket socket_;
  Strand strand_;
  Timer timer_;
  std::shared_ptr<const App> app_;
  std::string remote_;  // the peer's address, for per-client limits
  beast::flat_buffer buffer_;
  std::optional<wire::RequestParser> parser_;
  std::optional<Context> ctx_;
  Phase phase_ = Phase::header;
  wire::Framing framing_;
  std::uint64_t requests_ = 0;
  bool soon_ = false;    // the handler's reply follows without a wait worth cancelling
  unsigned nested_ = 0;  // requests answered in a row without returning to the I/O loop
  // The reply being written: its header text, and what remains of the three buffers.
  Reply reply_;
  std::string head_;
  std::array<asio::const_buffer, 3> out_;
  bool closeAfter_ = false;
  bool watching_ = false;
  unsigned watchGen_ = 0;
  std::size_t lingerLeft_ = 0;
  std::array<char, 4096> scratch_{};
  // The time limit in force, and where the timer stands.
  Clock::time_point deadline_ = kNever;
  Clock::time_point timerAt_;
  bool timerArmed_ = false;
  unsigned timerGen_ = 0;
  // Body memory: bytes held in the budget, and the ticket of a wait for more.
  Clock::time_point bodyDeadline_;
  std::size_t held_ = 0;
  std::uint64_t waiting_ = 0;
  std::size_t waitingFor_ = 0;
};

using Accept = net::AcceptLoop<Socket>;

// Accepts until the listening socket itself breaks. A full descriptor table
// or a refused connection is waited out, never the end of the server.
std::shared_ptr<Accept> acceptLoop(asio::io_context& ioc, tcp::acceptor acceptor, std::string where,
                                   std::shared_ptr<const App> app,
                                   std::function<void(const beast::error_code&)> fatal) {
  Accept::Hooks hooks;
  // Accepting into a socket of our own: the move-accept form of this Boost
  // mishandles the new socket's strand when the accept itself fails.
  hooks.socket = [&ioc] { return Socket(asio::make_strand(ioc)); };
  hooks.accepted = [app](Socket socket) {
    Strand strand = socket.get_executor();
    std::make_shared<Session>(std::move(socket), std::move(strand), app)->run();
  };
  hooks.failed = [where = std::move(where), fatal = std::move(fatal)](const beast::error_code& ec,
                                                                      Accept::Pause pause) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
        ec == asio::error::operation_aborted) {
      fatal(ec);
      return false;
    }
    // Anything else (e.g. a peer that reset before we got to it) is accepted past.
    if (pause > Accept::Pause::zero()) {
      log::printf("accept tcp {}: {}; retrying in {}ms", where, text::lowerFirst(ec.message()), pause.count());
    }
    return true;
  };
  // Full: the next client waits in the backlog until a connection ends.
  hooks.full = [app, said = false]() mutable {
    if (app->stats->openConnections.load() < app->maxConnections) {
      said = false;
      return false;
    }
    if (!said) log::printf("connection limit reached ({} open); new connections wait", app->maxConnections);
    said = true;
    return true;
  };
  return std::make_shared<Accept>(std::move(acceptor), std::move(hooks));
}

// Connections may use the descriptor table only up to a reserve, which stays
// free for the store, the Solana RPC client and the process itself.
std::size_t connectionLimit(std::size_t configured) {
  if (configured > 0) return configured;
  return net::connectionDescriptors().value_or(10000);
}

std::size_t minBodyMemory(const Limits& limits) { return Session::mostHeld(limits); }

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
  asio::io_context ioc;
  unsigned threads;
  std::string bound;
  std::shared_ptr<Accept> listener;
  std::mutex mu;
  std::optional<Error> fatal;

  explicit Impl(unsigned n) : ioc(static_cast<int>(n)), threads(n) {}
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, Handler handler, Options options) {
  auto impl = std::make_unique<Impl>(std::max(1u, options.threads));
  auto acceptor = net::openListener(impl->ioc, addr);
  if (!acceptor) return fail(acceptor.error());
  impl->bound = net::endpointText(acceptor->local_endpoint());
  auto app = std::make_shared<App>();
  app->handler = std::move(handler);
  app->limits = options.limits;
  app->tick = std::min({options.limits.headerTimeout, options.limits.bodyTimeout, options.limits.writeTimeout,
                        options.limits.idleTimeout});
  app->onRefusal = std::move(options.onRefusal);
  app->maxConnections = connectionLimit(options.limits.maxConnections);
  app->stats = options.stats ? std::move(options.stats) : std::make_shared<Stats>();
  // The largest request must always fit, or it would wait for nothing.
  app->bodies = std::make_unique<BodyBudget>(std::max(options.limits.maxBodyMemory, minBodyMemory(options.limits)));
  keepLargeBuffersApart();
  Impl* raw = impl.get();
  impl->listener =
      acceptLoop(raw->ioc, std::move(*acceptor), raw->bound, std::move(app), [raw](const beast::error_code& ec) {
        std::lock_guard lock(raw->mu);
        raw->fatal = Error(fmt::format("accept tcp {}: {}", raw->bound, text::lowerFirst(ec.message())));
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
