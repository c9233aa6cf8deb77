#pragma once
// The command layer: every command is a function of its context and the
// arguments after its name, returning the exit status. Groups route their
// first argument through a table of such functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/flags.h"
#include "common/context.h"

namespace vorl::cli {

using Args = std::span<const std::string>;
using Command = int (*)(const Context& ctx, Args args);
// `control` runs without a context: the server lives as long as the process.
using PlainCommand = int (*)(Args args);

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a fatal error, logged as one line
inline constexpr int kExitUsage = 2;    // a bad command line

template <class Fn>
struct Route {
  std::string_view name;
  Fn run;
};

// The route named by the first argument, or null when there is none.
template <class Fn>
const Route<Fn>* findRoute(std::span<const Route<Fn>> table, Args args) {
  if (args.empty()) return nullptr;
  for (const auto& r : table) {
    if (r.name == args.front()) return &r;
  }
  return nullptr;
}

// Parses the command's options. On help or a bad option the text goes to
// standard error and the exit status is returned; nullopt means go on.
std::optional<int> parseFlags(FlagSet& flags, Args args);

// The control plane a command talks to when neither a flag nor a file names one.
inline constexpr std::string_view kDefaultControlURL = "http://localhost:8080";

// Logs a fatal error as one line and gives the failure status.
int fatal(std::string_view message);

// The stand-in for a command this build does not have yet.
int notBuiltYet(std::string_view command);

// Group dispatchers, one file each.
int clientCommand(const Context& ctx, Args args);
int nodeCommand(const Context& ctx, Args args);
int controlCommand(Args args);
int cryptoCommand(const Context& ctx, Args args);
int setupCommand(const Context& ctx, Args args);

void clientUsage();
void nodeUsage();
void controlUsage();
void cryptoUsage();
void setupUsage();

// client commands (the relay listing, connect, disconnect and status also
// have top-level shortcuts)
int initClient(const Context& ctx, Args args);
int listRelays(const Context& ctx, Args args);
int connectClient(const Context& ctx, Args args);
int disconnectClient(const Context& ctx, Args args);
int showClientStatus(const Context& ctx, Args args);

// node commands
int initNode(const Context& ctx, Args args);
int initNodeWireGuard(const Context& ctx, Args args);
int runNode(const Context& ctx, Args args);
int syncNodePeers(const Context& ctx, Args args);
int submitNodeAccounting(const Context& ctx, Args args);

// control plane
int runControl(Args args);

// token and staking commands
int showToken(const Context& ctx, Args args);
int declareStake(const Context& ctx, Args args);
int listStakes(const Context& ctx, Args args);
int createRewardEpoch(const Context& ctx, Args args);
int listRewards(const Context& ctx, Args args);

// setup and diagnostics
int setupLinux(const Context& ctx, Args args);
int setupWindows(const Context& ctx, Args args);
int doctor(const Context& ctx, Args args);

}  // namespace vorl::cli
