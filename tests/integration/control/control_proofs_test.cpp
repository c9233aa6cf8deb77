// What a reward epoch commits to, checked from outside: roots the test
// computes itself from the listed receipts, a proof of every counted receipt,
// and pages of one relay's leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "merkle/merkle.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/loopback_server.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

using accounting::SessionReceipt;

template <class T>
T decoded(const HttpResult& r) {
  T value{};
  auto st = protocol::decode(r.body, value);
  EXPECT_TRUE(st) << (st ? "" : st.error().message()) << " in " << r.body;
  return value;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A receipt's leaf written out from its fields: the signed text, a line feed
// and the signature.
std::string leafText(const SessionReceipt& r) {
  std::ostringstream s;
  s << "session-receipt\n"
    << r.sessionId << '\n'
    << r.relayId << '\n'
    << r.clientPubKey << '\n'
    << r.target << '\n'
    << r.startedAtUnix << '\n'
    << r.endedAtUnix << '\n'
    << r.bytesIn << '\n'
    << r.bytesOut << '\n'
    << r.relayPubKey << '\n'
    << r.signature;
  return s.str();
}

// A query value with every byte but letters and digits percent-encoded.
std::string queryValue(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "%";
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

// Tree order: relay id, then session id, compared as unsigned bytes.
bool byteLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}
bool treeLess(const SessionReceipt& a, const SessionReceipt& b) {
  if (a.relayId != b.relayId) return byteLess(a.relayId, b.relayId);
  return byteLess(a.sessionId, b.sessionId);
}

std::string rootHex(const std::vector<SessionReceipt>& ordered) {
  std::vector<merkle::Digest> leaves;
  for (const SessionReceipt& r : ordered) leaves.push_back(merkle::leafHash(leafText(r)));
  return merkle::toHex(merkle::rootOf(leaves));
}

constexpr const char* kEmptyRoot = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Relays "a" and "B" with verified stakes, "c" without; "B" sorts before "a"
// byte-wise but not in most locales, and so do the session ids below.
class ControlProofs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [id, key] : keys) {
      ASSERT_EQ(post("/api/relays/register", protocol::encode(registerRequest(key, id))).status, 200);
      if (id == "c") continue;
      HttpResult stake =
          post("/api/staking/declarations", protocol::encode(stakeDeclaration(key, id, "250000000", "tx-" + id)));
      ASSERT_EQ(stake.status, 200) << stake.body;
      ASSERT_NE(stake.body.find(R"("status":"verified")"), std::string::npos) << stake.body;
    }
    const std::int64_t in = kPaidEnd;
    const struct {
      const char* relay;
      const char* session;
      std::int64_t end;
    } receipts[] = {
        {"a", "s2", in}, {"a", "S1", in},     {"a", "s10", in + 1},    {"a", "\xc3\xa9t\xc3\xa9", in},
        {"a", "s1", in}, {"a", "s1-2", in},   {"a", "late", in + 900}, {"B", "y", in},
        {"B", "x", in},  {"B", "X", in + 50}, {"c", "z", in},
    };
    for (const auto& r : receipts) {
      const std::string body = protocol::encode(receipt(keys.at(r.relay), r.relay, r.session, r.end, 1 << 20, 7));
      // The second post is a resend: accepted, stored once.
      for (int i = 0; i < 2; ++i) ASSERT_EQ(post("/api/accounting/receipts", body).status, 200) << r.session;
    }
  }

  HttpResult get(const std::string& target) { return call(server.port(), "GET", target); }
  HttpResult post(const std::string& target, const std::string& body) {
    return call(server.port(), "POST", target, body);
  }
  protocol::RewardEpoch createEpoch(const std::string& id, std::int64_t start, std::int64_t end) {
    HttpResult r = post("/api/rewards/epochs",
                        protocol::encode(protocol::CreateRewardEpochRequest{id, start, end, "", "1000000", "1"}));
    EXPECT_EQ(r.status, 200) << r.body;
    return decoded<protocol::RewardEpoch>(r);
  }
  // The listed receipts that end inside the window, in tree order.
  std::vector<SessionReceipt> counted(std::int64_t start, std::int64_t end) {
    std::vector<SessionReceipt> out;
    for (auto& r : decoded<std::vector<SessionReceipt>>(get("/api/accounting/receipts?limit=500"))) {
      if (r.endedAtUnix >= start && r.endedAtUnix <= end) out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), treeLess);
    return out;
  }

  const std::string tx = readFile(STAKE_TX_FIXTURE);
  LoopbackServer rpc{[this](const ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("200 OK", tx, "Content-Type: application/json\r\n")};
  }};
  ControlServer server{{"--solana-rpc", rpc.url("/")}};
  std::map<std::string, TestKey> keys{{"a", TestKey::make()}, {"B", TestKey::make()}, {"c", TestKey::make()}};
  // A past window, closed longer than the epoch grace ago.
  const std::int64_t start = kPaidEnd - 100;
  const std::int64_t end = kPaidEnd + 100;
};

