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

// The name joins the process id and this object's address, so directories of concurrent test
// processes and of one process differ; the whole tree is removed on destruction, and it is not
// created here.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("outbox-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~TempDir() { fs::remove_all(path); }
};

// Only the id varies; bytesIn 10 plus bytesOut 20 make the 30 bytes billed for the tunnel receipt
// in a later test.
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

// The control plane tells single posts from batches by these targets.
constexpr std::string_view kSingleRoute = "/api/accounting/receipts";
constexpr std::string_view kBatchRoute = "/api/accounting/receipts/batch";

// The stand-in: answers each receipt by its id, 200 unless its script says
// otherwise, on the single route and in the batch route's answers, over
// kept-alive connections. It keeps the ids in the order they were answered,
// and every POST as "B id id ..." (a batch) or "S id" (a single receipt).
// `whole`, when it gives an answer, answers a batch as a whole instead.
struct ControlPlane {
  // Guards every field below, since answer is called from the server while the test reads ids and
  // requests.
  std::mutex mu;
  // id -> refusals still to answer, "STATUS LINE" (text "refused ID") or "STATUS LINE: TEXT"
  std::map<std::string, std::vector<std::string>> script;
  // One entry per receipt answered, so a retried receipt appears once per answer; batches answered
  // through `whole` add nothing.
  std::vector<std::string> seen;
  std::vector<std::string> posts;
  std::vector<std::size_t> batchBytes;  // the body size of every batch
  std::function<std::optional<std::string>(const std::vector<std::string>& ids)> whole;
  // Declared last, so it is destroyed before the fields its handler uses.
  LoopbackServer server{[this](const ReceivedRequest& req) { return Reply{answer(req)}; }, true};

  std::vector<std::string> ids() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return posts;
  }

 private:
  // The status line and text of the next answer for a receipt.
  std::pair<std::string, std::string> next(const std::string& id) {
    // script[id] makes an empty entry for an unscripted id, which gets the default 200. "503
    // Service Unavailable: store unavailable" splits into that status line and the text "store
    // unavailable"; "400 Bad Request" has no ": " and for id bad gives the text "refused bad".
    seen.push_back(id);
    auto& lines = script[id];
    if (lines.empty()) return {"200 OK", "accepted"};
    const std::string line = lines.front();
    lines.erase(lines.begin());
    const auto colon = line.find(": ");
    if (colon == std::string::npos) return {line, "refused " + id};
    return {line.substr(0, colon), line.substr(colon + 2)};
  }

  // A batch's ids and body size are recorded before `whole` may answer it; otherwise each id gets
  // its own scripted outcome inside one 200 answer.
  std::string answer(const ReceivedRequest& req) {
    std::lock_guard lock(mu);
    if (req.target == kBatchRoute) {
      std::vector<SessionReceipt> batch;
      EXPECT_TRUE(protocol::decode(req.body, batch)) << req.body;
      std::vector<std::string> ids;
      std::string post = "B";
      for (const auto& r : batch) {
        ids.push_back(r.sessionId);
        post += " " + r.sessionId;
      }
      posts.push_back(post);
      batchBytes.push_back(req.body.size());
      if (whole) {
        if (auto raw = whole(ids)) return *raw;
      }
      std::string out = "[";
      for (const auto& id : ids) {
        auto [line, text] = next(id);
        // out holds only "[" before the first item, so a comma goes before each later one.
        if (out.size() > 1) out += ',';
        // std::stoi reads the leading number of the status line: "503 Service Unavailable" gives
        // 503.
        out += fmt::format(R"({{"status":{},"message":)", std::stoi(line));
        protocol::appendQuoted(out, text);
        out += '}';
      }
      return testing::keptAnswer("200 OK", out + "]");
    }
    // Anything not on the batch route must be a single receipt, decoded with trailing bytes
    // ignored.
    EXPECT_EQ(req.target, kSingleRoute);
    SessionReceipt r;
    EXPECT_TRUE(protocol::decode(req.body, r, protocol::Trailing::Ignore)) << req.body;
    posts.push_back("S " + r.sessionId);
    auto [line, text] = next(r.sessionId);
    // A 2xx answer carries an empty object; a refusal carries its text under its own status line.
    return testing::keptAnswer(line, line.starts_with("2") ? "{}" : text);
  }
};

