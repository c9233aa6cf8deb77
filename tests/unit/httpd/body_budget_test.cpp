// The server's budget for request bodies, in process with a short body time
// limit: a body counts until its request is answered, a body that finds no
// room waits and is then answered 503, requests without a body are served
// meanwhile, and the room comes back when the held request is answered.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "integration/control/harness.h"
#include "unit/httpd/running_server.h"

namespace vorl::httpd {
namespace {

using control::testing::Conn;
using control::testing::HttpResult;
using control::testing::requestText;

TEST(BodyBudget, ABodyWithoutRoomWaitsThenGets503WhileOthersAreServed) {
  const std::string chunk = std::string(1 << 20, 'c');
  const std::string hogs[] = {
      requestText("POST", "/hold", std::string(1 << 20, 'h')),
      "POST /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + chunk +
          "\r\n0\r\n\r\n",
  };
  for (const auto& hogRequest : hogs) {
    Limits limits;
    limits.bodyTimeout = std::chrono::seconds(1);
    limits.maxBodyMemory = 0;  // raised to what the largest request needs: 1 MiB and a little
    RunningServer server(limits);

    Conn hog(server.port());
    hog.send(hogRequest);
    for (int i = 0; i < 3000 && server.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.held(), 1u);

    Conn waiting(server.port());
    waiting.send(requestText("POST", "/upload", std::string(200 << 10, 'w')));
    Conn plain(server.port());
    plain.send(requestText("GET", "/health"));
    HttpResult served = plain.read();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "0\n");

    HttpResult refused = waiting.read();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "server busy: no room for the request body, try again later\n");
    EXPECT_EQ(refused.header("connection"), "close");

    server.release();
    EXPECT_EQ(hog.read().body, std::to_string(1 << 20) + "\n");
    Conn after(server.port());
    after.send(requestText("POST", "/upload", std::string(1 << 20, 'a')));
    HttpResult r = after.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(1 << 20) + "\n");
  }
}

// The bytes of a chunk line or of the trailer are no body, so the body limit
// does not hold them: without a bound of their own one connection could
// buffer them into the whole budget and hold up every other body.
TEST(BodyBudget, ChunkLinesAndTrailersAreHeldToTheHeaderLimit) {
  const std::string fill(200 << 10, 'e');
  const std::string cases[] = {
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + fill,
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " + fill,
  };
  for (const auto& endless : cases) {
    Limits limits;
    limits.bodyTimeout = std::chrono::seconds(2);
    limits.maxBodyMemory = 0;  // raised to what the largest request needs: 1 MiB and a little
    RunningServer server(limits);

    Conn hog(server.port());
    hog.send(endless);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Conn upload(server.port());
    upload.send(requestText("POST", "/upload", std::string(1 << 20, 'u')));
    HttpResult r = upload.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(1 << 20) + "\n");

    HttpResult answer = hog.read();
    EXPECT_EQ(answer.status, 431);
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_EQ(server.stats().headerTooLarge.load(), 1u);
  }
}

// Small chunks carry more framing than data; a body within the limit still
// fits the smallest budget and is read, however it is cut.
TEST(BodyBudget, ABodyOfSmallChunksFitsTheSmallestBudget) {
  Limits limits;
  limits.bodyTimeout = std::chrono::seconds(3);
  limits.maxBodyMemory = 0;  // raised to what the largest request needs: 1 MiB and a little
  RunningServer server(limits);
  std::string request = "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < limits.maxBodyBytes; ++sent) request += "1\r\ns\r\n";
  request += "0\r\n\r\n";
  Conn c(server.port());
  c.send(request);
  HttpResult r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(limits.maxBodyBytes) + "\n");
}

}  // namespace
}  // namespace vorl::httpd
