#pragma once
// A relay node under test: `vorl node run` on 127.0.0.1 with a port the
// kernel picks (learnt from its "relay bound to" line), its own state folder,
// and the targets the tests dial through it: echo, sink and scripted ones.

#include <fcntl.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "integration/control/harness.h"

namespace vorl::relay::testing {

using control::testing::Conn;
using control::testing::ControlServer;
using control::testing::kPatience;
using control::testing::Outcome;
using control::testing::runVorl;
using control::testing::SpawnOptions;
using control::testing::spawnVorl;

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of its own, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("vorl-relay-it-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A running `vorl` that logs "... bound to HOST:PORT" once it listens;
// killed (by its pid) when this goes away.
class BoundProcess {
 public:
  BoundProcess(const std::vector<std::string>& args, const std::string& marker, SpawnOptions opts = {}) {
    int outFd = -1;
    pid_ = spawnVorl(args, opts, outFd, errFd_);
    ::close(outFd);
    reader_ = std::thread([this] { readLog(); });
    if (!waitForLog(marker)) {
      std::string l = log();
      stop();
      throw std::runtime_error(args[0] + " " + args[1] + " did not start; its log:\n" + l);
    }
    std::lock_guard lock(mu_);
    port_ = std::stoi(log_.substr(log_.find(marker) + marker.size()));
  }
  ~BoundProcess() { stop(); }
  BoundProcess(const BoundProcess&) = delete;
  BoundProcess& operator=(const BoundProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool waitForLog(std::string_view text, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
  }
  std::string log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void readLog() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        cv_.notify_all();
        return;
      }
      log_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    ::close(errFd_);
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
};

inline std::vector<std::string> nodeRunArgs(const fs::path& state, int controlPort, std::vector<std::string> extra) {
  std::vector<std::string> args{"node",
                                "run",
                                "--listen",
                                "127.0.0.1:0",
                                "--control",
                                "http://127.0.0.1:" + std::to_string(controlPort),
                                "--config",
                                (state / "absent-node.json").string(),
                                "--identity",
                                (state / "relay.key").string(),
                                "--receipt-dir",
                                (state / "receipts").string(),
                                "--sync-peers=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A running `vorl node run` on 127.0.0.1 with a port the kernel picks.
class RelayNode : public BoundProcess {
 public:
  RelayNode(const fs::path& state, int controlPort, std::vector<std::string> extra = {}, SpawnOptions opts = {})
      : BoundProcess(nodeRunArgs(state, controlPort, std::move(extra)), "relay bound to 127.0.0.1:", opts) {}
};

// A TCP server on 127.0.0.1 that runs `serve` on a thread per connection.
class Target {
 public:
  using Serve = std::function<void(int fd)>;
  explicit Target(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("target listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        open_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~Target() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

inline void echo(int fd) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

// A client socket to 127.0.0.1:port with read and write time limits.
// A port on 127.0.0.1 where nothing listens (free for a program that takes
// no port 0, or refused for a dial that must fail).
inline int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("dial");
  return fd;
}

inline void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One line (line feed included), read a byte at a time so nothing after it is taken.
inline std::string readLine(int fd) {
  std::string out;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

// Exactly n bytes, or fewer when the peer ends first.
inline std::string readExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Everything until the peer ends its sending side.
inline std::string readToEnd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline std::string handshake(std::string_view target, std::string_view key = "client-key",
                             std::string_view version = "vorl-alpha-1") {
  return "{\"version\":\"" + std::string(version) + "\",\"target\":\"" + std::string(target) +
         "\",\"clientPublicKey\":\"" + std::string(key) + "\"}\n";
}

inline std::string refusal(std::string_view message) {
  return "{\"ok\":false,\"message\":\"" + std::string(message) + "\"}\n";
}

inline const std::string kConnected = "{\"ok\":true,\"message\":\"connected\"}\n";

// Receipt files of a folder, by name; a file still being written (a hidden
// temporary of the atomic replace) is not a receipt yet.
inline std::vector<fs::path> receiptFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".") && e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Polls until `n` receipt files exist; false when they did not come in time.
inline bool waitForReceipts(const fs::path& dir, size_t n, std::chrono::milliseconds patience = kPatience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    if (receiptFiles(dir).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vorl::relay::testing
