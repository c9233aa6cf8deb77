// The receipt outbox against a loopback stand-in of the control plane: order,
// the three outcomes, restarts, crash leftovers and the bounded window.

#include "outbox/outbox.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounting/ledger.h"
#include "accounting/receipt_file.h"
#include "common/files.h"
#include "common/http.h"
#include "support/loopback_server.h"

namespace vorl::outbox {
namespace {

namespace fs = std::filesystem;
using accounting::SessionReceipt;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::Reply;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("outbox-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~TempDir() { fs::remove_all(path); }
};

SessionReceipt receipt(const std::string& id) {
  SessionReceipt r;
  r.sessionId = id;
  r.relayId = "relay-1";
  r.clientPubKey = "client";
  r.target = "127.0.0.1:80";
  r.bytesIn = 10;
  r.bytesOut = 20;
  r.signature = "sig";
  return r;
}

std::string idOf(const ReceivedRequest& req) {
  SessionReceipt r;
  EXPECT_TRUE(protocol::decode(req.body, r, protocol::Trailing::Ignore));
  return r.sessionId;
}

// The stand-in: answers each receipt by its id (200 unless told otherwise)
// and keeps the ids in the order they came.
struct ControlPlane {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> script;  // id -> status lines still to answer
  std::vector<std::string> seen;
  LoopbackServer server{[this](const ReceivedRequest& req) {
    const std::string id = idOf(req);
    std::lock_guard lock(mu);
    seen.push_back(id);
    auto& lines = script[id];
    if (lines.empty()) return Reply{testing::answer("200 OK", "{}")};
    std::string line = lines.front();
    lines.erase(lines.begin());
    return Reply{testing::answer(line, "refused " + id)};
  }};

  std::vector<std::string> ids() {
    std::lock_guard lock(mu);
    return seen;
  }
};

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::unique_ptr<Outbox> openBox(const fs::path& dir, const std::string& url, metrics::RelayStats* stats = nullptr,
                                Hooks hooks = {}, Options opt = {}) {
  auto box = Outbox::open(dir.string(), url, stats, std::move(hooks), opt);
  EXPECT_TRUE(box) << box.error().message();
  return box ? std::move(*box) : nullptr;
}

Context call() { return Context::withTimeout(Context::background(), 60s); }

TEST(Outbox, StatusesAndHooksDecideTheOutcome) {
  auto refusal = [](int status) {
    http::Response r;
    r.status = status;
    r.statusLine = std::to_string(status) + " X";
    return http::refusal(r);
  };
  const Hooks notRegistered{[](const Error& e) -> std::optional<Disposition> {
                              if (http::statusOf(e) == 404) return Disposition::NotRegistered;
                              return std::nullopt;
                            },
                            {}};
  const struct {
    Error error;
    const Hooks* hooks;
    Disposition want;
  } cases[] = {
      {Error("connection refused"), nullptr, Disposition::Passing},
      {Error(kDeadlineExceeded), nullptr, Disposition::Passing},
      {refusal(500), nullptr, Disposition::Passing},
      {refusal(503), nullptr, Disposition::Passing},
      {refusal(429), nullptr, Disposition::Passing},
      {refusal(400), nullptr, Disposition::Lasting},
      {refusal(404), nullptr, Disposition::Lasting},
      {refusal(409), nullptr, Disposition::Lasting},
      {refusal(404), &notRegistered, Disposition::NotRegistered},
      {refusal(400), &notRegistered, Disposition::Lasting},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.error, c.hooks ? *c.hooks : Hooks{}), c.want) << c.error.message();
  }
}

TEST(Outbox, SendsAWindowAtATimeOldestFirstAndKeepsTheReceiptFiles) {
  TempDir tmp;
  ControlPlane cp;
  metrics::RelayStats stats;
  Options opt;
  opt.window = 256;
  auto box = openBox(tmp.path, cp.server.url(), &stats, {}, opt);
  ASSERT_TRUE(box);
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    want.push_back(fmt::format("r{}", (i * 7919) % 2000));  // ids that do not sort like their order
    ASSERT_TRUE(box->add(receipt(want.back())));
  }
  EXPECT_EQ(box->pending(), 2000u);
  EXPECT_EQ(stats.receiptsPending.load(), 2000u);
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), want);
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_EQ(stats.receiptsPending.load(), 0u);
  EXPECT_EQ(stats.receiptsSubmitted.load(), 2000u);
  EXPECT_TRUE(names(tmp.path / "outbox" / "pending").empty());
  EXPECT_TRUE(fs::exists(tmp.path / "r5.json"));
}

