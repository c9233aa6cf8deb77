#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>

#include "accounting/ledger.h"
#include "accounting/receipt_file.h"

namespace vorl::accounting {
namespace {

namespace fs = std::filesystem;

LedgerSession session(std::string id, std::string key, bool installed = true) {
  LedgerSession s;
  s.sessionId = std::move(id);
  s.relayId = "relay-1";
  s.clientPubKey = "client-" + key;
  s.wireGuardKey = std::move(key);
  s.installed = installed;
  return s;
}

TEST(Ledger, BillsOnlyTheIncreaseUnderNumberedIds) {
  Ledger l;
  EXPECT_FALSE(admit(l, session("s1", "K"), {0, 0}, {0, 0}));
  auto& s = l.sessions.front();
  struct Step {
    Counters now;
    std::optional<std::tuple<const char*, std::uint64_t, std::uint64_t>> want;
  };
  const Step steps[] = {
      {{0, 0}, std::nullopt},                                          // nothing yet
      {{100, 40}, {{"s1", 100, 40}}},                                  // the first receipt carries the session id
      {{100, 40}, std::nullopt},                                       // nothing new: no receipt, no number used
      {{150, 40}, {{"s1-2", 50, 0}}}, {{30, 10}, {{"s1-3", 30, 10}}},  // counters went down: counted from zero again
      {{31, 10}, {{"s1-4", 1, 0}}},
  };
  std::uint64_t sumIn = 0;
  for (const auto& step : steps) {
    auto bill = billIncrease(s, step.now);
    ASSERT_EQ(bill.has_value(), step.want.has_value());
    if (!bill) continue;
    auto [id, in, out] = *step.want;
    EXPECT_EQ(bill->receiptId, id);
    EXPECT_EQ(bill->bytesIn, in);
    EXPECT_EQ(bill->bytesOut, out);
    EXPECT_EQ(bill->relayId, "relay-1");
    EXPECT_EQ(bill->clientPubKey, "client-K");
    sumIn += bill->bytesIn;
  }
  EXPECT_EQ(sumIn, 150u + 31u);
  EXPECT_EQ(s.receipts, 4);
}

// A receipt's duration must show the peer's real rate: a bill runs from the
// session's previous bill, else from its peer's installation.
TEST(Ledger, ABillRunsFromThePreviousBillElseTheInstallation) {
  Ledger l;
  admit(l, session("s1", "K"), {0, 0}, {0, 0});
  auto& s = l.sessions.front();
  EXPECT_EQ(billIncrease(s, {10, 0})->startedAtUnix, 0);  // neither known: made now
  noteInstalled(s, 1000);
  EXPECT_EQ(billIncrease(s, {20, 0})->startedAtUnix, 1000);
  s.billedAt = 1500;
  EXPECT_EQ(billIncrease(s, {30, 0})->startedAtUnix, 1500);

  // Ledgers written before bills kept their time read as "none yet".
  LedgerSession old;
  ASSERT_TRUE(protocol::decode(R"({"sessionId":"s0","installedAt":7})", old));
  EXPECT_EQ(old.billedAt, 0);
  EXPECT_EQ(billIncrease(old, {1, 1})->startedAtUnix, 7);
}

TEST(Ledger, ReconnectBillsTheOldSessionOnceAndKeepsThePeer) {
  Ledger l;
  admit(l, session("old", "K"), {0, 0}, {0, 0});
  ASSERT_TRUE(billIncrease(l.sessions[0], {100, 100}));
  // The same key in a new session: the old one is billed up to now and ends.
  auto final = admit(l, session("new", "K", false), {250, 120}, {0, 0});
  ASSERT_TRUE(final);
  EXPECT_EQ(final->receiptId, "old-2");
  EXPECT_EQ(final->bytesIn, 150u);
  EXPECT_EQ(final->bytesOut, 20u);
  EXPECT_TRUE(findSession(l, "old")->ended);
  auto* fresh = findSession(l, "new");
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->installed);  // it inherits the installed peer
  EXPECT_EQ(openSessionWithKey(l, "K"), fresh);
  auto bill = billIncrease(*fresh, {300, 120});
  ASSERT_TRUE(bill);
  EXPECT_EQ(bill->receiptId, "new");
  EXPECT_EQ(bill->bytesIn, 50u);
  EXPECT_EQ(bill->bytesOut, 0u);
  // Seeing a known session again changes nothing but the installed mark.
  EXPECT_FALSE(admit(l, session("old", "K"), {999, 999}, {0, 0}));
  EXPECT_EQ(l.sessions.size(), 2u);
}

TEST(Ledger, ReceiptNumbers) {
  const std::tuple<const char*, const char*, std::optional<std::int64_t>> cases[] = {
      {"s", "s", 1},
      {"s-2", "s", 2},
      {"s-10", "s", 10},
      {"s-9223372036854775807", "s", 9223372036854775807},
      {"s-9223372036854775808", "s", std::nullopt},  // beyond 64 bits
      {"s-02", "s", std::nullopt},
      {"s-0", "s", std::nullopt},
      {"s-", "s", std::nullopt},
      {"s-x", "s", std::nullopt},
      {"sX", "s", std::nullopt},
      {"s-2-3", "s", std::nullopt},
      {"s-2-3", "s-2", 3},
      {"t-2", "s", std::nullopt},
      {"-2", "", std::nullopt},
  };
  for (const auto& [id, session, want] : cases) EXPECT_EQ(ReceiptNumber(id, session), want) << id << " of " << session;
  EXPECT_EQ(numberedBase("a-b-12"), "a-b");
  EXPECT_EQ(numberedBase("a-b"), "");
  EXPECT_EQ(ReceiptId("s", 1), "s");
  EXPECT_EQ(ReceiptId("s", 7), "s-7");
}

// A session the ledger lost bills past what the control plane holds: the
// next number after the highest, and only the increase over their sum.
TEST(Ledger, ResumingFromHeldReceipts) {
  auto held = [](const char* id, std::uint64_t in, std::uint64_t out) {
    SessionReceipt r;
    r.sessionId = id;
    r.bytesIn = in;
    r.bytesOut = out;
    return r;
  };
  const std::vector<SessionReceipt> receipts = {held("s", 100, 40), held("s-3", 50, 10), held("s-x", 7, 7),
                                                held("t-4", 9, 9)};
  const History h = historyOf("s", receipts);
  EXPECT_EQ(h.billed.in, 150u);
  EXPECT_EQ(h.billed.out, 50u);
  EXPECT_EQ(h.receipts, 3);
  struct Case {
    Counters now;
    const char* id;
    std::uint64_t in, out;
  } cases[] = {
      {{170, 50}, "s-4", 20, 0}, {{30, 60}, "s-4", 30, 10},  // bytes in went down: the peer started again
  };
  for (const auto& c : cases) {
    Ledger l;
    admit(l, session("s", "K"), c.now, {});
    resume(l.sessions[0], h);
    auto bill = billIncrease(l.sessions[0], c.now);
    ASSERT_TRUE(bill);
    EXPECT_EQ(bill->receiptId, c.id);
    EXPECT_EQ(bill->bytesIn, c.in);
    EXPECT_EQ(bill->bytesOut, c.out);
  }
  // Nothing held: the session bills as it would have.
  Ledger l;
  admit(l, session("s", "K"), {}, {});
  resume(l.sessions[0], historyOf("s", {}));
  EXPECT_EQ(billIncrease(l.sessions[0], {5, 5})->receiptId, "s");
}

TEST(Ledger, StartCountersOfANewSession) {
  Ledger l;
  admit(l, session("a", "A"), {70, 7}, {70, 7});        // installed now: earlier traffic is not its own
  admit(l, session("b", "B", false), {70, 7}, {0, 0});  // found by accounting: billed from zero
  EXPECT_FALSE(billIncrease(*findSession(l, "a"), {70, 7}));
  auto b = billIncrease(*findSession(l, "b"), {70, 7});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytesIn, 70u);
}

