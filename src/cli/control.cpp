// The control plane command.

#include <array>
#include <cstdio>

#include "cli/command.h"

namespace vorl::cli {

void controlUsage() { std::puts("Usage: vorl control run [flags]"); }

int controlCommand(Args args) {
  static constexpr std::array<Route<PlainCommand>, 1> routes{{
      {"run", &runControl},
  }};
  if (const auto* r = findRoute<PlainCommand>(routes, args)) return r->run(args.subspan(1));
  controlUsage();
  return kExitUsage;
}

int runControl(Args) { return notBuiltYet("control run"); }

}  // namespace vorl::cli