// An older control plane: no batch route.
std::optional<std::string> noBatchRoute(const std::vector<std::string>&) {
  // Every batch gets 404, and since the whole batch is answered, none of its receipts is recorded
  // in seen.
  return testing::keptAnswer("404 Not Found", "404 page not found");
}

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// On failure the error is reported and nullptr returned, so callers still assert on the box.
std::unique_ptr<Outbox> openBox(const fs::path& dir, const std::string& url, metrics::RelayStats* stats = nullptr,
                                Hooks hooks = {}, Options opt = {}) {
  auto box = Outbox::open(dir.string(), url, stats, std::move(hooks), opt);
  EXPECT_TRUE(box) << box.error().message();
  return box ? std::move(*box) : nullptr;
}

// Each sendOnce gets a 60 s deadline.
Context call() { return Context::withTimeout(Context::background(), 60s); }

// Without hooks, transport errors, deadlines, 5xx and 429 pass and stay pending, while the other
// 4xx statuses last. A classify hook decides only where it returns a value: here 404 becomes
// NotRegistered, while for 400 it returns nothing and the default Lasting holds.
TEST(Outbox, StatusesAndHooksDecideTheOutcome) {
  auto refusal = [](int status) {
    http::Response r;
    r.status = status;
    r.statusLine = std::to_string(status) + " X";
    return http::refusal(r);
  };
  // The first member is the classify hook; the second, the re-registration hook, is left empty.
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

// One sendOnce must clear all 2000 receipts although the window is 256, and the control plane must
// answer them in the order they were added.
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
    // 7919 shares no factor with 2000, so each id comes up exactly once: i=1 gives r1919, i=2
    // gives r1838.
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
  // Submitted receipts leave pending/, but their receipt files stay in the directory root.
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
  // A directory named r7.json makes writing r7's receipt file fail.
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
  // Pending entries are named "<sequence>-<id>", so the id follows the first '-'; no id here holds
  // one.
  for (const auto& n : pendingNames) pendingIds.push_back(n.substr(n.find('-') + 1));
  EXPECT_EQ(pendingIds, std::vector<std::string>(wantSent.begin() + 1, wantSent.end()));
  EXPECT_EQ(stats.receiptsWritten.load(), batch.size() - 1);
  EXPECT_EQ(stats.receiptWriteFailures.load(), 1u);
  // pending() counts 40: the 39 with entries plus r7, which is held only in memory.
  EXPECT_EQ(box->pending(), batch.size());
  // No temporary file is left behind by the writes.
  for (const auto& n : names(tmp.path)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;

  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), wantSent);
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_EQ(stats.receiptsSubmitted.load(), batch.size());
}

// a is answered 503, then 429, then the default 200. Each failing pass returns a's status, while
// b, in a's first batch, is taken on the first pass; a is answered three times and counted as two
// retries.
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
    EXPECT_EQ(box->pending(), 1u);  // b came in a's batch and was taken
  }
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"a", "b", "a", "a"}));
  EXPECT_EQ(box->pending(), 0u);
  EXPECT_EQ(stats.receiptRetries.load(), 2u);
  EXPECT_EQ(stats.receiptsRejected.load(), 0u);
}

// bad's 400 sets it aside at once, so the second pass has nothing to send and bad is answered only
// once.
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
  // The set-aside copy is named by its id, with the status line and text in a .reason file beside
  // it.
  EXPECT_EQ(names(rejected), (std::vector<std::string>{"bad", "bad.reason"}));
  EXPECT_EQ(*files::readFile((rejected / "bad.reason").string()), "400 Bad Request: refused bad");
  EXPECT_EQ(*files::readFile((rejected / "bad").string()), accounting::ReceiptFileText(receipt("bad")));
  EXPECT_EQ(stats.receiptsRejected.load(), 1u);
  EXPECT_EQ(box->pending(), 0u);
  // The box still knows a receipt it has set aside.
  EXPECT_TRUE(box->knows("bad"));
}

