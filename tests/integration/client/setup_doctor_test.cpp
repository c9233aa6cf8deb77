// `vorl setup linux|windows` and `vorl doctor` with recording package tools
// on a scratch search path, and real or stand-in control planes.

#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "integration/client/scratch.h"
#include "support/loopback_server.h"

namespace vorl::client::testing {
namespace {

using control::testing::ControlServer;
using Lines = std::vector<std::string>;

const std::string kNoChanges = "\nNo changes were made. Re-run with `vorl setup linux --yes` to install.\n";
const std::string kHeader = "VORL Linux setup will install WireGuard and networking tools:\n";
const std::string kAptUpdate = "apt-get update";
const std::string kAptInstall = "apt-get install -y wireguard wireguard-tools iproute2 iptables";

// Indents each line by two spaces after an optional prefix; for example, indented({"a"}, "sudo ")
// gives "  sudo a\n".
std::string indented(const Lines& lines, const std::string& prefix = "") {
  std::string out;
  for (const auto& l : lines) out += "  " + prefix + l + "\n";
  return out;
}

// Each case lists its expected tool first and only the tools after it in apt-get, dnf, pacman,
// zypper order, so the first one present must be the one chosen.
TEST(SetupLinux, PrintsTheFirstPackageToolsCommandsAndChangesNothing) {
  struct Case {
    Lines tools;
    Lines expected;
  } cases[] = {
      {{"apt-get", "dnf", "pacman", "zypper"}, {kAptUpdate, kAptInstall}},
      {{"dnf", "pacman"}, {"dnf install -y wireguard-tools iproute iptables"}},
      {{"pacman", "zypper"}, {"pacman -Sy --needed wireguard-tools iproute2 iptables"}},
      {{"zypper"}, {"zypper install -y wireguard-tools iproute2 iptables"}},
  };
  for (const auto& c : cases) {
    // A fresh scratch for each case, so the tools from one case are not on the search path of the
    // next.
    Scratch s;
    for (const auto& t : c.tools) s.tool(t);
    // With no flags, with --dry-run overriding --yes, and with the single-dash -dry-run form, only
    // the plan is printed.
    for (const Lines& flags : {Lines{}, Lines{"--yes", "--dry-run"}, Lines{"-dry-run"}}) {
      Lines args{"setup", "linux"};
      args.insert(args.end(), flags.begin(), flags.end());
      Outcome o = s.run(args);
      EXPECT_EQ(o.out, kHeader + indented(c.expected) + kNoChanges) << c.tools[0];
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.exit, 0);
    }
    // An empty log shows that no package tool was run.
    EXPECT_TRUE(s.calls().empty());
  }
}

TEST(SetupLinux, SudoLeadsEveryLineOnlyWhenFoundAndNeeded) {
  Scratch s;
  s.tool("apt-get");
  s.tool("dnf");
  s.tool("sudo");
  // As root, no sudo prefix is added even though sudo is on the search path.
  if (geteuid() == 0) {
    // Already root: no sudo even though one is found.
    EXPECT_EQ(s.run({"setup", "linux"}).out, kHeader + indented({kAptUpdate, kAptInstall}) + kNoChanges);
    // Run as nobody, a found sudo must lead every command line.
    Outcome o = s.runUnprivileged({"setup", "linux"});
    EXPECT_EQ(o.out, kHeader + indented({kAptUpdate, kAptInstall}, "sudo ") + kNoChanges) << o.err;
    s.removeTool("sudo");
    // Unprivileged but with no sudo on the path, the lines are printed bare.
    o = s.runUnprivileged({"setup", "linux"});
    EXPECT_EQ(o.out, kHeader + indented({kAptUpdate, kAptInstall}) + kNoChanges) << o.err;
  } else {
    EXPECT_EQ(s.run({"setup", "linux"}).out, kHeader + indented({kAptUpdate, kAptInstall}, "sudo ") + kNoChanges);
    s.removeTool("sudo");
    EXPECT_EQ(s.run({"setup", "linux"}).out, kHeader + indented({kAptUpdate, kAptInstall}) + kNoChanges);
  }
}

TEST(SetupLinux, YesRunsEachLineAndStopsAtTheFirstFailure) {
  Scratch s;
  // The fake apt-get fails its update with exit 100 and a lock message on stderr only while the
  // no-network file exists; otherwise it prints done.
  s.tool("apt-get", "[ \"$1\" = update ] && [ -e '" + s.path("no-network") +
                        "' ] && "
                        "{ echo 'E: Could not get lock /var/lib/apt/lists/lock' >&2; exit 100; }\necho done");
  // The fake sudo execs its arguments, so both sudo and apt-get log each command.
  s.tool("sudo", "exec \"$@\"");
  const bool root = geteuid() == 0;
  const std::string prefix = root ? "" : "sudo ";
  Outcome o = s.run({"setup", "linux", "--yes"});
  EXPECT_EQ(o.out, kHeader + indented({kAptUpdate, kAptInstall}, prefix) + "Running: " + prefix + kAptUpdate +
                       "\nRunning: " + prefix + kAptInstall +
                       "\nLinux dependencies installed. Run `vorl doctor` to verify the machine.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);
  // When not root, each command shows up twice in the log: once from sudo and once from the
  // apt-get it runs.
  Lines ran = root ? Lines{kAptUpdate, kAptInstall}
                   : Lines{"sudo " + kAptUpdate, kAptUpdate, "sudo " + kAptInstall, kAptInstall};
  EXPECT_EQ(s.calls(), ran);

  s.clearCalls();
  std::ofstream(s.path("no-network")).put('x');
  o = s.run({"setup", "linux", "-yes"});
  // Output ends after the update line, so the install line is never announced.
  EXPECT_TRUE(o.out.ends_with("Running: " + prefix + kAptUpdate + "\n")) << o.out;
  // The error names the command with any sudo prefix, then its exit status and its stderr text.
  EXPECT_EQ(o.err, (root ? "apt-get update" : "sudo apt-get update") +
                       std::string(": exit status 100: E: Could not get lock /var/lib/apt/lists/lock\n"));
  EXPECT_EQ(o.exit, 1);
  // Only the failed update ran; install was never run.
  EXPECT_EQ(s.calls().size(), root ? 1u : 2u);
}

TEST(SetupLinux, WithoutAPackageToolItSaysWhatToInstall) {
  Scratch s;
  // sudo alone is not a package tool.
  s.tool("sudo");
  Outcome o = s.run({"setup", "linux", "--yes"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "supported package manager not found; install wireguard-tools, iproute2/iproute, and iptables manually\n");
  EXPECT_EQ(o.exit, 1);
  o = s.run({"setup", "linux", "--yes=maybe"});
  // A bad flag value is a usage error with exit 2, distinct from exit 1 for a missing package
  // tool.
  EXPECT_EQ(o.exit, 2);
  EXPECT_TRUE(o.err.starts_with("invalid value \"maybe\" for flag -yes: ")) << o.err;
}

TEST(SetupWindows, FindsWireGuardOnThePathOrUnderProgramFiles) {
  Scratch s;
  s.tool("winget");
  // Under ProgramFiles(x86) only.
  const std::string x86 = s.path("Program Files (x86)");
  std::filesystem::create_directories(x86 + "/WireGuard");
  std::ofstream(x86 + "/WireGuard/wireguard.exe").put('x');
  // Only ProgramFiles(x86) points into the scratch folder, so the install found there is the one
  // reported.
  Outcome o = s.run({"setup", "windows", "--yes"}, {{"ProgramFiles(x86)", x86}});
  EXPECT_EQ(o.out, "WireGuard for Windows found: " + x86 + "/WireGuard/wireguard.exe\n");
  EXPECT_EQ(o.exit, 0);

  // Once wireguard.exe is on the search path, that copy is reported instead of the one under
  // Program Files.
  s.tool("wireguard.exe");
  o = s.run({"setup", "windows", "--yes"}, {{"ProgramFiles(x86)", x86}});
  EXPECT_EQ(o.out, "WireGuard for Windows found: " + s.bin() + "/wireguard.exe\n");
  // The found wireguard.exe and winget are located but never run.
  EXPECT_TRUE(s.calls().empty());
}

TEST(SetupWindows, OffersWingetAndInstallsNothingOffWindows) {
  Scratch s;
  // ProgramFiles points at a folder that does not exist, and winget is absent, so only the manual
  // advice is printed and the exit code is still 0.
  Outcome o = s.run({"setup", "windows"}, {{"ProgramFiles", s.path("none")}});
  EXPECT_EQ(o.out,
            "WireGuard for Windows was not found and winget is not available.\n"
            "Install WireGuard from https://www.wireguard.com/install/ and run `vorl doctor` again.\n");
  EXPECT_EQ(o.exit, 0);

  s.tool("winget");
  const std::string offer =
      "VORL Windows setup can install WireGuard for Windows:\n"
      "  winget install --id WireGuard.WireGuard --source winget\n";
  o = s.run({"setup", "windows", "--yes", "--dry-run"});
  EXPECT_EQ(o.out, offer +
                       "\nNo changes were made. Re-run from an Administrator terminal with `vorl setup windows "
                       "--yes` to install.\n");
  // Even with --yes, nothing is installed off Windows, and the message names the current OS as
  // linux.
  o = s.run({"setup", "windows", "--yes"});
  EXPECT_EQ(o.out, offer +
                       "\nNo changes were made: WireGuard for Windows installs only on Windows; current OS is "
                       "linux.\n");
  EXPECT_EQ(o.exit, 0);
  EXPECT_TRUE(s.calls().empty());
}

// The doctor's report with the first line and the binary check matched apart.
struct Report {
  // The report split into its title with the blank line after it, the vorl binary check line, and
  // everything that follows.
  std::string header, binary, rest;
};

Report report(const std::string& out) {
  Report r;
  std::smatch m;
  const std::regex shape(
      R"((VORL doctor v0\.1\.9 \(linux/[a-z0-9]+\)\n\n)(\[ok\] vorl binary - version=v0\.1\.9 commit=[^ ]+ date=\S+\n)([\s\S]*))");
  // On a mismatch, an empty report comes back, so the caller's comparisons fail as well.
  if (!std::regex_match(out, m, shape)) {
    ADD_FAILURE() << "unexpected report:\n" << out;
    return r;
  }
  return Report{m[1], m[2], m[3]};
}

// The root check depends on who runs the test, so the expected line follows the effective user id.
std::string rootLine() {
  return geteuid() == 0 ? "[ok] root privileges - needed to bring tunnels up\n"
                        : "[missing] root privileges - needed to bring tunnels up\n";
}

const std::string kMissingVerdict =
    "\nSome required local tooling is missing. Run `vorl setup linux --yes` on Linux, or `vorl setup windows` on "
    "Windows.\n";

TEST(Doctor, ReportsMissingToolingFilesAndControlPlane) {
  Scratch s;
  // Because wg-quick is missing, the WireGuard tools check is reported as missing even though wg
  // is present.
  s.tool("wg");  // wg-quick is missing
  const std::string clientPath = s.path("c.json"), nodePath = s.path("n.json");
  Outcome o =
      s.run({"doctor", "--client-config", clientPath, "--node-config", nodePath, "--control", "http://127.0.0.1:1/"});
  Report r = report(o.out);
  // Everything before the control plane line is compared exactly; that line is only matched by its
  // prefix because the connection error text that follows it varies.
  EXPECT_EQ(r.rest.substr(0, r.rest.find("[missing] control plane")),
            "[missing] WireGuard tools - required for tunnel activation\n" + rootLine() + "[missing] client config - " +
                clientPath +
                " - create with `vorl client init`\n"
                "[missing] node config - " +
                nodePath + " - create with `vorl node init`\n");
  EXPECT_NE(r.rest.find("[missing] control plane - http://127.0.0.1:1/ - Get \"http://127.0.0.1:1/api/health\": "),
            std::string::npos)
      << r.rest;
  EXPECT_TRUE(r.rest.ends_with(kMissingVerdict)) << r.rest;
  // Missing items do not change the exit code.
  EXPECT_EQ(o.exit, 0);
  EXPECT_TRUE(s.calls().empty());
}

TEST(Doctor, AllReadyAgainstTheFilesControlPlane) {
  Scratch s;
  s.tool("wg");
  s.tool("wg-quick");
  ControlServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The default paths in the home folder; the node file names the control plane.
  const std::string clientPath = s.home() + "/.vorl/client.json", nodePath = s.home() + "/.vorl/node.json";
  config::ClientConfig client;
  ASSERT_TRUE(config::SaveClient(clientPath, client));
  config::NodeConfig node;
  node.controlUrl = url;
  ASSERT_TRUE(config::SaveNode(nodePath, node));

  Outcome o = s.run({"doctor"});
  Report r = report(o.out);
  EXPECT_EQ(r.rest, "[ok] WireGuard tools - required for tunnel activation\n" + rootLine() + "[ok] client config - " +
                        clientPath + "\n[ok] node config - " + nodePath + "\n[ok] control plane - " + url +
                        "\n\nRequired local tooling is ready.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);
}

TEST(Doctor, AFailingControlPlaneShowsItsStatusLine) {
  Scratch s;
  // A server that answers every request with 500 and a short body.
  vorl::testing::LoopbackServer broken([](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("500 Internal Server Error", "store unavailable")};
  });
  // The client file's URL wins over the node file's.
  config::ClientConfig client;
  client.controlUrl = broken.url("//");
  ASSERT_TRUE(config::SaveClient(s.path("c.json"), client));
  config::NodeConfig node;
  // Nothing answers on port 1, so the 500 below shows that the client file's URL was used.
  node.controlUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(config::SaveNode(s.path("n.json"), node));

  // Single-dash forms of the long flags are accepted.
  Outcome o = s.run({"doctor", "-client-config", s.path("c.json"), "-node-config", s.path("n.json")});
  EXPECT_NE(o.out.find("[missing] control plane - " + broken.url("//") + " - returned 500 Internal Server Error\n"),
            std::string::npos)
      << o.out;
  auto seen = broken.requests();
  // Doctor sends exactly one GET, to /api/health.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/health");
  EXPECT_EQ(o.exit, 0);
}

}  // namespace
}  // namespace vorl::client::testing
