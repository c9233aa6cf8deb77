/*
 * Checks the earnings helpers that compare a relay's own receipts with what a reward listing
 * counted. readHeldReceipts walks a receipt folder and its outbox and returns each receipt of the
 * given relay as sent, pending or refused, together with any kept reason. It also counts
 * unreadable files and receipts of other relays. missingReason explains why a held receipt is
 * absent from a listing, and diffLeaves sorts held and listed leaf hashes into groups of session
 * ids. rootOfListed rebuilds the Merkle root from a listing so it can be compared with the root an
 * epoch commits to.
 */
#include "cli/node_earnings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounting/receipt_file.h"
#include "economy/economy.h"
#include "merkle/merkle.h"

namespace vorl::cli {
namespace {

namespace fs = std::filesystem;
using accounting::SessionReceipt;

// Every field, the signature included, depends only on the id, relay and end time, so equal
// arguments give equal receipts and equal leaf hashes.
SessionReceipt receipt(std::string sessionId, std::string relayId = "relay-1", std::int64_t end = 1000) {
  SessionReceipt r;
  r.sessionId = std::move(sessionId);
  r.relayId = std::move(relayId);
  r.clientPubKey = "client-key";
  r.target = "wireguard";
  r.startedAtUnix = end - 10;
  r.endedAtUnix = end;
  r.bytesIn = 100;
  r.bytesOut = 200;
  r.relayPubKey = "relay-key";
  r.signature = "sig-" + r.sessionId;
  return r;
}

// Parent folders are created first, so a file can be placed anywhere in the tree.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ReceiptFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of the suite apart, and removing the folder first
    // clears anything left by an earlier run.
    dir_ = fs::temp_directory_path() / ("earnings-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes through WriteReceiptFile, so each file has the name and format that readHeldReceipts
  // reads.
  void write(const SessionReceipt& r) { ASSERT_TRUE(accounting::WriteReceiptFile(dir_.string(), r)); }
  fs::path dir_;
};

// Every kind of entry the folder holds, each read once with its state.
TEST_F(ReceiptFolder, ReadsReceiptsIncrementsAndOutboxEntriesWithTheirStates) {
  for (const char* id : {"sent", "tun", "tun-2", "pend", "late", "bad"}) write(receipt(id));
  write(receipt("theirs", "relay-2"));
  // Ledger files are no receipts; a garbled file is counted, a write in progress skipped.
  writeText(dir_ / "wireguard-wg0.ledger.json", "{\"sessions\":[]}\n");
  writeText(dir_ / "garbled.json", "{not json");
  writeText(dir_ / ".tun-3.json.tmp-1", "{");
  // An outbox entry is a hard link to ID.json. A pending name puts a numeric prefix before the id,
  // and a rejected name is the bare id, with an optional .reason file beside it.
  const fs::path pending = dir_ / "outbox" / "pending";
  const fs::path rejected = dir_ / "outbox" / "rejected";
  fs::create_directories(pending);
  fs::create_directories(rejected);
  fs::create_hard_link(dir_ / "pend.json", pending / "00000000000000000007-pend");
  fs::create_hard_link(dir_ / "late.json", rejected / "late");
  writeText(rejected / "late.reason", "400 Bad Request: receipt arrived after its epoch was created\n");
  fs::create_hard_link(dir_ / "bad.json", rejected / "bad");
  writeText(rejected / "bad.reason", "400 Bad Request: receipt starts after it ends");
  // Set aside by an older ledger moving in: no ID.json beside it.
  accounting::SessionReceipt old = receipt("old");
  writeText(rejected / "old", accounting::ReceiptFileText(old));

  // Expected: the garbled file is the only unreadable one, the ledger and the temporary file are
  // not counted at all, and relay-2's receipt counts as another relay's.
  auto held = readHeldReceipts(dir_.string(), "relay-1");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->unreadable, 1u);
  EXPECT_EQ(held->otherRelay, 1u);
  struct Want {
    std::string id;
    HeldState state;
    std::string reason;
  };
  // Results come sorted by session id. Each receipt appears once, with its outbox state ahead of
  // the sent state its ID.json would give. The trailing newline of a reason is dropped, and a
  // rejected entry without a reason file gets a fixed placeholder.
  const std::vector<Want> want = {
      {"bad", HeldState::Refused, "400 Bad Request: receipt starts after it ends"},
      {"late", HeldState::Refused, "400 Bad Request: receipt arrived after its epoch was created"},
      {"old", HeldState::Refused, "(no reason kept)"},
      {"pend", HeldState::Pending, ""},
      {"sent", HeldState::Sent, ""},
      {"tun", HeldState::Sent, ""},
      {"tun-2", HeldState::Sent, ""},
  };
  ASSERT_EQ(held->receipts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const HeldReceipt& h = held->receipts[i];
    EXPECT_EQ(h.receipt.sessionId, want[i].id);
    EXPECT_EQ(h.state, want[i].state) << want[i].id;
    EXPECT_EQ(h.reason, want[i].reason) << want[i].id;
  }
  // The rejected entry with no ID.json beside it is read in full from the outbox file itself.
  EXPECT_EQ(held->receipts[2].receipt, old);

