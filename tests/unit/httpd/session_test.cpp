// A connection's life in the server, in process with time limits of a
// second: each phase (header, body, writing, keep-alive idling) ends the
// connection when its limit passes, a busy connection is never cut by a
// limit meant for another phase, and requests sent together are answered in
// order.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "httpd/httpd.h"
#include "support/http_conn.h"
#include "unit/httpd/running_server.h"

namespace vorl::httpd {
namespace {

using namespace std::chrono_literals;
using vorl::testing::Conn;
using vorl::testing::HttpResult;
using vorl::testing::requestText;
using Clock = std::chrono::steady_clock;

Limits secondLimits() {
  Limits limits;
  limits.headerTimeout = 1s;
  limits.bodyTimeout = 1s;
  limits.writeTimeout = 1s;
  limits.idleTimeout = 1s;
  return limits;
}

// Connects, sends `request`, then only reads: the bytes that came before the
// server closed, and how long that took.
struct Ending {
  std::size_t bytes = 0;
  Clock::duration after{};
};

Ending sendAndWaitForTheEnd(int port, const std::string& request, Clock::duration before = 0s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(before);  // a client that does not read yet
  const auto start = Clock::now();
  Ending e;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    e.bytes += static_cast<std::size_t>(n);
  }
  e.after = Clock::now() - start;
  ::close(fd);
  return e;
}

TEST(Session, EachPhaseEndsTheConnectionWhenItsLimitPasses) {
  RunningServer server(secondLimits());
  struct Case {
    const char* phase;
    std::string request;
    bool timedOut;  // counted as a request not complete in time
  } cases[] = {
      {"header", "GET /x HTTP/1.1\r\nHost: x\r\n", true},
      {"body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true},
      {"idle", requestText("GET", "/x", {}, {}, true), false},
  };
  std::uint64_t timedOut = 0;
  for (const auto& c : cases) {
    const Ending e = sendAndWaitForTheEnd(server.port(), c.request);
    EXPECT_GE(e.after, 500ms) << c.phase;
    EXPECT_LT(e.after, 5s) << c.phase;
    if (c.timedOut) {
      ++timedOut;
      EXPECT_EQ(e.bytes, 0u) << c.phase << ": no answer to a request not complete in time";
    } else {
      EXPECT_GT(e.bytes, 0u) << c.phase;
    }
    EXPECT_EQ(server.stats().timedOut.load(), timedOut) << c.phase;
  }
  // A reply the client does not take is given up after the write limit.
  const Ending e = sendAndWaitForTheEnd(server.port(), requestText("GET", "/big", {}, {}, true), 3s);
  EXPECT_LT(e.bytes, kBigReply);
  EXPECT_LT(e.after, 5s);
}

TEST(Session, ABusyConnectionOutlivesEveryLimit) {
  RunningServer server(secondLimits());
  Conn c(server.port());
  const auto until = Clock::now() + 3s;
  int answered = 0;
  while (Clock::now() < until) {
    // Each request arrives in two pieces, the second well within the header limit.
    c.send("POST /x HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(300ms);
    c.send("Content-Length: 3\r\n\r\nabc");
    HttpResult r = c.read();
    ASSERT_EQ(r.status, 200) << "after " << answered << " answers";
    EXPECT_EQ(r.body, "3\n");
    ++answered;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(answered, 4);
  EXPECT_EQ(server.stats().timedOut.load(), 0u);
}

TEST(Session, RequestsSentTogetherAreAnsweredInOrder) {
  RunningServer server(Limits{});
  Conn c(server.port());
  std::string all;
  constexpr int kRequests = 40;  // more than are answered in a row before the I/O loop is visited
  for (int i = 0; i < kRequests; ++i) {
    if (i % 7 == 3) all += "HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n";
    all += requestText("POST", "/x", std::string(static_cast<std::size_t>(i), 'a'), {}, i + 1 < kRequests);
  }
  c.send(all);
  for (int i = 0; i < kRequests; ++i) {
    if (i % 7 == 3) {
      HttpResult head = c.read(true);
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.header("content-length"), "2");
    }
    HttpResult r = c.read();
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, std::to_string(i) + "\n");
  }
  EXPECT_THROW(c.read(), std::runtime_error) << "the last request asked to close";
}

// A client that asks to be told before it sends its body is told at once;
// one that sent its body along gets only the final answer.
TEST(Session, AnExpectedContinueIsSentBeforeTheBody) {
  RunningServer server(secondLimits());
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  for (const bool bodyAlong : {false, true}) {
    Conn c(server.port());
    c.send(bodyAlong ? head + "hello" : head);
    if (!bodyAlong) {
      HttpResult go = c.read(true);
      EXPECT_EQ(go.status, 100);
      c.send("hello");
    }
    HttpResult r = c.read();
    EXPECT_EQ(r.status, 200) << bodyAlong;
    EXPECT_EQ(r.body, "5\n") << bodyAlong;
  }
}

// The header limit counts the whole header, also when it comes as many short
// fields that the parser takes one by one.
TEST(Session, TheHeaderLimitHoldsForManyShortFields) {
  const Limits limits;
  RunningServer server(limits);
  // A request whose header, blank line included, is `size` bytes of short fields.
  auto requestOf = [](std::size_t size) {
    std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::string field = "X-Forwarded-For: 10.0.0.1\r\n";
    while (head.size() + field.size() + 16 < size) head += field;
    return head + "X-Pad: " + std::string(size - head.size() - 11, 'p') + "\r\n\r\n";
  };
  const struct {
    std::size_t size;
    int status;
  } cases[] = {{limits.maxHeaderBytes, 200}, {limits.maxHeaderBytes + 1, 431}, {4 * limits.maxHeaderBytes, 431}};
  for (const auto& c : cases) {
    const std::string request = requestOf(c.size);
    ASSERT_EQ(request.size(), c.size);
    Conn conn(server.port());
    conn.send(request);
    EXPECT_EQ(conn.read().status, c.status) << c.size;
  }
  EXPECT_EQ(server.stats().headerTooLarge.load(), 2u);
}

}  // namespace
}  // namespace vorl::httpd