// How a session ends: one final bill up to the counters of the moment, never
// a second one, and the states the sweeps look at.
TEST(Ledger, EndingBillsOnceAndClosingStopsBilling) {
  Ledger l;
  admit(l, session("s1", "K"), {0, 0}, {0, 0});
  admit(l, session("s2", "J"), {0, 0}, {0, 0});
  auto& s = *findSession(l, "s1");
  ASSERT_TRUE(billIncrease(s, {10, 10}));
  auto final = endSession(s, {25, 10});
  ASSERT_TRUE(final);
  EXPECT_EQ(final->receiptId, "s1-2");
  EXPECT_EQ(final->bytesIn, 15u);
  EXPECT_FALSE(isOpen(s));
  EXPECT_FALSE(endSession(s, {900, 900}));  // already ended: nothing more is billed
  EXPECT_EQ(s.receipts, 2);
  EXPECT_EQ(openSessionWithKey(l, "K"), nullptr);  // its key is free for a new session

  // An end with nothing new still ends it.
  auto& other = *findSession(l, "s2");
  EXPECT_FALSE(endSession(other, {0, 0}));
  EXPECT_FALSE(isOpen(other));

  EXPECT_TRUE(anyNotClosed(l));
  markClosed(s);
  markClosed(other);
  EXPECT_FALSE(anyNotClosed(l));
  EXPECT_TRUE(findSession(l, "s1")->ended);
}

