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

namespace vorl::httpd {
namespace {

using control::testing::Conn;
using control::testing::HttpResult;
using control::testing::requestText;

// Answers with the body's size; requests to /hold are answered only by release().
class RunningServer {
 public:
  explicit RunningServer(Limits limits) {
    Options options;
    options.limits = limits;
    options.threads = 2;
    auto server = Server::Listen(
        "127.0.0.1:0",
        [this](Request req, Done done) {
          Reply reply;
          writeJSON(reply, std::to_string(req.body.size()));
          if (req.target != "/hold") return done(std::move(reply));
          std::lock_guard lock(mu_);
          held_.push_back([done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
        },
        std::move(options));
    if (!server) throw std::runtime_error(server.error().message());
    server_ = std::move(*server);
    port_ = std::stoi(server_->bound().substr(server_->bound().rfind(':') + 1));
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~RunningServer() {
    release();
    server_->Stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mu_);
      answers.swap(held_);
    }
    for (auto& a : answers) a();
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
};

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

}  // namespace
}  // namespace vorl::httpd
