/*
 * Runs the WireGuard tools for one state folder. WriteConfig checks the name, renders the config
 * and writes it to STATE_DIR/NAME.conf; Up writes that file and then runs wg-quick on it, and Down
 * runs wg-quick down on the same path. Every run goes through the injected Runner, or a shared
 * ExecRunner when none is set; ExecRunner tags a missing wg or wg-quick with a Fault code, and
 * isFault later finds that code anywhere in an error's cause chain. The dump parsers turn `wg show
 * IFACE dump` output into maps keyed by peer public key.
 */
#include "wireguard/manager.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <fmt/core.h>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace vorl::wireguard {

namespace {

// Owner-only modes for the key-bearing config file and its folder.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The name becomes a file name in the state folder: a path in it would put
// the file (and what wg-quick reads) somewhere else.
vorl::Status checkName(const std::string& name) {
  if (name.empty()) return fail("tunnel name is required");
  bool plain = name != "." && name != ".." &&
               std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || (c >= 0 && c < 0x20); });
  if (!plain) return fail(fmt::format("tunnel name {} must be a plain name", text::quote(name)));
  return {};
}

// The tools a missing program is told apart for.
struct Tool {
  std::string_view name;
  Fault missing;
};
// Only these exact program names get a Fault code; any other missing program keeps the runner's
// own code.
constexpr Tool kTools[] = {{"wg-quick", Fault::QuickToolMissing}, {"wg", Fault::ToolMissing}};

}  // namespace

// Uses one function-local static instance: error_code compares categories by identity, so every
// code built here must share it.
const std::error_category& faultCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "wireguard"; }
    std::string message(int value) const override {
      switch (static_cast<Fault>(value)) {
        case Fault::QuickToolMissing:
          return "wg-quick is not installed";
        case Fault::ToolMissing:
          return "wg is not installed";
      }
      return "wireguard fault";
    }
  };
  static const Category category;
  return category;
}

// Found by argument lookup; with the is_error_code_enum specialization it lets a Fault convert to
// std::error_code.
std::error_code make_error_code(Fault fault) { return {static_cast<int>(fault), faultCategory()}; }

// Checks `e` and then each cause until null; a match needs both the value and this category.
bool isFault(const Error& e, Fault fault) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code() == make_error_code(fault)) return true;
  }
  return false;
}

// The output is kept on success and failure alike; status stays empty on success.
RunOutput ExecRunner::Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) const {
  auto o = process::run(ctx, name, args);
  RunOutput out{std::move(o.output), {}};
  if (o.status) return out;
  Error why = process::toolError(name, args, o.status.error(), out.output);
  // The runner marks a program it could not find with this code.
  if (o.status.error().is(std::errc::no_such_file_or_directory)) {
    for (const Tool& t : kTools) {
      if (t.name == name) why = why.withCode(t.missing);
    }
  }
  out.status = fail(std::move(why));
  return out;
}

// The default folder is a relative path, so it resolves against the process's working directory.
std::string Manager::stateDir() const { return StateDir.empty() ? std::string(kDefaultStateDir) : StateDir; }

const Runner& Manager::getRunner() const {
  // Managers without a runner all share this one ExecRunner.
  static const ExecRunner exec;
  return runner ? *runner : exec;
}

// Does not check the name; WriteConfig and Down check it before they build the path.
std::string Manager::configPath(const std::string& name) const {
  return (std::filesystem::path(stateDir()) / (name + ".conf")).string();
}

// Rendering comes before makeDirs, so a bad config or name leaves no folder and no file.
Result<std::string> Manager::WriteConfig(const std::string& name, const InterfaceConfig& cfg) const {
  if (auto ok = checkName(name); !ok) return fail(ok.error());
  auto text = RenderInterfaceConfig(cfg);
  if (!text) return fail(text.error());
  if (auto s = files::makeDirs(stateDir(), kDirMode); !s) return fail(s.error());
  std::string path = configPath(name);
  // The file holds a private key: 0600 even where an older file was looser.
  if (auto s = files::replaceFile(path, *text, kFileMode, kDirMode, files::ModeRule::Always); !s) {
    return fail(s.error());
  }
  return path;
}

Result<std::string> Manager::Up(const Context& ctx, const std::string& name, const InterfaceConfig& cfg) const {
  auto path = WriteConfig(name, cfg);
  if (!path) return fail(path.error());
  // If wg-quick fails, the file written above stays in place.
  auto run = getRunner().Run(ctx, "wg-quick", {"up", *path});
  if (!run.status) return fail(run.status.error());
  return path;
}

