// `vorl client proxy`: a local SOCKS5 proxy that reaches every target
// through one relay's TCP service, in the name of the client's identity.

#include <string>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "cli/command.h"
#include "cli/relays.h"
#include "config/config.h"
#include "identity/identity.h"
#include "protocol/bounds.h"
#include "socks/proxy.h"

namespace vorl::cli {

using api::firstNonEmpty;

int runClientProxy(const Context& ctx, Args args) {
  FlagSet flags("client proxy");
  std::string& path = flags.string("config", config::DefaultClientConfigPath(), "client config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayAddr = flags.string("relay", "", "relay TCP service address (host:port)");
  std::string& relayId = flags.string("relay-id", "", "relay id from the control plane; its public address is used");
  std::string& listen = flags.string("listen", std::string(socks::kDefaultListen), "SOCKS5 listen address");
  bool& allowRemote = flags.boolean("allow-remote", false, "allow listening on an address that is not loopback");
  FlagSet::Duration& idleTimeout =
      flags.duration("idle-timeout", std::chrono::minutes(10),
                     "close a proxied connection where no byte moved either way for this long (0: never)");
  if (auto code = parseFlags(flags, args)) return *code;

  if (relayAddr.empty() == relayId.empty()) return fatal("pass exactly one of -relay and -relay-id");
  auto file = config::LoadClient(path);
  const config::ClientConfig cfg = file ? *file : config::ClientConfig{};

  socks::ProxyConfig pc;
  pc.listen = listen;
  pc.allowRemote = allowRemote;
  pc.idleTimeout = idleTimeout;
  pc.relay = relayAddr;
  if (!relayId.empty()) {
    // The lookup is bound to the command's deadline; serving is not.
    auto relay = findRelay(ctx, firstNonEmpty(control, cfg.controlUrl, kDefaultControlURL), relayId);
    if (!relay) return fatal(relay.error().message());
    if (relay->publicUrl.empty()) return fatal(fmt::format("relay {} does not advertise a public address", relayId));
    // The address is logged with every refusal; no host:port holds one.
    if (protocol::hasControlCharacter(relay->publicUrl)) {
      return fatal(fmt::format("relay {}: {}", relayId, protocol::controlCharacterText("publicUrl")));
    }
    pc.relay = relay->publicUrl;
  }

  // The identity every handshake names, as the other client commands load it.
  auto keys = identity::LoadOrCreate(firstNonEmpty(cfg.identityPath, config::DefaultClientConfig().identityPath));
  if (!keys) return fatal(keys.error().message());
  pc.clientPublicKey = identity::PublicKeyString(keys->publicKey);

  auto st = socks::Serve(Context::background(), pc);
  return fatal(st ? "proxy stopped" : st.error().message());
}

}  // namespace vorl::cli
