// The data path between real loopback TCP sockets: first bytes, counting,
// half-close, large transfers both ways at once, lazy and pooled pipes, and
// the copying fallback when no pipe can be had.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/pump.h"
#include "open_files.h"

namespace vorl::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connected pair of loopback TCP sockets.
std::pair<int, int> tcpPair() {
  // The listener is bound to loopback with port 0, so the kernel picks a free port; getsockname
  // then writes that port back into `a`, which the connect below reuses.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("listen");
  }
  // A blocking connect to loopback completes against the listen backlog of one before accept is
  // called, so no second thread is needed.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  // Only this one accepted connection is wanted, so the listener is closed right after; both ends
  // are close-on-exec.
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  timeval tv{20, 0};  // no read in these tests may hang
  // With SO_RCVTIMEO a stalled recv fails after 20 s: readExactly then throws, atEnd returns false
  // and consume stops, so a stuck pump fails a test instead of hanging it.
  for (int fd : {c, s}) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {c, s};
}

// Loops because send may take only part of the data; MSG_NOSIGNAL makes a send to a closed peer
// return an error instead of raising SIGPIPE, and an error or a zero-byte send throws.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until exactly n bytes have arrived, however the stream splits them; end of stream, an
// error or the receive timeout before that throws.
std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) throw std::runtime_error("recv ended early");
    got += static_cast<size_t>(r);
  }
  return out;
}

// True only on an orderly end of stream; a waiting byte is consumed and gives false, as does the
// receive timeout.
bool atEnd(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// client <-> [relayClient | pump | relayTarget] <-> target, on a loop of its own.
struct Fixture {
  // A hint of one: only the thread below runs this loop, so the pump and everything posted to it
  // run on that one thread.
  asio::io_context loop{1};
  // Keeps run() from returning while no work is queued; the destructor resets it before stopping
  // the loop.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(loop);
  // Members start in declaration order, so the loop and the guard exist before this thread calls
  // run().
  std::thread thread{[this] { loop.run(); }};
  // The outer ends the test reads and writes; the relay ends belong to the pump's sockets.
  int client = -1, target = -1;
  std::shared_ptr<Pump> pump;
  // Handed to the pump by address and read from the test thread, hence atomic.
  std::atomic<std::uint64_t> forwardTotal{0}, backwardTotal{0};
  // Guards finished, which onFinished appends to on the loop thread while the test thread reads
  // it.
  std::mutex mu;
  std::vector<Direction> finished;

  // Of each loopback pair the test keeps one end as client or target and gives the other to the
  // pump.
  explicit Fixture(std::string firstBytes = {}) {
    auto [c, rc] = tcpPair();
    auto [rt, t] = tcpPair();
    client = c;
    target = t;
    start(rc, rt, std::move(firstBytes));
  }
  // Takes descriptors made beforehand, for a test that must make its sockets before it lowers the
  // descriptor limit.
  Fixture(int relayClient, int relayTarget, int c, int t) : client(c), target(t) {
    start(relayClient, relayTarget, {});
  }

  // Builds the pump on the loop thread and blocks until it exists, so no test sees a null pump;
  // the by-reference capture of started and firstBytes relies on this wait.
  void start(int relayClient, int relayTarget, std::string firstBytes) {
    std::promise<void> started;
    asio::post(loop, [&] {
      PumpOptions o;
      o.firstBytes = std::move(firstBytes);
      o.forwardTotal = &forwardTotal;
      o.backwardTotal = &backwardTotal;
      o.onFinished = [this](Direction d) {
        std::lock_guard lock(mu);
        finished.push_back(d);
      };
      using tcp = asio::ip::tcp;
      // Each tcp::socket adopts its native descriptor and both are moved into the pump.
      pump = Pump::start(tcp::socket(loop, tcp::v4(), relayClient), tcp::socket(loop, tcp::v4(), relayTarget),
                         std::move(o));
      started.set_value();
    });
    started.get_future().wait();
  }

  // Runs f on the loop thread and blocks until its result comes back; the pump is only touched
  // inside such calls. The by-reference capture of task relies on result.get() waiting, and an
  // exception from f is rethrown here.
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(loop, [&] { task(); });
    return result.get();
  }

  std::vector<Direction> finishedSoFar() {
    std::lock_guard lock(mu);
    return finished;
  }

  // The pump is closed and dropped on its own thread, then the guard released and the loop stopped
  // and joined; only then are the outer ends closed.
  ~Fixture() {
    onLoop([this] {
      pump->close();
      pump.reset();
      return 0;
    });
    guard.reset();
    loop.stop();
    thread.join();
    ::close(client);
    ::close(target);
  }
};

