/*
 * Builds the default node and client records from a home directory, and reads and writes both
 * records as indented text through the protocol codec and files::replaceFile. The public functions
 * look up the home once with homeDir() and pass it to the detail functions, which take it as an
 * argument so they never read the environment. load decodes into a value-initialized record and
 * refuses trailing bytes; save appends a newline and tightens the mode when a private key is
 * present.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "protocol/pool.h"

namespace vorl::config {
namespace {

namespace fs = std::filesystem;

// 0600 for new files, since both records can carry a WireGuard private key, and 0700 for any
// directory created on the way.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

template <class T>
Result<T> load(const std::string& path) {
  T record{};
  auto bytes = files::readFile(path);
  if (!bytes) return fail(bytes.error());
  if (auto st = protocol::decode(*bytes, record, protocol::Trailing::Reject); !st) return fail(st.error());
  return record;
}

template <class T>
Status save(const std::string& path, const T& record, mode_t perm) {
  std::string bytes = protocol::encodeIndented(record);
  bytes.push_back('\n');
  // A file with a private key in it is never left readable by everyone, even
  // when it was before; the owner's and group's bits stay as they were.
  const auto rule =
      record.wireGuardPrivateKey.empty() ? files::ModeRule::KeepExisting : files::ModeRule::KeepExistingPrivate;
  return files::replaceFile(path, bytes, perm, kDirMode, rule);
}

}  // namespace

namespace detail {

// An empty $HOME counts as unset; e.g. ("", "/home/x") gives "/home/x", and (nullptr, nullptr)
// gives ".".
std::string pickHome(const char* envHome, const char* passwdHome) {
  if (envHome != nullptr && *envHome != '\0') return envHome;
  if (passwdHome != nullptr && *passwdHome != '\0') return passwdHome;
  return ".";
}

std::string statePath(std::string_view home, std::string_view name) {
  // e.g. home "/root/" and name "node.json" give "/root/.vorl/node.json"; lexically_normal removes
  // doubled separators and dot segments.
  return (fs::path(home) / ".vorl" / name).lexically_normal().string();
}

NodeConfig defaultNodeConfig(std::string_view home) {
  NodeConfig c;
  c.id = "relay-local-1";
  c.name = hostnameOr("VORL Relay");
  c.region = "local";
  c.listen = ":9000";
  c.publicUrl = "localhost:9000";
  c.controlUrl = kDefaultControlURL;
  c.capacity = "dev";
  c.identityPath = statePath(home, "relay.key");
  c.receiptDir = statePath(home, "receipts");
  c.wireGuardInterface = kDefaultRelayInterface;
  c.wireGuardAddress = protocol::kRelayTunnelAddress;
  return c;
}

NodeConfig defaultNodeConfigFor(std::string_view home, const std::string& configPath) {
  NodeConfig c = defaultNodeConfig(home);
  auto absolute = [](const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
  };
  const fs::path file = absolute(configPath);
  // Both sides are made absolute and normalized, so a relative path into the default folder still
  // counts as default; an empty path also keeps the shared defaults.
  if (configPath.empty() || file.parent_path() == absolute(statePath(home, "node.json")).parent_path()) return c;
  // e.g. "/etc/vorl/edge.json" gives identity "/etc/vorl/edge.key" and receipts
  // "/etc/vorl/edge-receipts"; the directory is used as given, possibly relative, not the absolute
  // one.
  const fs::path dir = fs::path(configPath).parent_path();
  const std::string stem = fs::path(configPath).stem().string();
  c.identityPath = (dir / (stem + ".key")).lexically_normal().string();
  c.receiptDir = (dir / (stem + "-receipts")).lexically_normal().string();
  return c;
}

ClientConfig defaultClientConfig(std::string_view home) {
  ClientConfig c;
  c.controlUrl = kDefaultControlURL;
  c.identityPath = statePath(home, "client.key");
  c.tunnelName = kDefaultTunnelName;
  c.stateDir = statePath(home, "wireguard");
  c.address = protocol::kClientTunnelAddress;
  c.allowedIps = kDefaultAllowedIPs;
  c.dns = kDefaultDNS;
  return c;
}

}  // namespace detail

std::string DefaultNodeConfigPath() { return detail::statePath(homeDir(), "node.json"); }
std::string DefaultClientConfigPath() { return detail::statePath(homeDir(), "client.json"); }
NodeConfig DefaultNodeConfig() { return detail::defaultNodeConfig(homeDir()); }
NodeConfig DefaultNodeConfigFor(const std::string& configPath) {
  return detail::defaultNodeConfigFor(homeDir(), configPath);
}
ClientConfig DefaultClientConfig() { return detail::defaultClientConfig(homeDir()); }

Result<NodeConfig> LoadNode(const std::string& path) { return load<NodeConfig>(path); }
Result<ClientConfig> LoadClient(const std::string& path) { return load<ClientConfig>(path); }
Status SaveNode(const std::string& path, const NodeConfig& cfg) { return save(path, cfg, kFileMode); }
Status SaveClient(const std::string& path, const ClientConfig& cfg) { return save(path, cfg, kFileMode); }

}  // namespace vorl::config