// A '/' in the id keeps the receipt from having a file; add reports failure, yet the receipt is
// pending in memory.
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
  // Though the answer is a passing 503, both passes succeed, and the receipt is posted once and
  // then no longer pending.
  ASSERT_TRUE(box->sendOnce(call()));
  ASSERT_TRUE(box->sendOnce(call()));
  EXPECT_EQ(cp.ids(), std::vector<std::string>{"no/file"});
  EXPECT_EQ(box->pending(), 0u);
}

// The hook turns a's 404 into NotRegistered; the box calls reRegister once and sends a again in
// the same pass, where it gets the default 200.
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
  // Ages the old file by an hour; opening the box removes it but keeps the fresh one, which may
  // still be in use.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::ofstream(tmp.path / "outbox" / "pending" / "stray") << "x";

  // The stray name in pending/ is neither counted nor sent, and it remains after everything else
  // is sent.
  auto box = openBox(tmp.path, cp.server.url());
  ASSERT_TRUE(box);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(box->pending(), 2u);
  ASSERT_TRUE(box->add(receipt("x")));
  ASSERT_TRUE(box->sendOnce(call()));
  // The order follows when receipts were added, not their ids: z, y, then x.
  EXPECT_EQ(cp.ids(), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(names(tmp.path / "outbox" / "pending"), std::vector<std::string>{"stray"});
}

// a is refused with 500, 502 and 503 before the default 200, so the background sender must back
// off between 5 and 20 ms and keep trying.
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
  // Polls for up to 1000 × 10 ms = 10 s for the sender to empty the box.
  for (int i = 0; i < 1000 && box->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(box->pending(), 0u);
  // b goes in a's first batch or in one of its own, and is taken once.
  auto ids = cp.ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a", "a", "a", "b"}));
  ctx.cancel();
}