// Receipts of connections that ended together come in one call: each gets
// one file and one pending entry, in order; a write failure of one is
// counted, and it still gets its one submission without costing the others.
TEST(Outbox, ReceiptsAddedTogetherAreEachWrittenOnceAndPendingAndAFailureLosesNoOther) {
  TempDir tmp;
  ControlPlane cp;
  metrics::RelayStats stats;
  auto box = openBox(tmp.path, cp.server.url(), &stats);
  ASSERT_TRUE(box);
  fs::create_directories(tmp.path / "r7.json");  // a name the file cannot take
  std::vector<SessionReceipt> batch;
  for (int i = 0; i < 40; ++i) batch.push_back(receipt(fmt::format("r{}", i)));
  const auto out = box->add(batch);
  ASSERT_EQ(out.size(), batch.size());
  std::vector<std::string> wantPending, wantSent{"r7"};  // the unwritten one goes first
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::string& id = batch[i].sessionId;
    EXPECT_EQ(static_cast<bool>(out[i]), id != "r7") << id;
    if (id == "r7") continue;
    EXPECT_EQ(*files::readFile((tmp.path / (id + ".json")).string()), accounting::ReceiptFileText(batch[i]));
    wantSent.push_back(id);
  }
  // One entry per written receipt, named in the order they came.
  const auto pendingNames = names(tmp.path / "outbox" / "pending");
  ASSERT_EQ(pendingNames.size(), batch.size() - 1);
  std::vector<std::string> pendingIds;
  for (const auto& n : pendingNames) pendingIds.push_back(n.substr(n.find('-') + 1));
  EXPECT_EQ(pendingIds, std::vector<std::string>(wantSent.begin() + 1, wantSent.end()));
  EXPECT_EQ(stats.receiptsWritten.load(), batch.size() - 1);
  EXPECT_EQ(stats.receiptWriteFailures.load(), 1u);
  EXPECT_EQ(box->pending(), batch.size());
  for (const auto& n : names(tmp.path)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;

  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), wantSent);
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_EQ(stats.receiptsSubmitted.load(), batch.size());
}

TEST(Outbox, PassingRefusalsStayPendingAndAreRetriedInOrder) {
  TempDir tmp;
  ControlPlane cp;
  cp.script["a"] = {"503 Service Unavailable", "429 Too Many Requests"};
  metrics::RelayStats stats;
  auto box = openBox(tmp.path, cp.server.url(), &stats);
  ASSERT_TRUE(box);
  ASSERT_TRUE(box->add(receipt("a")));
  ASSERT_TRUE(box->add(receipt("b")));
  for (int pass = 0; pass < 2; ++pass) {
    auto st = box->sendOnce(call());
    ASSERT_FALSE(st);
    EXPECT_EQ(http::statusOf(st.error()), pass == 0 ? 503 : 429);
    EXPECT_EQ(box->pending(), 2u);
  }
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"a", "a", "a", "b"}));
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_EQ(stats.receiptRetries.load(), 2u);
  EXPECT_EQ(stats.receiptsRejected.load(), 0u);
}

TEST(Outbox, ALastingRefusalIsSetAsideOnceWithItsReason) {
  TempDir tmp;
  ControlPlane cp;
  cp.script["bad"] = {"400 Bad Request"};
  metrics::RelayStats stats;
  auto box = openBox(tmp.path, cp.server.url(), &stats);
  ASSERT_TRUE(box);
  for (const char* id : {"a", "bad", "c"}) ASSERT_TRUE(box->add(receipt(id)));
  ASSERT_TRUE(box->sendOnce(call()));
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"a", "bad", "c"}));
  const fs::path rejected = tmp.path / "outbox" / "rejected";
  EXPECT_EQ(names(rejected), (std::vector<std::string>{"bad", "bad.reason"}));
  EXPECT_EQ(*files::readFile((rejected / "bad.reason").string()), "400 Bad Request: refused bad");
  EXPECT_EQ(*files::readFile((rejected / "bad").string()), accounting::ReceiptFileText(receipt("bad")));
  EXPECT_EQ(stats.receiptsRejected.load(), 1u);
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_TRUE(box->knows("bad"));
}

TEST(Outbox, AReceiptWithoutAFileIsSubmittedOnceFromMemory) {
  TempDir tmp;
  ControlPlane cp;
  cp.script["no/file"] = {"503 Service Unavailable"};
  metrics::RelayStats stats;
  auto box = openBox(tmp.path, cp.server.url(), &stats);
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->add(receipt("no/file")));  // not a name a file may have
  EXPECT_EQ(box->pending(), 1u);
  EXPECT_EQ(stats.receiptWriteFailures.load(), 1u);
  ASSERT_TRUE(box->sendOnce(call()));
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), std::vector<std::string>{"no/file"});
  EXPECT_EQ(box->pending(), 0u);
}

