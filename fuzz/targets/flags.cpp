// The command option parser, fed a command line split at NUL bytes, against
// a set with one option of every kind. Values that parse must print back to
// text that parses to the same value.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "fuzz_check.h"

namespace {

using namespace vorl;
using cli::FlagSet;

void durationRoundTrip(std::string_view text) {
  FlagSet::Duration d{};
  if (!cli::parseDuration(text, d)) return;
  const std::string printed = cli::formatDuration(d);
  FlagSet::Duration back{};
  fuzz::require(cli::parseDuration(printed, back), "a printed duration does not parse", printed);
  fuzz::require(back == d, "a duration changed through its printed form",
                std::string(text) + " -> " + std::to_string(d.count()) + "ns -> " + printed + " -> " +
                    std::to_string(back.count()) + "ns");
}

void intRoundTrip(std::string_view text) {
  std::int64_t i = 0;
  bool range = false;
  // Text whose value lies outside the range is skipped. Otherwise the decimal text from
  // std::to_string must read back to the same value with no range flag.
  if (cli::parseInt(text, i, range) && !range) {
    std::int64_t back = 0;
    fuzz::require(cli::parseInt(std::to_string(i), back, range) && !range && back == i,
                  "an integer changed through its printed form", text);
  }
  std::uint64_t u = 0;
  // The unsigned parser runs on every text as well, so a text such as "7" is checked by both
  // parsers.
  if (cli::parseUint(text, u, range) && !range) {
    std::uint64_t back = 0;
    fuzz::require(cli::parseUint(std::to_string(u), back, range) && !range && back == u,
                  "an unsigned integer changed through its printed form", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Splits the input at NUL bytes into at most 64 arguments, and the piece after the last NUL is
  // always kept, even when empty: "a\0" gives "a" and "", and "a\0\0b" gives "a", "", "b". Bytes
  // after the 64th cut are dropped.
  while (args.size() < 64) {
    const std::size_t cut = input.find('\0');
    args.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  // Every argument is checked on its own as a duration and as an integer, whether or not it would
  // be read as a flag value.
  for (const auto& a : args) {
    durationRoundTrip(a);
    intRoundTrip(a);
  }

  // One option of each kind is defined. The returned references stay bound to the values, so the
  // test can read them after parse.
  FlagSet set("fuzz run");
  std::string& name = set.string("name", "relay", "relay name");
  set.string("admin-token", "secret", "token", cli::FlagOptions{.secret = true});
  bool& verbose = set.boolean("v", false, "verbose");
  set.boolean("dry-run", true, "only print");
  std::int64_t& count = set.int64("count", 3, "how many");
  set.uint64("limit", 0, "at most");
  FlagSet::Duration& timeout = set.duration("timeout", std::chrono::seconds(30), "time limit");

  const auto result = set.parse(args);
  switch (result.outcome) {
    case cli::ParseOutcome::Help:
      // Help must print exactly the option list and nothing else.
      fuzz::require(result.output == set.usage(), "help is not the option list");
      break;
    case cli::ParseOutcome::Error:
      // An error must contain at least one line feed and end with the full option list.
      fuzz::require(result.output.ends_with(set.usage()) && result.output.find('\n') < result.output.size(),
                    "an error is not a message followed by the option list", result.output);
      break;
    case cli::ParseOutcome::Ok: {
      // What is left is a tail of the command line.
      const auto& rest = set.args();
      // The remaining arguments must equal the last rest.size() elements of args, in the same
      // order.
      fuzz::require(rest.size() <= args.size() &&
                        std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())),
                    "the remaining arguments are not the tail of the command line");
      // Options that were never set must still hold the defaults given above: "relay", false and
      // 3.
      if (!set.isSet("name")) fuzz::require(name == "relay", "an unset option lost its default");
      if (!set.isSet("v")) fuzz::require(!verbose, "an unset option lost its default");
      if (!set.isSet("count")) fuzz::require(count == 3, "an unset option lost its default");
      // A timeout that was set is printed and sent through the round trip again.
      if (set.isSet("timeout")) durationRoundTrip(cli::formatDuration(timeout));
      break;
    }
  }
  return 0;
}
