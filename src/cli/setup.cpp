// Installing the local tooling.

#include "cli/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "cli/command.h"
#include "common/process.h"

namespace vorl::cli {

namespace {

// Where `setup windows` sends people who have neither WireGuard nor winget.
constexpr std::string_view kWireGuardInstallPage = "https://www.wireguard.com/install/";

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Empty text is never present and stat is not called for it; otherwise any path stat succeeds on,
// file or folder, counts as present.
bool statable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Decided at compile time, so the answer is the platform the binary was built for; every platform
// not matched as Windows, macOS or FreeBSD reports "linux".
std::string_view osName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

// Also fixed at build time; a processor not listed here reports "unknown".
std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

bool commandExists(std::string_view name) { return !process::lookPath(name).empty(); }

// The effective user id decides, so a command launched through sudo counts as root.
bool runningAsRoot() { return ::geteuid() == 0; }

bool canManageNetwork() {
  if (runningAsRoot()) return true;
  // The effective capability set, as the kernel reports it for this process.
  std::ifstream status("/proc/self/status");
  // CAP_NET_ADMIN is capability 12, so its bit in the hexadecimal CapEff mask is 1 << 12: the line
  // "CapEff:\t0000000000001000" parses to 0x1000 and grants it.
  constexpr int kCapNetAdmin = 12;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    // Offset 7 skips the "CapEff:" label; strtoull skips the whitespace after it and reads the
    // mask in base 16.
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapNetAdmin) & 1u;
  }
  // No readable status file (a system without /proc) or no CapEff line means the capability is
  // taken as absent.
  return false;
}

std::vector<std::string> commandPrefix(const Context&) {
  // A non-root user without sudo also gets no prefix, so the install lines are then shown and run
  // without one.
  if (!runningAsRoot() && commandExists("sudo")) return {"sudo"};
  return {};
}

Result<std::vector<std::vector<std::string>>> linuxInstallCommands(const Context& ctx) {
  struct Tool {
    std::string_view name;
    std::vector<std::vector<std::string>> lines;
  };
  // Tried in this order, so on a machine with both apt-get and dnf the apt-get lines are used.
  const std::array<Tool, 4> tools{{
      {"apt-get",
       {{"apt-get", "update"}, {"apt-get", "install", "-y", "wireguard", "wireguard-tools", "iproute2", "iptables"}}},
      {"dnf", {{"dnf", "install", "-y", "wireguard-tools", "iproute", "iptables"}}},
      {"pacman", {{"pacman", "-Sy", "--needed", "wireguard-tools", "iproute2", "iptables"}}},
      {"zypper", {{"zypper", "install", "-y", "wireguard-tools", "iproute2", "iptables"}}},
  }};
  const std::vector<std::string> prefix = commandPrefix(ctx);
  // Only the first tool found is used, each of its lines prefixed: a non-root user with sudo and
  // apt-get gets "sudo apt-get update" and then "sudo apt-get install -y wireguard ...".
  for (const auto& tool : tools) {
    if (!commandExists(tool.name)) continue;
    std::vector<std::vector<std::string>> out;
    for (const auto& words : tool.lines) {
      std::vector<std::string> line = prefix;
      line.insert(line.end(), words.begin(), words.end());
      out.push_back(std::move(line));
    }
    return out;
  }
  return fail("supported package manager not found; install wireguard-tools, iproute2/iproute, and iptables manually");
}

std::string windowsWireGuardPath() {
  // The search path is checked before the standard install folders.
  if (std::string found = process::lookPath("wireguard.exe"); !found.empty()) return found;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const char* base = std::getenv(var);
    std::string candidate =
        (std::filesystem::path(base != nullptr ? base : "") / "WireGuard" / "wireguard.exe").string();
    if (statable(candidate)) return candidate;
  }
  return {};
}

int setupLinux(const Context& ctx, Args args) {
  FlagSet flags("setup linux");
  bool& yes = flags.boolean("yes", false, "install packages instead of only printing commands");
  bool& dryRun = flags.boolean("dry-run", false, "print commands without installing packages");
  if (auto code = parseFlags(flags, args)) return *code;

  if (osName() != "linux") {
    return fatal(fmt::format("setup linux can only run on Linux; current OS is {}", osName()));
  }
  auto lines = linuxInstallCommands(ctx);
  if (!lines) return fatal(lines.error().message());
  std::puts("VORL Linux setup will install WireGuard and networking tools:");
  for (const auto& line : *lines) fmt::print("  {}\n", joinWords(line));
  // --dry-run overrides --yes: packages are installed only with --yes and without --dry-run.
  if (!yes || dryRun) {
    std::puts("\nNo changes were made. Re-run with `vorl setup linux --yes` to install.");
    return kExitOk;
  }
  for (const auto& line : *lines) {
    fmt::print("Running: {}\n", joinWords(line));
    // Flushed so the Running line appears before the package tool's own output.
    std::fflush(stdout);
    // The first word is the program (sudo or the package tool); the rest become its arguments.
    std::vector<std::string> rest(line.begin() + 1, line.end());
    // Lines run in order and the first failure stops the rest, so an install line never runs after
    // a failed update.
    if (auto ran = process::runCommand(ctx, line.front(), rest); !ran) return fatal(ran.error().message());
  }
  std::puts("Linux dependencies installed. Run `vorl doctor` to verify the machine.");
  return kExitOk;
}

int setupWindows(const Context& ctx, Args args) {
  FlagSet flags("setup windows");
  bool& yes = flags.boolean("yes", false, "install WireGuard with winget when available");
  bool& dryRun = flags.boolean("dry-run", false, "print commands without installing packages");
  if (auto code = parseFlags(flags, args)) return *code;

  // An existing installation ends setup successfully before winget or any flag is considered.
  if (std::string found = windowsWireGuardPath(); !found.empty()) {
    fmt::print("WireGuard for Windows found: {}\n", found);
    return kExitOk;
  }
  // Without winget there is nothing to run; this still exits with status 0 after pointing at the
  // install page.
  if (!commandExists("winget")) {
    std::puts("WireGuard for Windows was not found and winget is not available.");
    fmt::print("Install WireGuard from {} and run `vorl doctor` again.\n", kWireGuardInstallPage);
    return kExitOk;
  }
  const std::vector<std::string> install{"winget", "install", "--id", "WireGuard.WireGuard", "--source", "winget"};
  std::puts("VORL Windows setup can install WireGuard for Windows:");
  fmt::print("  {}\n", joinWords(install));
  if (!yes || dryRun) {
    std::puts(
        "\nNo changes were made. Re-run from an Administrator terminal with `vorl setup windows --yes` to "
        "install.");
    return kExitOk;
  }
  // Checked only after --yes, so on other systems the winget command is still shown and the run
  // still ends with status 0.
  if (osName() != "windows") {
    // WireGuard for Windows has no place here: say what would run, change nothing.
    fmt::print("\nNo changes were made: WireGuard for Windows installs only on Windows; current OS is {}.\n", osName());
    return kExitOk;
  }
  std::fflush(stdout);
  std::vector<std::string> rest(install.begin() + 1, install.end());
  if (auto ran = process::runCommand(ctx, install.front(), rest); !ran) return fatal(ran.error().message());
  std::puts("WireGuard for Windows installed. Run `vorl doctor` to verify the machine.");
  return kExitOk;
}

}  // namespace vorl::cli
