#include "cli/command.h"

#include <cstdio>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "common/http.h"
#include "common/log.h"
#include "net/descriptors.h"

namespace vorl::cli {

namespace {

struct CommandRow {
  std::string_view group;
  std::string_view name;
  Command run;
  bool listed = true;   // false: another name for a listed command, left out of the usage line
  bool server = false;  // serves connections: the open file limit is raised first
};

// Every command of every group, in the order of the usage lines.
constexpr CommandRow kCommands[] = {
    {"client", "init", &initClient},
    {"client", "relays", &listRelays},
    {"client", "list-relays", &listRelays, false},
    {"client", "connect", &connectClient},
    {"client", "disconnect", &disconnectClient},
    {"client", "status", &showClientStatus},
    {"client", "proxy", &runClientProxy, true, true},

    {"node", "init", &initNode},
    {"node", "wireguard-init", &initNodeWireGuard},
    {"node", "run", &runNode, true, true},
    {"node", "sync-peers", &syncNodePeers},
    {"node", "submit-accounting", &submitNodeAccounting},
    {"node", "earnings", &showNodeEarnings},

    {"control", "run", &runControl, true, true},

    {"crypto", "token", &showToken},
    {"crypto", "declare-stake", &declareStake},
    {"crypto", "stakes", &listStakes},
    {"crypto", "create-reward-epoch", &createRewardEpoch},
    {"crypto", "rewards", &listRewards},

    {"setup", "linux", &setupLinux},
    {"setup", "windows", &setupWindows},
};

// "Usage: vorl client <init|relays> [flags]", or "vorl control run" for a group of one.
void groupUsage(std::string_view group) {
  std::string names;
  int listed = 0;
  for (const auto& row : kCommands) {
    if (row.group != group || !row.listed) continue;
    if (listed++ > 0) names += '|';
    names += row.name;
  }
  if (listed > 1) names = "<" + names + ">";
  fmt::print("Usage: vorl {} {} [flags]\n", group, names);
  std::fflush(stdout);
}

}  // namespace

int runGroup(std::string_view group, const Context& ctx, Args args) {
  if (!args.empty()) {
    for (const auto& row : kCommands) {
      if (row.group != group || row.name != args.front()) continue;
      // Connections past the usual soft limit (often 1024) would fail with
      // "too many open files" long before the machine's own limit.
      if (row.server) (void)net::raiseOpenFileLimit();
      return row.run(ctx, args.subspan(1));
    }
  }
  groupUsage(group);
  return kExitUsage;
}

std::optional<int> parseFlags(FlagSet& flags, Args args) {
  ParseResult r = flags.parse(args);
  if (r.outcome == ParseOutcome::Ok) return std::nullopt;
  std::fwrite(r.output.data(), 1, r.output.size(), stderr);
  std::fflush(stderr);
  return r.outcome == ParseOutcome::Help ? kExitOk : kExitUsage;
}

int fatal(std::string_view message) {
  std::fflush(stdout);
  log::line(message);
  return kExitFailure;
}

int printJSON(std::string_view json) {
  fmt::print("{}\n", json);
  std::fflush(stdout);
  return kExitOk;
}

bool hintUnanswered(const Error& e, std::string_view controlUrl) {
  const std::string base = api::controlURL(controlUrl, "");
  if (base.empty() || !http::unanswered(e)) return false;
  log::printf("hint: no control plane answered at {}; start one with `vorl control run` or pass --control", base);
  return true;
}

std::string resolveControlURL(const std::string& flag, const std::string& clientPath, const std::string& nodePath) {
  if (!flag.empty()) return flag;
  if (auto c = config::LoadClient(clientPath); c && !c->controlUrl.empty()) return c->controlUrl;
  if (auto n = config::LoadNode(nodePath); n && !n->controlUrl.empty()) return n->controlUrl;
  return {};
}

}  // namespace vorl::cli