TEST_F(ControlProofs, RootsAreTheTreeOverTheCountedReceipts) {
  const protocol::RewardEpoch epoch = createEpoch("e1", start, end);
  const auto ordered = counted(start, end);
  ASSERT_EQ(ordered.size(), 10u);  // "late" ends past the window
  EXPECT_EQ(ordered.front().relayId, "B");
  EXPECT_EQ(epoch.receiptCount, ordered.size());
  EXPECT_EQ(epoch.receiptsRoot, rootHex(ordered));

  // Each paid relay's root is the tree over its receipts alone; "c" has no stake.
  ASSERT_EQ(epoch.allocations.size(), 2u);
  for (const protocol::RewardAllocation& a : epoch.allocations) {
    std::vector<SessionReceipt> own;
    std::copy_if(ordered.begin(), ordered.end(), std::back_inserter(own),
                 [&](const SessionReceipt& r) { return r.relayId == a.relayId; });
    EXPECT_EQ(a.receiptCount, own.size()) << a.relayId;
    EXPECT_EQ(a.receiptsRoot, rootHex(own)) << a.relayId;
  }

  // The list shows the epoch as its creation answered it, but for the
  // relays it left unpaid, which only that answer names: "c", unstaked.
  EXPECT_EQ(epoch.unpaid, (std::vector<protocol::UnpaidRelay>{{"c", (1 << 20) + 7, "no verified stake in this mint"}}));
  protocol::RewardEpoch stored = epoch;
  stored.unpaid.clear();
  const auto listed = decoded<std::vector<protocol::RewardEpoch>>(get("/api/rewards/epochs"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], stored);

  // An epoch without receipts commits to the empty tree.
  const protocol::RewardEpoch empty = createEpoch("none", 1, 2);
  EXPECT_EQ(empty.receiptCount, 0u);
  EXPECT_EQ(empty.receiptsRoot, kEmptyRoot);
  EXPECT_TRUE(empty.allocations.empty());
  HttpResult body = get("/api/rewards/epochs?limit=1");
  EXPECT_NE(body.body.find(R"("receiptCount":0,"receiptsRoot":")" + std::string(kEmptyRoot) + "\""), std::string::npos)
      << body.body;
}

