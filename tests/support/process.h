#pragma once
// Runs the built `vorl` (VORL_BIN) as a child process: to its end with what it
// printed, or in the background for a test to talk to.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorl::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// Every wait in these tests gives up after this long.
inline constexpr std::chrono::seconds kPatience{30};

// VORL_BIN; throws when it is not set.
std::string vorlBinary();

// The test's environment without any VORL_ variable, plus `extra`, whose
// values replace those of the same name.
std::vector<std::string> childEnvironment(const Env& extra);

struct SpawnOptions {
  Env env;
  std::optional<rlim_t> maxOpenFiles;  // RLIMIT_NOFILE of the child
  std::optional<uid_t> uid;            // run as this user (and its group), from root
  std::optional<gid_t> gid;
  std::string binary;  // another vorl than VORL_BIN (a copy another user can reach)
};

// Forks and execs vorl with `args`; the child's stdout and stderr go to the
// returned pipe ends (the parent's copies of the write ends are closed).
pid_t spawnVorl(const std::vector<std::string>& args, const SpawnOptions& opts, int& outFd, int& errFd);

struct Outcome {
  std::string out, err;
  int exit = -1;
};

// Runs vorl to its end; a run silent for kPatience is killed and reported.
Outcome runVorl(const std::vector<std::string>& args, const SpawnOptions& opts);
Outcome runVorl(const std::vector<std::string>& args, const Env& env = {});

}  // namespace vorl::testing
