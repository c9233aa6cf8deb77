/*
 * Tests FlagSet, a command-line option parser. Each registration returns a reference to storage
 * that parse writes into, so the members of Options hold the parsed values afterwards. parse
 * accepts one or two leading dashes, with values given after = or as the next argument, and stops
 * at the first non-option or after --. It reports an outcome together with text: nothing on
 * success, one error line followed by the usage on error, and the usage alone for help. usage
 * lists options sorted by name with their type words and their non-zero defaults, and parseFlags
 * turns outcomes into exit statuses.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/command.h"

namespace vorl::cli {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The options of a typical command, declared out of name order on purpose.
struct Options {
  // Each registration hands back a reference into set, so these members must be initialized after
  // set, and C++ initializes members in declaration order.
  FlagSet set{"control run"};
  std::string& addr = set.string("addr", ":8080", "HTTP listen address");
  bool& verbose = set.boolean("verbose", false, "log more");
  std::int64_t& limit = set.int64("limit", 25, "maximum reward epochs to list");
  std::uint64_t& count = set.uint64("count", 0, "how many");
  FlagSet::Duration& interval = set.duration("sync-interval", 10s, "peer sync interval");
};

TEST(FlagSet, AcceptsEveryOptionFormAndStopsAtTheFirstArgument) {
  // Traced cases: -addr= sets an empty string. --addr a=b takes a=b whole, since only an = inside
  // the option itself splits it. -limit=0x10 reads as hex 16, and 1.5h is 90 minutes. After --
  // even a second -- is kept, and a lone - is an argument that stops parsing.
  struct Case {
    Strings args;
    std::string addr;
    bool verbose;
    std::int64_t limit;
    FlagSet::Duration interval;
    Strings rest;
  } cases[] = {
      {{"-addr", ":9000"}, ":9000", false, 25, 10s, {}},
      {{"--addr=:9000", "x", "y"}, ":9000", false, 25, 10s, {"x", "y"}},
      {{"-addr="}, "", false, 25, 10s, {}},
      {{"--addr", "a=b"}, "a=b", false, 25, 10s, {}},
      // A boolean never takes the next argument.
      {{"-verbose", "run"}, ":8080", true, 25, 10s, {"run"}},
      {{"--verbose=true", "-verbose=0"}, ":8080", false, 25, 10s, {}},
      {{"-verbose=T"}, ":8080", true, 25, 10s, {}},
      {{"-verbose=FALSE"}, ":8080", false, 25, 10s, {}},
      // A value that looks like an option is still the value.
      {{"-limit", "-5"}, ":8080", false, -5, 10s, {}},
      {{"-limit=0x10"}, ":8080", false, 16, 10s, {}},
      {{"--sync-interval", "1m30s"}, ":8080", false, 25, 90s, {}},
      {{"-sync-interval=1.5h"}, ":8080", false, 25, 90min, {}},
      {{"run", "-addr", "x"}, ":8080", false, 25, 10s, {"run", "-addr", "x"}},
      {{"-verbose", "--", "-addr", "x"}, ":8080", true, 25, 10s, {"-addr", "x"}},
      {{"--", "--"}, ":8080", false, 25, 10s, {"--"}},
      {{"-", "-addr", "x"}, ":8080", false, 25, 10s, {"-", "-addr", "x"}},
      {{}, ":8080", false, 25, 10s, {}},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    // A fresh Options for each case, because parse writes through the references and remembers
    // which options were set.
    Options o;
    ParseResult r = o.set.parse(c.args);
    ASSERT_EQ(r.outcome, ParseOutcome::Ok) << label << "\n" << r.output;
    // Success produces no output at all.
    EXPECT_EQ(r.output, "") << label;
    EXPECT_EQ(o.addr, c.addr) << label;
    EXPECT_EQ(o.verbose, c.verbose) << label;
    EXPECT_EQ(o.limit, c.limit) << label;
    EXPECT_EQ(o.interval, c.interval) << label;
    // args() holds whatever remained once parsing stopped.
    EXPECT_EQ(o.set.args(), c.rest) << label;
  }
}

// isSet records that an option appeared on the command line, whatever its value.
TEST(FlagSet, RemembersWhichOptionsWereGiven) {
  Options o;
  ASSERT_EQ(o.set.parse(Strings{"-addr", ":8080", "-verbose=false"}).outcome, ParseOutcome::Ok);
  EXPECT_TRUE(o.set.isSet("addr"));  // even when equal to the default
  EXPECT_TRUE(o.set.isSet("verbose"));
  EXPECT_FALSE(o.set.isSet("limit"));
}

TEST(FlagSet, BadOptionsGiveOneLineThenTheOptionList) {
  // Each error names the option with a single dash, whatever was typed, and parsing stops at the
  // first problem, so --bogus=1 hides the options after it. A number gives either parse error or
  // value out of range. -1 is a parse error for an unsigned option, and a tab in a value is shown
  // escaped. Three dashes or an empty name is bad syntax.
  struct Case {
    Strings args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1", "-addr", "x"}, "flag provided but not defined: -bogus"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-verbose", "--limit"}, "flag needs an argument: -limit"},
      {{"-limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"-limit=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {{"-count=-1"}, "invalid value \"-1\" for flag -count: parse error"},
      {{"-verbose=yes"}, "invalid value \"yes\" for flag -verbose: parse error"},
      {{"-sync-interval", "10"}, "invalid value \"10\" for flag -sync-interval: parse error"},
      {{"-limit", "\t"}, "invalid value \"\\t\" for flag -limit: parse error"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Options o;
    ParseResult r = o.set.parse(c.args);
    EXPECT_EQ(r.outcome, ParseOutcome::Error) << c.message;
    // The output is the message, a newline, then the full usage text.
    EXPECT_EQ(r.output, c.message + "\n" + o.set.usage());
  }
}

// Options print sorted by name, each with its type word (string, int, uint, duration) except
// booleans. The one-letter boolean -v keeps its text on the same line after a tab. Every other
// option puts its text on the next line behind four spaces and a tab, repeated for each line of a
// multi-line text. Zero, false and empty defaults are not shown, and string defaults are quoted
// with inner quotes escaped.
TEST(FlagSet, UsageListsOptionsSortedByNameWithTheirDefaults) {
  FlagSet set("crypto create-reward-epoch");
  set.string("token-mint", "Fz8K\"q", "Solana token mint");
  set.string("epoch-id", "", "reward epoch id");
  set.int64("start-unix", 0, "epoch start Unix timestamp");
  set.int64("limit", 25, "maximum reward epochs to list");
  set.uint64("max", 7, "upper bound");
  set.boolean("generate-wireguard", true, "generate WireGuard keys with wg");
  set.boolean("dry-run", false, "write config without running wg-quick");
  set.boolean("v", false, "verbose");
  set.duration("sync-interval", 10s, "peer sync interval");
  set.duration("grace", 0s, "grace period");
  // Marked secret, so its default stays out of the usage text.
  set.string("admin-token", "s3cret", "bearer token for epoch creation", FlagOptions{.secret = true});
  set.string("notes", "", "first line\nsecond line");

  EXPECT_EQ(set.usage(),
            "Usage of crypto create-reward-epoch:\n"
            "  -admin-token string\n"
            "    \tbearer token for epoch creation\n"
            "  -dry-run\n"
            "    \twrite config without running wg-quick\n"
            "  -epoch-id string\n"
            "    \treward epoch id\n"
            "  -generate-wireguard\n"
            "    \tgenerate WireGuard keys with wg (default true)\n"
            "  -grace duration\n"
            "    \tgrace period\n"
            "  -limit int\n"
            "    \tmaximum reward epochs to list (default 25)\n"
            "  -max uint\n"
            "    \tupper bound (default 7)\n"
            "  -notes string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -start-unix int\n"
            "    \tepoch start Unix timestamp\n"
            "  -sync-interval duration\n"
            "    \tpeer sync interval (default 10s)\n"
            "  -token-mint string\n"
            "    \tSolana token mint (default \"Fz8K\\\"q\")\n"
            "  -v\tverbose\n");
}

TEST(FlagSet, HelpIsNotAnErrorAndTheCommandLayerMapsExitStatuses) {
  // -h and -help are recognized with one or two dashes, even after other options, and give outcome
  // Help with the usage as output.
  for (const Strings& args : {Strings{"-h"}, Strings{"-help"}, Strings{"--help"}, Strings{"-addr", "x", "--h"}}) {
    Options o;
    ParseResult r = o.set.parse(args);
    EXPECT_EQ(r.outcome, ParseOutcome::Help) << args.front();
    EXPECT_EQ(r.output, o.set.usage());
  }

  struct Case {
    Strings args;
    std::optional<int> exit;
    bool printsUsage;
  } cases[] = {
      {{"-addr", "x"}, std::nullopt, false},
      {{"-h"}, 0, true},
      {{"-nope"}, 2, true},
  };
  for (const auto& c : cases) {
    Options o;
    ::testing::internal::CaptureStderr();
    // parseFlags gives no exit status when the command should go on, 0 after help and 2 after an
    // error, and writes the usage to stderr in both of those cases.
    std::optional<int> exit = parseFlags(o.set, c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit, c.exit) << c.args.front();
    EXPECT_EQ(err.find("Usage of control run:\n") != std::string::npos, c.printsUsage) << err;
  }
}

TEST(FlagSet, DurationsReadAndPrintInTheUsualForm) {
  // Whole durations print as hours, minutes and seconds with seconds always present, so 1m prints
  // as 1m0s and -90s as -1m30s; under a second the largest unit that fits is used, as in 300ms.
  // Fractions are kept to the nanosecond, so the range ends are the int64 nanosecond limits.
  struct Case {
    std::string text;
    FlagSet::Duration value;
    std::string printed;
  } cases[] = {
      {"0", 0s, "0s"},
      {"10s", 10s, "10s"},
      {"1m", 1min, "1m0s"},
      {"1h2m3s", 1h + 2min + 3s, "1h2m3s"},
      {"1.5s", 1500ms, "1.5s"},
      {"300ms", 300ms, "300ms"},
      {"2us", 2us, "2\xC2\xB5s"},
      {"-90s", -90s, "-1m30s"},
      // Fractions are exact, to the nanosecond, at both ends of the range.
      {"1.000003s", 1000003us, "1.000003s"},
      {"2562047h47m16.854775807s", FlagSet::Duration::max(), "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", FlagSet::Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    FlagSet::Duration d{};
    ASSERT_TRUE(parseDuration(c.text, d)) << c.text;
    EXPECT_EQ(d, c.value) << c.text;
    EXPECT_EQ(formatDuration(c.value), c.printed) << c.text;
  }
  FlagSet::Duration d{};
  // These are refused: empty text, a unit with no number, a number other than a bare 0 with no
  // unit, an unknown unit, a doubled dot, two signs, and a value one nanosecond past the maximum.
  for (const char* bad : {"", "s", "10", "1x", "1..5s", "--1s", "2562047h47m16.854775808s"})
    EXPECT_FALSE(parseDuration(bad, d)) << bad;
}

}  // namespace
}  // namespace vorl::cli
