// `node earnings`: what each reward epoch counted of the receipts this node
// holds, checked here against the epoch's roots and proofs rather than taken
// on the control plane's word, and why each receipt it left out is missing.

#include "cli/node_earnings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "accounting/ledger.h"
#include "accounting/receipt_file.h"
#include "api/jsonhttp.h"
#include "cli/command.h"
#include "common/files.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "economy/economy.h"
#include "outbox/outbox.h"
#include "protocol/refusals.h"

namespace vorl::cli {

namespace fs = std::filesystem;
using accounting::SessionReceipt;

namespace {

// The most the epoch list answers at once; it has no further pages.
constexpr int kEpochListMax = 100;
// Leaves requested per page. A page shorter than this ends the listing in listLeaves, and it also
// sets the page cap there.
constexpr int kLeafPage = 1000;
// The limit asked of the look-up by session id; storedByControlPlane sees only the receipts inside
// that one answer.
constexpr int kSessionReceiptsMax = 500;
// Each ControlPlane request gets its own 30-second deadline, derived from the command's context.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Beyond kExitOk (all verified), kExitFailure (a root or proof that does not
// verify) and kExitUsage.
constexpr int kExitTrouble = 3;

// The names of a folder's plain entries, sorted; none when it is missing.
std::vector<std::string> entryNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The loop stops at the first iteration error and keeps the names found so far. A folder that
  // cannot be opened sets ec in the constructor, so nothing is listed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // An entry whose type cannot be read counts as not a regular file and is skipped.
    if (!it->is_regular_file(typeEc)) continue;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;  // a write in progress
    names.push_back(std::move(name));
  }
  // Sorting makes the read order, and so which copy of a session's receipt is kept, independent of
  // the order the directory lists its entries.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Three passes fill one map keyed by session id. Plain receipt files come first, then rejected
// outbox entries, then pending ones. The first readable copy of a session fixes its receipt, and
// later passes only change its state and reason. Anything not found in the outbox keeps the
// default Sent state. If the folder does not exist, the result is empty Holdings; a path that
// exists but is not a folder fails.
Result<Holdings> readHeldReceipts(const std::string& receiptDir, const std::string& relayId) {
  std::error_code ec;
  if (!fs::exists(receiptDir, ec)) return Holdings{};
  if (!fs::is_directory(receiptDir, ec)) return fail(Error(receiptDir + " is not a folder"));
  std::map<std::string, HeldReceipt> byId;
  Holdings out;
  // A receipt is counted once, under its session id, whichever entry held it.
  auto take = [&](const fs::path& path) -> HeldReceipt* {
    auto r = accounting::ReadReceiptAt(path.string());
    if (!r) {
      ++out.unreadable;
      return nullptr;
    }
    if (!relayId.empty() && r->relayId != relayId) {
      ++out.otherRelay;
      return nullptr;
    }
    // try_emplace keeps the first receipt read for a session. A later copy with the same id, e.g.
    // the outbox's pending entry of a session already read from its .json file, returns that same
    // entry, so only its state changes.
    auto [it, inserted] = byId.try_emplace(r->sessionId);
    if (inserted) it->second.receipt = std::move(*r);
    return &it->second;
  };
  const fs::path dir(receiptDir);
  for (const auto& name : entryNames(dir)) {
    // Entries starting with a dot were already dropped by entryNames; here only .json names that
    // are not ledger files remain.
    if (!name.ends_with(".json") || accounting::isLedgerFileName(name)) continue;
    take(dir / name);
  }
  const outbox::Entries entries = outbox::listEntries(receiptDir);
  for (const auto& rejected : entries.rejected) {
    HeldReceipt* held = take(rejected.path);
    if (held == nullptr) continue;
    held->state = HeldState::Refused;
    // A placeholder keeps a refusal with no stored text from showing an empty reason.
    held->reason = rejected.reason.empty() ? std::string("(no reason kept)") : rejected.reason;
  }
  // Pending last: a receipt made pending again after a refusal waits once more.
  for (const auto& path : entries.pending) {
    HeldReceipt* held = take(path);
    if (held == nullptr) continue;
    held->state = HeldState::Pending;
    // A refusal reason set by the rejected pass must not survive once the same session is pending
    // again.
    held->reason.clear();
  }
  out.receipts.reserve(byId.size());
  // std::map iterates in byte-wise session id order, which gives Holdings the order diffLeaves and
  // checkEpoch depend on.
  for (auto& [id, held] : byId) out.receipts.push_back(std::move(held));
  return out;
}

// Accepts the late-refusal text either alone or after the first ": ", with both sides trimmed. For
// example, "400 Bad Request: X" splits after "400 Bad Request" and compares "X" with the late
// text.
bool refusedAsLate(std::string_view reason) {
  const std::string_view late = protocol::refusalText(protocol::Refusal::ReceiptAfterEpoch);
  reason = text::trim(reason);
  if (reason == late) return true;
  const auto colon = reason.find(": ");
  return colon != std::string_view::npos && text::trim(reason.substr(colon + 2)) == late;
}

// Pending and Refused reasons come from the outbox state alone; only a Sent receipt uses the
// control plane's answer. If it was stored there but left uncounted, it arrived after the epoch
// was made; if it was not stored, it was never received. A refusal as late gives the same late
// reason as a stored one.
std::string missingReason(const HeldReceipt& held, bool storedByControlPlane) {
  switch (held.state) {
    case HeldState::Pending:
      return std::string(kMissingPending);
    case HeldState::Refused:
      if (refusedAsLate(held.reason)) return std::string(kMissingLate);
      return std::string(kMissingRefusedPrefix) + held.reason;
    case HeldState::Sent:
      break;
  }
  return std::string(storedByControlPlane ? kMissingLate : kMissingNeverReceived);
}

// A merge walk over two lists that must both be sorted by session id; each step advances the side
// with the smaller id, or both sides when the ids match. For example, held [a,b,d] and listed
// [b,c,d] give a in notCounted, b and d compared, and c in countedNotHeld. A matched id whose
// listed hash does not parse goes to malformed, not differing.
LeafDifference diffLeaves(std::span<const HeldLeaf> held, std::span<const protocol::ReceiptLeaf> listed) {
  LeafDifference d;
  std::size_t i = 0, j = 0;
  while (i < held.size() || j < listed.size()) {
    if (j == listed.size() || (i < held.size() && held[i].sessionId < listed[j].sessionId)) {
      d.notCounted.push_back(held[i++].sessionId);
    } else if (i == held.size() || listed[j].sessionId < held[i].sessionId) {
      d.countedNotHeld.push_back(listed[j++].sessionId);
    } else {
      auto digest = merkle::parseDigest(listed[j].leafHash);
      if (!digest) {
        d.malformed.push_back(listed[j].sessionId);
      } else if (*digest != held[i].leafHash) {
        d.differing.push_back(listed[j].sessionId);
      } else {
        d.counted.push_back(listed[j].sessionId);
      }
      ++i;
      ++j;
    }
  }
  return d;
}

// Hashes keep the listed order, which listLeaves guarantees is strictly increasing session id
// order. The first hash that is not a digest fails the whole root and names its session.
Result<merkle::Digest> rootOfListed(std::span<const protocol::ReceiptLeaf> listed) {
  std::vector<merkle::Digest> hashes;
  hashes.reserve(listed.size());
  for (const auto& leaf : listed) {
    auto digest = merkle::parseDigest(leaf.leafHash);
    if (!digest) return fail(Error::wrap("leaf of " + leaf.sessionId, digest.error()));
    hashes.push_back(*digest);
  }
  return merkle::rootOf(hashes);
}

// Falls back to plain decimal seconds when gmtime_r fails or strftime writes nothing; for example,
// 0 gives "1970-01-01T00:00:00Z".
std::string rfc3339(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return n == 0 ? std::to_string(unixSeconds) : std::string(buf, n);
}

namespace {

// Keys in the order the help text lists them.
using json = nlohmann::ordered_json;

// Holds the command's context by reference and the base URL, and counts every GET it attempts,
// failed ones included.
class ControlPlane {
 public:
  ControlPlane(const Context& ctx, std::string base) : ctx_(ctx), base_(std::move(base)) {}
  const std::string& base() const { return base_; }

