#pragma once
// A `vorl control run` on 127.0.0.1 with a port the kernel picks, learnt from
// its "control plane bound to" log line; killed (by its pid) when it goes away.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace vorl::testing {

// For tests that create many sessions from loopback (the whole pool,
// concurrent creations): no per-address rate, no per-client limit.
inline const std::vector<std::string> kNoSessionLimits{"--session-rate", "0", "--max-sessions-per-client", "0"};

// A running control plane; killed (by its pid) when this goes away.
class ControlServer {
 public:
  explicit ControlServer(std::vector<std::string> extraArgs = {}, SpawnOptions opts = {}) {
    std::vector<std::string> args{"control", "run", "--addr", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    int outFd = -1;
    pid_ = spawnVorl(args, opts, outFd, errFd_);
    close(outFd);
    reader_ = std::thread([this] { readLog(); });
    std::unique_lock lock(mu_);
    const std::string_view marker = "control plane bound to 127.0.0.1:";
    bool up = cv_.wait_for(lock, kPatience, [&] { return ended_ || log_.find(marker) != std::string::npos; });
    auto at = log_.find(marker);
    if (!up || at == std::string::npos) {
      std::string log = log_;
      lock.unlock();
      stop();
      throw std::runtime_error("control run did not start; its log:\n" + log);
    }
    port_ = std::stoi(log_.substr(at + marker.size()));
  }

  ~ControlServer() { stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // True once the log holds `text`, false when it did not come within kPatience.
  bool waitForLog(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return log_.find(text) != std::string::npos; });
  }
  std::string log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void readLog() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      log_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    close(errFd_);
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
};

}  // namespace vorl::testing