TEST(Ledger, MarkEndedKeepsTheBilledTotalsAndDropForgetsOnlyThatSession) {
  Ledger l;
  admit(l, session("a", "A"), {0, 0}, {0, 0});
  admit(l, session("b", "B"), {0, 0}, {0, 0});
  ASSERT_TRUE(billIncrease(*findSession(l, "a"), {40, 4}));
  markEnded(*findSession(l, "a"));
  EXPECT_FALSE(isOpen(*findSession(l, "a")));
  EXPECT_EQ(findSession(l, "a")->billedIn, 40u);
  EXPECT_FALSE(endSession(*findSession(l, "a"), {90, 9}));  // its last bill was already made
  drop(l, "a");
  drop(l, "unknown");
  EXPECT_EQ(findSession(l, "a"), nullptr);
  ASSERT_NE(findSession(l, "b"), nullptr);
  EXPECT_EQ(l.sessions.size(), 1u);
}

// A peer set anew starts its counters from zero: what it shows is all new,
// even above what the old peer was billed for.
TEST(Ledger, ReinstallBillsTheNewPeerFromZeroAndRestartsTheIdleWatch) {
  constexpr std::int64_t t0 = 1'700'000'000;
  Ledger l;
  admit(l, session("s1", "K", false), {0, 0}, {0, 0});
  auto& s = l.sessions.front();
  ASSERT_TRUE(billIncrease(s, {500, 50}));
  reinstall(s, t0);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.installedAt, t0);
  auto bill = billIncrease(s, {700, 60});
  ASSERT_TRUE(bill);
  EXPECT_EQ(bill->bytesIn, 700u);
  EXPECT_EQ(bill->bytesOut, 60u);
  EXPECT_FALSE(idleFor(s, {700, 60}, 0, t0 + 59, 60));

  LedgerSession fresh = session("s2", "J", false);
  noteInstalled(fresh, t0 + 5);
  EXPECT_TRUE(fresh.installed);
  EXPECT_EQ(fresh.installedAt, t0 + 5);
  EXPECT_FALSE(idleFor(fresh, {0, 0}, 0, t0 + 64, 60));  // counted from the install, not the first look
  EXPECT_TRUE(idleFor(fresh, {0, 0}, 0, t0 + 65, 60));
}

// A crash after a receipt was kept but before the ledger was saved: the next
// bill of the session moves past that receipt's id and keeps the rest.
TEST(Ledger, ABillPastAnEarlierReceiptKeepsWhatItDidNotCover) {
  const struct {
    const char* label;
    std::uint64_t madeIn, madeOut;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {"part of the bill", 60, 4, std::make_pair<std::uint64_t, std::uint64_t>(40, 6)},
      {"all of the bill", 100, 10, std::nullopt},
      {"counters started again since", 500, 5, std::make_pair<std::uint64_t, std::uint64_t>(100, 10)},
  };
  for (const auto& c : cases) {
    LedgerSession s = session("s1", "K");
    ASSERT_TRUE(billIncrease(s, {50, 50}));  // "s1", saved
    auto bill = billIncrease(s, {150, 60});  // "s1-2", which a receipt already holds
    ASSERT_TRUE(bill);
    ASSERT_EQ(bill->receiptId, "s1-2");
    SessionReceipt made;
    made.sessionId = "s1-2";
    made.bytesIn = c.madeIn;
    made.bytesOut = c.madeOut;
    auto next = billPast(s, *bill, made);
    EXPECT_EQ(s.receipts, 3) << c.label;
    if (!c.want) {
      EXPECT_FALSE(next) << c.label;
      continue;
    }
    ASSERT_TRUE(next) << c.label;
    EXPECT_EQ(next->receiptId, "s1-3") << c.label;
    EXPECT_EQ(std::make_pair(next->bytesIn, next->bytesOut), *c.want) << c.label;
  }
}

class LedgerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorl-ledger-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Idle time runs from the latest of installation, handshake and counter move.
TEST(Ledger, IdleWatch) {
  constexpr std::int64_t t0 = 1'700'000'000;
  constexpr std::int64_t timeout = 60;
  LedgerSession s = session("s1", "K");
  s.installedAt = t0;
  EXPECT_FALSE(idleFor(s, {0, 0}, 0, t0 + 59, timeout));
  EXPECT_TRUE(idleFor(s, {0, 0}, 0, t0 + 60, timeout));  // never talked: idle since installation

  s = session("s1", "K");
  s.installedAt = t0;
  EXPECT_FALSE(idleFor(s, {0, 0}, t0 + 30, t0 + 89, timeout));  // a handshake restarts the count
  EXPECT_TRUE(idleFor(s, {0, 0}, t0 + 30, t0 + 90, timeout));

  s = session("s1", "K");
  s.installedAt = t0;
  EXPECT_FALSE(idleFor(s, {10, 0}, 0, t0 + 50, timeout));   // counters moved at +50
  EXPECT_FALSE(idleFor(s, {10, 0}, 0, t0 + 109, timeout));  // still, but not long enough
  EXPECT_FALSE(idleFor(s, {10, 7}, 0, t0 + 110, timeout));  // moved again
  EXPECT_TRUE(idleFor(s, {10, 7}, 0, t0 + 170, timeout));

  // Installed before the node kept times: counts from the first look.
  s = session("s1", "K");
  EXPECT_FALSE(idleFor(s, {0, 0}, 0, t0, timeout));
  EXPECT_EQ(s.installedAt, t0);
  EXPECT_TRUE(idleFor(s, {0, 0}, 0, t0 + 60, timeout));
  EXPECT_FALSE(idleFor(s, {0, 0}, 0, t0 + 1000, 0));  // 0: never idle
}

