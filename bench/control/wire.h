#pragma once
// Plain-socket HTTP for the in-process control benchmarks: a client that
// allocates nothing per request once its buffer is sized.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorl::bench {

inline std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A whole request; `headers` are extra lines, each ending in CRLF.
inline std::string request(std::string_view method, std::string_view path, const std::string& body = {},
                           std::string_view headers = {}) {
  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(headers);
  if (!body.empty() || method == "POST") {
    out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  return out.append("\r\n").append(body);
}

inline std::string post(std::string_view path, const std::string& body) { return request("POST", path, body); }

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects to the server on loopback, waiting up to 2 s for it to listen.
inline int connectTo(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the control server did not start");
}

// Sends one request and reads its whole answer into `buf`, which must hold
// it; returns the status, or -1 when the connection failed.
inline int roundTrip(int fd, const std::string& req, std::vector<char>& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) return -1;
    ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
    if (r <= 0) return -1;
    have += static_cast<std::size_t>(r);
    std::string_view in(buf.data(), have);
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    std::size_t cl = in.find("Content-Length: ");
    if (cl == std::string_view::npos || cl > end) cl = in.find("content-length: ");
    std::size_t length = cl < end ? std::strtoul(buf.data() + cl + 16, nullptr, 10) : 0;
    if (have >= end + 4 + length) return std::atoi(buf.data() + 9);
  }
}

}  // namespace vorl::bench
