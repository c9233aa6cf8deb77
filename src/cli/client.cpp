// The user-side commands: a client configuration with WireGuard keys, the
// relay list, sessions from the control plane and the tunnel through a relay.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "cli/command.h"
#include "cli/relays.h"
#include "common/clock.h"
#include "common/hostport.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "control/rules.h"
#include "identity/identity.h"
#include "protocol/bounds.h"
#include "protocol/messages.h"
#include "protocol/pool.h"
#include "protocol/pool_address.h"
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
  // The client commands ask nothing but the control plane over HTTP.
  if (hintUnanswered(e, controlUrl)) return fatal(text);
  if (protocol::refusalOf(e) == protocol::Refusal::NoEligibleRelay) {
    log::line("hint: no relay is online to take a session; list them with `vorl client relays` and try again later");
  } else if (wireguard::isFault(e, wireguard::Fault::QuickToolMissing)) {
    log::line(
        "hint: wg-quick is not installed; run `vorl setup linux --yes` (or pass --dry-run to only write the "
        "WireGuard file)");
  }
  return fatal(text);
}

// A text from the control plane as a terminal shows it harmlessly: control
// characters become visible escapes (\xNN for U+0000-001F and U+007F,
// \u{NNNN} for U+0080-009F), so a relay cannot forge lines or move the cursor.
std::string printable(std::string_view s) {
  if (!protocol::hasControlCharacter(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += fmt::format("\\u{{{:04x}}}", next);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// What the client takes from the control plane to build its tunnel is
// checked before anything is written: an address it would put on its
// interface, a relay key and an endpoint it would write into the file.
constexpr std::size_t kMaxEndpointBytes = 255;

// An outside value in an error: quoted and cut short.
std::string shown(std::string_view value) { return text::quote(text::excerpt(value)); }

// Exactly one pool address in canonical form, "10.66.0.N/32" with N from 2 to 254.
Status checkPoolAddress(std::string_view field, std::string_view value) {
  if (protocol::poolAddress(value)) return {};
  return fail(fmt::format("{} {} is not one address of {} to {}", field, shown(value),
                          protocol::poolAddressText(protocol::kPoolFirstHost),
                          protocol::poolAddressText(protocol::kPoolLastHost)));
}

Status checkWireGuardKey(std::string_view field, std::string_view value) {
  if (wireguard::validKey(value)) return {};
  return fail(fmt::format("{} {} is not a WireGuard key (32 bytes in standard Base64)", field, shown(value)));
}

// host:port of at most 255 bytes, no spaces or control characters, a port from 1 to 65535.
Status checkEndpoint(std::string_view field, std::string_view value) {
  if (value.size() > kMaxEndpointBytes) {
    return fail(fmt::format("{} is longer than {} bytes", field, kMaxEndpointBytes));
  }
  if (protocol::hasControlCharacter(value)) return fail(protocol::controlCharacterText(field));
  auto hp = splitHostPort(value);
  if (hp && !hp->host.empty() && value.find(' ') == std::string_view::npos && portNumber(hp->port) &&
      hp->port.front() != '0') {
    return {};
  }
  return fail(fmt::format("{} {} is not host:port with a port from 1 to 65535", field, shown(value)));
}

// A session answer the client can build its tunnel from.
Status checkSessionAnswer(const protocol::Session& s) {
  Status st = checkPoolAddress("clientAddress", s.clientAddress);
  if (st) st = checkWireGuardKey("relayWireGuardPublicKey", s.relayWireGuardPublicKey);
  if (st) st = checkEndpoint("relayWireGuardEndpoint", s.relayWireGuardEndpoint);
  if (!st) return fail(Error::wrap("session answer refused", st.error()));
  return {};
}

// A refused session creation: a 429 says what to do about it.
int fatalSessionRefusal(const Error& e, std::string_view controlUrl) {
  if (http::statusOf(e) == 429) {
    // A rate limit names its wait; the per-client limit lasts until a session closes.
    if (auto wait = http::retryAfterOf(e)) {
      log::printf("hint: the control plane limits how often sessions are requested; wait {} seconds and try again",
                  wait->count());
    } else {
      log::line(
          "hint: this client holds as many open sessions as the control plane allows; close the recorded one with "
          "`vorl client disconnect`");
    }
    return fatal(e);
  }
  return fatalWithHint(e, controlUrl);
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
  return session;
}

// The control plane that made the recorded session: a file from before it
// was recorded falls back to the file's control URL.
std::string sessionControlURL(const config::ClientConfig& cfg) {
  return firstNonEmpty(cfg.activeSessionControlUrl, cfg.controlUrl, kDefaultControlURL);
}

void clearRecordedSession(config::ClientConfig& cfg) {
  cfg.activeSessionId.clear();
  cfg.activeSessionControlUrl.clear();
  cfg.activeSessionRelayId.clear();
  cfg.activeSessionAddress.clear();
  cfg.activeSessionSince.clear();
}

// Signs and posts the close of one session to the control plane at `controlUrl`.
Status closeSession(const Context& ctx, const std::string& controlUrl, const std::string& sessionId,
                    const identity::KeyPair& keys) {
  protocol::CloseSessionRequest req{sessionId, unixNow(), {}};
  req.signature = identity::Sign(keys.privateKey, protocol::CloseSessionMessage(req));
  protocol::Session closed;
  return postJSON(ctx, controlURL(controlUrl, "/api/sessions/close"), req, closed);
}

Status closeSession(const Context& ctx, const std::string& controlUrl, const std::string& sessionId,
                    const std::string& identityPath) {
  auto keys = identity::LoadOrCreate(identityPath);
  if (!keys) return fail(keys.error());
  return closeSession(ctx, controlUrl, sessionId, *keys);
}

void closeActiveSession(const Context& ctx, const std::string& configPath) {
  auto cfg = config::LoadClient(configPath);
  if (!cfg || cfg->activeSessionId.empty()) return;
  auto keys = identity::LoadOrCreate(cfg->identityPath);
  if (!keys) {
    log::printf("close session skipped: {}", keys.error().message());
    return;
  }
  if (auto closed = closeSession(ctx, sessionControlURL(*cfg), cfg->activeSessionId, *keys); !closed) {
    log::printf("close session failed: {}", closed.error().message());
    return;
  }
  clearRecordedSession(*cfg);
  if (auto saved = config::SaveClient(configPath, *cfg); !saved) {
    log::printf("clear active session failed: {}", saved.error().message());
  }
}

// Records the session with where it was made, so that `disconnect` closes
// it at that control plane.
void saveActiveSession(const std::string& configPath, const protocol::Session& session, const std::string& controlUrl,
                       const std::string& address) {
  auto cfg = config::LoadClient(configPath);
  if (!cfg) {
    log::printf("save active session skipped: {}", cfg.error().message());
    return;
  }
  cfg->activeSessionId = session.id;
  cfg->activeSessionControlUrl = controlURL(controlUrl, "");
  cfg->activeSessionRelayId = session.relayId;
  cfg->activeSessionAddress = firstNonEmpty(session.clientAddress, address);
  cfg->activeSessionSince = firstNonEmpty(session.createdAt, control::formatTime(std::chrono::system_clock::now()));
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

// The word that asks for a tunnel without DNS servers.
constexpr std::string_view kNoDNS = "none";

// DNS servers: the option, else the file's (an empty one meaning none),
// else the default when there is no file; "none" writes no DNS line.
std::string dnsSetting(const std::string& option, const std::optional<config::ClientConfig>& file) {
  std::string dns = option;
  if (dns.empty()) dns = file ? file->dns : std::string(config::kDefaultDNS);
  return text::equalFold(text::trim(dns), kNoDNS) ? std::string() : dns;
}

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
    fmt::print("Connected {} through relay {} using {}\n", t.name, printable(relayId), *path);
  }
  std::fflush(stdout);
  return {};
}

// What `client status --json` prints.
struct StatusView {
  bool connected = false;
  std::string sessionId;
  std::string relayId;
  std::string clientAddress;
  std::string since;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

}  // namespace
}  // namespace vorl::cli

namespace vorl::protocol {
template <>
struct RecordTraits<cli::StatusView> {
  using C = cli::StatusView;
  static constexpr std::string_view name = "StatusView";
  static constexpr std::array fields{
      field<&C::connected>("connected"),         field<&C::sessionId>("sessionId"), field<&C::relayId>("relayId"),
      field<&C::clientAddress>("clientAddress"), field<&C::since>("since"),         field<&C::bytesIn>("bytesIn"),
      field<&C::bytesOut>("bytesOut"),
  };
};
}  // namespace vorl::protocol

namespace vorl::cli {

int initClient(const Context&, Args args) {
  FlagSet flags("client init");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& control = flags.string("control", "", "control plane URL");
  bool& generate = flags.boolean("generate-wireguard", true, "generate WireGuard keys with wg");
  bool& rotate =
      flags.boolean("new-wireguard-keys", false, "replace the WireGuard key pair of an existing config with a new one");
  if (auto code = parseFlags(flags, args)) return *code;

  // What an existing file holds that a new one must not lose: the keys peers
  // know this client by, and the session it still holds open.
  std::optional<config::ClientConfig> existing;
  if (auto old = config::LoadClient(path)) {
    existing = std::move(*old);
  } else if (!old.error().is(std::errc::no_such_file_or_directory)) {
    return fatal(fmt::format("load client config: {}; fix or remove it first", old.error().message()));
  }

  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.controlUrl = firstNonEmpty(control, kDefaultControlURL);
  if (existing) {
    cfg.identityPath = firstNonEmpty(existing->identityPath, cfg.identityPath);
    cfg.activeSessionId = existing->activeSessionId;
    cfg.activeSessionControlUrl = existing->activeSessionControlUrl;
    cfg.activeSessionRelayId = existing->activeSessionRelayId;
    cfg.activeSessionAddress = existing->activeSessionAddress;
    cfg.activeSessionSince = existing->activeSessionSince;
  }
  const bool hasPair = existing && !existing->wireGuardPrivateKey.empty();
  bool kept = false;
  if (generate && (!hasPair || rotate)) {
    if (auto pair = config::GenerateWireGuardKeyPair()) {
      cfg.wireGuardPrivateKey = pair->first;
      cfg.wireGuardPublicKey = pair->second;
    } else {
      fmt::print("WireGuard key generation skipped: {}\n", pair.error().message());
      kept = hasPair;
    }
  } else {
    kept = hasPair;
  }
  if (kept) {
    cfg.wireGuardPrivateKey = existing->wireGuardPrivateKey;
    cfg.wireGuardPublicKey = existing->wireGuardPublicKey;
    std::puts("kept existing keys");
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
  bool& json = flags.boolean("json", false, "print the relay records as a JSON array");
  if (auto code = parseFlags(flags, args)) return *code;

  std::string controlUrl = control;
  if (controlUrl.empty()) controlUrl = firstNonEmpty(loadClientOrEmpty(path).controlUrl, kDefaultControlURL);
  auto relays = fetchRelays(ctx, controlUrl);
  if (!relays) return fatalWithHint(relays.error(), controlUrl);
  if (json) return printJSON(protocol::encode(*relays));
  if (relays->empty()) std::puts("No relays registered.");
  for (const auto& r : *relays) {
    fmt::print("{}\t{}\t{}\twg={}\t{}\n", printable(r.id), printable(r.region), printable(r.status),
               printable(r.wireGuardEndpoint), printable(r.name));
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
  std::string& dns = flags.string("dns", "", "DNS servers for wg-quick (none: no DNS line)");
  bool& dryRun = flags.boolean("dry-run", false,
                               "write config without running wg-quick; a session allocated for it is closed again");
  if (auto code = parseFlags(flags, args)) return *code;

  std::optional<config::ClientConfig> loaded;
  if (auto cfg = config::LoadClient(path)) loaded = std::move(*cfg);
  const config::ClientConfig file = loaded.value_or(config::ClientConfig{});
  const std::string controlUrl = firstNonEmpty(control, file.controlUrl, kDefaultControlURL);
  TunnelSettings t;
  t.name = firstNonEmpty(tunnel, file.tunnelName, config::kDefaultTunnelName);
  t.stateDir = firstNonEmpty(stateDir, file.stateDir, wireguard::kDefaultStateDir);
  t.privateKey = firstNonEmpty(privateKey, file.wireGuardPrivateKey);
  t.allowedIPs = firstNonEmpty(allowedIPs, file.allowedIps, config::kDefaultAllowedIPs);
  t.dns = dnsSetting(dns, loaded);
  t.dryRun = dryRun;

  if (!relayId.empty()) {
    // Direct mode: a relay the user picked, no session on the control plane.
    if (t.privateKey.empty()) return fatal("-private-key is required");
    auto relay = findRelay(ctx, controlUrl, relayId);
    if (!relay) return fatalWithHint(relay.error(), controlUrl);
    if (relay->wireGuardPublicKey.empty() || relay->wireGuardEndpoint.empty()) {
      return fatal(fmt::format("relay {} does not advertise WireGuard metadata", relayId));
    }
    Status usable = checkWireGuardKey("wireGuardPublicKey", relay->wireGuardPublicKey);
    if (usable) usable = checkEndpoint("wireGuardEndpoint", relay->wireGuardEndpoint);
    if (!usable) return fatal(Error::wrap(fmt::format("relay {}", relayId), usable.error()));
    t.address = firstNonEmpty(address, file.address, protocol::kClientTunnelAddress);
    auto up = connectToRelay(ctx, t, relay->id, relay->wireGuardPublicKey, relay->wireGuardEndpoint);
    return up ? kExitOk : fatalWithHint(up.error(), {});
  }

  auto session = createSession(ctx, controlUrl, path, "");
  if (!session) return fatalSessionRefusal(session.error(), controlUrl);
  // Nobody would ever close a session this command cannot use; it would hold
  // an address and one of the client's slots until the control plane gives up.
  auto closeUnused = [&] {
    if (auto closed = closeSession(ctx, controlUrl, session->id, file.identityPath); closed) {
      log::printf("closed unused session {}", printable(session->id));
    } else {
      log::printf("close unused session {} failed: {}", printable(session->id), closed.error().message());
    }
  };
  if (auto usable = checkSessionAnswer(*session); !usable) {
    closeUnused();
    return fatal(usable.error());
  }
  fmt::print("Allocated session {} on relay {} with address {}\n", printable(session->id), printable(session->relayId),
             session->clientAddress);
  std::fflush(stdout);
  // The relay lets this client in with exactly the allocated address.
  t.address = firstNonEmpty(address, session->clientAddress);
  const std::string older = file.activeSessionId;
  if (!older.empty() && !dryRun) {
    // The older session's tunnel may still be up under this name; a failure
    // only means it was not.
    (void)wireguard::Manager{t.stateDir, nullptr}.Down(ctx, t.name);
  }
  if (auto up =
          connectToRelay(ctx, t, session->relayId, session->relayWireGuardPublicKey, session->relayWireGuardEndpoint);
      !up) {
    closeUnused();
    return fatalWithHint(up.error(), {});
  }
  if (dryRun) {
    // Only the file was wanted; the recorded session stays as it was.
    if (auto closed = closeSession(ctx, controlUrl, session->id, file.identityPath); !closed) {
      log::printf("close session failed: {}", closed.error().message());
    } else {
      fmt::print("Closed session {} (dry run)\n", session->id);
      std::fflush(stdout);
    }
    return kExitOk;
  }
  if (!older.empty() && older != session->id) {
    // A session left open keeps its pool address taken until someone closes it.
    if (auto closed = closeSession(ctx, sessionControlURL(file), older, file.identityPath); !closed) {
      log::printf("close previous session {} failed: {}", older, closed.error().message());
    }
  }
  saveActiveSession(path, *session, controlUrl, t.address);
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
  bool& json = flags.boolean("json", false,
                             "print connected, sessionId, relayId, clientAddress, since, bytesIn and bytesOut as JSON");
  if (auto code = parseFlags(flags, args)) return *code;

  const config::ClientConfig file = loadClientOrEmpty(path);
  const std::string name = firstNonEmpty(tunnel, file.tunnelName, config::kDefaultTunnelName);
  const wireguard::Manager manager;
  // Asked of the tool, not read from an error text: `wg show NAME` fails
  // alike for a tunnel that is down and for a missing kernel module.
  auto up = manager.Interfaces(ctx);
  if (!up) return fatalWithHint(up.error(), {});
  const bool connected = std::find(up->begin(), up->end(), name) != up->end();

  if (json) {
    StatusView view{connected,
                    file.activeSessionId,
                    file.activeSessionRelayId,
                    file.activeSessionAddress,
                    file.activeSessionSince,
                    0,
                    0};
    if (connected) {
      auto peers = manager.DumpPeerStats(ctx, name);
      if (!peers) return fatalWithHint(peers.error(), {});
      for (const auto& [key, stats] : *peers) {
        view.bytesIn += stats.rxBytes;
        view.bytesOut += stats.txBytes;
      }
    }
    return printJSON(protocol::encode(view));
  }
  if (!connected) {
    std::puts("not connected");
    std::fflush(stdout);
    return kExitOk;
  }
  if (!file.activeSessionId.empty()) {
    fmt::print("session: {}\nrelay: {}\nclient address: {}\nsince: {}\n\n", printable(file.activeSessionId),
               printable(file.activeSessionRelayId), printable(file.activeSessionAddress),
               printable(file.activeSessionSince));
  }
  auto shown = manager.Status(ctx, name);
  if (!shown.status) return fatalWithHint(shown.status.error(), {});
  std::fwrite(shown.output.data(), 1, shown.output.size(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace vorl::cli
