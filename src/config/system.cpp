// What the defaults need from the machine: home, host name, outbound address
// and WireGuard keys made by the `wg` tool.

#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text.h"

extern char** environ;

namespace vorl::config {

std::string homeDir() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') return env;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A bounded number of retries with a larger buffer for huge entries.
  for (int i = 0; i < 4; ++i) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != ERANGE) break;
    buf.resize(buf.size() * 4);
  }
  return detail::pickHome(nullptr, found != nullptr ? found->pw_dir : nullptr);
}

std::string hostnameOr(std::string_view fallback) {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string(fallback);
  return buf;
}

std::string DetectOutboundIP() {
  // Connecting a UDP socket sends nothing; it only makes the kernel pick the
  // route and the local address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  std::string out;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) out = text;
    } else if (local.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) != nullptr) out = text;
    }
  }
  ::close(fd);
  return out;
}

#ifdef _WIN32

Result<std::pair<std::string, std::string>> GenerateWireGuardKeyPair() {
  return fail(
      "automatic WireGuard key generation on Windows requires WireGuard tooling; generate keys in "
      "WireGuard for Windows and paste them into the config");
}

#else

namespace {

using Clock = std::chrono::steady_clock;

// A stuck tool must not hang `init`; key generation takes milliseconds.
constexpr auto kToolTimeLimit = std::chrono::seconds(30);
constexpr size_t kMaxOutput = 64 * 1024;

Result<std::string> lookPath(const std::string& name) {
  if (std::string found = process::lookPath(name); !found.empty()) return found;
  return fail(Error(fmt::format("exec: {}: executable file not found in $PATH", text::quote(name)),
                    std::make_error_code(std::errc::no_such_file_or_directory)));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void reap(pid_t pid, Clock::time_point deadline, int& status) {
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs `wg ARGS` with `input` on its standard input and returns its standard
// output. Secrets travel only through the pipes, never on a command line.
Result<std::string> runWg(std::vector<std::string> args, std::string_view input) {
  std::string label = "wg";
  for (const auto& a : args) label += " " + a;
  auto exe = lookPath("wg");
  if (!exe) return fail(exe.error());

  // A socket pair for standard input lets us write with MSG_NOSIGNAL, so a
  // tool that exits early cannot kill us with SIGPIPE.
  int inPair[2], outPipe[2], errPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return fail(Error::fromErrno(errno, label));
  Fd inParent, inChild, outParent, outChild, errParent, errChild;
  inParent.fd = inPair[0];
  inChild.fd = inPair[1];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, label));
  outParent.fd = outPipe[0];
  outChild.fd = outPipe[1];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, label));
  errParent.fd = errPipe[0];
  errChild.fd = errPipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inChild.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outChild.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errChild.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string arg0 = "wg";
  argv.push_back(arg0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::fromErrno(rc, "exec " + *exe));
  inChild.reset();
  outChild.reset();
  errChild.reset();
  if (input.empty()) inParent.reset();

  const auto deadline = Clock::now() + kToolTimeLimit;
  std::string out, err;
  bool timedOut = false;
  while (outParent.fd >= 0 || errParent.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (inParent.fd >= 0) fds[inIdx = static_cast<int>(n++)] = {inParent.fd, POLLOUT, 0};
    if (outParent.fd >= 0) fds[outIdx = static_cast<int>(n++)] = {outParent.fd, POLLIN, 0};
    if (errParent.fd >= 0) fds[errIdx = static_cast<int>(n++)] = {errParent.fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = ::send(inParent.fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) inParent.reset();
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      char buf[4096];
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        if (sink.size() < kMaxOutput) sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(outIdx, outParent, out);
    drain(errIdx, errParent, err);
  }
  inParent.reset();
  outParent.reset();
  errParent.reset();

  int status = 0;
  reap(pid, timedOut ? Clock::now() : deadline, status);
  if (timedOut) return fail(fmt::format("{}: timed out after {}s", label, kToolTimeLimit.count()));
  std::string detail(text::trim(err));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                      : fmt::format("signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (detail.empty()) return fail(fmt::format("{}: {}", label, how));
  return fail(fmt::format("{}: {}: {}", label, how, detail));
}

}  // namespace

Result<std::pair<std::string, std::string>> GenerateWireGuardKeyPair() {
  auto priv = runWg({"genkey"}, {});
  if (!priv) return fail(priv.error());
  std::string privateKey(text::trim(*priv));
  if (privateKey.empty()) return fail("wg genkey: no key printed");
  auto pub = runWg({"pubkey"}, privateKey + "\n");
  if (!pub) return fail(pub.error());
  std::string publicKey(text::trim(*pub));
  if (publicKey.empty()) return fail("wg pubkey: no key printed");
  return std::make_pair(std::move(privateKey), std::move(publicKey));
}

#endif

}  // namespace vorl::config
