#pragma once
// A tiny HTTP/1.1 server on loopback that plays a Solana JSON-RPC endpoint:
// one connection at a time, one canned answer per request, then close.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorl::economy::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool silent = false;  // read the request, never answer
};

class RpcServer {
 public:
  RpcServer();
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  std::string url() const;
  void setReply(Reply reply);
  std::vector<RecordedRequest> requests() const;
  // True once n requests arrived, false if the limit passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void serve();
  void handle(int conn);
  bool waitFor(int fd, short events) const;  // false when the server is stopping

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reply reply_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace vorl::economy::testing
