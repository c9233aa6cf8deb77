// The token and staking commands.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "api/jsonhttp.h"
#include "cli/command.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/log.h"
#include "config/config.h"
#include "economy/economy.h"
#include "identity/identity.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace vorl::cli {

using api::controlURL;
using api::firstNonEmpty;
using api::getJSON;
using api::Headers;
using api::postJSON;

// The token's public page: a well-known Solana block explorer, the mint appended.
inline constexpr std::string_view kTokenPageSite = "Solscan";
// The token line is this prefix with the mint text appended directly, so the prefix must end with
// the separator that comes before the mint.
inline constexpr std::string_view kTokenPageURL = "https://solscan.io/token/";

namespace {

// Where the listing and epoch commands send: the option, else the client's
// and then the node's file in their default places, else the default.
std::string cryptoControlURL(const std::string& option) {
  // resolveControlURL gives an empty string when neither the option nor either file names a
  // control plane, so firstNonEmpty falls through to the built-in default. declareStake does not
  // use this: it reads only the node file given by its -config.
  return firstNonEmpty(resolveControlURL(option, config::DefaultClientConfigPath(), config::DefaultNodeConfigPath()),
                       kDefaultControlURL);
}

// Shared help text of the three commands that resolve through cryptoControlURL; it must follow the
// order that function uses.
constexpr const char* kControlHelp =
    "control plane URL (default: the client's config, else the node's, else http://localhost:8080)";

// A request's failure, with the hint when nothing answered at `controlUrl`.
int fatalRequest(const Error& e, std::string_view controlUrl) {
  // The hint is logged before the fatal line so it appears first; its result is ignored because
  // the error is fatal either way.
  hintUnanswered(e, controlUrl);
  return fatal(e);
}

// One summary line, then one tab-separated line per allocation. Both creating and listing epochs
// print through this, so the two views match.
void printRewardEpoch(const protocol::RewardEpoch& e) {
  fmt::print("reward epoch {} totalRaw={} allocations={}\n", e.epochId, e.totalRewardRaw, e.allocations.size());
  for (const auto& a : e.allocations) {
    fmt::print("  {}\tbytes={}\tstakeRaw={}\trewardRaw={}\twallet={}\n", a.relayId, a.billableBytes, a.stakeAmountRaw,
               a.rewardRaw, a.solanaWallet);
  }
}

}  // namespace

// Prints only compiled-in constants. Context and arguments are ignored, so extra arguments are not
// refused and -help prints nothing more.
int showToken(const Context&, Args) {
  fmt::print("VORL token mint: {}\n", economy::DefaultTokenMint);
  fmt::print("{}: {}{}\n", kTokenPageSite, kTokenPageURL, economy::DefaultTokenMint);
  std::fflush(stdout);
  return kExitOk;
}

// Loads the node file for the relay id and key path, signs the declaration with the node's private
// key, posts it, and prints the control plane's answer rather than the request, so the status
// shown is what the server recorded.
int declareStake(const Context& ctx, Args args) {
  FlagSet flags("crypto declare-stake");
  std::string& path = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& wallet = flags.string("wallet", "", "Solana wallet address that owns the relay stake");
  std::string& mint = flags.string("token-mint", std::string(economy::DefaultTokenMint), "Solana token mint");
  std::string& amount = flags.string("amount-raw", "", "staked token amount in raw integer units");
  std::string& stakeTx = flags.string("stake-tx", "", "optional Solana transaction signature for the stake transfer");
  if (auto code = parseFlags(flags, args)) return *code;

  auto cfg = config::LoadNode(path);
  // A missing or unreadable node file is fatal here, unlike the listing commands, because the
  // relay id and the key path come from it.
  if (!cfg) return fatal(fmt::format("load node config: {}; run `vorl node init` first", cfg.error().message()));
  std::string controlUrl = firstNonEmpty(control, cfg->controlUrl, kDefaultControlURL);
  // Checked after the file is loaded, so a missing file is reported before missing options. The
  // amount stays text and is not checked as a number here.
  if (wallet.empty() || amount.empty()) return fatal("-wallet and -amount-raw are required");
  auto keys = identity::LoadOrCreate(cfg->identityPath);
  if (!keys) return fatal(keys.error().message());

  protocol::StakeDeclaration decl;
  decl.relayId = cfg->id;
  decl.solanaWallet = wallet;
  decl.tokenMint = mint;
  decl.amountRaw = amount;
  decl.stakeTxSignature = stakeTx;
  // Set before signing so the time is inside the signed message; the control plane compares a
  // signed request's time with its own clock.
  decl.timestamp = unixNow();
  // Every field must be filled in before this line, since the message is built from the
  // declaration as it stands now.
  decl.signature = identity::Sign(keys->privateKey, protocol::StakeDeclarationMessage(decl));

  protocol::StakeDeclaration answer;
  auto sent = postJSON(ctx, controlURL(controlUrl, "/api/staking/declarations"), decl, answer);
  if (!sent) return fatalRequest(sent.error(), controlUrl);
  fmt::print("Stake declared for relay {} wallet={} amountRaw={} status={}\n", answer.relayId, answer.solanaWallet,
             answer.amountRaw, answer.status);
  std::fflush(stdout);
  return kExitOk;
}

