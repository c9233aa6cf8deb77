// The user-side commands.

#include <array>
#include <cstdio>

#include "cli/command.h"

namespace vorl::cli {

void clientUsage() { std::puts("Usage: vorl client <init|relays|connect|disconnect|status> [flags]"); }

int clientCommand(const Context& ctx, Args args) {
  static constexpr std::array<Route<Command>, 6> routes{{
      {"init", &initClient},
      {"relays", &listRelays},
      {"list-relays", &listRelays},
      {"connect", &connectClient},
      {"disconnect", &disconnectClient},
      {"status", &showClientStatus},
  }};
  if (const auto* r = findRoute<Command>(routes, args)) return r->run(ctx, args.subspan(1));
  clientUsage();
  return kExitUsage;
}

int initClient(const Context&, Args) { return notBuiltYet("client init"); }
int listRelays(const Context&, Args) { return notBuiltYet("client relays"); }
int connectClient(const Context&, Args) { return notBuiltYet("client connect"); }
int disconnectClient(const Context&, Args) { return notBuiltYet("client disconnect"); }
int showClientStatus(const Context&, Args) { return notBuiltYet("client status"); }

}  // namespace vorl::cli
