// Installing the local tooling, and checking it.

#include <array>
#include <cstdio>

#include "cli/command.h"

namespace vorl::cli {

void setupUsage() { std::puts("Usage: vorl setup <linux|windows> [flags]"); }

int setupCommand(const Context& ctx, Args args) {
  static constexpr std::array<Route<Command>, 2> routes{{
      {"linux", &setupLinux},
      {"windows", &setupWindows},
  }};
  if (const auto* r = findRoute<Command>(routes, args)) return r->run(ctx, args.subspan(1));
  setupUsage();
  return kExitUsage;
}

int setupLinux(const Context&, Args) { return notBuiltYet("setup linux"); }
int setupWindows(const Context&, Args) { return notBuiltYet("setup windows"); }
int doctor(const Context&, Args) { return notBuiltYet("doctor"); }

}  // namespace vorl::cli
