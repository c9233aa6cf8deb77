// The relay service on Boost.Asio: one event loop per core, a listener that
// hands each accepted connection to the next loop, and one Conn per client
// that reads the handshake, dials the target and hands both sockets to the
// pump. Finished connections queue their bills to one billing thread, which
// signs them, writes them in batches and lets their connections close; no
// blocking work runs on a loop.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "accounting/ledger.h"
#include "accounting/receipt.h"
#include "common/hostport.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "identity/identity.h"
#include "metrics/counters.h"
#include "net/descriptors.h"
#include "net/listener.h"
#include "net/own_addresses.h"
#include "net/pump.h"
#include "net/source.h"
#include "outbox/outbox.h"
#include "protocol/handshake.h"
#include "relay/control.h"
#include "relay/handshake.h"
#include "relay/receipts.h"
#include "relay/relay.h"

namespace vorl::relay {

Config withDefaults(Config c) {
  auto def = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  def(c.id, "relay-local-1");
  def(c.name, "Local Relay");
  def(c.region, "local");
  def(c.listen, ":9000");
  def(c.publicUrl, "localhost:9000");
  def(c.controlUrl, "http://localhost:8080");
  def(c.capacity, "dev");
  def(c.identityPath, ".vorl/relay.key");
  // The node's own default, so receipts and the tunnel ledger share a folder.
  if (c.receiptDir.empty()) c.receiptDir = config::DefaultNodeConfig().receiptDir;
  return c;
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using boost::system::error_code;

// Without the outbox each receipt is submitted as it is written; the
// submissions wait on the control plane, side by side.
constexpr unsigned kSubmitThreads = 16;
// A finished connection waits for its receipt file at most this long: with
// a disk that never answers, bills queue for the billing thread and their
// connections would otherwise pile up behind them. The receipt is still
// written and submitted when its turn comes.
constexpr auto kReceiptHoldLimit = kRequestTimeLimit + 1s;
// Bills written with one set of flushes at most; more wait for the next batch.
constexpr std::size_t kBillBatchLimit = 1024;
constexpr std::size_t kReadChunk = 4096;

// An IP address and a port number, as the resolver would return them for
// this host and port; anything else (names, service names, scoped or
// shorthand addresses) goes through the resolver.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  if (port.empty() || port.size() > 5 || host.find('%') != std::string::npos) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(value));
}

// What a relayed connection holds: the client's socket and the target's.
constexpr std::size_t kDescriptorsPerConnection = 2;

// The connections the relay holds at once: the configured number, else as
// many as the descriptors left to connections hold relayed ones.
std::size_t connectionLimit(std::size_t configured) {
  if (configured > 0) return configured;
  auto descriptors = net::connectionDescriptors();
  if (!descriptors) return SIZE_MAX;
  return std::max<std::size_t>(*descriptors / kDescriptorsPerConnection, 1);
}

// An address as 16 bytes, IPv4 in its mapped form.
net::IPBytes ipBytes(const asio::ip::address& a) {
  if (a.is_v4()) return net::ipBytes(a.to_v4().to_bytes());
  return net::ipBytes(a.to_v6().to_bytes());
}

class Billing;

// Every connection holds a slot from its accept until it ends in any way,
// handshaking or relayed: one of the relay's, and one of its source's unless
// it comes from loopback. A descriptor flood then leaves the reserve to
// receipts and their submission.
class Slots {
 public:
  Slots(std::size_t maxConnections, std::size_t perSource) : max_(maxConnections), sources_(perSource) {}

  std::size_t max() const { return max_; }

