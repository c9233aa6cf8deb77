#pragma once
// End-to-end test hosts in network namespaces made by `netns-lab` (beside
// this file): a Lab owns them and removes them when it goes, the calling
// thread can step into one of them, and programs run inside them, either to
// their end or in the background until stopped (by their pid).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/process.h"

extern char** environ;

namespace vorl::e2e {

// VORL_SOURCE_DIR, or the folder the test was built from.
inline std::string sourceDir() {
  const char* d = std::getenv("VORL_SOURCE_DIR");
  if (d != nullptr && *d != '\0') return d;
#ifdef VORL_E2E_SOURCE_DIR
  return VORL_E2E_SOURCE_DIR;
#else
  throw std::runtime_error("VORL_SOURCE_DIR is not set");
#endif
}

inline std::string vorlBinary() {
  const char* bin = std::getenv("VORL_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("VORL_BIN is not set");
  return bin;
}

struct Ran {
  std::string output;  // both streams
  bool ok = false;
  std::string error;
};

// Runs a program to its end within `limit`.
inline Ran run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto ctx = Context::withTimeout(Context::background(), limit);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto o = process::run(ctx, argv.front(), args);
  Ran r{o.output, static_cast<bool>(o.status), o.status ? std::string() : o.status.error().message()};
  return r;
}

// Namespaces LAB-HOST with the addresses 10.77.0.1, .2, ... in the order of
// the hosts; removed with everything running in them when the Lab goes.
class Lab {
 public:
  explicit Lab(const std::string& tag, const std::vector<std::string>& hosts)
      : name_("vorl" + tag + std::to_string(::getpid())) {
    script_ = sourceDir() + "/tests/e2e/netns-lab";
    run({script_, "sweep"});  // what runs that died left behind
    std::vector<std::string> argv{script_, "up", name_};
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    auto r = run(argv);
    if (!r.ok) {
      run({script_, "down", name_});
      throw std::runtime_error("netns-lab up: " + r.error);
    }
    std::istringstream lines(r.output);
    std::string host, ns, addr;
    while (lines >> host >> ns >> addr) hosts_[host] = {ns, addr};
  }
  ~Lab() { run({script_, "down", name_}); }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& name() const { return name_; }
  std::string ns(const std::string& host) const { return hosts_.at(host).first; }
  std::string address(const std::string& host) const { return hosts_.at(host).second; }
  // A name unique to this run (interface names: userspace WireGuard keeps one
  // control socket per name for the whole machine), at most 15 characters.
  std::string unique(const std::string& prefix) const { return prefix + std::to_string(::getpid()); }

  // argv run inside the host's namespace (and its /etc/netns files).
  std::vector<std::string> in(const std::string& host, std::vector<std::string> argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", ns(host)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string name_;
  std::string script_;
  std::map<std::string, std::pair<std::string, std::string>> hosts_;
};

// Moves the calling thread into a namespace; sockets it makes belong there.
inline void enterNamespace(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open namespace " + ns);
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("setns " + ns);
}

// Runs `fn` on a thread inside the namespace and waits for it.
template <class Fn>
auto inNamespace(const std::string& ns, Fn fn) -> decltype(fn()) {
  std::exception_ptr failure;
  std::optional<decltype(fn())> result;
  std::thread t([&] {
    try {
      enterNamespace(ns);
      result.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A program running in the background with both streams in a log file;
// killed by its pid when stopped or when this goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, std::string logPath) : log_(std::move(logPath)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> store(argv);
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, store[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + store[0]);
  }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// Polls `done` every 100 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The port a program logged right after `marker` (its bound address),
// waiting up to 30 s; 0 when the line never came or the program ended.
inline int loggedPort(Background& program, const std::string& marker) {
  std::string log;
  eventually(
      [&] {
        log = program.log();
        return log.find(marker) != std::string::npos || !program.running();
      },
      std::chrono::seconds(30));
  const auto at = log.find(marker);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + marker.size());
}

}  // namespace vorl::e2e
