// What the defaults need from the machine: home, host name, outbound address
// and WireGuard keys made by the `wg` tool.

#include "config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/process.h"
#include "common/text.h"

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

// A stuck tool must not hang `init`; key generation takes milliseconds.
constexpr auto kToolTimeLimit = std::chrono::seconds(30);
constexpr size_t kMaxOutput = 64 * 1024;

// Runs `wg ARGS` with `input` on its standard input and returns its standard
// output. Secrets travel only through the pipes, never on a command line.
Result<std::string> runWg(const std::vector<std::string>& args, std::string_view input) {
  std::string label = "wg";
  for (const auto& a : args) label += " " + a;
  process::Options opts;
  opts.input = input;
  opts.mergeStderr = false;
  opts.maxOutput = kMaxOutput;
  auto run = process::run(Context::withTimeout(Context::background(), kToolTimeLimit), "wg", args, opts);
  if (run.status) return std::move(run.output);
  const Error& why = run.status.error();
  if (why.is(std::errc::no_such_file_or_directory)) return fail(why);
  std::string detail(text::trim(run.errors));
  if (detail.empty()) return fail(fmt::format("{}: {}", label, why.message()));
  return fail(fmt::format("{}: {}: {}", label, why.message(), detail));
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