  // A folder that does not exist gives success with no receipts rather than an error.
  auto none = readHeldReceipts((dir_ / "missing").string(), "relay-1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->receipts.empty());
}

TEST(NodeEarnings, MissingReceiptsGetTheirReason) {
  // A refused receipt counts as late only when its reason, with or without a leading status line,
  // is exactly the late-epoch text. A sent receipt the epoch stored arrived late, and one it did
  // not store was never received. Pending stays pending whatever stored says.
  struct Case {
    HeldState state;
    std::string reason;
    bool stored;
    std::string want;
  } cases[] = {
      {HeldState::Pending, "", false, "pending"},
      {HeldState::Pending, "", true, "pending"},
      {HeldState::Refused, "400 Bad Request: receipt starts after it ends", false,
       "refused: 400 Bad Request: receipt starts after it ends"},
      {HeldState::Refused, "400 Bad Request: receipt arrived after its epoch was created", false,
       "arrived after the epoch"},
      {HeldState::Refused, "receipt arrived after its epoch was created", false, "arrived after the epoch"},
      // Only the whole refusal text tells a late receipt.
      {HeldState::Refused, "400 Bad Request: receipt arrived after its epoch was created, twice", false,
       "refused: 400 Bad Request: receipt arrived after its epoch was created, twice"},
      {HeldState::Sent, "", true, "arrived after the epoch"},
      {HeldState::Sent, "", false, "never received"},
  };
  for (const auto& c : cases) {
    HeldReceipt h{receipt("s"), c.state, c.reason};
    EXPECT_EQ(missingReason(h, c.stored), c.want) << c.reason << " stored=" << c.stored;
  }
}

// The held receipts against a listing that counted some, left one out,
// counted one not held, one with another leaf and one with a broken hash.
TEST(NodeEarnings, LeafDifferenceFindsEachKindOfMismatch) {
  // Held leaves come from receipts ending at 1000; c is listed with the hash of its receipt ending
  // at 999, so the id matches but the hash does not.
  auto leaf = [](const std::string& id) { return HeldLeaf{id, economy::ReceiptLeafHash(receipt(id))}; };
  auto listed = [](const std::string& id, const std::string& hex) { return protocol::ReceiptLeaf{id, 0, hex}; };
  const std::vector<HeldLeaf> held = {leaf("a"), leaf("b"), leaf("c"), leaf("e"), leaf("f")};
  // b and e match; d and g carry a's hash yet count as listed but not held, so matching goes by
  // id. f's hash is not hex, and a is never listed.
  const std::vector<protocol::ReceiptLeaf> list = {
      listed("b", merkle::toHex(held[1].leafHash)),
      listed("c", merkle::toHex(economy::ReceiptLeafHash(receipt("c", "relay-1", 999)))),
      listed("d", merkle::toHex(held[0].leafHash)),
      listed("e", merkle::toHex(held[3].leafHash)),
      listed("f", "zz"),
      listed("g", merkle::toHex(held[0].leafHash)),
  };
  const LeafDifference d = diffLeaves(held, list);
  EXPECT_EQ(d.counted, (std::vector<std::string>{"b", "e"}));
  EXPECT_EQ(d.notCounted, (std::vector<std::string>{"a"}));
  EXPECT_EQ(d.countedNotHeld, (std::vector<std::string>{"d", "g"}));
  EXPECT_EQ(d.differing, (std::vector<std::string>{"c"}));
  EXPECT_EQ(d.malformed, (std::vector<std::string>{"f"}));
  // One malformed hash is enough for rootOfListed to give no root.
  EXPECT_FALSE(rootOfListed(list));

  // An empty listing leaves every held leaf not counted.
  const LeafDifference same = diffLeaves(held, {});
  EXPECT_EQ(same.notCounted.size(), held.size());
}

// The root recomputed from a listing is the allocation's root the epoch
// commits to, with session ids whose byte order is not their number's.
TEST(NodeEarnings, ListedRootIsTheAllocationsRoot) {
  // Byte order of these ids (S-2, s-1, s-10, s-9) differs from their numeric order, and the
  // relay-0 receipt must stay out of relay-1's allocation for the roots to match.
  std::vector<SessionReceipt> receipts = {receipt("s-9"), receipt("s-10"), receipt("s-1"), receipt("S-2"),
                                          receipt("x", "relay-0")};
  protocol::RewardEpoch epoch;
  epoch.allocations.push_back(protocol::RewardAllocation{.relayId = "relay-1"});
  std::vector<economy::CountedReceipt> counted;
  for (const auto& r : receipts) counted.push_back({r.relayId, r.sessionId, economy::ReceiptLeafHash(r)});
  // CommitReceipts fills the receiptsRoot of relay-1's allocation from the counted receipts of
  // that relay.
  economy::CommitReceipts(epoch, counted);

  std::vector<protocol::ReceiptLeaf> list;
  // The listing is given in byte order of the ids, the order the tree is built in.
  for (const char* id : {"S-2", "s-1", "s-10", "s-9"}) {
    list.push_back({id, 0, merkle::toHex(economy::ReceiptLeafHash(receipt(id)))});
  }
  auto root = rootOfListed(list);
  ASSERT_TRUE(root);
  EXPECT_EQ(merkle::toHex(*root), epoch.allocations[0].receiptsRoot);
  std::swap(list[2], list[3]);  // numeric order is not the tree's
  // The swap must change the root, so rootOfListed keeps the listing's order and does not sort it.
  EXPECT_NE(merkle::toHex(*rootOfListed(list)), epoch.allocations[0].receiptsRoot);
}

TEST(NodeEarnings, TimesReadAsRFC3339) {
  // Times print in UTC with a Z suffix and no fraction; zero is the start of the Unix epoch.
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(1797379200), "2026-12-16T00:00:00Z");
}

}  // namespace
}  // namespace vorl::cli
