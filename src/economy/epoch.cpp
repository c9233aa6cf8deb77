/*
 * Turns session receipts and stake declarations into a reward epoch, then commits the epoch to a
 * Merkle tree of the receipts it counted. BuildRewardEpoch checks the request and keeps the latest
 * verified stake per relay in the epoch's mint. It sums billable bytes per relay over receipts
 * that end in the window, then walks the relays in byte order, either allocating a reward or
 * listing the relay as unpaid. CommitReceipts sorts the counted receipts so that each relay's
 * leaves form one run, and it sets the epoch's root and each allocation's root from the same leaf
 * hashes.
 */
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "economy/amount.h"
#include "economy/economy.h"

namespace vorl::economy {

namespace {

// A reward is bytes times the rate, shifted right by 30: 2^29 bytes at a rate of 10 gives 5, while
// 100 bytes at a rate of 1000 gives 100000 >> 30 = 0.
constexpr unsigned kGiBShift = 30;  // rates are per 2^30 bytes

using StakeTable = std::unordered_map<std::string_view, const protocol::StakeDeclaration*>;
using UsageTable = std::unordered_map<std::string_view, std::uint64_t>;

// The latest verified declaration per relay in the mint; an equal timestamp
// keeps the one seen first.
StakeTable latestStakesByRelay(std::span<const protocol::StakeDeclaration> stakes, std::string_view mint) {
  // Keys and values point into `stakes`, so the table is valid only while that span's elements
  // live.
  StakeTable latest;
  for (const auto& d : stakes) {
    if (d.tokenMint != mint || d.status != "verified") continue;
    auto [it, inserted] = latest.try_emplace(d.relayId, &d);
    if (!inserted && d.timestamp > it->second->timestamp) it->second = &d;
  }
  return latest;
}

// Billable bytes per relay over the receipts that end inside [start, end].
UsageTable usageByRelay(std::span<const accounting::SessionReceipt> receipts, std::int64_t start, std::int64_t end) {
  UsageTable usage;
  usage.reserve(1024);
  for (const auto& r : receipts) {
    // Both bounds are inclusive, and only a receipt's end time decides; a session that began
    // before start still counts in full.
    if (r.endedAtUnix < start || r.endedAtUnix > end) continue;
    auto& total = usage[r.relayId];
    total = AddSaturating(total, AddSaturating(r.bytesIn, r.bytesOut));
  }
  return usage;
}

}  // namespace

std::string_view EffectiveMint(const protocol::CreateRewardEpochRequest& request) {
  return request.tokenMint.empty() ? DefaultTokenMint : std::string_view(request.tokenMint);
}

Status CheckRewardEpochRequest(const protocol::CreateRewardEpochRequest& request) {
  if (request.epochId.empty()) return fail("epochId is required");
  if (request.startedAtUnix >= request.endedAtUnix) {
    return fail("endedAtUnix must be greater than startedAtUnix");
  }
  const auto rate = parseAmount(request.rewardPerGiBRaw);
  if (!rate || rate->is_zero()) return fail("rewardPerGiBRaw must be a positive raw token amount");
  if (!parseAmount(request.minimumStakeRaw)) return fail("minimumStakeRaw must be a non-negative raw token amount");
  return {};
}

Result<protocol::RewardEpoch> BuildRewardEpoch(std::span<const accounting::SessionReceipt> receipts,
                                               std::span<const protocol::StakeDeclaration> stakes,
                                               const protocol::CreateRewardEpochRequest& request) {
  if (auto checked = CheckRewardEpochRequest(request); !checked) return fail(checked.error());
  const std::string_view mint = EffectiveMint(request);
  // CheckRewardEpochRequest has already shown that both texts parse, so rate and minimum hold a
  // value wherever they are dereferenced below.
  const auto rate = parseAmount(request.rewardPerGiBRaw);
  const auto minimum = parseAmount(request.minimumStakeRaw);

  const StakeTable latest = latestStakesByRelay(stakes, mint);
  const UsageTable usage = usageByRelay(receipts, request.startedAtUnix, request.endedAtUnix);

  // string_view compares like memcmp: byte order, bytes unsigned.
  std::vector<std::pair<std::string_view, std::uint64_t>> relays(usage.begin(), usage.end());
  // Relay ids are unique map keys, so the pairs sort by id alone, and the allocation and unpaid
  // lists do not depend on hash order.
  std::sort(relays.begin(), relays.end());

  protocol::RewardEpoch epoch;
  epoch.epochId = request.epochId;
  epoch.startedAtUnix = request.startedAtUnix;
  epoch.endedAtUnix = request.endedAtUnix;
  epoch.tokenMint = std::string(mint);
  epoch.rewardPerGiBRaw = request.rewardPerGiBRaw;
  epoch.minimumStakeRaw = request.minimumStakeRaw;

  Amount total = 0;
  auto unpaid = [&](std::string_view relayId, std::uint64_t bytes, std::string_view reason) {
    epoch.unpaid.push_back({std::string(relayId), bytes, std::string(reason)});
  };
  for (const auto& [relayId, bytes] : relays) {
    const auto found = latest.find(relayId);
    if (found == latest.end()) {
      unpaid(relayId, bytes, kUnpaidNoStake);
      continue;
    }
    const protocol::StakeDeclaration& stake = *found->second;
    const auto amount = parseAmount(stake.amountRaw);
    // A stake whose amountRaw does not parse is reported as below the minimum, not as missing.
    if (!amount || *amount < *minimum) {
      unpaid(relayId, bytes, kUnpaidStakeBelowMinimum);
      continue;
    }
    // The product is exact in Amount, so large byte counts cannot overflow before the shift
    // truncates toward zero.
    const Amount reward = (Amount(bytes) * *rate) >> kGiBShift;
    if (reward.is_zero()) {
      unpaid(relayId, bytes, kUnpaidRewardZero);
      continue;
    }
    total += reward;
    epoch.allocations.push_back(protocol::RewardAllocation{
        .relayId = std::string(relayId),
        .solanaWallet = stake.solanaWallet,
        .billableBytes = bytes,
        .stakeAmountRaw = stake.amountRaw,
        .rewardRaw = canonicalAmount(reward),
    });
  }
  epoch.totalRewardRaw = canonicalAmount(total);
  return epoch;
}

std::string ReceiptLeafText(const accounting::SessionReceipt& receipt) {
  std::string leaf = accounting::Message(receipt);
  leaf.reserve(leaf.size() + 1 + receipt.signature.size());
  leaf.push_back('\n');
  leaf.append(receipt.signature);
  return leaf;
}

merkle::Digest ReceiptLeafHash(const accounting::SessionReceipt& receipt) {
  return merkle::leafHash(ReceiptLeafText(receipt));
}

// Sorts the caller's vector in place, so after the call `counted` is in tree order and its
// positions match the leaf indexes in `hashes`.
std::vector<merkle::Digest> CommitReceipts(protocol::RewardEpoch& epoch, std::vector<CountedReceipt>& counted) {
  // string_view compares like memcmp: byte order, bytes unsigned.
  std::sort(counted.begin(), counted.end(), [](const CountedReceipt& a, const CountedReceipt& b) {
    if (const int c = a.relayId.compare(b.relayId); c != 0) return c < 0;
    return a.sessionId < b.sessionId;
  });
  std::vector<merkle::Digest> hashes;
  hashes.reserve(counted.size());
  for (const CountedReceipt& c : counted) hashes.push_back(c.leafHash);
  // The tree over the run roots is the tree itself.
  std::vector<merkle::Digest> runs = merkle::runRoots(hashes);
  epoch.receiptCount = counted.size();
  epoch.receiptsRoot = merkle::toHex(merkle::rootOf(runs));
  for (protocol::RewardAllocation& a : epoch.allocations) {
    auto before = [](const CountedReceipt& c, std::string_view relay) { return c.relayId < relay; };
    // The binary search on relayId relies on the sort above; the forward scan then finds where
    // that relay's run ends.
    const auto from = std::lower_bound(counted.begin(), counted.end(), std::string_view(a.relayId), before);
    auto to = from;
    while (to != counted.end() && to->relayId == a.relayId) ++to;
    const auto at = static_cast<std::size_t>(from - counted.begin());
    const auto n = static_cast<std::size_t>(to - from);
    a.receiptCount = n;
    // Each allocation's root is computed over its own slice of the leaf hashes, `n` leaves
    // starting at index `at`.
    a.receiptsRoot = merkle::toHex(merkle::rootOf(std::span<const merkle::Digest>(hashes).subspan(at, n)));
  }
  return runs;
}

}  // namespace vorl::economy
