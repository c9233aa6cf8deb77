#pragma once
// Running outside programs without a shell, bound to a Context: when the
// context ends the program and everything it started in its process group
// are killed and the run fails with the context's error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vorl::process {

struct Options {
  std::string_view input;             // written to standard input, then closed
  bool mergeStderr = true;            // both streams into `output`, in the order written
  std::size_t maxOutput = 32u << 20;  // bytes kept per stream; the rest is read and dropped
};

struct Outcome {
  std::string output;  // standard output (and standard error when merged)
  std::string errors;  // standard error when not merged
  // The run's own failure: "exit status N", "signal: killed", the context's
  // error, or the start failure (`exec: "wg": executable file not found in $PATH`).
  Status status;
};

// The path of an executable file `name` found on the search path (PATH; an
// empty entry is the working directory), or empty text. A name holding a
// slash is checked as it stands.
std::string lookPath(std::string_view name);

// Runs `name` (looked up on the search path) with `args`.
Outcome run(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
            const Options& options = {});

// "NAME ARGS: CAUSE: OUTPUT" with the output trimmed; keeps the cause.
Error toolError(std::string_view name, const std::vector<std::string>& args, const Error& cause,
                std::string_view output);

// Runs NAME ARGS with both streams captured; a failure reads "%s %s: %w: %s"
// (toolError): the commands that set up a node or a machine use it.
Status runCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);

}  // namespace vorl::process