// An older ledger's bills: the pending ones are sent, and so are those it
// set aside for a reason that passes; the others stay aside.
TEST(Outbox, ALedgersPendingAndRefusedReceiptsMoveIn) {
  TempDir tmp;
  ControlPlane cp;
  // The set-aside receipts already have files; s and t, the ledger's pending ones, exist only in
  // memory.
  for (const char* id : {"s-2", "t-2", "u"}) ASSERT_TRUE(accounting::WriteReceiptFile(tmp.path.string(), receipt(id)));
  accounting::Ledger ledger;
  ledger.pending = {receipt("s"), receipt("t")};
  ledger.refused = {{"s-2", "400 Bad Request: bad signature"},
                    {"t-2", "404 Not Found: relay not registered"},
                    {"u", "503 Service Unavailable: store unavailable"}};
  auto box = openBox(tmp.path, cp.server.url());
  ASSERT_TRUE(box);
  // adoptLedger empties both lists. s-2's 400 lasts, so it goes to rejected/ with its reason;
  // t-2's 404 and u's 503 do not, so they are sent after s and t, which makes four pending.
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

// Every outcome the single route can answer, once in one batch and once on
// an older control plane without the batch route: the same receipts are
// taken, set aside with the same reasons, and counted the same.
TEST(Outbox, EachOutcomeInABatchIsAppliedAsTheSingleRouteWouldApplyIt) {
  // gone's 400 carries "relay not registered", which brings one re-registration and a second post
  // of gone; the refusals of bad and other last.
  const std::map<std::string, std::vector<std::string>> script{
      {"busy", {"503 Service Unavailable: store unavailable"}},  // passes on the next pass
      {"bad", {"400 Bad Request: invalid receipt signature"}},
      {"gone", {"400 Bad Request: relay not registered"}},
      {"other", {"409 Conflict: receipt belongs to another relay"}},
  };
  struct Run {
    std::vector<std::string> posts;
    std::map<std::string, std::string> reasons;  // id -> the text set aside with it
    int registrations = 0;
    std::uint64_t submitted = 0, billed = 0, rejected = 0, failures = 0;
  };
  // Sends the same six receipts with or without the batch route and gathers what each outcome left
  // behind.
  auto run = [&](bool batchRoute) {
    TempDir tmp;
    ControlPlane cp;
    cp.script = script;
    if (!batchRoute) cp.whole = noBatchRoute;
    metrics::RelayStats stats;
    metrics::PeerSyncStats peers;
    Run out;
    Hooks hooks;
    hooks.reRegister = [&]() -> Status {
      ++out.registrations;
      return {};
    };
    Options opt;
    opt.peerSync = &peers;
    auto box = openBox(tmp.path, cp.server.url(), &stats, hooks, opt);
    EXPECT_TRUE(box);
    if (!box) return out;
    for (const char* id : {"ok", "busy", "bad", "gone", "tun", "other"}) {
      SessionReceipt r = receipt(id);
      // A target of "wireguard" makes this a tunnel receipt: its 10 + 20 = 30 bytes are billed to
      // peerSync, and it is not counted as submitted.
      if (r.sessionId == "tun") r.target = "wireguard";
      EXPECT_TRUE(box->add(r));
    }
    auto first = box->sendOnce(call());
    // busy's 503 fails the first pass; the second clears everything.
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().message(), "503 Service Unavailable: store unavailable");
    }
    EXPECT_TRUE(box->sendOnce(call()));
    EXPECT_EQ(box->pending(), 0u);
    EXPECT_TRUE(names(tmp.path / "outbox" / "pending").empty());
    for (const auto& name : names(tmp.path / "outbox" / "rejected")) {
      if (!name.ends_with(".reason")) continue;
      // ".reason" is 7 characters, and what precedes it is the id.
      const std::string id = name.substr(0, name.size() - 7);
      out.reasons[id] = *files::readFile((tmp.path / "outbox" / "rejected" / name).string());
      EXPECT_EQ(*files::readFile((tmp.path / "outbox" / "rejected" / id).string()),
                accounting::ReceiptFileText(receipt(id)));
    }
    out.posts = cp.requests();
    out.submitted = stats.receiptsSubmitted.load();
    out.billed = peers.tunnelBytesBilled.load();
    out.rejected = stats.receiptsRejected.load();
    out.failures = stats.receiptSubmitFailures.load();
    return out;
  };
  const Run batch = run(true);
  const Run single = run(false);
  // With batches, only gone (after the re-registration) and busy are posted again.
  EXPECT_EQ(batch.posts, (std::vector<std::string>{"B ok busy bad gone tun other", "B gone", "B busy"}));
  // Without the batch route, the first pass stops at busy's 503 after "S ok" and "S busy", and the
  // second pass starts again at busy.
  EXPECT_EQ(single.posts, (std::vector<std::string>{"B ok busy bad gone tun other", "S ok", "S busy", "S busy", "S bad",
                                                    "S gone", "S gone", "S tun", "S other"}));
  const std::map<std::string, std::string> reasons{{"bad", "400 Bad Request: invalid receipt signature"},
                                                   {"other", "409 Conflict: receipt belongs to another relay"}};
  for (const Run* r : {&batch, &single}) {
    EXPECT_EQ(r->reasons, reasons);
    EXPECT_EQ(r->registrations, 1);
    EXPECT_EQ(r->submitted, 3u);  // ok, busy, gone; the tunnel bill counts as bytes
    EXPECT_EQ(r->billed, 30u);
    EXPECT_EQ(r->rejected, 2u);
    // busy, bad, gone and other each count one refused answer.
    EXPECT_EQ(r->failures, 4u);
  }
}