  bool takeConnection() {
    if (held_.fetch_add(1, std::memory_order_relaxed) < max_) {
      if (full_.load(std::memory_order_relaxed)) full_.store(false, std::memory_order_relaxed);
      return true;
    }
    held_.fetch_sub(1, std::memory_order_relaxed);
    if (!full_.exchange(true, std::memory_order_relaxed)) {
      log::printf("connection limit reached ({} open); new connections are refused", max_);
    }
    return false;
  }
  void giveConnection() { held_.fetch_sub(1, std::memory_order_relaxed); }
  bool takeSource(const net::IPBytes& source) { return sources_.take(source); }
  void giveSource(const net::IPBytes& source) { sources_.give(source); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> full_{false};  // said so in the log since the last connection taken
  net::SourceCounts sources_;
};

// What every connection shares; read-only after start but for the counters.
struct Shared {
  Config config;
  std::string publicKey;
  identity::PrivateKey privateKey{};
  metrics::RelayStats ownStats;
  metrics::RelayStats* stats = &ownStats;               // the caller's, when it keeps them
  asio::thread_pool* submitters = nullptr;              // when the outbox cannot be had
  std::unique_ptr<accounting::ReceiptWriter> receipts;  // when the outbox cannot be had
  outbox::Outbox* outbox = nullptr;
  Billing* billing = nullptr;
  // The relay machine's addresses, and the port it listens on once bound:
  // no target may loop back into the relay itself.
  std::unique_ptr<net::OwnAddresses> own;
  std::uint16_t listenPort = 0;
  std::unique_ptr<Slots> slots;
};

class Conn;

// A connection's bill; the final one lets its connection close once written.
struct Bill {
  accounting::SessionReceipt receipt;
  std::shared_ptr<Conn> done;  // none for a bill on the way
};

// One thread bills every connection: it takes everything queued, signs each
// receipt, writes the lot with shared flushes and lets their connections
// close, one post per loop. Per-receipt hand-offs between threads cost the
// relay more than the receipts themselves.
class Billing {
 public:
  explicit Billing(Shared& app) : app_(app), thread_([this] { run(); }) {}
  ~Billing() { stop(); }
  Billing(const Billing&) = delete;
  Billing& operator=(const Billing&) = delete;

  void add(Bill bill) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(bill));
      wake = waiting_;
    }
    if (wake) cv_.notify_one();
  }

  // Bills what is queued, then ends the thread.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<Bill> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        waiting_ = false;
        if (queue_.empty()) return;
        const std::size_t n = std::min(queue_.size(), kBillBatchLimit);
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
      }
      bill(batch);
      batch.clear();
    }
  }

  void bill(std::vector<Bill>& batch);

  Shared& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bill> queue_;
  bool waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// How a refusal that readHandshake decided is counted.
