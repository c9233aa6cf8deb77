// The relay node commands.

#include <array>
#include <cstdio>

#include "cli/command.h"

namespace vorl::cli {

void nodeUsage() { std::puts("Usage: vorl node <init|wireguard-init|run|sync-peers|submit-accounting> [flags]"); }

int nodeCommand(const Context& ctx, Args args) {
  static constexpr std::array<Route<Command>, 5> routes{{
      {"init", &initNode},
      {"wireguard-init", &initNodeWireGuard},
      {"run", &runNode},
      {"sync-peers", &syncNodePeers},
      {"submit-accounting", &submitNodeAccounting},
  }};
  if (const auto* r = findRoute<Command>(routes, args)) return r->run(ctx, args.subspan(1));
  nodeUsage();
  return kExitUsage;
}

int initNode(const Context&, Args) { return notBuiltYet("node init"); }
int runNode(const Context&, Args) { return notBuiltYet("node run"); }

}  // namespace vorl::cli
