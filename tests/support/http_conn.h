/*
 * Gives a test a raw TCP client for HTTP/1.1: Conn opens one connection, optionally bound to a
 * chosen local address, and send and sendSome write request bytes such as those built by
 * requestText. read then parses one response at a time out of buf_, which carries any leftover
 * bytes over to the next call. Reads and blocking sends time out after kPatience through socket
 * options, and fill turns a read timeout into an exception. shutdownSend, reset and closedByServer
 * let a test drive and observe how the connection ends.
 */
#pragma once
// HTTP/1.1 over plain sockets to 127.0.0.1, so a test sees every header and
// can send bytes no client library would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/process.h"

namespace vorl::testing {

// One parsed response; headers keep one value per lower-cased name, so a repeated header keeps
// only its last value.
struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Lookups are exact, so the name must already be in lower case; an absent header yields the
  // empty string, the same as a header sent empty.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One client connection to 127.0.0.1:port, or to `to`:port from the local
// address `from` (IPv4 or IPv6 text); reads give up after kPatience.
class Conn {
 public:
  explicit Conn(int port) : Conn("127.0.0.1", port) {}
  Conn(const std::string& to, int port, const std::string& from = {}) {
    sockaddr_storage dest{}, src{};
    socklen_t len = address(to, port, dest);
    // address returns the sockaddr length, 0 when `to` does not parse, so equal lengths mean
    // `from` and `to` are of the same family (both IPv4 or both IPv6).
    if (len == 0 || (!from.empty() && address(from, 0, src) != len))
      throw std::runtime_error("bad address " + to + " " + from);
    fd_ = socket(dest.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // Both timeouts are kPatience in whole seconds; a recv blocked that long fails with EAGAIN,
    // which fill reports as a timeout.
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Binding before connect fixes the source address the server sees; with `from` empty the
    // kernel picks it.
    if ((!from.empty() && bind(fd_, reinterpret_cast<sockaddr*>(&src), len) != 0) ||
        connect(fd_, reinterpret_cast<sockaddr*>(&dest), len) != 0) {
      close(fd_);
      throw std::runtime_error("connect " + to + " from " + from);
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Loops because send may take only part of the data; MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of SIGPIPE, and that error or a send timeout throws.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One response; `head` when it answers a HEAD request (no body follows).
  HttpResult read(bool head = false) {
    size_t end;
    // buf_ may already hold bytes left over from an earlier read on this connection, so the header
    // search looks there before any new recv.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection ended before a full response header: " + buf_);
    }
    HttpResult r;
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    // The status is the number after the first space: for "HTTP/1.1 404 Not Found", stoi reads
    // "404 Not Found" and stops at 404.
    r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1));
    // lineEnd is the CRLF ending the previous line; each pass takes the text up to the next CRLF,
    // or to the end of the head for the last header line.
    while (lineEnd != std::string::npos) {
      size_t next = headText.find("\r\n", lineEnd + 2);
      std::string line =
          headText.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      lineEnd = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    // These responses carry no body, so waiting for one would block until the timeout.
    if (head || r.status == 204 || r.status == 304) return r;
    if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
      size_t want = std::stoul(cl->second);
      // Bytes past `want` stay in buf_ for the next read on a kept-alive connection.
      while (buf_.size() < want) {
        if (!fill()) throw std::runtime_error("connection ended inside a response body");
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
    } else {
      // Without Content-Length the body is whatever arrives until the server closes the
      // connection.
      while (fill()) {
      }
      r.body = std::move(buf_);
      // A moved-from string has unspecified contents, so clear puts buf_ back into a known empty
      // state.
      buf_.clear();
    }
    return r;
  }

  // Sends what the kernel takes without waiting; returns how much that was.
  std::size_t sendSome(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // MSG_DONTWAIT makes the call fail with EAGAIN once the socket send buffer is full, which
      // ends the loop instead of blocking.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

  // Sends nothing more; the server still owes its answers.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Hangs up with a reset, as a client that gave up does.
  void reset() {
    // Linger on with a zero timeout makes close drop any unsent data and send an RST instead of a
    // FIN.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Setting fd_ to -1 keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }

  // True when the server closed the connection (and sent nothing more).
  bool closedByServer() {
    char c;
    ssize_t n;
    do {
      // Blocks for up to the receive timeout; a received byte, or a timeout, counts as not closed.
      n = recv(fd_, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Fills `out` as IPv4 if the text parses that way, else as IPv6, and returns the matching
  // sockaddr length, or 0 when it is neither; a port of 0 lets the kernel choose the source port.
  static socklen_t address(const std::string& text, int port, sockaddr_storage& out) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      return sizeof(sockaddr_in);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      return sizeof(sockaddr_in6);
    }
    return 0;
  }

  // Appends one recv's worth of bytes to buf_; returns false on EOF or on any error other than a
  // timeout, while a timeout throws.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("read timed out");
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// The bytes of one request; a body always gets its Content-Length.
inline std::string requestText(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view extraHeaders = {}, bool keepAlive = false) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  // A POST gets Content-Length even with an empty body (Content-Length: 0), so the server does not
  // wait for a body; each line of extraHeaders must end in CRLF, as it goes right before the blank
  // line.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vorl::testing