TEST_F(ControlProofs, EveryCountedReceiptHasAProofThatVerifies) {
  const protocol::RewardEpoch epoch = createEpoch("e1", start, end);
  const auto ordered = counted(start, end);
  auto root = merkle::parseDigest(epoch.receiptsRoot);
  ASSERT_TRUE(root);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const SessionReceipt& r = ordered[i];
    HttpResult answer = get("/api/rewards/proof?epochId=e1&sessionId=" + queryValue(r.sessionId));
    ASSERT_EQ(answer.status, 200) << r.sessionId << ": " << answer.body;
    const auto proof = nlohmann::json::parse(answer.body);
    EXPECT_EQ(proof.at("epochId"), "e1");
    EXPECT_EQ(proof.at("receipt").dump(), nlohmann::json::parse(protocol::encode(r)).dump()) << r.sessionId;
    EXPECT_EQ(proof.at("leafIndex"), i) << r.sessionId;
    EXPECT_EQ(proof.at("treeSize"), ordered.size());
    EXPECT_EQ(proof.at("receiptsRoot"), epoch.receiptsRoot);
    std::vector<merkle::Digest> path;
    for (const auto& hex : proof.at("auditPath")) {
      auto d = merkle::parseDigest(hex.get<std::string>());
      ASSERT_TRUE(d) << hex;
      path.push_back(*d);
    }
    EXPECT_TRUE(merkle::verifyProof(merkle::leafHash(leafText(r)), i, ordered.size(), path, *root)) << r.sessionId;
    // The proof binds the receipt: another receipt's leaf fails with it.
    const SessionReceipt& other = ordered[(i + 1) % ordered.size()];
    EXPECT_FALSE(merkle::verifyProof(merkle::leafHash(leafText(other)), i, ordered.size(), path, *root));
  }

  const struct {
    const char* query;
    const char* body;
  } refusals[] = {
      {"epochId=nope&sessionId=s1", "epoch not found\n"},       {"sessionId=s1", "epoch not found\n"},
      {"epochId=e1&sessionId=late", "receipt not in epoch\n"},  // stored, outside the window
      {"epochId=e1&sessionId=never", "receipt not in epoch\n"}, {"epochId=e1", "receipt not in epoch\n"},
  };
  for (const auto& c : refusals) {
    HttpResult r = get(std::string("/api/rewards/proof?") + c.query);
    EXPECT_EQ(r.status, 404) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(get("/api/rewards/proof?epochId=e1&sessionId=s%00").status, 400);
}

TEST_F(ControlProofs, LeavesPageThroughOneRelaysCountedReceipts) {
  createEpoch("e1", start, end);
  const auto ordered = counted(start, end);
  for (const std::string relay : {"a", "B", "c"}) {
    std::vector<protocol::ReceiptLeaf> want;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      if (ordered[i].relayId != relay) continue;
      want.push_back({ordered[i].sessionId, i, merkle::toHex(merkle::leafHash(leafText(ordered[i])))});
    }
    EXPECT_EQ(decoded<std::vector<protocol::ReceiptLeaf>>(get("/api/rewards/leaves?epochId=e1&relayId=" + relay)), want)
        << relay;
    // Pages of two, each after the last session id of the one before.
    std::vector<protocol::ReceiptLeaf> paged;
    for (int page = 0; page < 10; ++page) {
      const std::string after = paged.empty() ? "" : queryValue(paged.back().sessionId);
      auto got = decoded<std::vector<protocol::ReceiptLeaf>>(
          get("/api/rewards/leaves?epochId=e1&relayId=" + relay + "&afterId=" + after + "&limit=2"));
      ASSERT_LE(got.size(), 2u);
      if (got.empty()) break;
      paged.insert(paged.end(), got.begin(), got.end());
    }
    EXPECT_EQ(paged, want) << relay;
  }
  EXPECT_EQ(get("/api/rewards/leaves?epochId=e1&relayId=nobody").body, "[]\n");

  for (const char* limit : {"0", "1001", "-1", "abc", "2x", "99999999999999999999"}) {
    HttpResult r = get(std::string("/api/rewards/leaves?epochId=e1&relayId=a&limit=") + limit);
    EXPECT_EQ(r.status, 400) << limit;
    EXPECT_EQ(r.body, "limit must be 1 to 1000\n") << limit;
  }
  EXPECT_EQ(get("/api/rewards/leaves?epochId=e1&relayId=a&limit=1000").status, 200);
  HttpResult missing = get("/api/rewards/leaves?epochId=nope&relayId=a");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "epoch not found\n");
  EXPECT_EQ(get("/api/rewards/leaves?epochId=e1&relayId=%ff").status, 400);
}

}  // namespace
}  // namespace vorl::control::testing