vorl::Status Manager::Down(const Context& ctx, const std::string& name) const {
  if (auto ok = checkName(name); !ok) return ok;
  // Reaches the same file Up wrote only when the Manager has the same state folder.
  return getRunner().Run(ctx, "wg-quick", {"down", configPath(name)}).status;
}

// The name goes to wg as an argument, not into a path, so it is not checked.
RunOutput Manager::Status(const Context& ctx, const std::string& name) const {
  return getRunner().Run(ctx, "wg", {"show", name});
}

Result<std::vector<std::string>> Manager::Interfaces(const Context& ctx) const {
  auto run = getRunner().Run(ctx, "wg", {"show", "interfaces"});
  if (!run.status) return fail(run.status.error());
  std::vector<std::string> names;
  std::string_view rest = run.output;
  // Splits on spaces, tabs and line ends: "wg0 wg1\n" gives {"wg0","wg1"}, and empty output gives
  // an empty list.
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // With no further separator, find returns npos and min caps it at the rest's size.
    const size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return names;
}

// The three values are checked only for emptiness; allowedIPs is passed to wg as a single
// argument.
vorl::Status Manager::SetPeer(const Context& ctx, const std::string& iface, const std::string& publicKey,
                              const std::string& allowedIPs) const {
  if (iface.empty()) return fail("interface name is required");
  if (publicKey.empty()) return fail("peer public key is required");
  if (allowedIPs.empty()) return fail("allowed IPs are required");
  return getRunner().Run(ctx, "wg", {"set", iface, "peer", publicKey, "allowed-ips", allowedIPs}).status;
}

vorl::Status Manager::RemovePeer(const Context& ctx, const std::string& iface, const std::string& publicKey) const {
  if (iface.empty()) return fail("interface name is required");
  if (publicKey.empty()) return fail("peer public key is required");
  return getRunner().Run(ctx, "wg", {"set", iface, "peer", publicKey, "remove"}).status;
}

Result<std::map<std::string, PeerStats>> Manager::DumpPeerStats(const Context& ctx, const std::string& iface) const {
  auto run = getRunner().Run(ctx, "wg", {"show", iface, "dump"});
  if (!run.status) return fail(run.status.error());
  return parsePeerDump(run.output);
}

Result<std::map<std::string, PeerRow>> Manager::DumpPeers(const Context& ctx, const std::string& iface) const {
  auto run = getRunner().Run(ctx, "wg", {"show", iface, "dump"});
  if (!run.status) return fail(run.status.error());
  return parsePeerRows(run.output);
}

// "  123abc" gives 123; "abc", "-5" and "" give 0.
std::uint64_t leadingUint(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Holds v*10+d within UINT64_MAX; a value one step past the limit yields 0, not a wrapped
    // number.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
    any = true;
  }
  return any ? v : 0;
}

// Keeps each row's counters and drops its allowed IPs.
std::map<std::string, PeerStats> parsePeerDump(std::string_view dump) {
  std::map<std::string, PeerStats> out;
  for (auto& [key, row] : parsePeerRows(dump)) out.emplace(key, std::move(row));
  return out;
}

std::map<std::string, PeerRow> parsePeerRows(std::string_view dump) {
  std::map<std::string, PeerRow> out;
  dump = text::trim(dump);
  bool first = true;
  while (!dump.empty() || first) {
    size_t nl = dump.find('\n');
    std::string_view line = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view{} : dump.substr(nl + 1);
    // The first line after trimming is the interface's own and is always dropped.
    if (first) {
      first = false;
      continue;
    }
    if (text::trim(line).empty()) continue;
    std::vector<std::string_view> fields;
    while (true) {
      size_t tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    // Lines with fewer than 8 tab fields are skipped without an error.
    if (fields.size() < 8) continue;
    std::uint64_t handshake = leadingUint(fields[4]);
    PeerRow row{{std::string(fields[0]), leadingUint(fields[5]), leadingUint(fields[6]),
                 static_cast<std::int64_t>(std::min<std::uint64_t>(handshake, INT64_MAX))},
                std::string(fields[3])};
    // A repeated public key keeps the later row.
    out[row.publicKey] = row;
  }
  return out;
}

}  // namespace vorl::wireguard