metrics::Refusal counted(protocol::HandshakeRefusal kind) {
  switch (kind) {
    case protocol::HandshakeRefusal::UnsupportedVersion:
      return metrics::Refusal::UnsupportedVersion;
    case protocol::HandshakeRefusal::ClientKeyRequired:
      return metrics::Refusal::ClientKeyRequired;
    case protocol::HandshakeRefusal::BadTarget:
      return metrics::Refusal::BadTarget;
    case protocol::HandshakeRefusal::ClientKeyInvalid:
      return metrics::Refusal::ClientKeyInvalid;
    case protocol::HandshakeRefusal::TargetTooLong:
      return metrics::Refusal::TargetTooLong;
    default:
      return metrics::Refusal::BadHandshake;
  }
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Shared& app, asio::io_context& loop, tcp::socket socket)
      : app_(app), loop_(loop), client_(std::move(socket)), target_(loop), timer_(loop), interim_(loop) {}
  ~Conn() {
    leave();
    release();
  }

  void start() {
    started_ = std::chrono::system_clock::now();
    if (!admit()) return;
    auto id = newSessionID();
    if (!id) {
      app_.stats->refused(metrics::Refusal::SessionId);
      return refuse(fmt::format("session id failed: {}", id.error().message()));
    }
    sessionId_ = std::move(*id);
    error_code ec;
    client_.non_blocking(true, ec);
    timer_.expires_after(kHandshakeTimeLimit);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->onHandshakeTimeout();
    });
    waitHandshake();
  }

  asio::io_context& loop() { return loop_; }

  // On the loop: the receipt of the last bill is written (or failed).
  void billed() { closeAll(); }

 private:
  // Takes the slot of the connection's source (the relay's was taken at
  // accept), or answers that there is no room and closes.
  bool admit() {
    if (app_.config.maxConnectionsPerSource == 0) return true;
    error_code ec;
    const auto remote = client_.remote_endpoint(ec);
    if (ec) return true;  // already gone: it ends at its first read
    const net::IPBytes ip = ipBytes(remote.address());
    if (net::isLoopback(ip)) return true;
    source_ = net::sourceOf(ip);
    if (!app_.slots->takeSource(source_)) {
      app_.stats->refused(metrics::Refusal::TooManyConnections);
      refuse(std::string(protocol::kTooManyConnections));
      return false;
    }
    holdsSource_ = true;
    return true;
  }

  // Gives the slots back once the connection's sockets are closed (once).
  void release() {
    if (holdsSource_) app_.slots->giveSource(source_);
    if (holdsConnection_) app_.slots->giveConnection();
    holdsSource_ = holdsConnection_ = false;
  }

  // Waits for readability first, so a client that sends nothing holds no buffer.
  void waitHandshake() {
    client_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
  }

  void onReadable(const error_code& ec) {
    if (stage_ != Stage::Handshake) return;
    if (ec) {
      Error e(text::lowerFirst(ec.message()));
      return decide(&e);
    }
    for (;;) {
      const std::size_t old = received_.size();
      const std::size_t room = std::min(kReadChunk, kMaxHandshakeLine + 1 - old);
      received_.resize(old + room);
      ssize_t n = ::recv(client_.native_handle(), received_.data() + old, room, MSG_DONTWAIT);
      received_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        if (protocol::lineDecided(received_)) return decide(nullptr);
        continue;
      }
      if (n == 0) return decide(nullptr);  // end of input before a line
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return waitHandshake();
      Error e(text::lowerFirst(std::strerror(errno)));
      return decide(&e);
    }
  }

  void onHandshakeTimeout() {
    if (stage_ != Stage::Handshake) return;
    app_.stats->refused(metrics::Refusal::Timeout);
    refuse(fmt::format("bad handshake: no complete line within {}s", kHandshakeTimeLimit.count()));
  }

  void decide(const Error* readError) {
    timer_.cancel();
    handshake_ = readHandshake(received_, readError);
    if (!handshake_.refusal.empty()) {
      app_.stats->refused(counted(handshake_.kind));
      return refuse(handshake_.refusal);
    }
    dial();
  }

  void dial() {
    stage_ = Stage::Dialling;
    auto hp = splitHostPort(handshake_.request.target);
    host_ = hp->host;
    timer_.expires_after(kDialTimeLimit);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->onDialTimeout();
    });
    // An address needs no lookup, nor a trip through the resolver's thread.
    if (auto ep = literalEndpoint(hp->host, hp->port)) {
      consider(*ep);
      return dialCandidates();
    }
    resolver_.emplace(loop_);
    resolver_->async_resolve(hp->host, hp->port,
                             [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type r) {
                               self->onResolved(ec, std::move(r));
                             });
  }

  void onResolved(const error_code& ec, tcp::resolver::results_type results) {
    if (stage_ != Stage::Dialling) return;
    if (ec) {
      const bool unknown = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
      return dialFailed(Error(fmt::format("dial tcp: lookup {}: {}", host_,
                                          unknown ? protocol::kNoSuchHost : text::lowerFirst(ec.message()))));
    }
    for (const auto& r : results) consider(r.endpoint());
    dialCandidates();
  }

  // Only addresses that pass are ever dialled: the name is not resolved again.
  void consider(const tcp::endpoint& ep) {
    const net::IPBytes address = ipBytes(ep.address());
    const bool anyAddress = app_.config.allowPrivateTargets;
    if (!anyAddress && !publicAddress(address)) return;
    if (app_.own->refuses(address, ep.port(), anyAddress, app_.listenPort)) return;
    candidates_.push_back(ep);
  }

  void dialCandidates() {
    if (candidates_.empty()) {
      return dialFailed(Error(std::string(protocol::kTargetNotAllowed), protocol::HandshakeRefusal::TargetNotAllowed));
    }
    connectNext();
  }

  void connectNext() {
    if (next_ >= candidates_.size()) return dialFailed(Error(lastDialError_));
    dialling_ = candidates_[next_++];
    error_code ignored;
    target_.close(ignored);
    target_.async_connect(dialling_, [self = shared_from_this()](const error_code& ec) { self->onConnected(ec); });
  }

  void onConnected(const error_code& ec) {
    if (stage_ != Stage::Dialling) return;
    if (ec) {
      lastDialError_ =
          fmt::format("dial tcp {}: connect: {}", net::endpointText(dialling_), text::lowerFirst(ec.message()));
      return connectNext();
    }
    stage_ = Stage::Answering;
    timer_.cancel();
    resolver_.reset();
    std::vector<tcp::endpoint>().swap(candidates_);
    answer_ = answerLine(true, protocol::kConnected);
    asio::async_write(client_, asio::buffer(answer_), [self = shared_from_this()](const error_code& e, std::size_t) {
      if (e) return self->closeAll();  // no receipt: nothing was relayed
      self->startPump();
    });
  }

  void onDialTimeout() {
    if (stage_ != Stage::Dialling) return;
    if (next_ == 0) return dialFailed(Error(fmt::format("dial tcp: lookup {}: {}", host_, protocol::kTimedOut)));
    dialFailed(Error(fmt::format("dial tcp {}: {}", net::endpointText(dialling_), protocol::kTimedOut)));
  }

  void dialFailed(const Error& error) {
    if (error.code() == protocol::HandshakeRefusal::TargetNotAllowed) {
      app_.stats->refused(metrics::Refusal::TargetNotAllowed);
    } else {
      metrics::add(&app_.stats->dialFailures);
    }
    timer_.cancel();
    if (resolver_) resolver_->cancel();
    error_code ignored;
    target_.close(ignored);
    refuse(error.message());
  }

  // Answers `ok` false and closes; a failure to write the answer is ignored.
  void refuse(std::string message) {
    stage_ = Stage::Refusing;
    timer_.cancel();
    answer_ = answerLine(false, message);
    asio::async_write(client_, asio::buffer(answer_),
                      [self = shared_from_this()](const error_code&, std::size_t) { self->closeAll(); });
  }

  void startPump() {
    stage_ = Stage::Relaying;
    net::PumpOptions o;
    o.firstBytes = received_.substr(handshake_.consumed);
    std::string().swap(received_);
    std::string().swap(answer_);
    o.forwardTotal = &app_.stats->counters.BytesIn;
    o.backwardTotal = &app_.stats->counters.BytesOut;
    relayed_ = true;
    metrics::add(&app_.stats->openConnections);
    billFrom_ = started_;
    // The pump keeps this connection alive until both directions end or it is closed.
    o.onFinished = [self = shared_from_this()](net::Direction d) { self->onFinished(d); };
    o.idleTimeout = app_.config.idleTimeout;
    o.onIdle = [self = shared_from_this()] { self->onIdle(); };
    pump_ = net::Pump::start(std::move(client_), std::move(target_), std::move(o));
    armInterim();
  }

  // Each side's end of input has been passed on as a half-close; the
  // connection is done once both have.
  void onFinished(net::Direction d) {
    auto pump = pump_.lock();
    if (!pump) return;
    if (auto n = pump->bytes(d); n > 0) log::printf("proxied {} bytes", n);
    if (pump->finished(net::Direction::Forward) && pump->finished(net::Direction::Backward)) finish(*pump);
  }

  void onIdle() {
    auto pump = pump_.lock();
    if (!pump || finishing_) return;
    log::printf("connection {} idle for {:g}s; closing it", sessionId_,
                std::chrono::duration<double>(app_.config.idleTimeout).count());
    logUnfinished(*pump);
    // Closed first: nothing moves after the count the receipt takes.
    pump->close();
    finish(*pump);
  }

  // A long connection is billed on the way, so that a crash of the node
  // costs at most one interval of it.
  void armInterim() {
    if (app_.config.interimReceiptInterval.count() <= 0) return;
    interim_.expires_after(app_.config.interimReceiptInterval);
    interim_.async_wait([self = shared_from_this()](const error_code& e) {
      if (e || self->finishing_) return;
      if (auto pump = self->pump_.lock()) {
        if (auto r = self->nextBill(*pump, false)) self->app_.billing->add({std::move(*r), nullptr});
        self->armInterim();
      }
    });
  }

  // The bytes since the last bill: "<id>" first, then "<id>-2"... A final
  // bill after increments that covered everything is not made.
  std::optional<accounting::SessionReceipt> nextBill(const net::Pump& pump, bool final) {
    const std::uint64_t in = pump.bytes(net::Direction::Forward);
    const std::uint64_t out = pump.bytes(net::Direction::Backward);
    if (in == billedIn_ && out == billedOut_ && (!final || bills_ > 0)) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    auto r = accounting::NewSessionReceipt(accounting::ReceiptId(sessionId_, ++bills_), app_.config.id,
                                           handshake_.request.clientPublicKey, handshake_.request.target, billFrom_,
                                           in - billedIn_, out - billedOut_, app_.publicKey);
    billedIn_ = in;
    billedOut_ = out;
    billFrom_ = now;
    return r;
  }

  // Bills what is left; both sockets stay open until the receipt is on disk.
  void finish(net::Pump& pump) {
    if (finishing_) return;
    finishing_ = true;
    interim_.cancel();
    holding_ = pump_.lock();
    auto receipt = nextBill(pump, true);
    if (!receipt) return closeAll();
    app_.billing->add({std::move(*receipt), shared_from_this()});
    timer_.expires_after(kReceiptHoldLimit);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->closeAll();
    });
  }

  void logUnfinished(const net::Pump& pump) {
    for (net::Direction d : {net::Direction::Forward, net::Direction::Backward}) {
      if (!pump.finished(d) && pump.bytes(d) > 0) log::printf("proxied {} bytes", pump.bytes(d));
    }
  }

  void closeAll() {
    error_code ignored;
    timer_.cancel();
    interim_.cancel();
    if (auto pump = pump_.lock()) {
      if (!finishing_) logUnfinished(*pump);
      pump->close();
      holding_.reset();
      leave();
      release();
      return;
    }
    target_.close(ignored);
    client_.close(ignored);
    release();
  }

  // The relayed connection is no longer open (once, whichever way it ends).
  void leave() {
    if (!relayed_) return;
    relayed_ = false;
    app_.stats->openConnections.fetch_sub(1, std::memory_order_relaxed);
  }

  enum class Stage { Handshake, Dialling, Answering, Refusing, Relaying };

  Shared& app_;
  asio::io_context& loop_;
  tcp::socket client_;
  tcp::socket target_;
  asio::steady_timer timer_;
  std::optional<tcp::resolver> resolver_;
  Stage stage_ = Stage::Handshake;
  std::chrono::system_clock::time_point started_;
  std::string sessionId_;
  std::string received_;
  Handshake handshake_;
  std::string host_;
  std::vector<tcp::endpoint> candidates_;
  std::size_t next_ = 0;
  tcp::endpoint dialling_;
  std::string lastDialError_;
  std::string answer_;
  std::weak_ptr<net::Pump> pump_;
  std::shared_ptr<net::Pump> holding_;  // from the last bill until the close
  asio::steady_timer interim_;
  std::chrono::system_clock::time_point billFrom_;
  std::uint64_t billedIn_ = 0;
  std::uint64_t billedOut_ = 0;
  std::int64_t bills_ = 0;
  bool finishing_ = false;
  bool relayed_ = false;  // counted in openConnections
  net::IPBytes source_{};
  bool holdsConnection_ = true;  // taken at accept
  bool holdsSource_ = false;
};

