/*
 * Tests for BuildRewardEpoch, which turns session receipts and stake declarations into a reward
 * epoch for one request. The helpers receipt, stake and request build inputs with only the fields
 * a test varies, and request fixes the window at 1000 to 2000. Each test then checks one rule: how
 * a stake is chosen, the inclusive window read from the end time, the order of request errors,
 * byte order of relay ids, and exact big-number arithmetic with saturating byte sums. The worked
 * example checks a whole epoch at once, unpaid reasons included.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "economy/economy.h"
#include "protocol/codec.h"

namespace vorl::economy {
namespace {

using accounting::SessionReceipt;
using protocol::CreateRewardEpochRequest;
using protocol::RewardAllocation;
using protocol::RewardEpoch;
using protocol::StakeDeclaration;

// 2^30 bytes; a reward is rate times billable bytes divided by this, rounded down.
constexpr std::uint64_t GiB = 1073741824;

// Billable bytes are bytesIn plus bytesOut; startedAt defaults to 0 because the window tests show
// only endedAtUnix decides inclusion.
SessionReceipt receipt(std::string relay, std::int64_t endedAt, std::uint64_t in, std::uint64_t out = 0,
                       std::int64_t startedAt = 0) {
  SessionReceipt r;
  // The id joins relay and end time, so each receipt in these tests gets a distinct id.
  r.sessionId = "s-" + relay + "-" + std::to_string(endedAt);
  r.relayId = std::move(relay);
  r.startedAtUnix = startedAt;
  r.endedAtUnix = endedAt;
  r.bytesIn = in;
  r.bytesOut = out;
  return r;
}

// The amount stays text so signed, padded and unparsable amounts can be declared; the mint
// defaults to the one an empty request mint resolves to.
StakeDeclaration stake(std::string relay, std::string amount, std::string status, std::int64_t timestamp,
                       std::string wallet, std::string mint = std::string(DefaultTokenMint)) {
  StakeDeclaration d;
  d.relayId = std::move(relay);
  d.solanaWallet = std::move(wallet);
  d.tokenMint = std::move(mint);
  d.amountRaw = std::move(amount);
  d.status = std::move(status);
  d.timestamp = timestamp;
  return d;
}

// An empty mint is left to BuildRewardEpoch, which resolves it to DefaultTokenMint as
// SelectsTheLatestVerifiedStakeInTheMint checks.
CreateRewardEpochRequest request(std::string rate, std::string minimum, std::string mint = "") {
  return CreateRewardEpochRequest{
      .epochId = "epoch-1",
      .startedAtUnix = 1000,
      .endedAtUnix = 2000,
      .tokenMint = std::move(mint),
      .rewardPerGiBRaw = std::move(rate),
      .minimumStakeRaw = std::move(minimum),
  };
}

TEST(BuildRewardEpoch, WorkedExample) {
  // Per relay the latest verified row in the mint is kept: B's 400 at time 20 replaces 700, A ties
  // at time 5 so 900 from WA1 stays, and C has only a declared row.
  const std::vector<StakeDeclaration> stakes = {
      stake("B", "700", "verified", 10, "WB1"),
      stake("B", "400", "verified", 20, "WB2"),  // newer and smaller: drops B below the minimum
      stake("A", "900", "verified", 5, "WA1"),
      stake("A", "950", "verified", 5, "WA2"),  // equal timestamp: the earlier row stays
      stake("C", "5000", "declared", 30, "WC"),
      stake("E", "500", "verified", 1, "WE"),
      stake("F", "600", "verified", 1, "WF"),
  };
  // Only receipts ending inside 1000..2000 count: A gets 1.5 GiB at 1500 plus 0.5 GiB at 2000,
  // dropping the 999 bytes at 2001, so 2 GiB; B's receipt at exactly 1000 still counts.
  const std::vector<SessionReceipt> receipts = {
      receipt("A", 1500, GiB, GiB / 2), receipt("A", 2000, 0, GiB / 2), receipt("A", 2001, 999),
      receipt("B", 1000, GiB),          receipt("C", 1200, GiB),        receipt("E", 1700, GiB, GiB / 2),
      receipt("F", 1800, 300000000),
  };
  auto epoch = BuildRewardEpoch(receipts, stakes, request("3", "500"));
  ASSERT_TRUE(epoch.has_value()) << epoch.error().message();

  // A earns 3 * 2 = 6 and E earns 3 * 1.5 = 4.5, rounded down to 4, so the total is 10; E's stake
  // of 500 equals the minimum and passes. F's 300000000 bytes give 900000000 / 2^30, below one, so
  // F is listed unpaid. Unpaid rows keep their bytes and are sorted by relay id like the
  // allocations.
  const RewardEpoch expected{
      .epochId = "epoch-1",
      .startedAtUnix = 1000,
      .endedAtUnix = 2000,
      .tokenMint = std::string(DefaultTokenMint),
      .rewardPerGiBRaw = "3",
      .minimumStakeRaw = "500",
      .totalRewardRaw = "10",
      .allocations =
          {
              RewardAllocation{"A", "WA1", 2147483648, "900", "6"},
              RewardAllocation{"E", "WE", 1610612736, "500", "4"},
          },
      .createdAt = "",
      .unpaid =
          {
              {"B", 1073741824, "stake below the minimum"},
              {"C", 1073741824, "no verified stake in this mint"},
              {"F", 300000000, "reward rounds to zero"},
          },
  };
  EXPECT_EQ(*epoch, expected);
}

// Each case is valid up to the check it breaks, so the expected message also proves that the
// earlier checks ran first: id, then window, then rate, then minimum.
TEST(BuildRewardEpoch, RequestErrorsInTheirOrder) {
  const struct {
    CreateRewardEpochRequest req;
    const char* error;
  } cases[] = {
      {{"", 5, 5, "", "0", ""}, "epochId is required"},  // before the window is looked at
      {{"e", 2000, 2000, "", "0", ""}, "endedAtUnix must be greater than startedAtUnix"},
      {{"e", 2001, 2000, "", "3", "1"}, "endedAtUnix must be greater than startedAtUnix"},
      {{"e", 1, 2, "", "0", ""}, "rewardPerGiBRaw must be a positive raw token amount"},
      {{"e", 1, 2, "", "-1", "1"}, "rewardPerGiBRaw must be a positive raw token amount"},
      {{"e", 1, 2, "", "", "1"}, "rewardPerGiBRaw must be a positive raw token amount"},
      {{"e", 1, 2, "", "1.5", "1"}, "rewardPerGiBRaw must be a positive raw token amount"},
      {{"e", 1, 2, "", "3", ""}, "minimumStakeRaw must be a non-negative raw token amount"},
      {{"e", 1, 2, "", "3", "-1"}, "minimumStakeRaw must be a non-negative raw token amount"},
  };
  for (const auto& c : cases) {
    // With no receipts or stakes the request alone decides the outcome.
    auto epoch = BuildRewardEpoch({}, {}, c.req);
    ASSERT_FALSE(epoch.has_value()) << c.error;
    EXPECT_EQ(epoch.error().message(), c.error);
  }
  // A blank of spaces is an id, and a minimum of zero is allowed.
  EXPECT_TRUE(BuildRewardEpoch({}, {}, {" ", 1, 2, "", " 3 ", "0"}).has_value());
}

TEST(BuildRewardEpoch, NothingEarnedIsAnEmptyListAndZero) {
  // A's only stake is declared and B's receipt ends at 999, before the window, so no relay earns
  // anything.
  const std::vector<StakeDeclaration> stakes = {stake("A", "900", "declared", 1, "WA")};
  const std::vector<SessionReceipt> receipts = {receipt("A", 1500, GiB), receipt("B", 999, GiB)};
  auto epoch = BuildRewardEpoch(receipts, stakes, request("3", "0"));
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(epoch->totalRewardRaw, "0");
  EXPECT_TRUE(epoch->allocations.empty());
  const std::string json = protocol::encode(*epoch);
  // The encoder writes the empty allocation list as [] rather than leaving the member out.
  EXPECT_NE(json.find(R"("totalRewardRaw":"0","allocations":[])"), std::string::npos) << json;
}

TEST(BuildRewardEpoch, SelectsTheLatestVerifiedStakeInTheMint) {
  const std::string other = "So11111111111111111111111111111111111111112";
  // Among A's rows, the declared one, the one whose status is "Verified" in another case and the
  // one in another mint are all skipped, so the newest remaining verified row is 100 at time 20,
  // which meets the minimum of 100 exactly.
  const std::vector<StakeDeclaration> stakes = {
      stake("A", "100", "verified", 20, "WA-new"),  // newest, though listed first
      stake("A", "900", "verified", 10, "WA-old"),  stake("A", "999", "declared", 30, "WA-declared"),
      stake("A", "999", "Verified", 40, "WA-case"), stake("A", "999", "verified", 50, "WA-other-mint", other),
      stake("B", "+0900", "verified", 1, "WB"),  // echoed exactly as stored
      stake("C", "lots", "verified", 1, "WC"),   // unparsable: earns nothing
      stake("D", "100", "verified", 1, "WD"),
  };
  const std::vector<SessionReceipt> receipts = {receipt("A", 1500, GiB), receipt("B", 1500, GiB),
                                                receipt("C", 1500, GiB), receipt("D", 1500, GiB)};
  // An empty request mint and the explicit default give the same epoch, and the epoch reports the
  // resolved mint.
  for (const std::string& mint : {std::string(), std::string(DefaultTokenMint)}) {
    auto epoch = BuildRewardEpoch(receipts, stakes, request("7", "100", mint));
    ASSERT_TRUE(epoch.has_value());
    EXPECT_EQ(epoch->tokenMint, DefaultTokenMint);
    const std::vector<RewardAllocation> expected = {
        {"A", "WA-new", GiB, "100", "7"},
        {"B", "WB", GiB, "+0900", "7"},
        {"D", "WD", GiB, "100", "7"},
    };
    EXPECT_EQ(epoch->allocations, expected);
    // Three relays with 1 GiB each at rate 7 give 7 * 3 = 21; C's unparsable stake leaves it out.
    EXPECT_EQ(epoch->totalRewardRaw, "21");
  }
  // Under the other mint only A's declaration there counts.
  auto epoch = BuildRewardEpoch(receipts, stakes, request("7", "100", other));
  ASSERT_TRUE(epoch.has_value());
  ASSERT_EQ(epoch->allocations.size(), 1u);
  EXPECT_EQ(epoch->allocations[0].solanaWallet, "WA-other-mint");
}

TEST(BuildRewardEpoch, WindowIsInclusiveAndReadsOnlyTheEnd) {
  const std::vector<StakeDeclaration> stakes = {stake("A", "1", "verified", 1, "WA")};
  // The 999 and 2001 receipts fall outside; the 1000 and 2000 ones give 2 + 4 = 6 bytes, and
  // starting at 1 does not exclude the latter.
  const std::vector<SessionReceipt> receipts = {
      receipt("A", 999, 1),
      receipt("A", 1000, 2),
      receipt("A", 2000, 4, 0, /*startedAt=*/1),
      receipt("A", 2001, 8),
  };
  // A rate of 2^30 per GiB makes the reward equal the byte count, here 6.
  auto epoch = BuildRewardEpoch(receipts, stakes, request("1073741824", "0"));
  ASSERT_TRUE(epoch.has_value());
  ASSERT_EQ(epoch->allocations.size(), 1u);
  EXPECT_EQ(epoch->allocations[0].billableBytes, 6u);
  EXPECT_EQ(epoch->allocations[0].rewardRaw, "6");
}