// firstBytes "hello" (5) goes ahead of " world" (6), so the target reads 11, and the counters
// include the first bytes: 11 forward, 4 backward.
TEST(Pump, FirstBytesGoFirstAndEveryByteIsCounted) {
  Fixture f("hello");
  sendAll(f.client, " world");
  EXPECT_EQ(readExactly(f.target, 11), "hello world");
  sendAll(f.target, "back");
  EXPECT_EQ(readExactly(f.client, 4), "back");
  EXPECT_EQ(f.onLoop([&] { return f.pump->bytes(Direction::Forward); }), 11u);
  EXPECT_EQ(f.onLoop([&] { return f.pump->bytes(Direction::Backward); }), 4u);
  EXPECT_EQ(f.forwardTotal.load(), 11u);
  EXPECT_EQ(f.backwardTotal.load(), 4u);
}

TEST(Pump, EndOfInputHalfClosesAndTheOtherDirectionKeepsRunning) {
  Fixture f;
  sendAll(f.client, "request");
  ::shutdown(f.client, SHUT_WR);
  EXPECT_EQ(readExactly(f.target, 7), "request");
  EXPECT_TRUE(atEnd(f.target));  // the relay shut down its sending side
  // Polls up to 200 × 10 ms = 2 s, since onFinished runs on the loop thread after the target may
  // already have seen end of stream.
  for (int i = 0; i < 200 && f.finishedSoFar().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Only the forward direction has finished; the backward one stays open for the reply below.
  EXPECT_EQ(f.finishedSoFar(), std::vector<Direction>{Direction::Forward});

  sendAll(f.target, "late answer");
  EXPECT_EQ(readExactly(f.client, 11), "late answer");
  ::shutdown(f.target, SHUT_WR);
  EXPECT_TRUE(atEnd(f.client));
  for (int i = 0; i < 200 && f.finishedSoFar().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.finishedSoFar(), (std::vector<Direction>{Direction::Forward, Direction::Backward}));
}

// A deterministic byte stream and a running check of it.
struct Stream {
  std::uint64_t state;
  // Both ends seed alike, so the reader regenerates each expected byte instead of keeping what was
  // sent; each step is a wrapping 64-bit multiply-add and the top byte of the new state is
  // returned.
  char next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<char>(state >> 56);
  }
};

// Sends in 100000-byte chunks, the last one shorter: 25165824 bytes are 251 full chunks and one of
// 65824. Shutting down the sending side afterwards lets the far reader see end of stream once the
// pump passes it on.
void produce(int fd, std::uint64_t seed, size_t total) {
  Stream s{seed};
  std::string chunk(100000, '\0');
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(chunk.size(), total - sent);
    for (size_t i = 0; i < n; ++i) chunk[i] = s.next();
    sendAll(fd, std::string_view(chunk.data(), n));
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
}

// Bytes read until end of input, and whether they matched the stream.
std::pair<size_t, bool> consume(int fd, std::uint64_t seed) {
  // Reads until end of stream, an error or the timeout; after a mismatch `same` stays false but
  // bytes are still counted.
  Stream s{seed};
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  bool same = true;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    for (ssize_t i = 0; i < r; ++i) same = same && buf[static_cast<size_t>(i)] == s.next();
    got += static_cast<size_t>(r);
  }
  return {got, same};
}