TEST_F(LedgerFiles, PathsRefuseOutsideNames) {
  auto ok = ledgerPath((dir_ / "receipts").string(), "vorl-relay0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (dir_ / "receipts" / "wireguard-vorl-relay0.ledger.json").string());
  for (const char* bad : {"", "../x", "a/b", ".hidden", "wg 0"}) {
    auto p = ledgerPath(dir_.string(), bad);
    ASSERT_FALSE(p) << bad;
  }
  EXPECT_EQ(ledgerPath(dir_.string(), "a/b").error().message(), "invalid interface name \"a/b\"");
  EXPECT_FALSE(ledgerPath("", "wg0"));
  SessionReceipt sneaky;
  sneaky.sessionId = "../../etc/x";
  EXPECT_FALSE(WriteReceiptFile(dir_.string(), sneaky));
}

TEST_F(LedgerFiles, SavedAtomicallyAndReadBack) {
  std::string path = *ledgerPath((dir_ / "r").string(), "wg0");
  {
    auto file = LedgerFile::open(Context::background(), path);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->ledger().sessions.empty());  // a missing file is an empty ledger
    admit(file->ledger(), session("s1", "K"), {0, 0}, {0, 0});
    auto bill = billIncrease(file->ledger().sessions[0], {5, 6});
    SessionReceipt r;
    r.sessionId = bill->receiptId;
    r.target = "wireguard";
    r.bytesIn = bill->bytesIn;
    file->ledger().pending.push_back(r);
    file->ledger().refused.push_back({"s0", "400 Bad Request: nope"});
    ASSERT_TRUE(file->save());
    ASSERT_TRUE(WriteReceiptFile((dir_ / "r").string(), r));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "r" / "s1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = LedgerFile::open(Context::background(), path);
  ASSERT_TRUE(again);
  auto& l = again->ledger();
  ASSERT_EQ(l.sessions.size(), 1u);
  EXPECT_EQ(l.sessions[0].billedIn, 5u);
  EXPECT_EQ(l.sessions[0].receipts, 1);
  EXPECT_TRUE(l.sessions[0].installed);
  ASSERT_EQ(l.pending.size(), 1u);
  EXPECT_EQ(l.pending[0].bytesIn, 5u);
  ASSERT_EQ(l.refused.size(), 1u);
  EXPECT_EQ(l.refused[0].reason, "400 Bad Request: nope");
}

TEST_F(LedgerFiles, OneHolderAtATime) {
  std::string path = *ledgerPath(dir_.string(), "wg0");
  auto first = LedgerFile::open(Context::background(), path);
  ASSERT_TRUE(first);
  auto waitCtx = Context::withTimeout(Context::background(), std::chrono::milliseconds(100));
  auto second = LedgerFile::open(waitCtx, path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("context deadline exceeded"), std::string::npos);
  { auto moved = std::move(*first); }  // the lock ends with its holder
  auto third = LedgerFile::open(Context::withTimeout(Context::background(), std::chrono::seconds(5)), path);
  EXPECT_TRUE(third);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each save keeps the file it replaces as the previous copy; a ledger that
// does not parse is set aside and that copy used, with a warning.
TEST_F(LedgerFiles, ATruncatedLedgerFallsBackToItsPreviousCopy) {
  std::string path = *ledgerPath(dir_.string(), "wg0");
  const std::string prev = path + ".prev";
  {
    auto file = LedgerFile::open(Context::background(), path);
    ASSERT_TRUE(file);
    admit(file->ledger(), session("s1", "K"), {0, 0}, {0, 0});
    ASSERT_TRUE(file->save());
    EXPECT_FALSE(fs::exists(prev));  // nothing was there to keep
    billIncrease(file->ledger().sessions[0], {100, 10});
    ASSERT_TRUE(file->save());
    billIncrease(file->ledger().sessions[0], {300, 30});
    ASSERT_TRUE(file->save());
  }
  struct stat st {};
  ASSERT_EQ(::stat(prev.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string whole = slurp(path);
  const std::string truncated = whole.substr(0, whole.size() / 2);
  { std::ofstream(path, std::ios::trunc) << truncated; }

  ::testing::internal::CaptureStderr();
  auto file = LedgerFile::open(Context::background(), path);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->ledger().sessions.size(), 1u);
  EXPECT_EQ(file->ledger().sessions[0].billedIn, 100u);  // one save behind
  EXPECT_EQ(file->ledger().sessions[0].receipts, 1);
  EXPECT_EQ(log.rfind("ledger " + path + " is damaged (", 0), 0u) << log;
  EXPECT_NE(log.find("its previous copy " + prev + " is used"), std::string::npos) << log;
  // The damaged file is kept, not overwritten, and the ledger reads again.
  EXPECT_EQ(slurp(path + ".damaged"), truncated);
  { auto moved = std::move(*file); }
  auto again = LedgerFile::open(Context::background(), path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ledger().sessions[0].billedIn, 100u);
}

// Without a good copy nothing is guessed: the file stays where it is and
// every open refuses. A missing ledger is still an empty one.
TEST_F(LedgerFiles, WithoutAGoodCopyADamagedLedgerIsRefused) {
  std::string path = *ledgerPath(dir_.string(), "wg0");
  const std::string good = "{\"sessions\": [{\"sessionId\": \"s1\"}]}\n";
  const std::string bad = "{\"sessions\": [";
  struct Case {
    const char* name;
    std::optional<std::string> ledger, prev;
    std::optional<std::size_t> sessions;  // nothing: refused
  } cases[] = {
      {"no copy", bad, std::nullopt, std::nullopt},
      {"damaged copy", bad, std::string(""), std::nullopt},
      {"truncated copy", bad, good.substr(0, 10), std::nullopt},
      {"missing", std::nullopt, std::nullopt, 0},
      {"missing beside a copy", std::nullopt, good, 0},
      {"good copy", bad, good, 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.ledger) std::ofstream(path) << *c.ledger;
    if (c.prev) std::ofstream(path + ".prev") << *c.prev;
    // A look reads the same, with no lock taken and nothing moved or made.
    auto look = readLedger(path);
    EXPECT_EQ(look ? std::optional<std::size_t>(look->sessions.size()) : std::nullopt, c.sessions) << c.name;
    if (!look) {
      EXPECT_TRUE(isLedgerDamaged(look.error())) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
              int(c.ledger.has_value()) + int(c.prev.has_value()))
        << c.name;
    ::testing::internal::CaptureStderr();
    auto file = LedgerFile::open(Context::background(), path);
    ::testing::internal::GetCapturedStderr();
    if (c.sessions) {
      ASSERT_TRUE(file) << c.name << ": " << file.error().message();
      EXPECT_EQ(file->ledger().sessions.size(), *c.sessions) << c.name;
      continue;
    }
    ASSERT_FALSE(file) << c.name;
    EXPECT_TRUE(isLedgerDamaged(file.error())) << c.name;
    const std::string& m = file.error().message();
    EXPECT_EQ(m.rfind("ledger " + path + " is damaged and has no good copy: ", 0), 0u) << m;
    EXPECT_NE(m.find("; billing stopped until it is repaired or removed"), std::string::npos) << m;
    EXPECT_EQ(slurp(path), bad) << c.name;
    EXPECT_FALSE(fs::exists(path + ".damaged")) << c.name;
  }
  EXPECT_FALSE(isLedgerDamaged(Error("read ledger: permission denied")));
  auto absent = readLedger((dir_ / "none" / "wireguard-wg0.ledger.json").string());
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->sessions.empty());
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

}  // namespace
}  // namespace vorl::accounting