int listStakes(const Context& ctx, Args args) {
  FlagSet flags("crypto stakes");
  std::string& control = flags.string("control", "", kControlHelp);
  bool& json = flags.boolean("json", false, "print the stake declarations as a JSON array");
  if (auto code = parseFlags(flags, args)) return *code;

  const std::string controlUrl = cryptoControlURL(control);
  std::vector<protocol::StakeDeclaration> list;
  auto got = getJSON(ctx, controlURL(controlUrl, "/api/staking/declarations"), list);
  if (!got) return fatalRequest(got.error(), controlUrl);
  // The empty-list message belongs to the text view only; --json prints whatever the encoder makes
  // of the list.
  if (json) return printJSON(protocol::encode(list));
  if (list.empty()) std::puts("No stake declarations found.");
  for (const auto& d : list) {
    // Columns: relay id, status, raw amount, token mint, wallet.
    fmt::print("{}\t{}\t{}\t{}\t{}\n", d.relayId, d.status, d.amountRaw, d.tokenMint, d.solanaWallet);
  }
  std::fflush(stdout);
  return kExitOk;
}

int createRewardEpoch(const Context& ctx, Args args) {
  FlagSet flags("crypto create-reward-epoch");
  std::string& control = flags.string("control", "", kControlHelp);
  std::string& epochId = flags.string("epoch-id", "", "reward epoch id");
  std::int64_t& start = flags.int64("start-unix", 0, "epoch start Unix timestamp");
  std::int64_t& end = flags.int64("end-unix", 0, "epoch end Unix timestamp");
  std::string& mint = flags.string("token-mint", std::string(economy::DefaultTokenMint), "Solana token mint");
  std::string& rate = flags.string("reward-per-gib-raw", "", "raw token reward per GiB served");
  std::string& minimum = flags.string("minimum-stake-raw", "0", "minimum raw token stake required for rewards");
  // Read before parsing so the environment value becomes the option's default; an explicit
  // -admin-token replaces it. Marked secret, so usage never shows it.
  const char* envToken = std::getenv("VORL_ADMIN_TOKEN");
  std::string& token =
      flags.string("admin-token", envToken != nullptr ? envToken : "",
                   "bearer token of the control plane (default from VORL_ADMIN_TOKEN)", FlagOptions{.secret = true});
  if (auto code = parseFlags(flags, args)) return *code;

  // The default id is "epoch-" followed by the current Unix seconds, so two runs within one second
  // produce the same id.
  if (epochId.empty()) epochId = fmt::format("epoch-{}", unixNow());
  // Zero stands for unset, so neither timestamp can be exactly Unix time 0; whether start comes
  // before end is not checked here.
  if (start == 0 || end == 0 || rate.empty()) {
    return fatal("-start-unix, -end-unix, and -reward-per-gib-raw are required");
  }
  protocol::CreateRewardEpochRequest req{epochId, start, end, mint, rate, minimum};
  Headers headers;
  // With no token no Authorization header is sent at all; a server that requires one answers 401,
  // handled below.
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);

  const std::string controlUrl = cryptoControlURL(control);
  protocol::RewardEpoch epoch;
  auto sent = postJSON(ctx, controlURL(controlUrl, "/api/rewards/epochs"), req, epoch, headers);
  if (!sent) {
    // When nothing answered, only the connection hint is logged; the status check below runs only
    // for an answer that came back.
    if (hintUnanswered(sent.error(), controlUrl)) return fatal(sent.error());
    // The two hints tell a missing token apart from one the server refused.
    if (http::statusOf(sent.error()) == 401) {
      log::line(token.empty()
                    ? "hint: this control plane requires its admin token; pass --admin-token or set VORL_ADMIN_TOKEN"
                    : "hint: the control plane refused this admin token; check --admin-token or VORL_ADMIN_TOKEN");
    }
    return fatal(sent.error().message());
  }
  printRewardEpoch(epoch);
  // Only the answer to creating an epoch says who it left unpaid, and why.
  for (const auto& u : epoch.unpaid) {
    fmt::print("  unpaid {}\tbytes={}\treason={}\n", u.relayId, u.billableBytes, u.reason);
  }
  std::fflush(stdout);
  return kExitOk;
}

int listRewards(const Context& ctx, Args args) {
  FlagSet flags("crypto rewards");
  std::string& control = flags.string("control", "", kControlHelp);
  std::int64_t& limit = flags.int64("limit", 25, "maximum reward epochs to list");
  bool& json = flags.boolean("json", false, "print the reward epochs as a JSON array");
  if (auto code = parseFlags(flags, args)) return *code;

  const std::string controlUrl = cryptoControlURL(control);
  std::vector<protocol::RewardEpoch> list;
  // The limit goes into the query as given, so zero or negative values reach the server unchecked.
  auto got = getJSON(ctx, fmt::format("{}?limit={}", controlURL(controlUrl, "/api/rewards/epochs"), limit), list);
  if (!got) return fatalRequest(got.error(), controlUrl);
  if (json) return printJSON(protocol::encode(list));
  if (list.empty()) std::puts("No reward epochs found.");
  for (const auto& e : list) printRewardEpoch(e);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace vorl::cli
