#pragma once
// The node and client configuration files: their records, default places and
// values, reading and atomic writing, and the helpers `node init` and
// `client init` use to fill in defaults (WireGuard keys, outbound address).

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "protocol/codec.h"

namespace vorl::config {

struct NodeConfig {
  std::string id;
  std::string name;
  std::string region;
  std::string listen;
  std::string publicUrl;
  std::string controlUrl;
  std::string capacity;
  std::string identityPath;
  std::string receiptDir;
  std::string wireGuardPrivateKey;
  std::string wireGuardPublicKey;
  std::string wireGuardEndpoint;
  std::string wireGuardInterface;
  std::string wireGuardAddress;
  std::string natInterface;
  bool operator==(const NodeConfig&) const = default;
};

struct ClientConfig {
  std::string controlUrl;
  std::string identityPath;
  std::string wireGuardPrivateKey;
  std::string wireGuardPublicKey;
  std::string tunnelName;
  std::string stateDir;
  std::string address;
  std::string allowedIps;
  std::string dns;
  std::string activeSessionId;
  // Where and how the recorded session was made, so that it can be closed at
  // the control plane that made it; written only while a session is recorded.
  std::string activeSessionControlUrl;
  std::string activeSessionRelayId;
  std::string activeSessionAddress;
  std::string activeSessionSince;  // RFC 3339, UTC
  bool operator==(const ClientConfig&) const = default;
};

// Home directory: $HOME, else the password database, else ".".
std::string homeDir();

// Used when neither an option nor the file gives a value.
inline constexpr const char* kDefaultRelayInterface = "vorl-relay0";  // the relay's WireGuard interface
inline constexpr std::string_view kDefaultControlURL = "http://localhost:8080";
inline constexpr std::string_view kDefaultTunnelName = "vorl0";  // the client's WireGuard interface
inline constexpr std::string_view kDefaultAllowedIPs = "0.0.0.0/0, ::/0";
inline constexpr std::string_view kDefaultDNS = "1.1.1.1, 2606:4700:4700::1111";

std::string DefaultNodeConfigPath();
std::string DefaultClientConfigPath();
NodeConfig DefaultNodeConfig();
ClientConfig DefaultClientConfig();
// The defaults of the node whose file is `configPath`. A file outside the
// default folder keeps its identity key and receipts beside it (NAME.json:
// NAME.key and NAME-receipts), so two relays on one machine share neither.
NodeConfig DefaultNodeConfigFor(const std::string& configPath);

// Both start from an empty record; a missing file is an error whose code is
// std::errc::no_such_file_or_directory.
Result<NodeConfig> LoadNode(const std::string& path);
Result<ClientConfig> LoadClient(const std::string& path);
// Replace the file atomically; a new file gets 0600, an existing one keeps its mode.
Status SaveNode(const std::string& path, const NodeConfig& cfg);
Status SaveClient(const std::string& path, const ClientConfig& cfg);

// {private key, public key} in the Base64 form the WireGuard tools print.
Result<std::pair<std::string, std::string>> GenerateWireGuardKeyPair();
// The local address the system would use to reach the internet, or "".
std::string DetectOutboundIP();
std::string hostnameOr(std::string_view fallback);

namespace detail {
// The pieces the defaults are built from, with the home lookup taken out so
// the choices can be checked without changing the process environment.
// A null pointer means the source reports no home at all.
std::string pickHome(const char* envHome, const char* passwdHome);
std::string statePath(std::string_view home, std::string_view name);
NodeConfig defaultNodeConfig(std::string_view home);
NodeConfig defaultNodeConfigFor(std::string_view home, const std::string& configPath);
ClientConfig defaultClientConfig(std::string_view home);
}  // namespace detail

}  // namespace vorl::config

namespace vorl::protocol {

template <>
struct RecordTraits<config::NodeConfig> {
  using C = config::NodeConfig;
  static constexpr std::string_view name = "NodeConfig";
  static constexpr std::array fields{
      field<&C::id>("id"),
      field<&C::name>("name"),
      field<&C::region>("region"),
      field<&C::listen>("listen"),
      field<&C::publicUrl>("publicUrl"),
      field<&C::controlUrl>("controlUrl"),
      field<&C::capacity>("capacity"),
      field<&C::identityPath>("identityPath"),
      field<&C::receiptDir>("receiptDir"),
      field<&C::wireGuardPrivateKey>("wireGuardPrivateKey"),
      field<&C::wireGuardPublicKey>("wireGuardPublicKey"),
      field<&C::wireGuardEndpoint>("wireGuardEndpoint"),
      field<&C::wireGuardInterface>("wireGuardInterface"),
      field<&C::wireGuardAddress>("wireGuardAddress"),
      field<&C::natInterface>("natInterface"),
  };
};

template <>
struct RecordTraits<config::ClientConfig> {
  using C = config::ClientConfig;
  static constexpr std::string_view name = "ClientConfig";
  static constexpr std::array fields{
      field<&C::controlUrl>("controlUrl"),
      field<&C::identityPath>("identityPath"),
      field<&C::wireGuardPrivateKey>("wireGuardPrivateKey"),
      field<&C::wireGuardPublicKey>("wireGuardPublicKey"),
      field<&C::tunnelName>("tunnelName"),
      field<&C::stateDir>("stateDir"),
      field<&C::address>("address"),
      field<&C::allowedIps>("allowedIps"),
      field<&C::dns>("dns"),
      field<&C::activeSessionId>("activeSessionId"),
      field<&C::activeSessionControlUrl>("activeSessionControlUrl", Omit::WhenEmpty),
      field<&C::activeSessionRelayId>("activeSessionRelayId", Omit::WhenEmpty),
      field<&C::activeSessionAddress>("activeSessionAddress", Omit::WhenEmpty),
      field<&C::activeSessionSince>("activeSessionSince", Omit::WhenEmpty),
  };
};

}  // namespace vorl::protocol
