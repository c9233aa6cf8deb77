// `vorl doctor`: a short report on the local tooling, the configuration
// files and the control plane. It always ends with status 0.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "cli/buildinfo.h"
#include "cli/command.h"
#include "cli/setup.h"
#include "common/http.h"
#include "config/config.h"

namespace vorl::cli {

using api::controlURL;
using api::firstNonEmpty;

namespace {

bool printCheck(std::string_view label, bool ok, std::string_view detail) {
  std::string_view word = ok ? "ok" : "missing";
  if (detail.empty()) {
    fmt::print("[{}] {}\n", word, label);
  } else {
    fmt::print("[{}] {} - {}\n", word, label, detail);
  }
  return ok;
}

bool checkFile(std::string_view label, const std::string& path, std::string_view hint) {
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) return printCheck(label, true, path);
  return printCheck(label, false, fmt::format("{} - {}", path, hint));
}

std::string resolveDoctorControlURL(const std::string& flag, const std::string& clientPath,
                                    const std::string& nodePath) {
  if (!flag.empty()) return flag;
  if (auto c = config::LoadClient(clientPath); c && !c->controlUrl.empty()) return c->controlUrl;
  if (auto n = config::LoadNode(nodePath); n && !n->controlUrl.empty()) return n->controlUrl;
  return {};
}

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
  if (auto code = parseFlags(flags, args)) return *code;

  fmt::print("VORL doctor {} ({}/{})\n\n", kVersion, osName(), archName());
  bool ready =
      printCheck("vorl binary", true, fmt::format("version={} commit={} date={}", kVersion, kBuildCommit, kBuildDate));
  if (osName() == "windows") {
    ready =
        printCheck("WireGuard for Windows", !windowsWireGuardPath().empty(), "required for tunnel activation") && ready;
    printCheck("administrator terminal", false, "run elevated for tunnel installation and service changes");
  } else {
    ready = printCheck("WireGuard tools", commandExists("wg") && commandExists("wg-quick"),
                       "required for tunnel activation") &&
            ready;
    printCheck("root privileges", canManageNetwork(), "needed to bring tunnels up");
  }
  checkFile("client config", clientPath, "create with `vorl client init`");
  checkFile("node config", nodePath, "create with `vorl node init`");
  std::string url = firstNonEmpty(resolveDoctorControlURL(control, clientPath, nodePath), kDefaultControlURL);
  std::fflush(stdout);
  auto health = checkControlHealth(ctx, url);
  printCheck("control plane", health.has_value(), health ? url : fmt::format("{} - {}", url, health.error().message()));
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
