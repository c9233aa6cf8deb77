/*
 * Runs an in-process HTTP/1.1 server on a loopback port the kernel chooses: the constructor binds
 * the socket and starts an acceptor thread, which starts one worker thread per connection. Each
 * worker parses requests with readRequest, records them in received_ under mu_, wakes waiters on
 * cv_, and writes whatever bytes the handler returns. The destructor sets stopping_, shuts down
 * every open connection and the listening socket, then joins all threads, which also releases
 * workers held silent. handler_ is called from worker threads without mu_ held, so several calls
 * may run at once.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests of the
// HTTP client and of the JSON helpers. One request per connection, or with
// keepAlive one after another until the client closes; the handler decides
// the raw bytes of the answer, or to stay silent until the server stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorl::testing {

// A request as the server parsed it; headers keep their order and original case, and repeated
// names are all kept.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Matches the name without regard to case and returns the first value with that name, or an
  // empty string when there is none.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
};

// With silentAfter set, the worker writes raw, then holds the connection open without reading
// until the destructor sets stopping_, and serves no further request on it.
struct Reply {
  std::string raw;           // written as is
  bool silentAfter = false;  // then keep the connection open without a word
};

// A complete answer with Content-Length; the connection closes after it.
inline std::string answer(std::string_view statusLine, std::string_view body, std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  // Content-Length is the byte size of body, e.g. 2 for "ok".
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

// A complete answer with Content-Length that leaves the connection open.
inline std::string keptAnswer(std::string_view statusLine, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  // There is no Connection header, so an HTTP/1.1 client may reuse the connection; this suits a
  // server made with keepAlive.
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // Binding to port 0 lets the kernel choose; getsockname reads the chosen port back, so port()
  // and url() are valid as soon as the constructor returns, and connections wait in the backlog of
  // 16 until the acceptor thread takes them.
  explicit LoopbackServer(Handler handler, bool keepAlive = false)
      : handler_(std::move(handler)), keepAlive_(keepAlive) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
      ::close(listenFd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // stopping_ and the connection shutdowns happen under mu_, so a worker blocked in recv wakes
  // with EOF and a silent worker sees the flag after notify_all; shutting down the listener makes
  // accept4 fail so the acceptor returns, and workers_ is iterated only after that join, once it
  // can no longer grow.
  ~LoopbackServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listenFd_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Counts every accepted connection, including those already closed.
  int connections() const { return connections_.load(); }

  // True once n requests have arrived, false when the limit passed first.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      // Any accept error other than EINTR ends the loop, including the one the destructor causes
      // by shutting down the listener.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      // Checked under the same lock the destructor holds while shutting connections down, so a
      // socket accepted after that point is closed and gets no worker.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.push_back(fd);
      // Workers are joined only in the destructor, so workers_ gains one thread for each
      // connection over the server's life.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // req is reset after each request, because readRequest appends headers rather than replacing
    // them.
    for (ReceivedRequest req; readRequest(fd, req); req = {}) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so waitForRequests can return while the reply is still
        // being made.
        received_.push_back(req);
      }
      cv_.notify_all();
      Reply reply = handler_(req);
      writeAll(fd, reply.raw);
      if (reply.silentAfter) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
      }
      if (!keepAlive_ || reply.silentAfter) break;
    }
    std::lock_guard lock(mu_);
    // Removed under mu_ before close, so the destructor never shuts down a descriptor number that
    // has already been closed here.
    std::erase(open_, fd);
    ::close(fd);
  }

  static bool readRequest(int fd, ReceivedRequest& req) {
    std::string buf;
    char chunk[4096];
    size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Gives up on EOF or error, or once more than 1 MiB has been buffered without reaching the
      // blank line.
      if (n <= 0 || buf.size() > (1u << 20)) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string_view head(buf.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    // The target lies between the first and the last space; a request line with fewer than two
    // spaces, e.g. "GET /", is refused.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t contentLength = 0;
    // pos is the CRLF before each header line; the walk stops when no CRLF follows or pos reaches
    // the end of the head.
    for (size_t pos = lineEnd; pos != std::string_view::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line =
          head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(name, std::string(value));
    }
    // Content-Length is the only body framing read; without it the body is just whatever bytes
    // came in with the head.
    if (auto cl = req.header("Content-Length"); !cl.empty()) contentLength = std::stoul(cl);
    req.body = buf.substr(end + 4);
    while (req.body.size() < contentLength) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      req.body.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  static void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      // A failed send ends the write quietly, and the worker goes on as if the reply had been
      // sent.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  Handler handler_;
  bool keepAlive_ = false;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Sockets of live workers, which the destructor shuts down.
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> received_;
  // Atomic because connections() reads it without taking mu_.
  std::atomic<int> connections_{0};
};

}  // namespace vorl::testing
