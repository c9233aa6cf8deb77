/*
 * Runs an httpd Server for tests on a loopback port picked by the system, in a thread of its own.
 * The handler answers each request with its body size as JSON, gives /big a body of kBigReply
 * bytes, and parks /hold answers in held_ until release(). held() and release() share held_ under
 * mu_. The destructor releases first and only then stops and joins.
 */
#pragma once
// An httpd server in process for the module's tests: it answers with the
// size of the request body; /hold is answered only by release(), and /big
// with a body of kBigReply bytes.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpd/httpd.h"

namespace vorl::httpd {

// 32 MiB, far more than socket buffers hold, so a client that never reads leaves the server stuck
// writing.
inline constexpr std::size_t kBigReply = 32 << 20;

class RunningServer {
 public:
  explicit RunningServer(Limits limits) {
    Options options;
    options.limits = limits;
    options.threads = 2;
    options.stats = stats_;
    auto server = Server::Listen(
        "127.0.0.1:0",
        [this](Request req, Done done) {
          Reply reply;
          writeJSON(reply, std::to_string(req.body.size()));
          if (req.target == "/big") reply.body.assign(kBigReply, 'b');
          if (req.target != "/hold") return done(std::move(reply));
          std::lock_guard lock(mu_);
          // The done callback and reply are moved into a closure, so the connection stays
          // unanswered until release() runs it.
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
  const Stats& stats() const { return *stats_; }
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mu_);
      // Swapping the list out lets the answers run without holding mu_.
      answers.swap(held_);
    }
    for (auto& a : answers) a();
  }

 private:
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::function<void()>> held_;
};

}  // namespace vorl::httpd
