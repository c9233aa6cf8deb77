// `vorl doctor`: a short report on the local tooling, the configuration
// files and the control plane. It always ends with status 0.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "cli/buildinfo.h"
#include "cli/command.h"
#include "cli/setup.h"
#include "common/http.h"
#include "config/config.h"
#include "protocol/codec.h"

namespace vorl::cli {

using api::controlURL;
using api::firstNonEmpty;

namespace {

// One line of the report; with --json, one element of the array.
struct Check {
  // The label shown after the status word, and the "check" key in the JSON view.
  std::string check;
  bool ok = false;
  std::string detail;
};

}  // namespace
}  // namespace vorl::cli

namespace vorl::protocol {
// Gives protocol::encode the field names of Check, which become the keys of each JSON element; a
// field added to Check appears in --json output only once it is listed here.
template <>
struct RecordTraits<cli::Check> {
  using C = cli::Check;
  static constexpr std::string_view name = "Check";
  static constexpr std::array fields{field<&C::check>("check"), field<&C::ok>("ok"), field<&C::detail>("detail")};
};
}  // namespace vorl::protocol

namespace vorl::cli {
namespace {

// Prints "[ok]" or "[missing]" and the label, then " - " and the detail only when there is one.
// Returns ok; doctor ignores it.
bool printCheck(std::string_view label, bool ok, std::string_view detail) {
  std::string_view word = ok ? "ok" : "missing";
  if (detail.empty()) {
    fmt::print("[{}] {}\n", word, label);
  } else {
    fmt::print("[{}] {} - {}\n", word, label, detail);
  }
  return ok;
}

// Passes when stat succeeds on a non-empty path, and then the detail is just the path; any
// existing entry counts, a directory included. Otherwise the detail is the path, " - " and the
// hint. An empty path fails without calling stat.
Check checkFile(std::string label, const std::string& path, std::string_view hint) {
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return {std::move(label), true, path};
  return {std::move(label), false, fmt::format("{} - {}", path, hint)};
}

// Only the status matters: the body is skipped and its limit is zero. Any 2xx passes; other
// statuses fail with the status line, and transport errors pass through as they are.
Status checkControlHealth(const Context& ctx, const std::string& url) {
  http::Request req;
  req.url = controlURL(url, "/api/health");
  http::Options opts;
  opts.skipSuccessBody = true;
  opts.maxBody = 0;
  auto resp = http::send(ctx, req, opts);
  if (!resp) return fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return {};
  return fail(fmt::format("returned {}", resp->statusLine));
}

}  // namespace

int doctor(const Context& ctx, Args args) {
  FlagSet flags("doctor");
  std::string& control = flags.string("control", "", "control plane URL to check");
  std::string& clientPath = flags.string("client-config", config::DefaultClientConfigPath(), "client config path");
  std::string& nodePath = flags.string("node-config", config::DefaultNodeConfigPath(), "node config path");
  bool& json = flags.boolean("json", false, "print the checks as a JSON array of {check, ok, detail}");
  if (auto code = parseFlags(flags, args)) return *code;

  // The first two checks are the required tooling; the rest inform.
  std::vector<Check> checks;
  // Always ok: the running binary is itself the evidence.
  checks.push_back(
      {"vorl binary", true, fmt::format("version={} commit={} date={}", kVersion, kBuildCommit, kBuildDate)});
  if (osName() == "windows") {
    checks.push_back({"WireGuard for Windows", !windowsWireGuardPath().empty(), "required for tunnel activation"});
    // Recorded as not ok without any test, so on Windows ready below is always false.
    checks.push_back({"administrator terminal", false, "run elevated for tunnel installation and service changes"});
  } else {
    checks.push_back(
        {"WireGuard tools", commandExists("wg") && commandExists("wg-quick"), "required for tunnel activation"});
    checks.push_back({"root privileges", canManageNetwork(), "needed to bring tunnels up"});
  }
  // Reads indexes 0 and 1, the binary and the WireGuard check; the privilege check at index 2 does
  // not count. A check inserted ahead of these would change what ready means.
  const bool ready = checks[0].ok && checks[1].ok;
  checks.push_back(checkFile("client config", clientPath, "create with `vorl client init`"));
  checks.push_back(checkFile("node config", nodePath, "create with `vorl node init`"));
  if (!json) {
    // Everything but the control plane shows before its answer is awaited.
    fmt::print("VORL doctor {} ({}/{})\n\n", kVersion, osName(), archName());
    for (const auto& c : checks) printCheck(c.check, c.ok, c.detail);
    std::fflush(stdout);
  }
  // Resolved with the paths given to this command rather than the default ones, then the built-in
  // default when neither file names a control plane.
  std::string url = firstNonEmpty(resolveControlURL(control, clientPath, nodePath), kDefaultControlURL);
  auto health = checkControlHealth(ctx, url);
  Check plane{"control plane", health.has_value(),
              health ? url : fmt::format("{} - {}", url, health.error().message())};
  // The JSON view adds the control plane as the last element and leaves out the readiness
  // sentence; both views exit with 0.
  if (json) {
    checks.push_back(std::move(plane));
    return printJSON(protocol::encode(checks));
  }
  printCheck(plane.check, plane.ok, plane.detail);
  std::puts("");
  if (ready) {
    std::puts("Required local tooling is ready.");
  } else {
    std::puts(
        "Some required local tooling is missing. Run `vorl setup linux --yes` on Linux, or `vorl setup windows` on "
        "Windows.");
  }
  return kExitOk;
}

}  // namespace vorl::cli