  // The body of a 2xx answer to GET path, else the refusal.
  Result<std::string> get(const std::string& path) {
    ++requests_;
    http::Request req;
    req.url = api::controlURL(base_, path);
    auto answer = http::send(Context::withTimeout(ctx_, kRequestTimeout), req);
    if (!answer) return fail(answer.error());
    // A transport failure is passed on as it is; an answer outside 200..299 becomes an error built
    // by http::refusal from the answer.
    if (answer->status < 200 || answer->status > 299) return fail(http::refusal(*answer));
    return std::move(answer->body);
  }
  template <class T>
  Status getRecords(const std::string& path, std::vector<T>& out) {
    auto body = get(path);
    if (!body) return fail(body.error());
    return protocol::decode(*body, out, protocol::Trailing::Ignore);
  }
  std::size_t requests() const { return requests_; }

 private:
  const Context& ctx_;
  std::string base_;
  std::size_t requests_ = 0;
};

struct MissingReceipt {
  std::string sessionId;
  std::string reason;
};

// epoch and allocation point into the epoch list owned by showNodeEarnings, so that list must stay
// unchanged while reports are in use.
struct EpochReport {
  const protocol::RewardEpoch* epoch = nullptr;
  const protocol::RewardAllocation* allocation = nullptr;
  std::size_t held = 0;
  std::size_t sent = 0;     // held receipts the control plane took
  std::size_t counted = 0;  // the relay's leaves the control plane lists
  std::string localRoot;    // over the held receipts the epoch should have counted
  std::string listedRoot;   // over the leaves the control plane lists, recomputed here
  bool committed = true;    // false: an epoch stored before epochs committed to receipts
  bool rootVerified = true;
  std::vector<std::string> rootProblems;
  std::size_t proofsVerified = 0;
  std::vector<std::string> proofsFailed;  // "ID: why"
  std::vector<MissingReceipt> missing;
  std::vector<std::string> countedNotHeld;
  std::vector<std::string> differing;
  // Missing and countedNotHeld receipts are reported but do not make an epoch fail verification.
  bool verified() const { return rootVerified && proofsFailed.empty() && differing.empty(); }
};

// Every leaf the control plane lists for the relay in the epoch, page by page.
Result<std::vector<protocol::ReceiptLeaf>> listLeaves(ControlPlane& cp, const protocol::RewardEpoch& epoch,
                                                      const std::string& relayId) {
  std::vector<protocol::ReceiptLeaf> all;
  std::string after;
  // Never more pages than the epoch has leaves, so a misbehaving answer ends.
  const std::uint64_t maxPages = epoch.receiptCount.value_or(0) / kLeafPage + 2;
  // For example, a receiptCount of 2500 allows 2500/1000+2 = 4 pages; an epoch without a count
  // allows 2.
  for (std::uint64_t page = 0; page < maxPages; ++page) {
    std::vector<protocol::ReceiptLeaf> got;
    std::string path = "/api/rewards/leaves?epochId=" + api::queryValue(epoch.epochId) +
                       "&relayId=" + api::queryValue(relayId) + "&limit=" + std::to_string(kLeafPage);
    if (!after.empty()) path += "&afterId=" + api::queryValue(after);
    if (auto st = cp.getRecords(path, got); !st) return fail(st.error());
    for (auto& leaf : got) {
      // Ids must rise strictly, across pages too, so a repeated or backward id fails. This keeps
      // the list duplicate-free and in the order diffLeaves needs.
      if (!all.empty() && !(all.back().sessionId < leaf.sessionId)) {
        return fail(Error("the control plane listed leaves out of order"));
      }
      all.push_back(std::move(leaf));
    }
    // A short page is the last one; when the last page is exactly full, one more request returns
    // an empty page.
    if (got.size() < static_cast<std::size_t>(kLeafPage)) return all;
    // The next page starts after the last session id received.
    after = all.back().sessionId;
  }
  return fail(Error("the control plane listed more leaves than the epoch counted"));
}

// Whether the control plane stores a receipt of exactly this session id.
Result<bool> storedByControlPlane(ControlPlane& cp, const std::string& sessionId) {
  std::vector<SessionReceipt> list;
  auto st = cp.getRecords("/api/accounting/receipts?session=" + api::queryValue(sessionId) +
                              "&limit=" + std::to_string(kSessionReceiptsMax),
                          list);
  if (!st) return fail(st.error());
  // Only an exact session id match counts, whatever else the answer holds.
  return std::any_of(list.begin(), list.end(), [&](const SessionReceipt& r) { return r.sessionId == sessionId; });
}

// Fetches the proof of one counted receipt and checks it against the
// epoch's root with the leaf computed here; the reason when it fails.
Result<std::optional<std::string>> checkProof(ControlPlane& cp, const protocol::RewardEpoch& epoch,
                                              const merkle::Digest& root, const std::string& sessionId,
                                              const SessionReceipt* heldReceipt) {
  // The outer Result fails only when the control plane gives no answer. An empty optional means
  // the proof verified, and a filled one holds the reason it did not.
  auto body = cp.get("/api/rewards/proof?epochId=" + api::queryValue(epoch.epochId) +
                     "&sessionId=" + api::queryValue(sessionId));
  if (!body) {
    // A status of 0 means no HTTP answer at all, which aborts the whole command. A refusal with a
    // status only fails this one proof.
    if (http::statusOf(body.error()) == 0) return fail(body.error());
    return std::optional<std::string>(body.error().message());
  }
  // Parsing without exceptions gives a discarded value on a syntax error instead of throwing.
  json proof = json::parse(*body, nullptr, false);
  if (proof.is_discarded() || !proof.is_object()) return std::optional<std::string>("the proof is not JSON");
  try {
    SessionReceipt listed;
    if (auto st = protocol::decode(proof.at("receipt").dump(), listed); !st) {
      return std::optional<std::string>("the proof's receipt: " + st.error().message());
    }
    // For a held receipt the leaf comes from the node's own copy, so the proof is checked against
    // what the node holds. A counted receipt not held here uses the receipt the proof carries.
    const merkle::Digest leaf = economy::ReceiptLeafHash(heldReceipt != nullptr ? *heldReceipt : listed);
    // The receipt carried in the proof must hash to the same leaf as the held one.
    if (heldReceipt != nullptr && economy::ReceiptLeafHash(listed) != leaf) {
      return std::optional<std::string>("the proof is of another receipt than the one held");
    }
    if (proof.at("epochId").get<std::string>() != epoch.epochId) {
      return std::optional<std::string>("the proof names another epoch");
    }
    const auto index = proof.at("leafIndex").get<std::uint64_t>();
    const auto size = proof.at("treeSize").get<std::uint64_t>();
    // checkEpoch only calls this for an epoch with a receipt count, so the tree size is always
    // compared.
    if (epoch.receiptCount && size != *epoch.receiptCount) {
      return std::optional<std::string>("the proof's tree size is not the epoch's receipt count");
    }
    std::vector<merkle::Digest> path;
    for (const auto& step : proof.at("auditPath")) {
      auto d = merkle::parseDigest(step.get<std::string>());
      if (!d) return std::optional<std::string>("the proof's audit path holds a bad digest");
      path.push_back(*d);
    }
    if (!merkle::verifyProof(leaf, index, size, path, root)) {
      return std::optional<std::string>("the proof does not lead to the epoch's root");
    }
  } catch (const json::exception&) {
    // at() on a missing key and get<> on a wrong type both throw json::exception subclasses, which
    // end up here.
    return std::optional<std::string>("the proof lacks a key or has one of the wrong type");
  }
  return std::optional<std::string>();
}

// Steps run in order: find the allocation, hash the held receipts, check that the epoch commits to
// receipts, parse the epoch root, list leaves, compare with the allocation, diff, look up missing
// Sent receipts, then check every proof. `held` must be in session id order.
Result<EpochReport> checkEpoch(ControlPlane& cp, const protocol::RewardEpoch& epoch, const std::string& relayId,
                               const std::vector<const HeldReceipt*>& held) {
  EpochReport rep;
  rep.epoch = &epoch;
  rep.held = held.size();
  for (const auto& a : epoch.allocations) {
    // If several allocations name the relay, the last one wins.
    if (a.relayId == relayId) rep.allocation = &a;
  }
  // The receipts the control plane took; held in session id order already.
  std::vector<HeldLeaf> leaves;
  std::map<std::string, const HeldReceipt*> byId;
  std::vector<merkle::Digest> sentHashes;
  for (const HeldReceipt* h : held) {
    const auto hash = economy::ReceiptLeafHash(h->receipt);
    leaves.push_back(HeldLeaf{h->receipt.sessionId, hash});
    byId[h->receipt.sessionId] = h;
    if (h->state == HeldState::Sent) sentHashes.push_back(hash);
  }
  rep.sent = sentHashes.size();
  // Only Sent receipts go into the local root, since pending and refused ones never reached the
  // control plane.
  rep.localRoot = merkle::toHex(merkle::rootOf(sentHashes));
  // An epoch without a root or count commits to nothing. Every held receipt is reported missing,
  // no request is made, and the report still counts as verified.
  if (epoch.receiptsRoot.empty() || !epoch.receiptCount) {
    rep.committed = false;
    for (const HeldReceipt* h : held) rep.missing.push_back({h->receipt.sessionId, "epoch commits to no receipts"});
    return rep;
  }
  auto epochRoot = merkle::parseDigest(epoch.receiptsRoot);
  // If the epoch root does not parse, the report fails verification before any leaf is fetched,
  // and no proof is checked.
  if (!epochRoot) {
    rep.rootVerified = false;
    rep.rootProblems.push_back("the epoch's receiptsRoot is no digest");
    return rep;
  }

  auto listed = listLeaves(cp, epoch, relayId);
  if (!listed) return fail(listed.error());
  rep.counted = listed->size();
  auto listedRoot = rootOfListed(*listed);
  if (!listedRoot) {
    rep.rootVerified = false;
    rep.rootProblems.push_back(listedRoot.error().message());
  } else {
    rep.listedRoot = merkle::toHex(*listedRoot);
  }
  if (rep.allocation != nullptr) {
    const auto& a = *rep.allocation;
    if (a.receiptsRoot.empty() || !a.receiptCount) {
      rep.rootVerified = false;
      rep.rootProblems.push_back("the allocation commits to no receipts");
    } else {
      // Compared as hex strings, and only when the listed root could be computed.
      if (listedRoot && a.receiptsRoot != rep.listedRoot) {
        rep.rootVerified = false;
        rep.rootProblems.push_back("the allocation's root is not the root of the leaves listed");
      }
      // Checked even when the listed root failed, so a count mismatch is reported as well.
      if (*a.receiptCount != listed->size()) {
        rep.rootVerified = false;
        rep.rootProblems.push_back(fmt::format("the allocation counts {} receipts, the control plane lists {}",
                                               *a.receiptCount, listed->size()));
      }
    }
  }

  const LeafDifference diff = diffLeaves(leaves, *listed);
  rep.differing = diff.differing;
  rep.countedNotHeld = diff.countedNotHeld;
  for (const auto& id : diff.malformed) {
    rep.rootVerified = false;
    rep.rootProblems.push_back("the leaf listed for " + id + " is no digest");
  }
  for (const auto& id : diff.notCounted) {
    // at() always finds the id, since notCounted ids come from the held leaves built above.
    const HeldReceipt& h = *byId.at(id);
    bool stored = false;
    // Only Sent receipts cost a look-up; pending and refused ones take their reason from the
    // outbox.
    if (h.state == HeldState::Sent) {
      auto got = storedByControlPlane(cp, id);
      if (!got) return fail(got.error());
      stored = *got;
    }
    rep.missing.push_back({id, missingReason(h, stored)});
  }
  // Every counted receipt's proof, held ones with the leaf made here.
  for (const auto& leaf : *listed) {
    auto found = byId.find(leaf.sessionId);
    const SessionReceipt* mine = found == byId.end() ? nullptr : &found->second->receipt;
    // One request per listed leaf; any control plane failure here aborts the epoch and the whole
    // command.
    auto checked = checkProof(cp, epoch, *epochRoot, leaf.sessionId, mine);
    if (!checked) return fail(checked.error());
    if (*checked) {
      rep.proofsFailed.push_back(leaf.sessionId + ": " + **checked);
    } else {
      ++rep.proofsVerified;
    }
  }
  return rep;
}

// ordered_json keeps the keys in the order written. An unpaid epoch reports 0, "0" or "" for the
// allocation's fields.
json reportJSON(const std::string& relayId, const std::vector<EpochReport>& reports, bool verified,
                const Holdings& holdings) {
  json epochs = json::array();
  for (const auto& r : reports) {
    const auto& e = *r.epoch;
    json missing = json::array();
    for (const auto& m : r.missing) missing.push_back({{"sessionId", m.sessionId}, {"reason", m.reason}});
    json item = {
        {"epochId", e.epochId},
        {"startedAtUnix", e.startedAtUnix},
        {"endedAtUnix", e.endedAtUnix},
        {"startedAt", rfc3339(e.startedAtUnix)},
        {"endedAt", rfc3339(e.endedAtUnix)},
        {"committed", r.committed},
        {"receiptsHeld", r.held},
        {"receiptsCounted", r.counted},
        {"paid", r.allocation != nullptr},
        {"billableBytes", r.allocation != nullptr ? r.allocation->billableBytes : 0},
        {"rewardRaw", r.allocation != nullptr ? r.allocation->rewardRaw : "0"},
        {"solanaWallet", r.allocation != nullptr ? r.allocation->solanaWallet : ""},
        {"receiptsRoot", r.allocation != nullptr ? r.allocation->receiptsRoot : ""},
        {"listedRoot", r.listedRoot},
        {"localRoot", r.localRoot},
        {"rootVerified", r.rootVerified},
        {"rootProblems", r.rootProblems},
        {"proofsVerified", r.proofsVerified},
        {"proofsFailed", r.proofsFailed},
        {"missing", missing},
        {"countedNotHeld", r.countedNotHeld},
        {"differing", r.differing},
        {"verified", r.verified()},
    };
    epochs.push_back(std::move(item));
  }
  return {{"relayId", relayId},
          {"receiptsHeld", holdings.receipts.size()},
          {"unreadableFiles", holdings.unreadable},
          {"verified", verified},
          {"epochs", epochs}};
}

// An epoch that commits to no receipts prints only its header line and the note.
void printText(const std::string& relayId, const std::vector<EpochReport>& reports, bool verified,
               const Holdings& holdings) {
  fmt::print("relay {}: {} receipts held\n", relayId, holdings.receipts.size());
  if (holdings.unreadable > 0) fmt::print("  ({} files in the receipt folder are no receipts)\n", holdings.unreadable);
  if (reports.empty()) fmt::print("No reward epoch covers the receipts held here.\n");
  for (const auto& r : reports) {
    const auto& e = *r.epoch;
    fmt::print("\nepoch {}  {} .. {}  ({} .. {})\n", e.epochId, rfc3339(e.startedAtUnix), rfc3339(e.endedAtUnix),
               e.startedAtUnix, e.endedAtUnix);
    if (!r.committed) {
      fmt::print("  created before epochs committed to receipts: nothing to verify\n");
      continue;
    }
    fmt::print("  receipts held {}, counted {}\n", r.held, r.counted);
    if (r.allocation != nullptr) {
      fmt::print("  paid: {} billable bytes, reward {} raw, wallet {}\n", r.allocation->billableBytes,
                 r.allocation->rewardRaw, r.allocation->solanaWallet);
    } else {
      fmt::print("  unpaid: the epoch has no allocation for this relay\n");
    }
    if (r.rootVerified) {
      fmt::print("  root: verified over the {} leaves listed: {}\n", r.counted, r.listedRoot);
    } else {
      for (const auto& p : r.rootProblems) fmt::print("  root: NOT VERIFIED: {}\n", p);
    }
    if (r.allocation != nullptr) {
      // A plain string comparison of the local root's hex with the allocation's root.
      fmt::print("  root of the {} receipts held that were sent: {}\n", r.sent,
                 r.localRoot == r.allocation->receiptsRoot ? "the allocation's" : "another (the differences follow)");
    }
    // The total is verified plus failed, which equals the leaves listed whenever proofs were
    // checked.
    fmt::print("  proofs: {} of {} verified\n", r.proofsVerified, r.proofsVerified + r.proofsFailed.size());
    for (const auto& p : r.proofsFailed) fmt::print("  proof NOT VERIFIED: {}\n", p);
    for (const auto& id : r.differing) fmt::print("  counted with another leaf than the receipt held: {}\n", id);
    for (const auto& m : r.missing) fmt::print("  missing {}: {}\n", m.sessionId, m.reason);
    for (const auto& id : r.countedNotHeld) fmt::print("  counted, not held here: {}\n", id);
  }
  fmt::print("\n{}\n", verified ? "Every root and proof verified." : "Verification FAILED.");
}

constexpr const char* kEarningsHelp =
    "Reports, per reward epoch, what it counted of the receipts this node holds (its receipt files,\n"
    "tunnel increments and the outbox's pending and refused entries), and checks here every root and\n"
    "proof: the relay's root over its receipts, the allocation's root against the leaves the control\n"
    "plane lists, and a Merkle proof of each counted receipt against the epoch's root. It makes one\n"
    "request per counted receipt (GET /api/rewards/proof), besides the epoch list, the leaf pages and\n"
    "one look-up per missing receipt. Only the newest 100 epochs are reachable; --epoch checks the\n"
    "epoch it names even when no receipt held here falls in its window.\n"
    "\n"
    "Missing receipts give their reason: pending (still in the outbox), refused: TEXT (the refusal\n"
    "kept with it), arrived after the epoch (stored by the control plane after the epoch was made, or\n"
    "refused for that), never received.\n"
    "\n"
    "--json prints one object: relayId, receiptsHeld, unreadableFiles, verified, and epochs: a list of\n"
    "{epochId, startedAtUnix, endedAtUnix, startedAt, endedAt (RFC 3339), committed, receiptsHeld,\n"
    "receiptsCounted, paid, billableBytes, rewardRaw, solanaWallet, receiptsRoot (the allocation's),\n"
    "listedRoot (over the leaves listed), localRoot (over the receipts held that were sent), rootVerified,\n"
    "rootProblems [text], proofsVerified, proofsFailed [\"ID: why\"], missing [{sessionId, reason}],\n"
    "countedNotHeld [ID], differing [ID], verified}.\n"
    "\n"
    "Exit status: 0 every root and proof verified (missing receipts with their reasons are no failure),\n"
    "1 a root or proof did not verify, 2 a bad command line, 3 no answer or a refusal from the control\n"
    "plane, an --epoch it does not list, or an unreadable receipt folder or configuration.\n";

// stdout is flushed before the error is logged, so text already printed is not held back behind
// it. The command then exits with kExitTrouble.
int trouble(const Error& e, const std::string& controlURL) {
  hintUnanswered(e, controlURL);
  std::fflush(stdout);
  log::line(e.message());
  return kExitTrouble;
}

}  // namespace

// Builds the settings from flags, then the config, then defaults. It reads the holdings, fetches
// the epoch list and checks each epoch that has receipts in its window. It prints text or JSON and
// exits 0 or 1 by verification; control plane and setup failures exit 3.
int showNodeEarnings(const Context& ctx, Args args) {
  FlagSet flags("node earnings");
  std::string& configPath = flags.string("config", config::DefaultNodeConfigPath(), "node config path");
  std::string& control = flags.string("control", "", "control plane URL");
  std::string& relayId = flags.string("relay-id", "", "relay id");
  std::string& receiptDir = flags.string("receipt-dir", "", "receipt folder (default: the config's)");
  std::string& epochId = flags.string("epoch", "", "only this reward epoch (default: every epoch)");
  bool& asJSON = flags.boolean("json", false, "print the report as one JSON object");
  for (const auto& a : args) {
    // The long help goes to stderr before parsing, and only once, however many help flags are
    // given.
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kEarningsHelp, stderr);
      std::fputc('\n', stderr);
      break;
    }
  }
  if (auto code = parseFlags(flags, args)) return *code;

  auto file = config::LoadNode(configPath);
  // A config that fails to load is tolerated only when the relay id and the receipt folder are
  // both given as flags.
  if (!file && (relayId.empty() || receiptDir.empty())) {
    log::line(file.error().message());
    return kExitTrouble;
  }
  const config::NodeConfig node = file ? *file : config::NodeConfig{};
  const std::string id = api::firstNonEmpty(relayId, node.id);
  if (id.empty()) {
    log::line("relay id is required; run `vorl node init` or pass -relay-id");
    return kExitUsage;
  }
  const std::string dir =
      api::firstNonEmpty(receiptDir, node.receiptDir, config::DefaultNodeConfigFor(configPath).receiptDir);
  const std::string controlURL = api::firstNonEmpty(control, node.controlUrl, kDefaultControlURL);

  auto holdings = readHeldReceipts(dir, id);
  if (!holdings) {
    log::line(holdings.error().message());
    return kExitTrouble;
  }

  ControlPlane cp(ctx, controlURL);
  std::vector<protocol::RewardEpoch> epochs;
  if (auto st = cp.getRecords("/api/rewards/epochs?limit=" + std::to_string(kEpochListMax), epochs); !st) {
    return trouble(st.error(), controlURL);
  }
  if (!epochId.empty()) {
    // --epoch narrows the list to that id, which can only be found among the newest kEpochListMax
    // epochs.
    std::erase_if(epochs, [&](const protocol::RewardEpoch& e) { return e.epochId != epochId; });
    if (epochs.empty()) {
      log::printf("epoch {} not found among the newest {} reward epochs", epochId, kEpochListMax);
      return kExitTrouble;
    }
  }
  // Epochs sort by start time, with the id breaking ties, so reports come out in time order.
  std::sort(epochs.begin(), epochs.end(), [](const protocol::RewardEpoch& a, const protocol::RewardEpoch& b) {
    return std::tie(a.startedAtUnix, a.epochId) < std::tie(b.startedAtUnix, b.epochId);
  });

  std::vector<EpochReport> reports;
  bool verified = true;
  for (const auto& e : epochs) {
    std::vector<const HeldReceipt*> inWindow;
    for (const auto& h : holdings->receipts) {
      // Both window ends are inclusive on the receipt's end time, so a receipt ending exactly on a
      // boundary two epochs share falls in both.
      if (h.receipt.endedAtUnix >= e.startedAtUnix && h.receipt.endedAtUnix <= e.endedAtUnix) inWindow.push_back(&h);
    }
    // A named epoch is checked even when no receipt held here falls in it.
    if (inWindow.empty() && epochId.empty()) continue;
    // inWindow keeps the holdings' session id order that checkEpoch expects.
    auto rep = checkEpoch(cp, e, id, inWindow);
    if (!rep) return trouble(rep.error(), controlURL);
    // A single failing epoch fails the run, but every epoch is still reported.
    verified = verified && rep->verified();
    reports.push_back(std::move(*rep));
  }

  if (asJSON) {
    printJSON(reportJSON(id, reports, verified, *holdings).dump());
  } else {
    printText(id, reports, verified, *holdings);
    std::fflush(stdout);
  }
  return verified ? kExitOk : kExitFailure;
}

}  // namespace vorl::cli