TEST(BuildRewardEpoch, RelaysInByteOrder) {
  // Expected order compares bytes: uppercase before lowercase, "a" before "a0", and the UTF-8 lead
  // byte 0xC3 after every ASCII letter.
  const std::vector<std::string> ids = {"b", "\xc3\xa9", "B", "a", "Z", "a0"};
  std::vector<StakeDeclaration> stakes;
  std::vector<SessionReceipt> receipts;
  for (const auto& id : ids) {
    stakes.push_back(stake(id, "1", "verified", 1, "W" + id));
    receipts.push_back(receipt(id, 1500, GiB));
  }
  auto epoch = BuildRewardEpoch(receipts, stakes, request("1", "1"));
  ASSERT_TRUE(epoch.has_value());
  std::vector<std::string> got;
  for (const auto& a : epoch->allocations) got.push_back(a.relayId);
  EXPECT_EQ(got, (std::vector<std::string>{"B", "Z", "a", "a0", "b", "\xc3\xa9"}));
}

TEST(BuildRewardEpoch, ExactArithmeticBeyond64Bits) {
  const std::vector<StakeDeclaration> stakes = {
      stake("A", "1", "verified", 1, "WA"),
      stake("B", "1", "verified", 1, "WB"),
      stake("C", "1", "verified", 1, "WC"),
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A's 3 GiB gives 3 * rate exactly and B's half GiB gives rate / 2 with its half dropped. C's
  // first receipt already overflows, and the second adds more, so C stays at 2^64 - 1 bytes.
  const std::vector<SessionReceipt> receipts = {
      receipt("A", 1500, 3 * GiB),
      receipt("B", 1500, GiB / 2),
      // A sum past 2^64 saturates instead of wrapping round to almost nothing.
      receipt("C", 1500, max, 1),
      receipt("C", 1600, max, max),
  };
  auto epoch = BuildRewardEpoch(receipts, stakes, request("1234567890123456789012345678901234567891", "1"));
  ASSERT_TRUE(epoch.has_value());
  ASSERT_EQ(epoch->allocations.size(), 3u);
  EXPECT_EQ(epoch->allocations[0].rewardRaw, "3703703670370370367037037036703703703673");
  EXPECT_EQ(epoch->allocations[1].rewardRaw, "617283945061728394506172839450617283945");  // rounded down
  EXPECT_EQ(epoch->allocations[2].billableBytes, max);
  // (2^64 - 1) * rate / 2^30, rounded down.
  EXPECT_EQ(epoch->allocations[2].rewardRaw, "21209714851087873243959006378543501765493920792996");
  EXPECT_EQ(epoch->totalRewardRaw, "21209714855408860859391105140086711641648241780614");

  // C's two receipts alone at rate 1: (2^64 - 1) / 2^30 is just under 2^34 = 17179869184, so it
  // rounds down to 17179869183.
  auto one = BuildRewardEpoch({receipts.data() + 2, 2}, stakes, request("1", "0"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->allocations.at(0).rewardRaw, "17179869183");
  EXPECT_EQ(one->totalRewardRaw, "17179869183");
}

}  // namespace
}  // namespace vorl::economy
