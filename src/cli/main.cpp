// The entry point: the first argument picks a role, the second a command.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "cli/buildinfo.h"
#include "cli/command.h"
#include "common/context.h"

namespace vorl::cli {
namespace {

using namespace std::chrono_literals;

void usage() {
  std::fputs(
      "Usage: vorl <client|node|control|crypto|setup|doctor> <command> [flags]\n"
      "\n"
      "Setup and diagnostics:\n"
      "  vorl doctor\n"
      "  vorl setup linux\n"
      "  vorl setup windows\n"
      "\n"
      "Client commands:\n"
      "  vorl client init\n"
      "  vorl client relays\n"
      "  vorl client connect\n"
      "  vorl client disconnect\n"
      "  vorl client status\n"
      "\n"
      "Node commands:\n"
      "  vorl node init\n"
      "  vorl node wireguard-init\n"
      "  vorl node run\n"
      "  vorl node sync-peers\n"
      "  vorl node submit-accounting\n"
      "\n"
      "Control plane commands:\n"
      "  vorl control run\n"
      "\n"
      "Crypto commands:\n"
      "  vorl crypto token\n"
      "  vorl crypto declare-stake\n"
      "  vorl crypto stakes\n"
      "  vorl crypto create-reward-epoch\n"
      "  vorl crypto rewards\n",
      stdout);
}

int printVersion(Args) {
  fmt::print("vorl {} ({}, {})\n", kVersion, kBuildCommit, kBuildDate);
  return kExitOk;
}

int printHelp(Args) {
  usage();
  return kExitOk;
}

// How a top-level route runs its command.
enum class Lifetime {
  None,        // no context at all
  Unbounded,   // a context that never ends
  Deadline,    // a context that ends after `limit`
};

struct TopRoute {
  std::string_view name;
  Lifetime lifetime;
  std::chrono::seconds limit;
  Command run;
  PlainCommand plain;
};

constexpr TopRoute kRoutes[] = {
    {"--version", Lifetime::None, 0s, nullptr, &printVersion},
    {"version", Lifetime::None, 0s, nullptr, &printVersion},
    {"--help", Lifetime::None, 0s, nullptr, &printHelp},
    {"-h", Lifetime::None, 0s, nullptr, &printHelp},
    {"help", Lifetime::None, 0s, nullptr, &printHelp},
    {"client", Lifetime::Deadline, 30s, &clientCommand, nullptr},
    {"node", Lifetime::Unbounded, 0s, &nodeCommand, nullptr},
    {"control", Lifetime::None, 0s, nullptr, &controlCommand},
    {"crypto", Lifetime::Deadline, 30s, &cryptoCommand, nullptr},
    {"setup", Lifetime::Deadline, 600s, &setupCommand, nullptr},
    {"doctor", Lifetime::Deadline, 5s, &doctor, nullptr},
    {"status", Lifetime::Deadline, 30s, &showClientStatus, nullptr},
    {"connect", Lifetime::Deadline, 30s, &connectClient, nullptr},
    {"disconnect", Lifetime::Deadline, 30s, &disconnectClient, nullptr},
    {"list-relays", Lifetime::Deadline, 30s, &listRelays, nullptr},
};

int run(Args args) {
  if (args.empty()) {
    usage();
    return kExitUsage;
  }
  for (const auto& route : kRoutes) {
    if (route.name != args.front()) continue;
    Args rest = args.subspan(1);
    switch (route.lifetime) {
      case Lifetime::None:
        return route.plain(rest);
      case Lifetime::Unbounded:
        return route.run(Context::background(), rest);
      case Lifetime::Deadline: {
        Context ctx = Context::withTimeout(Context::background(), route.limit);
        int code = route.run(ctx, rest);
        ctx.cancel();
        return code;
      }
    }
  }
  usage();
  return kExitUsage;
}

}  // namespace
}  // namespace vorl::cli

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vorl::cli::run(args);
}