TEST(Outbox, NotRegisteredRegistersAgainAndRetriesAtOnce) {
  TempDir tmp;
  ControlPlane cp;
  cp.script["a"] = {"404 Not Found"};
  int registrations = 0;
  Hooks hooks;
  hooks.classify = [](const Error& e) -> std::optional<Disposition> {
    if (http::statusOf(e) == 404) return Disposition::NotRegistered;
    return std::nullopt;
  };
  hooks.reRegister = [&]() -> Status {
    ++registrations;
    return {};
  };
  auto box = openBox(tmp.path, cp.server.url(), nullptr, hooks);
  ASSERT_TRUE(box);
  ASSERT_TRUE(box->add(receipt("a")));
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(box->pending(), 0u);
}

TEST(Outbox, ARestartFindsWhatIsPendingAndIgnoresCrashLeftovers) {
  TempDir tmp;
  ControlPlane cp;
  {
    // Nothing answers here: everything stays pending.
    auto box = openBox(tmp.path, "http://127.0.0.1:1");
    ASSERT_TRUE(box);
    for (const char* id : {"z", "y"}) ASSERT_TRUE(box->add(receipt(id)));
    EXPECT_FALSE(box->sendOnce(call()));
  }
  // A temporary file a crash left long ago, one being written right now by
  // another writer, and a stray name in pending/.
  const fs::path old = tmp.path / ".x.json.tmp-abc123";
  const fs::path fresh = tmp.path / ".w.json.tmp-def456";
  std::ofstream(old) << "{";
  std::ofstream(fresh) << "{";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream(tmp.path / "outbox" / "pending" / "stray") << "x";

  auto box = openBox(tmp.path, cp.server.url());
  ASSERT_TRUE(box);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(box->pending(), 2u);
  ASSERT_TRUE(box->add(receipt("x")));
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(names(tmp.path / "outbox" / "pending"), std::vector<std::string>{"stray"});
}

TEST(Outbox, TheSenderBacksOffAndSendsOnceTheControlPlaneAnswers) {
  TempDir tmp;
  ControlPlane cp;
  cp.script["a"] = {"500 Internal Server Error", "502 Bad Gateway", "503 Service Unavailable"};
  Options opt;
  opt.firstBackoff = 5ms;
  opt.maxBackoff = 20ms;
  auto box = openBox(tmp.path, cp.server.url(), nullptr, {}, opt);
  ASSERT_TRUE(box);
  auto ctx = Context::withCancel(Context::background());
  box->start(ctx);
  ASSERT_TRUE(box->add(receipt("a")));
  ASSERT_TRUE(box->add(receipt("b")));
  for (int i = 0; i < 1000 && box->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"a", "a", "a", "a", "b"}));
  ctx.cancel();
}

// An older ledger's bills: the pending ones are sent, and so are those it
// set aside for a reason that passes; the others stay aside.
TEST(Outbox, ALedgersPendingAndRefusedReceiptsMoveIn) {
  TempDir tmp;
  ControlPlane cp;
  for (const char* id : {"s-2", "t-2", "u"}) ASSERT_TRUE(accounting::WriteReceiptFile(tmp.path.string(), receipt(id)));
  accounting::Ledger ledger;
  ledger.pending = {receipt("s"), receipt("t")};
  ledger.refused = {{"s-2", "400 Bad Request: bad signature"},
                    {"t-2", "404 Not Found: relay not registered"},
                    {"u", "503 Service Unavailable: store unavailable"}};
  auto box = openBox(tmp.path, cp.server.url());
  ASSERT_TRUE(box);
  ASSERT_TRUE(adoptLedger(*box, ledger));
  EXPECT_TRUE(ledger.pending.empty());
  EXPECT_TRUE(ledger.refused.empty());
  EXPECT_EQ(box->pending(), 4u);
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"s", "t", "t-2", "u"}));
  const fs::path rejected = tmp.path / "outbox" / "rejected";
  EXPECT_EQ(*files::readFile((rejected / "s-2.reason").string()), "400 Bad Request: bad signature");
  EXPECT_TRUE(fs::exists(rejected / "s-2"));
}

TEST(Outbox, AReasonKeptAsTextIsReadAsTheRefusalWas) {
  const std::pair<const char*, Disposition> cases[] = {
      {"400 Bad Request: bad signature", Disposition::Lasting},
      {"409 Conflict: receipt belongs to another relay", Disposition::Lasting},
      {"404 Not Found: relay not registered", Disposition::NotRegistered},
      {"403 Forbidden: relay id already belongs to a different public key", Disposition::Passing},
      {"429 Too Many Requests: slow down", Disposition::Passing},
      {"503 Service Unavailable", Disposition::Passing},
      {"post http://127.0.0.1:1/api/accounting/receipts: connection refused", Disposition::Passing},
      {"", Disposition::Passing},
  };
  for (const auto& [reason, want] : cases) EXPECT_EQ(classifyReason(reason), want) << reason;
}

}  // namespace
}  // namespace vorl::outbox
