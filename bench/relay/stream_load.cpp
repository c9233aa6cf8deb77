// Streams through a relay, or through `vorl client proxy` in front of one:
// STREAMS connections at once each download BYTES from a source of this
// tool's own on 127.0.0.1; prints the total throughput in MiB/s.
// Usage: relay_stream_load relay|socks PORT STREAMS BYTES

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace {

// Used both as the size of each send on the source side and as each reader's receive buffer.
constexpr std::size_t kChunk = 256 * 1024;

// Binds to loopback with a zero port so the kernel picks a free one; getsockname then reads the
// chosen port back into the caller's variable.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("dial");
  return fd;
}

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error return, and any result of zero or less throws.
void sendAll(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    off += static_cast<std::size_t>(n);
  }
}

// Fails the handshake if the peer closes or errors before n bytes have arrived.
std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) throw std::runtime_error("handshake cut short");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// Opens one stream to the source through the relay or the proxy.
int open(const std::string& mode, int port, int sourcePort) {
  int fd = dial(port);
  if (mode == "relay") {
    sendAll(fd, fmt::format("{{\"version\":\"vorl-alpha-1\",\"target\":\"127.0.0.1:{}\",\"clientPublicKey\":\"bench\"}}\n",
                            sourcePort));
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1) line.push_back(c);
    // The relay's reply line must contain "ok":true; any other reply, or a close before the line
    // feed, counts as a refusal.
    if (line.find("\"ok\":true") == std::string::npos) throw std::runtime_error("relay refused: " + line);
  } else {
    std::string req = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    // The source port goes high byte first: for 40000 (0x9C40) the bytes 0x9C then 0x40 are
    // appended.
    req.push_back(static_cast<char>(sourcePort >> 8));
    req.push_back(static_cast<char>(sourcePort & 0xff));
    sendAll(fd, req);
    // The reply has a fixed length of 12 bytes here, and bytes 1 and 3 must both be zero.
    std::string answer = readExactly(fd, 2 + 10);
    if (answer[1] != 0 || answer[3] != 0) throw std::runtime_error("proxy refused");
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s relay|socks PORT STREAMS BYTES\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // atoi yields 0 for text that is not a number.
  const int port = std::atoi(argv[2]);
  const int streams = std::atoi(argv[3]);
  const std::size_t bytes = std::strtoull(argv[4], nullptr, 10);

  int sourcePort = 0;
  // The source listens before any reader starts, so each stream's target is already accepting.
  const int source = listenLoopback(sourcePort);
  std::vector<std::thread> senders;
  // Accepts exactly `streams` connections, one sender thread each; only this thread touches
  // `senders` until it is joined, which is why its join comes before the senders' joins.
  std::thread acceptor([&] {
    for (int i = 0; i < streams; ++i) {
      int c = ::accept4(source, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      senders.emplace_back([c, bytes] {
        std::vector<char> buf(kChunk, 'x');
        for (std::size_t left = bytes; left > 0;) {
          ssize_t n = ::send(c, buf.data(), std::min(left, kChunk), MSG_NOSIGNAL);
          if (n <= 0) break;
          left -= static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        char drain[64];
        while (::recv(c, drain, sizeof drain, 0) > 0) {
        }
        ::close(c);
      });
    }
  });

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&] {
      try {
        int fd = open(mode, port, sourcePort);
        std::vector<char> buf(kChunk);
        std::uint64_t got = 0;
        for (;;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          got += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        received += got;
        // Any shortfall or excess against BYTES, for example a stream cut short, marks the run as
        // failed.
        if (got != bytes) failed = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : readers) t.join();
  // Timing stops when the last reader finishes, so the senders' draining and joining are not
  // counted.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  acceptor.join();
  for (auto& t : senders) t.join();
  ::close(source);
  if (failed) {
    std::fprintf(stderr, "a stream did not arrive whole (%llu of %llu bytes)\n",
                 static_cast<unsigned long long>(received.load()),
                 static_cast<unsigned long long>(bytes * static_cast<std::size_t>(streams)));
    return 1;
  }
  // Four streams of 256 MiB in 2 s give 1073741824 / 2 / 1048576 = 512 MiB/s.
  std::printf("%.0f\n", static_cast<double>(received.load()) / secs / (1024 * 1024));
  return 0;
}
