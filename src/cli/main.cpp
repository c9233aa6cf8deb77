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

// Printed for an explicit help word, which exits ok, and for a missing or unknown first word,
// which exits with the usage code.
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
      "  vorl client proxy\n"
      "\n"
      "Node commands:\n"
      "  vorl node init\n"
      "  vorl node wireguard-init\n"
      "  vorl node run\n"
      "  vorl node sync-peers\n"
      "  vorl node submit-accounting\n"
      "  vorl node earnings\n"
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

int printVersion(const Context&, Args) {
  fmt::print("vorl {} ({}, {})\n", kVersion, kBuildCommit, kBuildDate);
  return kExitOk;
}

int printHelp(const Context&, Args) {
  usage();
  return kExitOk;
}

// A top-level word: a command of its own, or a group whose commands are in
// the command table. A deadline of zero never ends.
struct TopRoute {
  // Compared exactly with the first argument; the first matching entry in the table wins.
  std::string_view name;
  // The deadline covers the whole command, a group's subcommand included: "client connect" gets
  // the 30 seconds of the "client" entry.
  std::chrono::seconds limit;
  Command run;  // null: the group `name`
};

// The node and control roles run without a deadline, setup gets ten minutes and doctor five
// seconds.
constexpr TopRoute kRoutes[] = {
    {"--version", 0s, &printVersion},
    {"version", 0s, &printVersion},
    {"--help", 0s, &printHelp},
    {"-h", 0s, &printHelp},
    {"help", 0s, &printHelp},
    {"client", 30s, nullptr},
    {"node", 0s, nullptr},
    {"control", 0s, nullptr},
    {"crypto", 30s, nullptr},
    {"setup", 600s, nullptr},
    {"doctor", 5s, &doctor},
    {"status", 30s, &showClientStatus},
    {"connect", 30s, &connectClient},
    {"disconnect", 30s, &disconnectClient},
    {"list-relays", 30s, &listRelays},
};

// Only the first argument is matched here; the arguments after it go to the route's command, or
// with the group name to runGroup.
int run(Args args) {
  if (args.empty()) {
    usage();
    return kExitUsage;
  }
  for (const auto& route : kRoutes) {
    if (route.name != args.front()) continue;
    Args rest = args.subspan(1);
    Context ctx =
        route.limit.count() > 0 ? Context::withTimeout(Context::background(), route.limit) : Context::background();
    int code = route.run ? route.run(ctx, rest) : runGroup(route.name, ctx, rest);
    // The context is cancelled once the command returns, before its code is passed back; the code
    // itself is not changed.
    ctx.cancel();
    return code;
  }
  usage();
  return kExitUsage;
}

}  // namespace
}  // namespace vorl::cli

int main(int argc, char** argv) {
  // argv[0], the program name, is skipped; with argc 0 the vector is empty and run prints the
  // usage.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vorl::cli::run(args);
}
