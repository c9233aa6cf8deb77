#include "net/pump.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorl::net {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::ip::tcp::socket;

constexpr std::size_t kCopyBytes = 64 * 1024;
// Over the per-user pipe limit the kernel hands out pipes of a page or two;
// copying through a buffer moves more per call than those.
constexpr int kMinPipeBytes = 16 * 1024;
// A direction that fills its pipe grows it to this, so a busy stream moves
// more per system call and per wake-up (the kernel may allow less). The
// kernel counts a pipe's size against the user's allowance whether it holds
// bytes or not, and past the allowance new pipes are too small to splice
// through, so only this many grown pipes exist in the process (16 MiB, a
// quarter of the usual allowance); other busy streams keep the default size.
constexpr int kBusyPipeBytes = 1 << 20;
constexpr int kMaxGrownPipes = 16;
// Kept per loop for the next direction that has bytes in flight; grown
// pipes count against the user's pipe allowance even when empty, so only a
// few of them wait in the pool.
constexpr std::size_t kPooledPipes = 32;
constexpr std::size_t kPooledGrownPipes = 4;
constexpr std::size_t kPooledBuffers = 8;
// Rounds of one direction before other connections of the loop get a turn.
constexpr int kRoundsPerTurn = 16;

std::atomic<int> gGrownPipes{0};
std::atomic<std::uint64_t> gPipesCreated{0};
std::atomic<std::uint64_t> gCopyFallbacks{0};
std::atomic<std::uint64_t> gBytesSpliced{0};
std::atomic<std::uint64_t> gBytesCopied{0};

struct Pipe {
  int r = -1;
  int w = -1;
  std::size_t capacity = 0;
  bool grown = false;      // counted in gGrownPipes
  bool growTried = false;  // refused by the kernel
  bool valid() const { return r >= 0; }
  void close() {
    if (grown) gGrownPipes.fetch_sub(1, std::memory_order_relaxed);
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    *this = {};
  }
};

using Buffer = std::unique_ptr<char[]>;

// One per loop thread: each loop runs on exactly one thread, so no lock.
struct LoopPool {
  std::vector<Pipe> pipes;
  std::size_t grownPipes = 0;  // of those in `pipes`
  std::vector<Buffer> buffers;
  ~LoopPool() {
    for (auto& p : pipes) p.close();
  }
};
thread_local LoopPool tPool;

