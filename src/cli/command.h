#pragma once
// The command layer: every command is a function of its context and the
// arguments after its name, returning the exit status. One table names every
// group's commands; a group routes its first argument through it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/flags.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace vorl::cli {

using Args = std::span<const std::string>;
using Command = int (*)(const Context& ctx, Args args);

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a fatal error, logged as one line
inline constexpr int kExitUsage = 2;    // a bad command line

// Runs the command of `group` named by the first argument; an unknown or
// missing one prints the group's usage line and gives kExitUsage.
int runGroup(std::string_view group, const Context& ctx, Args args);

// Parses the command's options. On help or a bad option the text goes to
// standard error and the exit status is returned; nullopt means go on.
std::optional<int> parseFlags(FlagSet& flags, Args args);

// The control plane a command talks to when neither a flag nor a file names one.
using config::kDefaultControlURL;

// A --json view: the encoded value and a line feed on standard output,
// flushed; gives kExitOk.
int printJSON(std::string_view json);

// Logs a fatal error as one line and gives the failure status.
int fatal(std::string_view message);
inline int fatal(const Error& e) { return fatal(e.message()); }
// Logs the hint for a request that got no answer from the control plane at
// `controlUrl`; false, and nothing logged, for any other error.
bool hintUnanswered(const Error& e, std::string_view controlUrl);
// The control plane named by `flag`, else by the client file's controlUrl,
// else by the node file's; empty when none names one.
std::string resolveControlURL(const std::string& flag, const std::string& clientPath, const std::string& nodePath);

// client commands (the relay listing, connect, disconnect and status also
// have top-level shortcuts)
int initClient(const Context& ctx, Args args);
int listRelays(const Context& ctx, Args args);
int connectClient(const Context& ctx, Args args);
int disconnectClient(const Context& ctx, Args args);
int showClientStatus(const Context& ctx, Args args);
int runClientProxy(const Context& ctx, Args args);

// node commands
int initNode(const Context& ctx, Args args);
int initNodeWireGuard(const Context& ctx, Args args);
int runNode(const Context& ctx, Args args);
int syncNodePeers(const Context& ctx, Args args);
int submitNodeAccounting(const Context& ctx, Args args);
// What each reward epoch counted of the node's receipts, verified here:
// exit 0 all verified, 1 a root or proof did not, 2 usage, 3 other trouble.
int showNodeEarnings(const Context& ctx, Args args);

// control plane; the server lives as long as the process
int runControl(const Context& ctx, Args args);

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