void Billing::bill(std::vector<Bill>& batch) {
  std::vector<accounting::SessionReceipt> receipts;
  receipts.reserve(batch.size());
  for (Bill& b : batch) receipts.push_back(accounting::Sign(app_.privateKey, b.receipt));
  if (app_.outbox != nullptr) {
    // On disk before it counts as written; the outbox counts and its sender submits.
    (void)app_.outbox->add(receipts);
  } else {
    metrics::RelayStats& stats = *app_.stats;
    auto written = app_.receipts->writeMany(receipts);
    for (const auto& st : written) {
      if (!st) {
        log::printf("receipt write failed: {}", st.error().message());
        metrics::add(&stats.receiptWriteFailures);
      } else {
        metrics::add(&stats.receiptsWritten);
      }
    }
  }
  // The connections of one loop close in one post.
  std::map<asio::io_context*, std::vector<std::shared_ptr<Conn>>> closing;
  for (Bill& b : batch) {
    if (b.done) closing[&b.done->loop()].push_back(std::move(b.done));
  }
  for (auto& [loop, conns] : closing) {
    asio::post(*loop, [conns = std::move(conns)] {
      for (const auto& c : conns) c->billed();
    });
  }
  if (app_.outbox != nullptr) return;
  for (auto& r : receipts) {
    asio::post(*app_.submitters, [this, r = std::move(r)] {
      metrics::RelayStats& stats = *app_.stats;
      if (auto st = postJSON(Context::background(), app_.config.controlUrl + std::string(kReceiptPath), r); !st) {
        log::printf("receipt submit failed: {}", st.error().message());
        metrics::add(&stats.receiptSubmitFailures);
      } else {
        metrics::add(&stats.receiptsSubmitted);
      }
    });
  }
}

}  // namespace

