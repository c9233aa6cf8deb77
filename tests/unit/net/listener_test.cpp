// Listening sockets for "host:port" texts with their error texts, the
// printed endpoint, and the loops' accepting, also past a full descriptor
// table.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "net/listener.h"
#include "open_files.h"

namespace vorl::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every refusal has the form "listen tcp A: address A: reason". The cases are no colon, an empty
// text, an unbracketed IPv6 address, brackets without a port, text between ']' and the port colon,
// and an unclosed '['.
TEST(Listener, BadAddressesAreRefusedWithTheirTexts) {
  struct Case {
    const char* addr;
    const char* error;
  } cases[] = {
      {"9000", "listen tcp 9000: address 9000: missing port in address"},
      {"", "listen tcp : address : missing port in address"},
      {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
      {"[::1]x:0", "listen tcp [::1]x:0: address [::1]x:0: missing port in address"},
      {"[127.0.0.1:0", "listen tcp [127.0.0.1:0: address [127.0.0.1:0: missing ']' in address"},
  };
  asio::io_context loop;
  for (const auto& c : cases) {
    auto acceptor = openListener(loop, c.addr);
    ASSERT_FALSE(acceptor) << c.addr;
    EXPECT_EQ(acceptor.error().message(), c.error);
  }
}

TEST(Listener, BindsAnyFreePortAndSaysSoWhenTaken) {
  asio::io_context loop;
  // Port 0 lets the system pick a free port, so the test needs no fixed port; the printed endpoint
  // then carries the real one.
  auto first = openListener(loop, "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  const std::string bound = endpointText(first->local_endpoint());
  ASSERT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  EXPECT_NE(first->local_endpoint().port(), 0);
  // The first acceptor is still open, so binding the very text it printed must fail, and the error
  // names the bind step.
  auto second = openListener(loop, bound);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + bound + ": bind: address already in use");
}

TEST(Listener, EndpointsPrintWithBracketsForIPv6) {
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80)), "192.0.2.1:80");
  // IPv6 hosts, including IPv4-mapped ones, are bracketed so the port's colon stays separate; a
  // plain IPv4 host is not bracketed.
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("2001:db8::1"), 443)), "[2001:db8::1]:443");
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("::ffff:192.0.2.1"), 1)), "[::ffff:192.0.2.1]:1");
}

int connectTo(int client, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Polls `done` every 10ms, 10s at most.
template <class F>
bool eventually(F done) {
  // done is checked once more after the loop, so a condition met during the last sleep still
  // counts.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// A connection that arrives while no descriptor is free waits in the
// backlog; once descriptors are free again it is accepted.
TEST(Loops, AcceptingGoesOnAfterTheDescriptorsRanOut) {
  Loops loops;
  auto acceptor = openListener(loops.first(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor) << acceptor.error().message();
  const auto port = acceptor->local_endpoint().port();
  // Cancelling this context is what lets serve return, so the server thread can be joined at the
  // end.
  const Context ctx = Context::withCancel(Context::background());
  std::atomic<int> accepted{0};
  // serve blocks, so it runs on its own thread; the handler only counts the accepted sockets and
  // drops them.
  std::thread server(
      [&] { loops.serve(ctx, std::move(*acceptor), [&](asio::io_context&, tcp::socket) { ++accepted; }); });
  // Both client sockets are made before the limit is lowered, because afterwards no descriptor
  // will be free for them.
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connectTo(first, port), 0);
  EXPECT_TRUE(eventually([&] { return accepted == 1; }));

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  // The soft limit becomes one above the highest open descriptor, and /dev/null is then opened
  // until open fails; together these leave no number below the limit, so the server's accept
  // cannot get a descriptor.
  tight.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // the free slots below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // Succeeds although nothing can be accepted, because the connection waits in the listen backlog.
  ASSERT_EQ(connectTo(second, port), 0);
  std::this_thread::sleep_for(300ms);  // a few accepts fail meanwhile
  EXPECT_EQ(accepted, 1);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Only after the limit is restored and the fillers are closed can the queued second connection
  // be accepted.
  for (int fd : fillers) ::close(fd);

  // Passes only if the serve loop kept accepting after its failed attempts, rather than stopping
  // at the first one.
  EXPECT_TRUE(eventually([&] { return accepted == 2; }));
  ctx.cancel();
  server.join();
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace vorl::net