bool takePipe(Pipe& out) {
  if (!tPool.pipes.empty()) {
    out = tPool.pipes.back();
    tPool.pipes.pop_back();
    if (out.grown) --tPool.grownPipes;
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
  if (capacity < kMinPipeBytes) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  gPipesCreated.fetch_add(1, std::memory_order_relaxed);
  out = Pipe{fds[0], fds[1], static_cast<std::size_t>(capacity)};
  return true;
}

// An empty pipe goes back to the pool; one still holding bytes is closed.
void givePipe(Pipe& p, bool empty) {
  if (!p.valid()) return;
  if (empty && tPool.pipes.size() < kPooledPipes && (!p.grown || tPool.grownPipes < kPooledGrownPipes)) {
    if (p.grown) ++tPool.grownPipes;
    tPool.pipes.push_back(p);
    p = {};
  } else {
    p.close();
  }
}

Buffer takeBuffer() {
  if (!tPool.buffers.empty()) {
    Buffer b = std::move(tPool.buffers.back());
    tPool.buffers.pop_back();
    return b;
  }
  return Buffer(new (std::nothrow) char[kCopyBytes]);
}

void giveBuffer(Buffer& b) {
  if (!b) return;
  if (tPool.buffers.size() < kPooledBuffers) tPool.buffers.push_back(std::move(b));
  b.reset();
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

class PumpImpl final : public Pump, public std::enable_shared_from_this<PumpImpl> {
 public:
  PumpImpl(Socket first, Socket second, PumpOptions options)
      : first_(std::move(first)),
        second_(std::move(second)),
        onFinished_(std::move(options.onFinished)),
        idleTimeout_(options.idleTimeout),
        onIdle_(std::move(options.onIdle)),
        idleTimer_(first_.get_executor()) {
    dirs_[0].which = Direction::Forward;
    dirs_[0].src = &first_;
    dirs_[0].dst = &second_;
    dirs_[0].total = options.forwardTotal;
    dirs_[0].held = std::move(options.firstBytes);
    dirs_[1].which = Direction::Backward;
    dirs_[1].src = &second_;
    dirs_[1].dst = &first_;
    dirs_[1].total = options.backwardTotal;
    // The sockets stay registered with the loop; splice and the copies
    // below need them non-blocking.
    for (Socket* sock : {&first_, &second_}) {
      boost::system::error_code ec;
      if (!sock->non_blocking()) sock->non_blocking(true, ec);
      int one = 1;
      ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }

  // May run on another thread than the loop: nothing goes back to its pool.
  ~PumpImpl() override {
    for (auto& d : dirs_) d.pipe.close();
  }

  void begin() {
    // A direction waits for its first bytes before it takes a pipe. Posted,
    // so no callback runs before start() has returned.
    asio::post(first_.get_executor(), [self = shared_from_this()] {
      for (Dir& d : self->dirs_) {
        if (d.held.empty()) {
          self->waitReadable(d);
        } else {
          self->run(d);
        }
      }
      if (self->idleTimeout_.count() > 0 && self->onIdle_) {
        self->lastMove_ = std::chrono::steady_clock::now();
        self->armIdle();
      }
    });
  }

  std::uint64_t bytes(Direction d) const override { return dirs_[index(d)].moved; }
  bool finished(Direction d) const override { return dirs_[index(d)].finished; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    idleTimer_.cancel();
    second_.cancel(ec);
    first_.cancel(ec);
    second_.close(ec);
    first_.close(ec);
    for (auto& d : dirs_) {
      givePipe(d.pipe, d.inPipe == 0);  // bytes still in a pipe are dropped with the connection
      d.inPipe = 0;
      giveBuffer(d.buf);
    }
  }

 private:
  struct Dir {
    Direction which = Direction::Forward;
    Socket* src = nullptr;
    Socket* dst = nullptr;
    std::atomic<std::uint64_t>* total = nullptr;
    std::uint64_t moved = 0;
    std::string held;  // bytes read before the pump started
    std::size_t heldSent = 0;
    Pipe pipe;
    std::size_t inPipe = 0;
    Buffer buf;
    std::size_t bufStart = 0, bufEnd = 0;
    bool noSplice = false;
    bool copied = false;
    bool finished = false;
  };

  static std::size_t index(Direction d) { return d == Direction::Forward ? 0 : 1; }

  // The watch holds no reference: a pump that ends takes its timer along.
  void armIdle() {
    idleTimer_.expires_after(std::max<std::chrono::steady_clock::duration>(idleTimeout_ / 4, 1ms));
    idleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->checkIdle();
    });
  }

  void checkIdle() {
    const std::uint64_t seen = dirs_[0].moved + dirs_[1].moved;
    const auto now = std::chrono::steady_clock::now();
    if (seen != idleSeen_) {
      idleSeen_ = seen;
      lastMove_ = now;
    } else if (now - lastMove_ >= idleTimeout_) {
      onIdle_();  // may close the pump
      return;
    }
    armIdle();
  }

  void count(Dir& d, std::size_t n, std::atomic<std::uint64_t>& path) {
    d.moved += n;
    if (d.total != nullptr) d.total->fetch_add(n, std::memory_order_relaxed);
    path.fetch_add(n, std::memory_order_relaxed);
  }

  enum class Flush { Done, Wait, Failed };

  // Writes what the direction already holds; Done when nothing is left.
  Flush flush(Dir& d) {
    const int out = d.dst->native_handle();
    while (d.heldSent < d.held.size()) {
      ssize_t n = ::send(out, d.held.data() + d.heldSent, d.held.size() - d.heldSent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return wouldBlock(errno) ? Flush::Wait : Flush::Failed;
      }
      count(d, static_cast<std::size_t>(n), gBytesCopied);
      d.heldSent += static_cast<std::size_t>(n);
    }
    if (!d.held.empty()) {
      std::string().swap(d.held);
      d.heldSent = 0;
    }
    while (d.inPipe > 0) {
      ssize_t n = ::splice(d.pipe.r, nullptr, out, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) return Flush::Wait;
        if (errno == EINVAL && pipeToBuffer(d)) break;  // the destination refuses splice
        return Flush::Failed;
      }
      count(d, static_cast<std::size_t>(n), gBytesSpliced);
      d.inPipe -= static_cast<std::size_t>(n);
    }
    while (d.bufEnd > d.bufStart) {
      ssize_t n = ::send(out, d.buf.get() + d.bufStart, d.bufEnd - d.bufStart, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return wouldBlock(errno) ? Flush::Wait : Flush::Failed;
      }
      count(d, static_cast<std::size_t>(n), gBytesCopied);
      d.bufStart += static_cast<std::size_t>(n);
    }
    d.bufStart = d.bufEnd = 0;
    return Flush::Done;
  }

  // Moves the pipe's bytes into the copy buffer and stops splicing.
  bool pipeToBuffer(Dir& d) {
    d.noSplice = true;
    if (!d.buf) d.buf = takeBuffer();
    if (!d.buf) return false;
    std::size_t got = 0;
    while (got < d.inPipe && got < kCopyBytes) {
      ssize_t n = ::read(d.pipe.r, d.buf.get() + got, std::min(d.inPipe, kCopyBytes) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if (got < d.inPipe) return false;
    d.bufStart = 0;
    d.bufEnd = got;
    d.inPipe = 0;
    givePipe(d.pipe, true);
    return true;
  }

  enum class Fill { Some, Wait, End, Failed };

  Fill fill(Dir& d) {
    const int in = d.src->native_handle();
    if (!d.noSplice && (d.pipe.valid() || takePipe(d.pipe))) {
      for (;;) {
        ssize_t n = ::splice(in, nullptr, d.pipe.w, nullptr, d.pipe.capacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          d.inPipe = static_cast<std::size_t>(n);
          if (d.inPipe == d.pipe.capacity) grow(d.pipe);
          return Fill::Some;
        }
        if (n == 0) return Fill::End;
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
          // Idle: the pipe goes back to the pool until bytes arrive again.
          givePipe(d.pipe, true);
          return Fill::Wait;
        }
        if (errno == EINVAL) {  // the source refuses splice
          d.noSplice = true;
          givePipe(d.pipe, true);
          break;
        }
        return Fill::Failed;
      }
    }
    if (!d.buf) d.buf = takeBuffer();
    if (!d.buf) return Fill::Failed;
    if (!d.copied) {
      d.copied = true;
      gCopyFallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    for (;;) {
      ssize_t n = ::recv(in, d.buf.get(), kCopyBytes, MSG_DONTWAIT);
      if (n > 0) {
        d.bufStart = 0;
        d.bufEnd = static_cast<std::size_t>(n);
        return Fill::Some;
      }
      if (n == 0) return Fill::End;
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) {
        giveBuffer(d.buf);
        return Fill::Wait;
      }
      return Fill::Failed;
    }
  }

  // A pipe the kernel refused to grow (over the user's allowance) keeps its
  // size and is not asked again.
  static void grow(Pipe& p) {
    if (p.growTried || p.grown || p.capacity >= static_cast<std::size_t>(kBusyPipeBytes)) return;
    if (gGrownPipes.fetch_add(1, std::memory_order_relaxed) >= kMaxGrownPipes) {
      gGrownPipes.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    const int got = ::fcntl(p.w, F_SETPIPE_SZ, kBusyPipeBytes);
    if (got > 0 && static_cast<std::size_t>(got) > p.capacity) {
      p.capacity = static_cast<std::size_t>(got);
      p.grown = true;
    } else {
      gGrownPipes.fetch_sub(1, std::memory_order_relaxed);
      p.growTried = true;
    }
  }

  void run(Dir& d) {
    if (closed_ || d.finished) return;
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      switch (flush(d)) {
        case Flush::Wait:
          return waitWritable(d);
        case Flush::Failed:
          return finish(d);
        case Flush::Done:
          break;
      }
      switch (fill(d)) {
        case Fill::Some:
          continue;
        case Fill::Wait:
          return waitReadable(d);
        case Fill::End:
        case Fill::Failed:
          return finish(d);
      }
    }
    // A busy direction yields, so one fast stream cannot starve the loop.
    asio::post(first_.get_executor(), [self = shared_from_this(), &d] { self->run(d); });
  }

  void waitReadable(Dir& d) {
    d.src->async_wait(Socket::wait_read, [self = shared_from_this(), &d](const boost::system::error_code& ec) {
      if (!ec) self->run(d);
    });
  }

  void waitWritable(Dir& d) {
    d.dst->async_wait(Socket::wait_write, [self = shared_from_this(), &d](const boost::system::error_code& ec) {
      if (!ec) self->run(d);
    });
  }

  void finish(Dir& d) {
    if (d.finished) return;
    d.finished = true;
    givePipe(d.pipe, d.inPipe == 0);
    d.inPipe = 0;
    giveBuffer(d.buf);
    ::shutdown(d.dst->native_handle(), SHUT_WR);
    if (onFinished_) onFinished_(d.which);  // may close the pump
  }

  Socket first_;
  Socket second_;
  std::function<void(Direction)> onFinished_;
  std::chrono::steady_clock::duration idleTimeout_;
  std::function<void()> onIdle_;
  asio::steady_timer idleTimer_;
  std::uint64_t idleSeen_ = 0;
  std::chrono::steady_clock::time_point lastMove_;
  Dir dirs_[2];
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Pump> Pump::start(Socket first, Socket second, PumpOptions options) {
  auto pump = std::make_shared<PumpImpl>(std::move(first), std::move(second), std::move(options));
  pump->begin();
  return pump;
}

PumpStats pumpStats() {
  return PumpStats{gPipesCreated.load(std::memory_order_relaxed), gCopyFallbacks.load(std::memory_order_relaxed),
                   gBytesSpliced.load(std::memory_order_relaxed), gBytesCopied.load(std::memory_order_relaxed)};
}

}  // namespace vorl::net
