// The token and staking commands.

#include <array>
#include <cstdio>

#include "cli/command.h"

namespace vorl::cli {

void cryptoUsage() {
  std::puts("Usage: vorl crypto <token|declare-stake|stakes|create-reward-epoch|rewards> [flags]");
}

int cryptoCommand(const Context& ctx, Args args) {
  static constexpr std::array<Route<Command>, 5> routes{{
      {"token", &showToken},
      {"declare-stake", &declareStake},
      {"stakes", &listStakes},
      {"create-reward-epoch", &createRewardEpoch},
      {"rewards", &listRewards},
  }};
  if (const auto* r = findRoute<Command>(routes, args)) return r->run(ctx, args.subspan(1));
  cryptoUsage();
  return kExitUsage;
}

int showToken(const Context&, Args) { return notBuiltYet("crypto token"); }
int declareStake(const Context&, Args) { return notBuiltYet("crypto declare-stake"); }
int listStakes(const Context&, Args) { return notBuiltYet("crypto stakes"); }
int createRewardEpoch(const Context&, Args) { return notBuiltYet("crypto create-reward-epoch"); }
int listRewards(const Context&, Args) { return notBuiltYet("crypto rewards"); }

}  // namespace vorl::cli
