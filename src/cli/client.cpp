// The user-side commands: a client configuration with WireGuard keys, the
// relay list, sessions from the control plane and the tunnel through a relay.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "cli/command.h"
#include "cli/relays.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "identity/identity.h"
#include "protocol/messages.h"
#include "protocol/pool.h"
#include "protocol/records.h"
#include "protocol/refusals.h"
#include "wireguard/config.h"
#include "wireguard/manager.h"

namespace vorl::cli {

using api::controlURL;
using api::firstNonEmpty;
using api::postJSON;

namespace {

// The file's settings, or an empty record when it cannot be read: a missing
// file is no error for the commands that only resolve settings.
config::ClientConfig loadClientOrEmpty(const std::string& path) {
  auto cfg = config::LoadClient(path);
  return cfg ? *cfg : config::ClientConfig{};
}

// A command's error, preceded by what to do about it when that is clear.
int fatalWithHint(const Error& e, std::string_view controlUrl) {
  const std::string& text = e.message();
  const std::string base = controlURL(controlUrl, "");
  // The client commands ask nothing but the control plane over HTTP.
  if (!base.empty() && http::unanswered(e)) {
    log::printf("hint: no control plane answered at {}; start one with `vorl control run` or pass --control", base);
  } else if (protocol::refusalOf(e) == protocol::Refusal::NoEligibleRelay) {
    log::line("hint: no relay is online to take a session; list them with `vorl client relays` and try again later");
  } else if (wireguard::isFault(e, wireguard::Fault::QuickToolMissing)) {
    log::line(
        "hint: wg-quick is not installed; run `vorl setup linux --yes` (or pass --dry-run to only write the "
        "WireGuard file)");
  }
  return fatal(text);
}

}  // namespace

Result<std::vector<protocol::Relay>> fetchRelays(const Context& ctx, const std::string& controlUrl) {
  std::vector<protocol::Relay> relays;
  if (auto got = api::fetchJSON(ctx, controlURL(controlUrl, "/api/relays"), relays); !got) return fail(got.error());
  return relays;
}

Result<protocol::Relay> findRelay(const Context& ctx, const std::string& controlUrl, const std::string& relayId) {
  auto relays = fetchRelays(ctx, controlUrl);
  if (!relays) return fail(relays.error());
  for (auto& r : *relays) {
    if (r.id == relayId) return std::move(r);
  }
  return fail(fmt::format("relay {} not found", relayId));
}

namespace {

Result<protocol::Session> createSession(const Context& ctx, const std::string& controlUrl,
                                        const std::string& configPath, const std::string& preferredRelayId) {
  auto cfg = config::LoadClient(configPath);
  if (!cfg) return fail(fmt::format("load client config: {}; run `vorl client init` first", cfg.error().message()));
  if (cfg->wireGuardPublicKey.empty()) {
    return fail(
        "client config missing wireGuardPublicKey; run `vorl client init` with WireGuard installed or update "
        "config manually");
  }
  auto keys = identity::LoadOrCreate(cfg->identityPath);
  if (!keys) return fail(keys.error());

  protocol::CreateSessionRequest req;
  req.clientPublicKey = identity::PublicKeyString(keys->publicKey);
  req.clientWireGuardPublicKey = cfg->wireGuardPublicKey;
  req.preferredRelayId = preferredRelayId;
  req.timestamp = unixNow();
  req.signature = identity::Sign(keys->privateKey, protocol::CreateSessionMessage(req));

  protocol::Session session;
  if (auto sent = postJSON(ctx, controlURL(controlUrl, "/api/sessions"), req, session); !sent) {
    return fail(sent.error());
  }
  fmt::print("Allocated session {} on relay {} with address {}\n", session.id, session.relayId, session.clientAddress);
  std::fflush(stdout);
  return session;
}

// Signs and posts the close of one session to the control plane.
Status closeSession(const Context& ctx, const config::ClientConfig& cfg, const std::string& sessionId,
                    const identity::KeyPair& keys) {
  protocol::CloseSessionRequest req{sessionId, unixNow(), {}};
  req.signature = identity::Sign(keys.privateKey, protocol::CloseSessionMessage(req));
  protocol::Session closed;
  return postJSON(ctx, controlURL(firstNonEmpty(cfg.controlUrl, kDefaultControlURL), "/api/sessions/close"), req,
                  closed);
}

void closeActiveSession(const Context& ctx, const std::string& configPath) {
  auto cfg = config::LoadClient(configPath);
  if (!cfg || cfg->activeSessionId.empty()) return;
  auto keys = identity::LoadOrCreate(cfg->identityPath);
  if (!keys) {
    log::printf("close session skipped: {}", keys.error().message());
    return;
  }
  if (auto closed = closeSession(ctx, *cfg, cfg->activeSessionId, *keys); !closed) {
    log::printf("close session failed: {}", closed.error().message());
    return;
  }
  cfg->activeSessionId.clear();
  if (auto saved = config::SaveClient(configPath, *cfg); !saved) {
    log::printf("clear active session failed: {}", saved.error().message());
  }
}

void saveActiveSession(const std::string& configPath, const std::string& sessionId) {
  auto cfg = config::LoadClient(configPath);
  if (!cfg) {
    log::printf("save active session skipped: {}", cfg.error().message());
    return;
  }
  cfg->activeSessionId = sessionId;
  if (auto saved = config::SaveClient(configPath, *cfg); !saved) {
    log::printf("save active session failed: {}", saved.error().message());
  }
}

struct TunnelSettings {
  std::string name;
  std::string stateDir;
  std::string privateKey;
  std::string address;
  std::string allowedIPs;
  std::string dns;
  bool dryRun = false;
};

// Writes the WireGuard file with the relay as its only peer and, unless in a
// dry run, brings the tunnel up.
Status connectToRelay(const Context& ctx, const TunnelSettings& t, const std::string& relayId,
                      const std::string& relayKey, const std::string& relayEndpoint) {
  if (t.privateKey.empty()) {
    return fail("client WireGuard private key is required; run `vorl client init` or pass -private-key");
  }
  auto addresses = wireguard::parsePrefixes(t.address);
  if (!addresses) return fail(addresses.error());
  auto allowed = wireguard::parsePrefixes(t.allowedIPs);
  if (!allowed) return fail(allowed.error());
  wireguard::InterfaceConfig cfg;
  cfg.privateKey = t.privateKey;
  cfg.addresses = std::move(*addresses);
  cfg.dns = text::splitCommas(t.dns);
  cfg.peers.push_back(wireguard::Peer{relayKey, std::move(*allowed), relayEndpoint});

  wireguard::Manager manager{t.stateDir, nullptr};
  if (t.dryRun) {
    auto path = manager.WriteConfig(t.name, cfg);
    if (!path) return fail(path.error());
    fmt::print("WireGuard config written to {}\n", *path);
  } else {
    auto path = manager.Up(ctx, t.name, cfg);
    if (!path) return fail(path.error());
    fmt::print("Connected {} through relay {} using {}\n", t.name, relayId, *path);
  }
  std::fflush(stdout);
  return {};
}

}  // namespace

int initClient(const Context&, Args args) {
  FlagSet flags("client init");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& control = flags.string("control", "", "control plane URL");
  bool& generate = flags.boolean("generate-wireguard", true, "generate WireGuard keys with wg");
  if (auto code = parseFlags(flags, args)) return *code;

  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.controlUrl = firstNonEmpty(control, kDefaultControlURL);
  if (generate) {
    if (auto pair = config::GenerateWireGuardKeyPair()) {
      cfg.wireGuardPrivateKey = pair->first;
      cfg.wireGuardPublicKey = pair->second;
    } else {
      fmt::print("WireGuard key generation skipped: {}\n", pair.error().message());
    }
  }
  if (auto saved = config::SaveClient(path, cfg); !saved) return fatal(saved.error().message());
  fmt::print("Client config written to {}\nList relays with:\n  vorl client relays --config {}\n", path, path);
  std::fflush(stdout);
  return kExitOk;
}

int listRelays(const Context& ctx, Args args) {
  FlagSet flags("list-relays");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& control = flags.string("control", "", "control plane URL");
  if (auto code = parseFlags(flags, args)) return *code;

  std::string controlUrl = control;
  if (controlUrl.empty()) controlUrl = firstNonEmpty(loadClientOrEmpty(path).controlUrl, kDefaultControlURL);
  auto relays = fetchRelays(ctx, controlUrl);
  if (!relays) return fatalWithHint(relays.error(), controlUrl);
  if (relays->empty()) std::puts("No relays registered.");
  for (const auto& r : *relays) {
    fmt::print("{}\t{}\t{}\twg={}\t{}\n", r.id, r.region, r.status, r.wireGuardEndpoint, r.name);
  }
  std::fflush(stdout);
  return kExitOk;
}

int connectClient(const Context& ctx, Args args) {
  FlagSet flags("connect");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayId = flags.string("relay-id", "", "relay id from the control plane");
  std::string& tunnel = flags.string("tunnel", "", "WireGuard interface name");
  std::string& stateDir = flags.string("state-dir", "", "WireGuard config state directory");
  std::string& privateKey = flags.string("private-key", "", "client WireGuard private key");
  std::string& address = flags.string("address", "", "client tunnel address");
  std::string& allowedIPs = flags.string("allowed-ips", "", "traffic prefixes routed through the relay");
  std::string& dns = flags.string("dns", "", "DNS servers for wg-quick");
  bool& dryRun = flags.boolean("dry-run", false, "write config without running wg-quick");
  if (auto code = parseFlags(flags, args)) return *code;

  const config::ClientConfig file = loadClientOrEmpty(path);
  const std::string controlUrl = firstNonEmpty(control, file.controlUrl, kDefaultControlURL);
  TunnelSettings t;
  t.name = firstNonEmpty(tunnel, file.tunnelName, config::kDefaultTunnelName);
  t.stateDir = firstNonEmpty(stateDir, file.stateDir, wireguard::kDefaultStateDir);
  t.privateKey = firstNonEmpty(privateKey, file.wireGuardPrivateKey);
  t.allowedIPs = firstNonEmpty(allowedIPs, file.allowedIps, config::kDefaultAllowedIPs);
  t.dns = firstNonEmpty(dns, file.dns, config::kDefaultDNS);
  t.dryRun = dryRun;

  if (!relayId.empty()) {
    // Direct mode: a relay the user picked, no session on the control plane.
    if (t.privateKey.empty()) return fatal("-private-key is required");
    auto relay = findRelay(ctx, controlUrl, relayId);
    if (!relay) return fatalWithHint(relay.error(), controlUrl);
    if (relay->wireGuardPublicKey.empty() || relay->wireGuardEndpoint.empty()) {
      return fatal(fmt::format("relay {} does not advertise WireGuard metadata", relayId));
    }
    t.address = firstNonEmpty(address, file.address, protocol::kClientTunnelAddress);
    auto up = connectToRelay(ctx, t, relay->id, relay->wireGuardPublicKey, relay->wireGuardEndpoint);
    return up ? kExitOk : fatalWithHint(up.error(), {});
  }

  auto session = createSession(ctx, controlUrl, path, "");
  if (!session) return fatalWithHint(session.error(), controlUrl);
  // The relay lets this client in with exactly the allocated address.
  t.address = firstNonEmpty(address, session->clientAddress, file.address, protocol::kClientTunnelAddress);
  const std::string older = file.activeSessionId;
  if (!older.empty() && !dryRun) {
    // The older session's tunnel may still be up under this name; a failure
    // only means it was not.
    (void)wireguard::Manager{t.stateDir, nullptr}.Down(ctx, t.name);
  }
  if (auto up =
          connectToRelay(ctx, t, session->relayId, session->relayWireGuardPublicKey, session->relayWireGuardEndpoint);
      !up) {
    return fatalWithHint(up.error(), {});
  }
  if (!older.empty() && older != session->id && !dryRun) {
    // A session left open keeps its pool address taken until someone closes it.
    auto keys = identity::LoadOrCreate(file.identityPath);
    Status closed = keys ? closeSession(ctx, file, older, *keys) : Status(fail(keys.error()));
    if (!closed) log::printf("close previous session {} failed: {}", older, closed.error().message());
  }
  saveActiveSession(path, session->id);
  return kExitOk;
}

int disconnectClient(const Context& ctx, Args args) {
  FlagSet flags("disconnect");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& tunnel = flags.string("tunnel", "", "WireGuard interface name");
  std::string& stateDir = flags.string("state-dir", "", "WireGuard config state directory");
  if (auto code = parseFlags(flags, args)) return *code;

  const config::ClientConfig file = loadClientOrEmpty(path);
  const std::string name = firstNonEmpty(tunnel, file.tunnelName, config::kDefaultTunnelName);
  wireguard::Manager manager{firstNonEmpty(stateDir, file.stateDir, wireguard::kDefaultStateDir), nullptr};
  if (auto down = manager.Down(ctx, name); !down) log::printf("wireguard down failed: {}", down.error().message());
  closeActiveSession(ctx, path);
  fmt::print("Disconnected {}\n", name);
  std::fflush(stdout);
  return kExitOk;
}

int showClientStatus(const Context& ctx, Args args) {
  FlagSet flags("status");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& tunnel = flags.string("tunnel", "", "WireGuard interface name");
  if (auto code = parseFlags(flags, args)) return *code;

  std::string name = tunnel;
  if (name.empty()) name = firstNonEmpty(loadClientOrEmpty(path).tunnelName, config::kDefaultTunnelName);
  auto shown = wireguard::Manager{}.Status(ctx, name);
  if (!shown.status) return fatalWithHint(shown.status.error(), {});
  std::fwrite(shown.output.data(), 1, shown.output.size(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace vorl::cli
