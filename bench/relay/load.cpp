// Load generator and targets for bench/relay/run-load (not a Google
// Benchmark: it drives servers in other processes).
//   targets                                  serve a sink, an echo and a holding target; print their ports
//   throughput ADDR STREAMS BYTES [TARGET]   BYTES per stream to the sink; prints MiB/s
//   connrate ADDR CONCURRENCY SECONDS [TARGET] connect, 1 KiB each way, close; prints connections/s
//   idle ADDR COUNT [TARGET]                 COUNT open idle connections until standard input ends
// With TARGET each connection first does the relay handshake naming it; with
// "socks5:TARGET" a SOCKS5 request for it (ADDR is then a SOCKS5 proxy).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in parseAddr(const std::string& text) {
  auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) throw std::runtime_error("address");
  return a;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int listenAny(int backlog = 4096) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("listen");
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TARGET of "socks5:HOST:PORT" goes through a SOCKS5 proxy at ADDR (an
// IPv4 CONNECT without authentication) instead of the relay handshake.
constexpr std::string_view kSocks = "socks5:";

bool viaSocks(const std::string& target) { return target.rfind(kSocks, 0) == 0; }

std::string socksRequest(const std::string& target) {
  const sockaddr_in t = parseAddr(target.substr(kSocks.size()));
  std::string out("\x05\x01\x00\x05\x01\x00\x01", 7);
  out.append(reinterpret_cast<const char*>(&t.sin_addr), 4);
  out.append(reinterpret_cast<const char*>(&t.sin_port), 2);
  return out;
}

// Connects and, when a target is named, does the relay (or SOCKS5)
// handshake, sending `first` right behind it; the answer is read later by
// `answered`.
int open(const sockaddr_in& addr, const std::string& target, const char* first = nullptr, size_t firstLen = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  std::string out;
  if (viaSocks(target)) {
    out = socksRequest(target);
  } else if (!target.empty()) {
    out = "{\"version\":\"vorl-alpha-1\",\"target\":\"" + target + "\",\"clientPublicKey\":\"bench\"}\n";
  }
  out.append(first != nullptr ? first : "", firstLen);
  if (!out.empty()) sendAll(fd, out.data(), out.size());
  return fd;
}

void answered(int fd, const std::string& target) {
  if (target.empty()) return;
  if (viaSocks(target)) {
    // The method answer, then a success reply with an IPv4 bound address.
    char got[12];
    if (!recvAll(fd, got, sizeof got) || got[1] != 0 || got[3] != 0) throw std::runtime_error("proxy refused");
    return;
  }
  static const std::string ok = "{\"ok\":true,\"message\":\"connected\"}\n";
  std::string got(ok.size(), '\0');
  if (!recvAll(fd, got.data(), got.size()) || got != ok) throw std::runtime_error("handshake refused: " + got);
}

// ---- targets ----

void sinkConn(int fd) {
  std::uint64_t want = 0;
  if (recvAll(fd, reinterpret_cast<char*>(&want), sizeof want)) {
    std::vector<char> buf(1 << 20);
    while (want > 0) {
      ssize_t r = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), want), 0);
      if (r <= 0) break;
      want -= static_cast<std::uint64_t>(r);
    }
    if (want == 0) sendAll(fd, "k", 1);
  }
  ::close(fd);
}

void echoConn(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    try {
      sendAll(fd, buf, static_cast<size_t>(r));
    } catch (...) {
      break;
    }
  }
  ::close(fd);
}

int targets() {
  int sink = listenAny(), echo = listenAny(), hold = listenAny();
  std::printf("sink %d\necho %d\nhold %d\n", portOf(sink), portOf(echo), portOf(hold));
  std::fflush(stdout);
  std::thread([sink] {
    for (;;) {
      int c = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(sinkConn, c).detach();
    }
  }).detach();
  // Echo: a fixed set of threads, each serving one connection at a time.
  for (int i = 0; i < 64; ++i) {
    std::thread([echo] {
      for (;;) {
        int c = ::accept4(echo, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) echoConn(c);
      }
    }).detach();
  }
  // Hold: keeps every connection open, reading nothing, until its peer
  // closes it, so one run can hold idle connections more than once.
  std::thread([hold] {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = hold;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, hold, &ev);
    epoll_event got[256];
    for (;;) {
      int n = ::epoll_wait(ep, got, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = got[i].data.fd;
        if (fd != hold) {
          ::close(fd);  // only an end or an error wakes a held connection
          continue;
        }
        int c = ::accept4(hold, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{};
        cev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
      }
    }
  }).detach();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// ---- clients ----

int throughput(const sockaddr_in& addr, int streams, std::uint64_t bytes, const std::string& target) {
  std::vector<char> chunk(1 << 20, 'x');
  std::vector<std::thread> ts;
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      try {
        int fd = open(addr, target, reinterpret_cast<const char*>(&bytes), sizeof bytes);
        answered(fd, target);
        for (std::uint64_t left = bytes; left > 0;) {
          size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), left));
          sendAll(fd, chunk.data(), n);
          left -= n;
        }
        char k;
        if (!recvAll(fd, &k, 1)) throw std::runtime_error("no acknowledgement");
        ::close(fd);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "throughput: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 1;
  std::printf("%.1f\n", static_cast<double>(bytes) * streams / secs / (1 << 20));
  return 0;
}

int connrate(const sockaddr_in& addr, int concurrency, double seconds, const std::string& target) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < concurrency; ++i) {
    ts.emplace_back([&] {
      char payload[1024], back[1024];
      std::memset(payload, 'p', sizeof payload);
      try {
        while (Clock::now() < end) {
          int fd = open(addr, target, payload, sizeof payload);
          answered(fd, target);
          if (!recvAll(fd, back, sizeof back)) throw std::runtime_error("echo cut short");
          ::close(fd);
          done.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connrate: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return 1;
  std::printf("%.0f\n", static_cast<double>(done.load()) / secs);
  return 0;
}

int idle(const sockaddr_in& addr, int count, const std::string& target) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) fds.push_back(open(addr, target));
  for (int fd : fds) answered(fd, target);
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 1 && a[0] == "targets") return targets();
    if (a.size() >= 4 && a[0] == "throughput") {
      return throughput(parseAddr(a[1]), std::stoi(a[2]), std::stoull(a[3]), a.size() > 4 ? a[4] : "");
    }
    if (a.size() >= 4 && a[0] == "connrate") {
      return connrate(parseAddr(a[1]), std::stoi(a[2]), std::stod(a[3]), a.size() > 4 ? a[4] : "");
    }
    if (a.size() >= 3 && a[0] == "idle") return idle(parseAddr(a[1]), std::stoi(a[2]), a.size() > 3 ? a[3] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_relay_load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_relay_load targets | throughput|connrate|idle ADDR ... [TARGET]\n");
  return 2;
}
