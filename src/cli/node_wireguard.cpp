// `node wireguard-init`: the relay's WireGuard interface, and forwarding with
// a masquerading NAT rule on Linux.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/command.h"
#include "cli/node_sync.h"
#include "common/hostport.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "config/config.h"
#include "protocol/pool.h"
#include "wireguard/manager.h"

namespace vorl::cli {

namespace {

constexpr int kDefaultListenPort = 51820;

// The listen port is the endpoint's port; an endpoint without one (a bare
// host, or a bracketed address alone) listens on 51820.
Result<int> listenPortOf(std::string_view endpoint) {
  // Two cases mean the endpoint carries no port: no colon at all ("relay.example", or empty text,
  // where find fails before front() is read), or a bracketed address alone ("[2001:db8::1]"),
  // whose colons belong to the address. Both listen on 51820.
  if (endpoint.find(':') == std::string_view::npos || (endpoint.front() == '[' && endpoint.back() == ']')) {
    return kDefaultListenPort;
  }
  // Otherwise the part after the host is the port: "relay.example:51821" listens on 51821; a split
  // failure is reported under the wireGuardEndpoint key.
  auto hp = splitHostPort(endpoint);
  if (!hp) return fail(Error::wrap("wireGuardEndpoint", hp.error()));
  auto port = portNumber(hp->port);
  if (!port) {
    return fail(fmt::format("wireGuardEndpoint {}: port {} is not a number from 1 to 65535", text::quote(endpoint),
                            text::quote(hp->port)));
  }
  return *port;
}

}  // namespace

Status applyLinuxNAT(const Context& ctx, const config::NodeConfig& cfg) {
  // Forwarding and masquerading both need the egress interface, so nothing is changed on the
  // machine without one.
  if (cfg.natInterface.empty()) return fail("natInterface is required in node config or via node init --nat-interface");
  if (auto s = process::runCommand(boundedCall(ctx), "sysctl", {"-w", "net.ipv4.ip_forward=1"}); !s)
    return fail(s.error());
  // With -C, iptables only checks whether this masquerade rule for the pool network on that
  // interface already exists.
  std::vector<std::string> rule{
      "-t", "nat",       "-C", "POSTROUTING", "-s", std::string(protocol::kPoolNetwork), "-o", cfg.natInterface,
      "-j", "MASQUERADE"};
  // A successful check means the rule is in place; any failing check falls through to append it
  // with -A, so repeated runs do not stack duplicate rules.
  if (process::runCommand(boundedCall(ctx), "iptables", rule)) return {};
  rule[2] = "-A";
  return process::runCommand(boundedCall(ctx), "iptables", rule);
}

int initNodeWireGuard(const Context& ctx, Args args) {
  FlagSet flags("node wireguard-init");
  std::string& configPath = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& stateDir = flags.string("state-dir", "", "WireGuard config state directory");
  bool& up = flags.boolean("up", false, "bring interface up with wg-quick");
  bool& applyNAT = flags.boolean("apply-nat", false, "apply Linux forwarding and NAT rules");
  if (auto code = parseFlags(flags, args)) return *code;

  auto cfg = config::LoadNode(configPath);
  if (!cfg) return fatal(cfg.error());
  // The interface config cannot be written without the relay's private key, so this is checked
  // before the addresses are parsed.
  if (cfg->wireGuardPrivateKey.empty()) {
    return fatal(Error(
        "node config missing wireGuardPrivateKey; run `vorl node init` with wg installed or add the key manually"));
  }
  auto addresses = wireguard::parsePrefixes(cfg->wireGuardAddress);
  if (!addresses) return fatal(addresses.error());

  wireguard::InterfaceConfig iface;
  iface.privateKey = cfg->wireGuardPrivateKey;
  iface.addresses = std::move(*addresses);
  auto port = listenPortOf(cfg->wireGuardEndpoint);
  if (!port) return fatal(port.error());
  iface.listenPort = *port;
  wireguard::Manager manager;
  manager.StateDir = stateDir.empty() ? std::string(wireguard::kDefaultStateDir) : stateDir;
  // An empty state directory flag or interface name in the file falls back to the defaults.
  std::string name = cfg->wireGuardInterface.empty() ? kDefaultRelayInterface : cfg->wireGuardInterface;

  // With --up the manager brings the interface up; otherwise it only writes the config. Either way
  // the returned path is the one printed.
  auto path = up ? manager.Up(boundedCall(ctx), name, iface) : manager.WriteConfig(name, iface);
  if (!path) return fatal(path.error());
  std::printf("Relay WireGuard config ready: %s\n", path->c_str());
  if (applyNAT) {
    // Flushing first keeps the ready line ahead of anything sysctl or iptables print.
    std::fflush(stdout);
    if (auto s = applyLinuxNAT(ctx, *cfg); !s) return fatal(s.error());
  } else {
    std::puts("NAT not applied. On Linux, enable forwarding and masquerade traffic on your egress interface.");
  }
  return kExitOk;
}

}  // namespace vorl::cli
