// Runs the built vorl binary and checks what it prints and how it exits.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using vorl::testing::Outcome;
using vorl::testing::runVorl;

// Top-level usage, printed for no arguments, for each help word and for any unknown first word; it
// is compared byte for byte, so any change to the top-level help text has to be copied here.
const std::string kUsage =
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
    "  vorl crypto rewards\n";

const std::string kClientUsage = "Usage: vorl client <init|relays|connect|disconnect|status|proxy> [flags]\n";

// Each case runs the binary once and checks stdout, stderr and the exit code together. Usage
// always goes to stdout and stderr stays empty, even when the exit code is 2. Asking for help
// exits 0, while a missing or unknown word exits 2. Matching is case-sensitive and dashed group
// names are not accepted, so "Client" and "--client" fall back to the top-level text.
TEST(VorlCommandLine, RoutingAndUsageTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exit;
  } cases[] = {
      {{}, kUsage, 2},
      {{"help"}, kUsage, 0},
      {{"--help"}, kUsage, 0},
      {{"-h"}, kUsage, 0},
      {{"Client"}, kUsage, 2},
      {{"--client"}, kUsage, 2},
      {{"client"}, kClientUsage, 2},
      {{"client", "bogus"}, kClientUsage, 2},
      {{"client", "Init"}, kClientUsage, 2},
      {{"control"}, "Usage: vorl control run [flags]\n", 2},
      {{"control", "start"}, "Usage: vorl control run [flags]\n", 2},
      {{"node"}, "Usage: vorl node <init|wireguard-init|run|sync-peers|submit-accounting|earnings> [flags]\n", 2},
      {{"crypto", "x"}, "Usage: vorl crypto <token|declare-stake|stakes|create-reward-epoch|rewards> [flags]\n", 2},
      {{"setup"}, "Usage: vorl setup <linux|windows> [flags]\n", 2},
  };
  for (const auto& c : cases) {
    // PrintToString renders the argument vector so a failing expectation names the case that
    // produced it.
    std::string label = ::testing::PrintToString(c.args);
    Outcome o = runVorl(c.args);
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, "") << label;
    EXPECT_EQ(o.exit, c.exit) << label;
  }
}

TEST(VorlCommandLine, VersionLine) {
  // The pattern must match the whole output: program name, version, then two non-empty fields in
  // parentheses separated by ", ", ending in a newline.
  const std::regex line(R"(vorl v0\.1\.9 \([^,]+, [^)]+\)\n)");
  // The flag and the bare word must print the same line and exit 0.
  for (const char* word : {"--version", "version"}) {
    Outcome o = runVorl({word});
    EXPECT_TRUE(std::regex_match(o.out, line)) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit, 0);
  }
}

}  // namespace