Status Run(const Context& ctx, Config config, RunOptions options) {
  config = withDefaults(std::move(config));
  auto keys = identity::LoadOrCreate(config.identityPath);
  if (!keys) return fail(keys.error());
  // A peer that goes away mid-splice must end its connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  Shared app;
  if (options.stats != nullptr) app.stats = options.stats;
  app.config = config;
  app.publicKey = identity::PublicKeyString(keys->publicKey);
  app.privateKey = keys->privateKey;
  app.receipts = std::make_unique<accounting::ReceiptWriter>(config.receiptDir);
  if (config.allowPrivateTargets) {
    log::line("warning: private targets allowed; clients can reach this host's loopback and private networks");
  }

  Registration registration(app.config, app.publicKey, app.privateKey);
  const bool registered = static_cast<bool>(registration.again());
  const Context beat = Context::withCancel(ctx);
  std::thread heartbeat([&] {
    if (!registered) registration.untilAccepted(beat);
    heartbeatLoop(beat, registration, app.stats->counters, kHeartbeatPeriod, app.stats);
  });
  struct StopHeartbeat {
    const Context& ctx;
    std::thread& t;
    ~StopHeartbeat() {
      ctx.cancel();
      t.join();
    }
  } stopHeartbeat{beat, heartbeat};

  outbox::Hooks hooks;
  hooks.reRegister = [&registration] { return registration.again(); };
  outbox::Options boxOptions;
  boxOptions.peerSync = options.peerSync;
  auto box = outbox::Outbox::open(config.receiptDir, config.controlUrl, app.stats, hooks, boxOptions);
  if (box) {
    app.outbox = box->get();
    (*box)->start(beat);
    if (options.onOutbox) options.onOutbox(**box, hooks.reRegister);
  } else {
    // Receipts are still made and submitted once each, as they are written.
    log::printf("receipt outbox unavailable: {}", box.error().message());
  }

  std::optional<asio::thread_pool> submitters;
  if (app.outbox == nullptr) app.submitters = &submitters.emplace(kSubmitThreads);
  app.slots = std::make_unique<Slots>(connectionLimit(config.maxConnections), config.maxConnectionsPerSource);
  Billing billing(app);
  app.billing = &billing;
  net::Loops loops;
  auto acceptor = net::openListener(loops.first(), config.listen);
  if (!acceptor) return fail(acceptor.error());
  app.listenPort = acceptor->local_endpoint().port();
  app.own = std::make_unique<net::OwnAddresses>(std::vector<std::string>{config.publicUrl, config.wireGuardEndpoint});
  log::printf("relay {} listening on {}", config.id, config.listen);
  log::printf("relay bound to {}", net::endpointText(acceptor->local_endpoint()));
  auto limitText = [](std::size_t n) { return n == 0 || n == SIZE_MAX ? std::string("no limit") : std::to_string(n); };
  const auto files = net::openFileLimit();
  log::printf("open file limit {}; connections: {} in all, {} per source",
              files ? std::to_string(*files) : std::string("unlimited"), limitText(app.slots->max()),
              limitText(config.maxConnectionsPerSource));

  // The relay's slot is taken on the accepting thread, and a connection
  // beyond the limit answered and closed there: it never waits for a loop
  // holding a descriptor.
  auto admit = [&app](tcp::socket& socket) {
    if (app.slots->takeConnection()) return true;
    app.stats->counters.Sessions.fetch_add(1, std::memory_order_relaxed);
    app.stats->refused(metrics::Refusal::ConnectionLimit);
    static const std::string refusal = answerLine(false, protocol::kConnectionLimit);
    // A new socket's send buffer takes the line at once; one that does not is closed all the same.
    (void)::send(socket.native_handle(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return false;
  };
  loops.serve(
      ctx, std::move(*acceptor),
      [&app](asio::io_context& loop, tcp::socket socket) {
        app.stats->counters.Sessions.fetch_add(1, std::memory_order_relaxed);
        std::make_shared<Conn>(app, loop, std::move(socket))->start();
      },
      admit);
  // Bills under way are written and submitted; their connections go with the loops.
  billing.stop();
  if (submitters) submitters->join();
  return fail(ctx.err());
}

}  // namespace vorl::relay
