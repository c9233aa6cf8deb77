#pragma once
// Driving the WireGuard tools: `wg-quick` brings an interface up or down from
// a file written here, `wg` shows it, sets a peer and dumps the counters.
// Every run goes through a Runner, bound to the caller's Context.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "wireguard/config.h"

namespace vorl::wireguard {

// Where a Manager keeps its files when given no folder.
inline constexpr std::string_view kDefaultStateDir = ".vorl/wireguard";

// Failures a caller tells apart, carried as the error's code.
enum class Fault {
  QuickToolMissing = 1,  // wg-quick is not installed (not on the search path)
  ToolMissing,           // wg is not installed
};
const std::error_category& faultCategory();
std::error_code make_error_code(Fault fault);
// True when `e` or a cause carries `fault`.
bool isFault(const Error& e, Fault fault);

// What one tool run gave: its output (both streams, in order) and, on
// failure, the error "NAME ARGS: REASON: OUTPUT".
struct RunOutput {
  std::string output;
  vorl::Status status;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) const = 0;
};

// Starts the program as a child process (search path, no shell). A tool
// that is not installed fails with its Fault as the error's code.
class ExecRunner : public Runner {
 public:
  RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) const override;
};

struct PeerStats {
  std::string publicKey;
  std::uint64_t rxBytes = 0;         // received from the peer
  std::uint64_t txBytes = 0;         // sent to the peer
  std::int64_t latestHandshake = 0;  // Unix seconds; 0: never
  bool operator==(const PeerStats&) const = default;
};

// A peer line of the dump: its counters and the allowed IPs it routes, as
// the tool prints them ("10.66.0.2/32,10.66.0.3/32", or "(none)").
struct PeerRow : PeerStats {
  std::string allowedIPs;
  bool operator==(const PeerRow&) const = default;
};

// Holds no mutable state; a default Manager uses kDefaultStateDir and ExecRunner.
struct Manager {
  std::string StateDir;
  std::shared_ptr<const Runner> runner;

  // STATE_DIR/NAME.conf (0600, replaced atomically; the folder 0700).
  Result<std::string> WriteConfig(const std::string& name, const InterfaceConfig& cfg) const;
  Result<std::string> Up(const Context& ctx, const std::string& name, const InterfaceConfig& cfg) const;
  vorl::Status Down(const Context& ctx, const std::string& name) const;
  // `wg show NAME`: the output also when the tool fails.
  RunOutput Status(const Context& ctx, const std::string& name) const;
  // `wg show interfaces`: the names of the WireGuard interfaces that are up.
  Result<std::vector<std::string>> Interfaces(const Context& ctx) const;
  vorl::Status SetPeer(const Context& ctx, const std::string& iface, const std::string& publicKey,
                       const std::string& allowedIPs) const;
  // `wg set IFACE peer KEY remove`.
  vorl::Status RemovePeer(const Context& ctx, const std::string& iface, const std::string& publicKey) const;
  Result<std::map<std::string, PeerStats>> DumpPeerStats(const Context& ctx, const std::string& iface) const;
  // The same run, keeping each peer's allowed IPs.
  Result<std::map<std::string, PeerRow>> DumpPeers(const Context& ctx, const std::string& iface) const;

  std::string configPath(const std::string& name) const;
  std::string stateDir() const;
  const Runner& getRunner() const;
};

// A counter of the dump read leniently: leading spaces, then the longest run
// of decimal digits; 0 when none or over 64 bits. (Options are read strictly
// by cli::parseUint.)
std::uint64_t leadingUint(std::string_view text);
// The peer rows of `wg show NAME dump` (the first line is the interface's own).
std::map<std::string, PeerStats> parsePeerDump(std::string_view dump);
// The same rows with their allowed IPs (field 4).
std::map<std::string, PeerRow> parsePeerRows(std::string_view dump);

}  // namespace vorl::wireguard

template <>
struct std::is_error_code_enum<vorl::wireguard::Fault> : std::true_type {};
