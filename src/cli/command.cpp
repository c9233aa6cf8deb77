#include "cli/command.h"

#include <cstdio>

#include <fmt/core.h>

#include "common/log.h"

namespace vorl::cli {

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

int notBuiltYet(std::string_view command) {
  log::line(fmt::format("vorl {}: not in this build yet", command));
  return kExitFailure;
}

}  // namespace vorl::cli
