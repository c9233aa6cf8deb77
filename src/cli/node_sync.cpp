// `node sync-peers` and `node submit-accounting`: their options, and the
// lines they print; the passes themselves are the tunnel books'.

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/jsonhttp.h"
#include "cli/command.h"
#include "cli/node_sync.h"

namespace vorl::cli {

using api::firstNonEmpty;

namespace {

// Each line as soon as it is known, so a pass cut short shows how far it got.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The file's receipt folder, else the node's default: where `node run`
// keeps the ledger too.
std::string receiptDirOf(const config::NodeConfig& file, const std::string& configPath) {
  return firstNonEmpty(file.receiptDir, config::DefaultNodeConfigFor(configPath).receiptDir);
}

// The books of a dry run: the key is read when its file is there, never made;
// without it the receipts shown are not signed.
Result<tunnel::Books> lookingBooks(const config::NodeConfig& file, const std::string& controlURL,
                                   const std::string& relayId, const std::string& iface) {
  tunnel::Books b;
  b.controlURL = controlURL;
  b.relayId = relayId;
  b.iface = iface;
  b.receiptDir = file.receiptDir;
  std::error_code ec;
  if (!file.identityPath.empty() && std::filesystem::exists(file.identityPath, ec)) {
    auto keys = tunnel::relayKeys(file);
    if (!keys) return fail(keys.error());
    b.publicKey = keys->first;
    b.keys = keys->second;
  }
  return b;
}

}  // namespace

int syncNodePeers(const Context& ctx, Args args) {
  FlagSet flags("node sync-peers");
  std::string& configPath = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayId = flags.string("relay-id", "", "relay id");
  std::string& iface = flags.string("interface", kDefaultRelayInterface, "WireGuard relay interface");
  bool& dryRun = flags.boolean("dry-run", false, "print peer changes without applying wg set");
  auto& idleTimeout = flags.duration("peer-idle-timeout", kDefaultPeerIdleTimeout,
                                     "close sessions whose peer has been idle this long (0: never)");
  if (auto code = parseFlags(flags, args)) return *code;

  tunnel::Books books;
  auto file = config::LoadNode(configPath);
  if (file) {
    books.controlURL = firstNonEmpty(control, file->controlUrl);
    books.relayId = firstNonEmpty(relayId, file->id);
    books.receiptDir = receiptDirOf(*file, configPath);
    books.tunnelAddress = file->wireGuardAddress;
  } else {
    books.controlURL = control;
    books.relayId = relayId;
  }
  books.controlURL = firstNonEmpty(books.controlURL, kDefaultControlURL);
  if (books.relayId.empty()) return fatal(Error("relay id is required; run `vorl node init` or pass -relay-id"));
  // A dry run does not sign: it goes on without keys, and makes none.
  if (!dryRun) {
    if (!file) return fatal(file.error());
    auto keys = tunnel::relayKeys(*file);
    if (!keys) return fatal(keys.error());
    books.publicKey = keys->first;
    books.keys = keys->second;
  }
  books.iface = iface;
  tunnel::SyncOptions opt;
  opt.dryRun = dryRun;
  opt.report = printLine;
  opt.reportEmpty = true;
  opt.peerIdleSeconds = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout).count();
  if (auto s = tunnel::syncPass(ctx, books, opt); !s) return fatal(s.error());
  return kExitOk;
}

int submitNodeAccounting(const Context& ctx, Args args) {
  FlagSet flags("node submit-accounting");
  std::string& configPath = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayId = flags.string("relay-id", "", "relay id");
  std::string& iface = flags.string("interface", kDefaultRelayInterface, "WireGuard relay interface");
  std::string& status = flags.string("status", "active", "session status to account");
  bool& dryRun = flags.boolean("dry-run", false, "print receipts without submitting");
  if (auto code = parseFlags(flags, args)) return *code;

  auto file = config::LoadNode(configPath);
  if (!file) return fatal(file.error());
  file->receiptDir = receiptDirOf(*file, configPath);
  const std::string controlURL = firstNonEmpty(control, file->controlUrl, kDefaultControlURL);
  const std::string id = firstNonEmpty(relayId, file->id);
  auto books = dryRun ? lookingBooks(*file, controlURL, id, iface) : tunnel::openBooks(*file, controlURL, id, iface);
  if (!books) return fatal(books.error());
  tunnel::AccountingOptions opt;
  opt.status = status;
  opt.dryRun = dryRun;
  opt.report = printLine;
  if (auto s = tunnel::accountingPass(ctx, *books, opt); !s) return fatal(s.error());
  return kExitOk;
}

}  // namespace vorl::cli