// A batch refused as a whole is no receipt's outcome: nothing is set aside
// for it, and every receipt is still taken.
TEST(Outbox, ABatchRefusedAsAWholeIsHalvedRetriedOrSentOneByOne) {
  using Whole = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
  // Gives every batch the same raw answer.
  auto always = [](std::string raw) -> Whole { return [raw](const std::vector<std::string>&) { return raw; }; };
  const std::string tooLarge = testing::keptAnswer("413 Payload Too Large", "request body too large");
  // Captured by reference: the first batch gets 503, and each later one gets the usual per-receipt
  // answers.
  int unavailable = 1;  // batches still to answer 503
  const struct {
    const char* name;
    Whole whole;
    std::vector<std::string> ids;
    std::vector<std::string> posts;
    int passes = 1;  // the last one succeeds, the others fail
    std::vector<std::string> rejected = {};
  } cases[] = {
      {"413 for more than two receipts: halved until they fit",
       [&](const std::vector<std::string>& ids) -> std::optional<std::string> {
         // Five receipts split into two and three, then the three into one and two: B a b, B c d
         // e, B c, B d e.
         if (ids.size() > 2) return tooLarge;
         return std::nullopt;
       },
       {"a", "b", "c", "d", "e"},
       {"B a b c d e", "B a b", "B c d e", "B c", "B d e"}},
      {"413 for any batch: a single receipt goes the single route's way",
       always(tooLarge),
       {"a", "b"},
       {"B a b", "B a", "S a", "B b", "S b"}},
      {"503: the whole batch waits for the next pass",
       [&](const std::vector<std::string>&) -> std::optional<std::string> {
         if (unavailable-- > 0) return testing::keptAnswer("503 Service Unavailable", "try later");
         return std::nullopt;
       },
       {"a", "b"},
       {"B a b", "B a b"},
       2},
      {"400: one by one, and only the single route's refusal sets aside",
       always(testing::keptAnswer("400 Bad Request", "body is not a JSON array")),
       {"a", "bad"},
       {"B a bad", "S a", "S bad"},
       1,
       {"bad", "bad.reason"}},
      {"an answer shorter than the batch: one by one",
       always(testing::keptAnswer("200 OK", R"([{"status":200,"message":"accepted"}])")),
       {"a", "b"},
       {"B a b", "S a", "S b"}},
      {"an answer that is no list: one by one",
       always(testing::keptAnswer("200 OK", "{}")),
       {"a", "b"},
       {"B a b", "S a", "S b"}},
      {"an outcome without a status: one by one",
       always(testing::keptAnswer("200 OK", R"([{"status":200,"message":"accepted"},{"message":"accepted"}])")),
       {"a", "b"},
       {"B a b", "S a", "S b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ControlPlane cp;
    cp.whole = c.whole;
    cp.script["bad"] = {"400 Bad Request: invalid receipt signature"};
    metrics::RelayStats stats;
    auto box = openBox(tmp.path, cp.server.url(), &stats);
    ASSERT_TRUE(box);
    for (const auto& id : c.ids) ASSERT_TRUE(box->add(receipt(id)));
    // Every pass but the last fails with 503 and leaves all receipts pending.
    for (int pass = 1; pass < c.passes; ++pass) {
      auto st = box->sendOnce(call());
      ASSERT_FALSE(st);
      EXPECT_EQ(http::statusOf(st.error()), 503);
      EXPECT_EQ(box->pending(), c.ids.size());
    }
    ASSERT_TRUE(box->sendOnce(call()));
    EXPECT_EQ(cp.requests(), c.posts);
    EXPECT_EQ(box->pending(), 0u);
    EXPECT_EQ(names(tmp.path / "outbox" / "rejected"), c.rejected);
    // rejected/ holds two files per set-aside receipt.
    EXPECT_EQ(stats.receiptsRejected.load(), c.rejected.size() / 2);
  }
}

// A control plane without the batch route gets single receipts, and is asked
// for the route again once batchRouteRetry has passed.
TEST(Outbox, AnOlderControlPlaneGetsSingleReceiptsForAWhile) {
  // With a retry of 600 s, once "B a" meets 404, b goes straight to the single route. With 0, the
  // batch route is asked again for b, gets 404 again, and b falls back.
  const std::pair<std::chrono::milliseconds, std::vector<std::string>> cases[] = {
      {600'000ms, {"B a", "S a", "S b"}},
      {0ms, {"B a", "S a", "B b", "S b"}},
  };
  for (const auto& [retry, posts] : cases) {
    TempDir tmp;
    ControlPlane cp;
    cp.whole = noBatchRoute;
    Options opt;
    opt.batchRouteRetry = retry;
    auto box = openBox(tmp.path, cp.server.url(), nullptr, {}, opt);
    ASSERT_TRUE(box);
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(box->add(receipt(id)));
      ASSERT_TRUE(box->sendOnce(call()));
    }
    EXPECT_EQ(cp.requests(), posts) << retry.count();
    EXPECT_EQ(box->pending(), 0u);
  }
}

// A window larger than the route takes is sent as several batches: at most
// 1000 receipts and 1 MiB each, oldest first, every receipt once.
TEST(Outbox, BatchesStayWithinTheRoutesBounds) {
  const struct {
    std::size_t receipts;
    std::size_t targetBytes;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {2100, 10, {1000, 1000, 100}}, {25, 100'000, {10, 10, 5}},  // about 100 KB each
  };
  // 2100 small receipts meet the 1000-receipt cap: 1000, 1000, 100. With 100000-byte targets each
  // receipt is about 100 KB, so ten fit under 1 MiB (1048576 bytes): 10, 10, 5.
  for (const auto& c : cases) {
    TempDir tmp;
    // Laid out as the outbox leaves them, without a flush per receipt.
    fs::create_directories(tmp.path / "outbox" / "pending");
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.receipts; ++i) {
      // Ids count down from the receipt count (r2100 first), so their sort order differs from the
      // sequence order the box must send in.
      SessionReceipt r = receipt(fmt::format("r{}", c.receipts - i));
      r.target = std::string(c.targetBytes, 'x');
      want.push_back(r.sessionId);
      const fs::path file = tmp.path / (r.sessionId + ".json");
      std::ofstream(file) << accounting::ReceiptFileText(r);
      // The pending entry is a hard link to the receipt file, named by a zero-padded 20-digit
      // sequence so names sort as numbers do: the first is 00000000000000000001-r2100.
      fs::create_hard_link(file, tmp.path / "outbox" / "pending" / fmt::format("{:020}-{}", i + 1, r.sessionId));
    }
    ControlPlane cp;
    Options opt;
    opt.window = c.receipts;
    auto box = openBox(tmp.path, cp.server.url(), nullptr, {}, opt);
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->sendOnce(call()));
    EXPECT_EQ(cp.ids(), want);
    std::vector<std::size_t> sizes;
    // Each "B id id ..." record holds one space per id.
    for (const auto& post : cp.requests()) sizes.push_back(std::count(post.begin(), post.end(), ' '));
    EXPECT_EQ(sizes, c.sizes);
    for (std::size_t bytes : cp.batchBytes) EXPECT_LE(bytes, std::size_t{1} << 20);
    EXPECT_EQ(box->pending(), 0u);
  }
}

// The sender thread sends batch after batch over one connection.
TEST(Outbox, BatchesShareOneKeptAliveConnection) {
  TempDir tmp;
  ControlPlane cp;
  Options opt;
  opt.window = 2;
  auto box = openBox(tmp.path, cp.server.url(), nullptr, {}, opt);
  ASSERT_TRUE(box);
  for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(box->add(receipt(id)));
  auto ctx = Context::withCancel(Context::background());
  box->start(ctx);
  auto waitSent = [&] {
    for (int i = 0; i < 1000 && box->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    return box->pending() == 0;
  };
  ASSERT_TRUE(waitSent());
  ASSERT_TRUE(box->add(receipt("f")));  // a later batch, after the sender waited
  ASSERT_TRUE(waitSent());
  ctx.cancel();
  EXPECT_EQ(cp.requests(), (std::vector<std::string>{"B a b", "B c d", "B e", "B f"}));
  EXPECT_EQ(cp.server.connections(), 1);
}

// Kept reason text is read by its leading status: 400 and 409 last, 404 means not registered, and
// 403, 429, 503, a transport error and empty text all pass.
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
