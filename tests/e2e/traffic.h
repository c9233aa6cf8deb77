#pragma once
// Traffic through tunnels in a lab: a sink that notes who sent what, and a
// sender that pushes bytes from inside a client's namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/lab.h"

namespace vorl::e2e {

inline constexpr int kSinkPort = 7000;

// Accepts on `addr`:kSinkPort inside a namespace and notes, per connection,
// the sender's address and the bytes it sent.
class Sink {
 public:
  Sink(const std::string& ns, const std::string& addr) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, addr, &ready] {
      try {
        enterNamespace(ns);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kSinkPort);
        ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
          throw std::runtime_error("sink bind");
        }
        ready.set_value();
      } catch (...) {
        ready.set_exception(std::current_exception());
        return;
      }
      serve();
    });
    started.get();
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::vector<std::pair<std::string, std::uint64_t>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::uint64_t total = 0;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) total += static_cast<std::uint64_t>(n);
      ::close(c);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::lock_guard lock(mu_);
      seen_.emplace_back(text, total);
    }
  }
  std::thread thread_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::uint64_t>> seen_;
};

// Sends `bytes` from a client namespace to the sink on the relay's tunnel
// address (10.66.0.1); false when it cannot be reached within a few seconds.
inline bool sendThrough(const std::string& ns, std::size_t bytes) {
  return inNamespace(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSinkPort);
    ::inet_pton(AF_INET, "10.66.0.1", &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 4000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string chunk(16384, 'x');
    std::size_t left = bytes;
    bool ok = true;
    while (left > 0 && ok) {
      ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char b;
    ok = ok && ::read(fd, &b, 1) == 0;  // the sink closes once it has read everything
    ::close(fd);
    return ok;
  });
}

}  // namespace vorl::e2e
