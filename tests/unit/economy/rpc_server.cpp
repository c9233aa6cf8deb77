/*
 * Runs a one-thread HTTP/1.1 server on a loopback port the kernel picks, for tests that need a
 * live RPC endpoint. The constructor binds and starts serve, which accepts one connection at a
 * time and hands it to handle; handle reads headers and a Content-Length body, records the
 * request, then sends the current canned reply or, when it is silent, holds the connection. mu_
 * guards reply_ and requests_, and cv_ wakes waitForRequests after each recorded request. Every
 * wait also polls the read end of the wake_ pipe, so the byte the destructor writes stops the
 * thread wherever it is blocked.
 */
#include "rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

#include "common/text.h"

namespace vorl::economy::testing {

namespace {
// A request whose headers are not complete within 64 KiB is dropped without a reply.
constexpr std::size_t kMaxHeader = 64 * 1024;
// A declared body above 1 MiB is dropped without a reply.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;
}  // namespace

RpcServer::RpcServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The pipe exists only to wake poll; its read end joins every wait in waitFor.
  if (listener_ < 0 || ::pipe(wake_) != 0) throw std::runtime_error("rpc server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back by getsockname into addr and stored in
  // port_.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("rpc server: bind");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so serve sees a bound listener and a set port_.
  thread_ = std::thread([this] { serve(); });
}

RpcServer::~RpcServer() {
  // The byte is never read, so after it every waitFor returns false, ending both the accept loop
  // and any connection handle is working on; join then returns.
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RpcServer::url() const { return fmt::format("http://127.0.0.1:{}/rpc", port_); }

void RpcServer::setReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<RecordedRequest> RpcServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The predicate is checked under mu_ on each wakeup, so requests recorded before the call count
// too.
bool RpcServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool RpcServer::waitFor(int fd, short events) const {
  // No timeout: the call blocks until fd is ready or the wake pipe has data.
  pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake pipe wins even when fd is ready as well; an error or hangup on fd returns true and
    // is left to the following accept, recv or send.
    if (rc < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

void RpcServer::serve() {
  // One connection at a time: while handle holds a silent connection, later connections wait in
  // the backlog.
  while (waitFor(listener_, POLLIN)) {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    handle(conn);
    ::close(conn);
  }
}

void RpcServer::handle(int conn) {
  std::string data;
  char buf[16 * 1024];
  std::size_t headerEnd = std::string::npos;
  std::size_t contentLength = 0;
  // Headers are parsed once, when CRLF CRLF first appears; reading then continues until the whole
  // body is in.
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string_view head(data.data(), headerEnd);
        // Scanning starts after the first CRLF, skipping the request line; the last line, with no
        // CRLF after it, runs to the end of the head.
        for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
          std::size_t next = head.find("\r\n", pos + 2);
          std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
          std::size_t colon = line.find(':');
          if (colon != std::string_view::npos && text::equalFold(line.substr(0, colon), "content-length")) {
            // If Content-Length repeats, the last value wins.
            contentLength = std::stoul(std::string(text::trim(line.substr(colon + 1))));
          }
          pos = next;
        }
        if (contentLength > kMaxRequestBody) return;
      } else if (data.size() > kMaxHeader) {
        return;
      }
    }
    // Bytes past the declared body are ignored.
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) break;
    if (!waitFor(conn, POLLIN)) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    // A peer that closes or fails before the request is complete leaves nothing recorded.
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }

  RecordedRequest req;
  std::string_view head(data.data(), headerEnd);
  // The request line is split at its first two spaces into method and target.
  std::string_view requestLine = head.substr(0, head.find("\r\n"));
  req.method = std::string(requestLine.substr(0, requestLine.find(' ')));
  std::string_view rest = requestLine.substr(requestLine.find(' ') + 1);
  req.target = std::string(rest.substr(0, rest.find(' ')));
  // Same line scan as above, now for Content-Type; the last occurrence wins.
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::equalFold(line.substr(0, colon), "content-type")) {
      req.contentType = std::string(text::trim(line.substr(colon + 1)));
    }
    pos = next;
  }
  req.body = data.substr(headerEnd + 4, contentLength);

  // The reply is copied under the lock, so a setReply that races with this request affects only
  // later ones; recording before notify_all lets waitForRequests see the new count.
  Reply reply;
  {
    std::lock_guard lock(mu_);
    reply = reply_;
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();

  // A silent reply drains input until the client closes or the server stops, so the client sees no
  // answer at all.
  if (reply.silent) {
    // Hold the connection open until the client gives up or the test ends.
    while (waitFor(conn, POLLIN) && ::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  // Connection: close matches serve closing each connection after one request.
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  reply.status, reply.reason, reply.body.size());
  out += reply.body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    if (!waitFor(conn, POLLOUT)) return;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client stopped reading, as it may past its cap
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace vorl::economy::testing
