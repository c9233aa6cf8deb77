// The practical ceiling of an HTTP server that checks one signature per
// request: epoll, one thread per core each with its own listening socket
// (SO_REUSEPORT), every request read whole, one Ed25519 verification of a
// heartbeat's signed text, and a fixed reply of a relay record's size.
// Nothing else: no JSON, no store, no time limits. The control plane's load
// benchmark runs it beside `vorl control run` under the same generators.
//
//   control_ceiling [THREADS]   prints "ceiling listening on 127.0.0.1:PORT"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The body of every reply; its length fixes the Content-Length header built in main.
constexpr std::string_view kBody =
    R"({"id":"bench-12345-1000","name":"Bench relay 0","region":"us-east","publicUrl":"10.0.0.0:9000",)"
    R"("capacity":"1gbit","publicKey":"ZmFrZS1rZXktZm9yLXRoZS1jZWlsaW5nLXNlcnZlci0wMDA=",)"
    R"("wireGuardPublicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","wireGuardEndpoint":"203.0.113.7:51820",)"
    R"("status":"online","lastSeen":"2026-12-15T10:00:00Z","bytesIn":1000000,"bytesOut":2000000,"sessions":7})"
    "\n";

// The key pair and signature are made once in main over message. Each request then costs exactly
// one verification of the same text.
struct Signed {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  std::string message = "heartbeat\nbench-12345-1000\n1000000\n2000000\n7\n1765767845";
};

// Per-connection buffers, heap-allocated and reached through epoll's data pointer. The object
// lives until the connection is closed.
struct Conn {
  int fd = -1;
  std::string in, out;
};

// Length of the complete request at the front of `in`, or 0 when more is needed.
std::size_t requestLength(const std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  // Scanning starts at the first line break, so the request line is skipped and only header lines
  // are matched.
  for (std::size_t p = in.find("\r\n"); p < end; p = in.find("\r\n", p + 2)) {
    if (strncasecmp(in.data() + p + 2, "content-length:", 15) == 0) {
      // The offset 17 skips the line break (2) and "content-length:" (15), and strtoul skips the
      // space after it. For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", end is 34, so the
      // request is 43 bytes long. Without the header the length is 0.
      length = std::strtoul(in.data() + p + 17, nullptr, 10);
    }
  }
  return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

int listenOn(int port) {
  // Each socket is non-blocking. SO_REUSEPORT lets every thread bind its own listener to the same
  // port, and the kernel spreads connections across them. Port 0 lets the kernel pick a port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("control_ceiling: listen");
    std::exit(1);
  }
  return fd;
}

// Writes what is pending; false when the connection broke.
bool flush(int ep, Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    // A full send buffer: the rest stays in out, and the connection also waits for EPOLLOUT to
    // resume.
    if (n < 0 && errno == EAGAIN) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = &c;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      return true;
    }
    // A return of 0 or any other error means the connection is treated as broken.
    if (n <= 0) return false;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void serve(int listener, const Signed& s, const std::string& reply) {
  // One epoll set per thread. A null data pointer marks the listener, and any other pointer is a
  // Conn. Without EPOLLET the set is level-triggered, so one read per wakeup is enough.
  int ep = ::epoll_create1(0);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::vector<epoll_event> events(256);
  char buf[65536];
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        // Accepts until the non-blocking listener runs out of connections.
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (fd < 0) break;
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* c = new Conn{fd, {}, {}};
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      bool alive = true;
      if (events[i].events & EPOLLOUT) {
        alive = flush(ep, *c);
        // EPOLLOUT is dropped once the output is drained, so an idle writable socket causes no
        // further wakeups.
        if (alive && c->out.empty()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = c;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        }
      }
      if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        ssize_t r = ::read(c->fd, buf, sizeof buf);
        if (r > 0) {
          c->in.append(buf, static_cast<std::size_t>(r));
          // Pipelined requests: every complete request in the buffer is verified and answered, in
          // order, before flushing.
          while (std::size_t len = requestLength(c->in)) {
            if (crypto_sign_verify_detached(s.sig, reinterpret_cast<const unsigned char*>(s.message.data()),
                                            s.message.size(), s.pk) != 0) {
              // The signature was made over this exact text at startup, so a failure means the
              // process itself is broken.
              std::abort();
            }
            c->in.erase(0, len);
            c->out += reply;
          }
          alive = flush(ep, *c);
        } else if (r == 0 || errno != EAGAIN) {
          alive = false;
        }
      }
      if (!alive) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // A non-numeric THREADS argument makes atoi return 0, which falls back to one thread below.
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  Signed s;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(s.pk, sk);
  crypto_sign_detached(s.sig, nullptr, reinterpret_cast<const unsigned char*>(s.message.data()), s.message.size(), sk);
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\n\r\n" + std::string(kBody);

  // The first listener takes a kernel-chosen port, which getsockname reads back. The others then
  // bind to that same port.
  std::vector<int> listeners{listenOn(0)};
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listeners[0], reinterpret_cast<sockaddr*>(&bound), &len);
  const int port = ntohs(bound.sin_port);
  for (unsigned i = 1; i < threads; ++i) listeners.push_back(listenOn(port));
  // Callers learn the port from this line. It is flushed because stdout may be a block-buffered
  // pipe.
  std::printf("ceiling listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  // Each thread reads s and reply by reference; both live in main, and serve never returns, so the
  // joins never finish.
  for (int l : listeners) pool.emplace_back([l, &s, &reply] { serve(l, s, reply); });
  for (auto& t : pool) t.join();
}