// Both producers and both readers run at once; done in turn, socket buffers would fill with
// nothing draining them and the transfer would stall. Seed 1 goes forward and seed 2 backward, so
// bytes delivered to the wrong end fail the match.
void bothWaysAtOnce(Fixture& f, size_t size) {
  auto upstream = std::async(std::launch::async, [&] { produce(f.client, 1, size); });
  auto downstream = std::async(std::launch::async, [&] { produce(f.target, 2, size); });
  auto atTarget = std::async(std::launch::async, [&] { return consume(f.target, 1); });
  auto atClient = consume(f.client, 2);
  upstream.get();
  downstream.get();
  auto t = atTarget.get();
  EXPECT_EQ(t.first, size);
  EXPECT_TRUE(t.second);
  EXPECT_EQ(atClient.first, size);
  EXPECT_TRUE(atClient.second);
  EXPECT_EQ(f.forwardTotal.load(), size);
  EXPECT_EQ(f.backwardTotal.load(), size);
}

TEST(Pump, LargeTransfersBothWaysArriveIntact) {
  Fixture f;
  // 24 << 20 is 25165824 bytes each way.
  bothWaysAtOnce(f, 24u << 20);
}

// Snapshots of pumpStats() make only the pipes made during this test count.
TEST(Pump, AnIdleConnectionHoldsNoPipeAndPipesAreReused) {
  const auto before = pumpStats().pipesCreated;
  {
    Fixture idle;
    // 50 ms without data, and still no pipe has been made.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pumpStats().pipesCreated, before);
    sendAll(idle.client, "x");
    EXPECT_EQ(readExactly(idle.target, 1), "x");
    // The first byte makes exactly one pipe.
    EXPECT_EQ(pumpStats().pipesCreated, before + 1);
    // Idle again: the pipe went back to the loop's pool, so the other
    // direction takes it instead of making one.
    sendAll(idle.target, "y");
    EXPECT_EQ(readExactly(idle.client, 1), "y");
    EXPECT_EQ(pumpStats().pipesCreated, before + 1);
  }
}

TEST(Pump, CopiesWhenNoPipeCanBeHad) {
  {
    // The same paths once with descriptors to spare: the sanitizers' first
    // look at a type may need a file of their own.
    Fixture warm;
    bothWaysAtOnce(warm, 1 << 16);
  }
  // Both socket pairs are made before the limit is lowered.
  auto [c, rc] = tcpPair();
  auto [rt, t] = tcpPair();
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  {
    // The fixture's io_context, thread and pump are set up while descriptors can still be had.
    auto f = std::make_unique<Fixture>(rc, rt, c, t);
    // From here no descriptor can be made: a pipe needs two.
    rlimit tight = saved;
    // The soft limit becomes one above the highest open descriptor: with the highest at 9 it is
    // 10, so new descriptors may only take free numbers from 0 to 9.
    tight.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // the free slots below the limit
    // Opens /dev/null until open fails, taking every free number below the limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const auto fallbacks = pumpStats().copyFallbacks;
    const auto pipes = pumpStats().pipesCreated;
    bothWaysAtOnce(*f, 4u << 20);
    // One fallback per direction, two in all, and no pipe made.
    EXPECT_EQ(pumpStats().copyFallbacks, fallbacks + 2);
    EXPECT_EQ(pumpStats().pipesCreated, pipes);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) ::close(fd);
  }
}

// Closing the pump on the loop thread must end both relay connections, which the outer ends see as
// end of stream.
TEST(Pump, CloseEndsBothConnections) {
  Fixture f;
  f.onLoop([&] {
    f.pump->close();
    return 0;
  });
  EXPECT_TRUE(atEnd(f.client));
  EXPECT_TRUE(atEnd(f.target));
}

}  // namespace
}  // namespace vorl::net
