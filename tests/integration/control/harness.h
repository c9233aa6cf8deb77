#pragma once
// Runs the built `vorl control run` (VORL_BIN) on 127.0.0.1 with a port the
// kernel picks, learns the port from its "control plane bound to" log line,
// and speaks HTTP/1.1 to it over plain sockets so every header can be seen.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vorl::control::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every wait in these tests gives up after this long.
inline constexpr std::chrono::seconds kPatience{30};

inline std::string vorlBinary() {
  const char* bin = std::getenv("VORL_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("VORL_BIN is not set");
  return bin;
}

// The test's environment without any VORL_ variable, plus `extra`, whose
// values replace those of the same name.
inline std::vector<std::string> childEnvironment(const Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, 5) == "VORL_") continue;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : extra) replaced = replaced || kv.first == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

struct SpawnOptions {
  Env env;
  std::optional<rlim_t> maxOpenFiles;  // RLIMIT_NOFILE of the child
  std::optional<uid_t> uid;            // run as this user (and its group), from root
  std::optional<gid_t> gid;
};

// Forks and execs vorl with `args`; the child's stdout and stderr go to the
// returned pipe ends (the parent's copies of the write ends are closed).
inline pid_t spawnVorl(const std::vector<std::string>& args, const SpawnOptions& opts, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argvStore{vorlBinary()};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(opts.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (opts.maxOpenFiles) {
      rlimit lim{*opts.maxOpenFiles, *opts.maxOpenFiles};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (opts.uid && (setgroups(0, nullptr) != 0 || setgid(opts.gid.value_or(*opts.uid)) != 0 ||
                     setuid(*opts.uid) != 0)) {
      _exit(126);
    }
    execve(argvStore[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) throw std::runtime_error("fork");
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

struct Outcome {
  std::string out, err;
  int exit = -1;
};

// Runs vorl to its end; a run silent for kPatience is killed and reported.
inline Outcome runVorl(const std::vector<std::string>& args, const SpawnOptions& opts) {
  int outFd = -1, errFd = -1;
  pid_t pid = spawnVorl(args, opts, outFd, errFd);
  Outcome o;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      ADD_FAILURE() << "vorl printed nothing for " << kPatience.count() << " s";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

inline Outcome runVorl(const std::vector<std::string>& args, const Env& env = {}) {
  return runVorl(args, SpawnOptions{env});
}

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

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One client connection to 127.0.0.1:port; reads give up after kPatience.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One response; `head` when it answers a HEAD request (no body follows).
  HttpResult read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection ended before a full response header: " + buf_);
    }
    HttpResult r;
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    r.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1));
    while (lineEnd != std::string::npos) {
      size_t next = headText.find("\r\n", lineEnd + 2);
      std::string line =
          headText.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      lineEnd = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    if (head || r.status == 204 || r.status == 304) return r;
    if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
      size_t want = std::stoul(cl->second);
      while (buf_.size() < want) {
        if (!fill()) throw std::runtime_error("connection ended inside a response body");
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Sends what the kernel takes without waiting; returns how much that was.
  std::size_t sendSome(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

  // Sends nothing more; the server still owes its answers.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Hangs up with a reset, as a client that gave up does.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

  // True when the server closed the connection (and sent nothing more).
  bool closedByServer() {
    char c;
    ssize_t n;
    do {
      n = recv(fd_, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("read timed out");
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// The bytes of one request; a body always gets its Content-Length.
inline std::string requestText(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view extraHeaders = {}, bool keepAlive = false) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

// One request on a fresh connection. Every reply of the control plane, from
// any route or the page handler, must carry the cross-origin headers.
inline HttpResult call(int port, std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view extraHeaders = {}) {
  Conn c(port);
  c.send(requestText(method, target, body, extraHeaders));
  HttpResult r = c.read(method == "HEAD");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*") << method << " " << target;
  EXPECT_EQ(r.header("access-control-allow-headers"), "content-type") << method << " " << target;
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS") << method << " " << target;
  return r;
}

}  // namespace vorl::control::testing
