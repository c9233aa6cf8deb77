#include "outbox/outbox.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <queue>
#include <span>
#include <thread>
#include <vector>

#include "accounting/ledger.h"
#include "accounting/receipt_file.h"
#include "api/jsonhttp.h"
#include "common/files.h"
#include "common/http.h"
#include "common/log.h"
#include "common/text.h"
#include "protocol/refusals.h"

namespace vorl::outbox {
namespace {

// One receipt's outcome in the batch route's answer: the status and text the
// single route would have answered for it.
struct Outcome {
  std::int64_t status = 0;
  std::string message;
};

}  // namespace
}  // namespace vorl::outbox

namespace vorl::protocol {
template <>
struct RecordTraits<outbox::Outcome> {
  static constexpr std::string_view name = "Outcome";
  static constexpr std::array fields{
      field<&outbox::Outcome::status>("status"),
      field<&outbox::Outcome::message>("message"),
  };
};
}  // namespace vorl::protocol

namespace vorl::outbox {

namespace fs = std::filesystem;
using accounting::SessionReceipt;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kSeqDigits = 20;
// Receipts whose file could not be written wait in memory for their one
// submission; beyond this many the oldest is dropped (it was logged).
constexpr std::size_t kUnwrittenLimit = 4096;
// A temporary file this old is a crash's leftover, not a write in progress
// of another process on the same folder.
constexpr auto kLeftoverAge = std::chrono::minutes(10);
constexpr auto kPollStep = std::chrono::milliseconds(200);
constexpr std::string_view kTunnelTarget = "wireguard";
constexpr std::string_view kReasonSuffix = ".reason";
constexpr std::string_view kSinglePath = "/api/accounting/receipts";
constexpr std::string_view kBatchPath = "/api/accounting/receipts/batch";
// The batch route's bounds: receipts in one batch, and its body's bytes.
constexpr std::size_t kBatchReceipts = 1000;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// An outcome's text is read as far as a refusal's is; the rest of an
// element is its status and keys.
constexpr std::size_t kOutcomeBytes = http::kRefusalBytes + 64;

// A pending receipt on its way: its name in pending/, its id, the receipt
// and the JSON it is posted as.
struct Item {
  std::string name;
  std::string id;
  SessionReceipt receipt;
  std::string json;
};

// How the batch route answered a batch as a whole.
struct BatchAnswer {
  enum class Kind {
    Outcomes,  // one outcome per receipt, in order
    TooLarge,  // 413: halve the batch
    Singly,    // 400, another refusal or an answer that is no such list: send each on the single route
    NoRoute,   // 404: an older control plane
    Passing,   // no answer, 429 or 5xx: the whole batch waits
  };
  Kind kind = Kind::Singly;
  std::vector<Outcome> outcomes;
  Error why;  // Passing: what went wrong
};

bool isAccepted(std::int64_t status) { return status >= 200 && status <= 299; }

// An outcome as the error the single route's answer would have made, so it
// is classified and kept as a reason exactly as that answer would be.
Error outcomeError(const Outcome& o) {
  http::Response answer;
  answer.status = static_cast<int>(o.status);
  answer.statusLine = http::statusLine(answer.status);
  answer.body = o.message;
  return http::refusal(answer);
}

std::string pendingName(std::uint64_t seq, std::string_view id) { return fmt::format("{:020}-{}", seq, id); }

// The sequence and receipt id of a pending name; nothing for any other name.
std::optional<std::pair<std::uint64_t, std::string>> parsePending(std::string_view name) {
  if (name.size() < kSeqDigits + 2 || name[kSeqDigits] != '-') return std::nullopt;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < kSeqDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  std::string id(name.substr(kSeqDigits + 1));
  if (!accounting::plainName(id, true)) return std::nullopt;
  return std::make_pair(seq, std::move(id));
}

bool isLeftover(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  if (name.empty() || name[0] != '.' || name.find(".tmp-") == std::string::npos) return false;
  std::error_code ec;
  auto when = e.last_write_time(ec);
  return !ec && fs::file_time_type::clock::now() - when > kLeftoverAge;
}

void removeLeftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (isLeftover(*it)) fs::remove(it->path(), ec);
  }
}

Status linkFile(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno(errno, "link " + to.string()));
  }
  return {};
}

}  // namespace

Disposition classify(const Error& e, const Hooks& hooks) {
  if (hooks.classify) {
    if (auto d = hooks.classify(e)) return *d;
  }
  // Both pass once the relay registers again: a control plane that lost its
  // books, or whose relay id someone took while it was down.
  if (auto kind = protocol::refusalOf(e)) {
    if (*kind == protocol::Refusal::RelayNotRegistered) return Disposition::NotRegistered;
    if (*kind == protocol::Refusal::RelayKeyMismatch) return Disposition::Passing;
    // A receipt ahead of the control plane's clock is taken once time catches up.
    if (*kind == protocol::Refusal::ReceiptInFuture) return Disposition::Passing;
  }
  const int status = http::statusOf(e);
  if (status >= 200 && status <= 299) return Disposition::Accepted;
  if (status == 429 || status >= 500) return Disposition::Passing;
  if (status >= 400) return Disposition::Lasting;
  return Disposition::Passing;  // no answer: no connection, a time-out
}

struct Outbox::Impl {
  Impl(std::string receiptDir, std::string control, metrics::RelayStats* s, Hooks h, Options o)
      : dir(receiptDir),
        pendingDir(fs::path(receiptDir) / "outbox" / "pending"),
        rejectedDir(fs::path(receiptDir) / "outbox" / "rejected"),
        url(api::controlURL(control, kSinglePath)),
        batchURL(api::controlURL(control, kBatchPath)),
        stats(s),
        hooks(std::move(h)),
        opt(o),
        writer(std::move(receiptDir)),
        pendingFlush(pendingDir.string()) {}

  ~Impl() {
    if (lockFd >= 0) ::close(lockFd);
  }
  Status prepare();
  std::vector<Status> add(std::span<const SessionReceipt> rs);
  void keepUnwritten(const SessionReceipt& r, const Error& why);
  Status pass(const Context& ctx);
  Status passLocked(const Context& ctx);
  void sendUnwritten(const Context& ctx);
  // The oldest names of pending/ made before `limit`, at most one window.
  std::vector<std::string> oldest(std::uint64_t limit) const;
  Disposition submit(const Context& ctx, const SessionReceipt& r, Error& why);
  // Sends a window's receipts in batches within the route's bounds.
  Status sendWindow(const Context& ctx, std::span<Item> items);
  Status sendBatch(const Context& ctx, std::span<Item> items, bool mayReRegister);
  BatchAnswer postBatch(const Context& ctx, std::span<const Item> items);
  Status sendSingly(const Context& ctx, std::span<Item> items);
  // Removes an accepted receipt's pending entry, or sets a lasting refusal aside.
  Status settle(const Item& item, Disposition d, const Error& why);
  void accepted(const SessionReceipt& r);
  Status setAside(const std::string& name, const std::string& id, const std::string& reason);
  void senderLoop();
  void wait(std::chrono::milliseconds d, bool untilAdded);
  // One name fewer in pending/; another sender on the folder may have taken
  // names this count still holds.
  void dropOne() {
    auto c = count.load();
    while (c > 0 && !count.compare_exchange_weak(c, c - 1)) {
    }
    publish();
  }
  void publish() {
    if (stats != nullptr) stats->receiptsPending.store(count.load() + unwrittenCount.load());
  }

  fs::path dir, pendingDir, rejectedDir;
  std::string url, batchURL;
  metrics::RelayStats* stats;
  Hooks hooks;
  Options opt;
  accounting::ReceiptWriter writer;
  accounting::FolderFlush pendingFlush;

  std::mutex seqMu;
  std::uint64_t nextSeq = 1;
  std::atomic<std::uint64_t> count{0};  // names in pending/
  std::atomic<std::uint64_t> unwrittenCount{0};

  std::mutex memMu;
  std::deque<SessionReceipt> unwritten;

  int lockFd = -1;            // outbox/lock: one sender per folder, across processes
  std::mutex sendMu;          // one pass at a time
  bool failedBefore = false;  // the last submission failed: the next is a retry
  // Until then receipts take the single route: the control plane had no batch route.
  std::optional<std::chrono::steady_clock::time_point> singleUntil;

  std::mutex wakeMu;
  std::condition_variable wake;
  bool added = false;
  bool stopping = false;
  std::optional<Context> senderCtx;
  std::thread sender;
};

Status Outbox::Impl::prepare() {
  for (const auto& d : {pendingDir, rejectedDir}) {
    if (auto st = files::makeDirs(d, kDirMode); !st) return fail(st.error());
  }
  const fs::path lockPath = pendingDir.parent_path() / "lock";
  lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (lockFd < 0) return fail(Error::fromErrno(errno, "open " + lockPath.string()));
  removeLeftovers(dir);
  removeLeftovers(rejectedDir);
  std::error_code ec;
  std::uint64_t n = 0;
  for (fs::directory_iterator it(pendingDir, ec), end; !ec && it != end; it.increment(ec)) {
    auto parsed = parsePending(it->path().filename().string());
    if (!parsed) continue;
    ++n;
    nextSeq = std::max(nextSeq, parsed->first + 1);
  }
  if (ec) return fail(Error::fromCode(ec, "read " + pendingDir.string()));
  count = n;
  failedBefore = n > 0;
  publish();
  return {};
}

// A receipt without a file waits in memory for its one submission.
void Outbox::Impl::keepUnwritten(const SessionReceipt& r, const Error& why) {
  log::printf("receipt write failed: {}", why.message());
  if (stats != nullptr) metrics::add(&stats->receiptWriteFailures);
  std::lock_guard lock(memMu);
  if (unwritten.size() >= kUnwrittenLimit) unwritten.pop_front();
  unwritten.push_back(r);
  unwrittenCount = unwritten.size();
}

// The files first, each entry linked once its file's bytes are durable, then
// one flush of pending/ for the lot; the sender is woken once.
std::vector<Status> Outbox::Impl::add(std::span<const SessionReceipt> rs) {
  std::uint64_t firstSeq = 0;
  {
    std::lock_guard lock(seqMu);
    firstSeq = nextSeq;
    nextSeq += rs.size();
  }
  auto link = [&](std::size_t i) {
    const std::string& id = rs[i].sessionId;
    return linkFile(dir / (id + ".json"), pendingDir / pendingName(firstSeq + i, id));
  };
  std::vector<Status> out = writer.writeMany(rs, link);
  std::uint64_t linked = 0;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (out[i]) {
      ++linked;
    } else {
      keepUnwritten(rs[i], out[i].error());
    }
  }
  if (linked > 0) {
    pendingFlush.sync();
    if (stats != nullptr) metrics::add(&stats->receiptsWritten, linked);
    count += linked;
  }
  publish();
  if (!rs.empty()) {
    {
      std::lock_guard lock(wakeMu);
      added = true;
    }
    wake.notify_all();
  }
  return out;
}

std::vector<std::string> Outbox::Impl::oldest(std::uint64_t limit) const {
  std::priority_queue<std::string> keep;  // the largest on top, dropped first
  std::error_code ec;
  for (fs::directory_iterator it(pendingDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto parsed = parsePending(name);
    if (!parsed || parsed->first >= limit) continue;
    if (keep.size() < opt.window) {
      keep.push(std::move(name));
    } else if (name < keep.top()) {
      keep.pop();
      keep.push(std::move(name));
    }
  }
  std::vector<std::string> names(keep.size());
  for (auto i = names.size(); i > 0; --i) {
    names[i - 1] = keep.top();
    keep.pop();
  }
  return names;
}

Disposition Outbox::Impl::submit(const Context& ctx, const SessionReceipt& r, Error& why) {
  if (failedBefore && stats != nullptr) metrics::add(&stats->receiptRetries);
  auto posted = api::postJSON(Context::withTimeout(ctx, opt.requestTimeout), url, r);
  if (posted) {
    failedBefore = false;
    return Disposition::Accepted;
  }
  why = posted.error();
  if (stats != nullptr) metrics::add(&stats->receiptSubmitFailures);
  Disposition d = classify(why, hooks);
  if (d != Disposition::Lasting) failedBefore = true;
  return d;
}

void Outbox::Impl::accepted(const SessionReceipt& r) {
  if (r.target == kTunnelTarget) {
    if (opt.peerSync != nullptr) metrics::add(&opt.peerSync->tunnelBytesBilled, r.bytesIn + r.bytesOut);
  } else if (stats != nullptr) {
    metrics::add(&stats->receiptsSubmitted);
  }
}

// The reason first: a crash before the move leaves the receipt pending, to be
// sent again, never a receipt set aside without its reason.
Status Outbox::Impl::setAside(const std::string& name, const std::string& id, const std::string& reason) {
  log::printf("receipt {} refused: {}", id, reason);
  const fs::path reasonPath = rejectedDir / (id + std::string(kReasonSuffix));
  if (auto st = files::replaceFile(reasonPath.string(), reason, kFileMode, kDirMode, files::ModeRule::Always); !st) {
    return fail(st.error());
  }
  if (::rename((pendingDir / name).c_str(), (rejectedDir / id).c_str()) != 0) {
    if (errno != ENOENT) return fail(Error::fromErrno(errno, "rename " + (pendingDir / name).string()));
  }
  (void)files::syncFolder(rejectedDir);
  pendingFlush.sync();
  dropOne();
  if (stats != nullptr) metrics::add(&stats->receiptsRejected);
  return {};
}

// Receipts without a file get their one submission, whatever its outcome.
void Outbox::Impl::sendUnwritten(const Context& ctx) {
  for (;;) {
    SessionReceipt r;
    {
      std::lock_guard lock(memMu);
      if (unwritten.empty() || ctx.done()) return;
      r = std::move(unwritten.front());
      unwritten.pop_front();
      unwrittenCount = unwritten.size();
    }
    publish();
    Error why;
    Disposition d = submit(ctx, r, why);
    if (d == Disposition::Accepted) {
      accepted(r);
    } else if (d == Disposition::Lasting) {
      log::printf("receipt {} refused: {}", r.sessionId, why.message());
      if (stats != nullptr) metrics::add(&stats->receiptsRejected);
    } else {
      log::printf("receipt submit failed: {}", why.message());
    }
  }
}

Status Outbox::Impl::pass(const Context& ctx) {
  std::lock_guard sending(sendMu);
  sendUnwritten(ctx);
  // Another outbox on this folder (a one-shot command beside the node) is
  // sending: it goes through the same receipts.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return {};
  auto st = passLocked(ctx);
  ::flock(lockFd, LOCK_UN);
  return st;
}

Status Outbox::Impl::passLocked(const Context& ctx) {
  std::uint64_t limit = 0;
  {
    std::lock_guard lock(seqMu);
    limit = nextSeq;  // receipts added during the pass wait for the next one
  }
  // Every window sets each of its names aside, removes it or ends the pass.
  for (;;) {
    const auto names = oldest(limit);
    if (names.empty()) return {};
    std::vector<Item> items;
    items.reserve(names.size());
    for (const std::string& name : names) {
      if (ctx.done()) return fail(ctx.err());
      std::string id = parsePending(name)->second;
      auto r = accounting::ReadReceiptAt((pendingDir / name).string());
      if (!r && r.error().is(std::errc::no_such_file_or_directory)) {  // taken by another sender meanwhile
        dropOne();
        continue;
      }
      if (!r) {
        if (auto st = setAside(name, id, "unreadable receipt: " + r.error().message()); !st) return fail(st.error());
        continue;
      }
      std::string json = protocol::encode(*r);
      items.push_back({name, std::move(id), std::move(*r), std::move(json)});
    }
    if (auto st = sendWindow(ctx, items); !st) return fail(st.error());
  }
}

Status Outbox::Impl::sendWindow(const Context& ctx, std::span<Item> items) {
  while (!items.empty()) {
    std::size_t n = 0;
    std::size_t bytes = 2;  // the brackets
    while (n < items.size() && n < kBatchReceipts && (n == 0 || bytes + items[n].json.size() + 1 <= kBatchBytes)) {
      bytes += items[n].json.size() + 1;
      ++n;
    }
    if (auto st = sendBatch(ctx, items.first(n), true); !st) return fail(st.error());
    items = items.subspan(n);
  }
  return {};
}

BatchAnswer Outbox::Impl::postBatch(const Context& ctx, std::span<const Item> items) {
  http::Request req;
  req.method = "POST";
  req.url = batchURL;
  req.headers.emplace_back("Content-Type", "application/json");
  std::size_t bytes = 2;
  for (const Item& item : items) bytes += item.json.size() + 1;
  req.body.reserve(bytes);
  req.body += '[';
  for (const Item& item : items) {
    if (req.body.size() > 1) req.body += ',';
    req.body += item.json;
  }
  req.body += ']';
  http::Options o;
  o.maxBody = items.size() * kOutcomeBytes;
  // The whole answer is read, so the connection stays open for the next batch.
  auto answer = http::send(Context::withTimeout(ctx, opt.requestTimeout), req, o);
  if (!answer) return {BatchAnswer::Kind::Passing, {}, answer.error()};
  const int status = answer->status;
  if (isAccepted(status)) {
    BatchAnswer out{BatchAnswer::Kind::Outcomes, {}, {}};
    if (answer->truncated || !protocol::decode(answer->body, out.outcomes, protocol::Trailing::Ignore) ||
        out.outcomes.size() != items.size() ||
        !std::all_of(out.outcomes.begin(), out.outcomes.end(),
                     [](const Outcome& e) { return e.status >= 100 && e.status <= 599; })) {
      return {BatchAnswer::Kind::Singly, {}, {}};
    }
    return out;
  }
  if (status == 413) return {BatchAnswer::Kind::TooLarge, {}, {}};
  if (status == 404) return {BatchAnswer::Kind::NoRoute, {}, {}};
  if (status == 429 || status >= 500) return {BatchAnswer::Kind::Passing, {}, http::refusal(*answer)};
  return {BatchAnswer::Kind::Singly, {}, {}};
}

Status Outbox::Impl::sendBatch(const Context& ctx, std::span<Item> items, bool mayReRegister) {
  if (ctx.done()) return fail(ctx.err());
  if (singleUntil && std::chrono::steady_clock::now() < *singleUntil) return sendSingly(ctx, items);
  singleUntil.reset();
  const bool retry = failedBefore;
  BatchAnswer answer = postBatch(ctx, items);
  // Receipts the batch answered or failed as a whole were submitted; the
  // others are sent again at once and counted then.
  const bool submitted = answer.kind == BatchAnswer::Kind::Outcomes || answer.kind == BatchAnswer::Kind::Passing;
  if (retry && submitted && stats != nullptr) metrics::add(&stats->receiptRetries, items.size());
  switch (answer.kind) {
    case BatchAnswer::Kind::Outcomes:
      break;
    case BatchAnswer::Kind::Passing:
      if (stats != nullptr) metrics::add(&stats->receiptSubmitFailures, items.size());
      failedBefore = true;
      return fail(answer.why);
    case BatchAnswer::Kind::TooLarge: {
      // A single receipt too large for a batch goes the single route's way.
      if (items.size() == 1) return sendSingly(ctx, items);
      const std::size_t half = items.size() / 2;
      if (auto st = sendBatch(ctx, items.first(half), mayReRegister); !st) return fail(st.error());
      return sendBatch(ctx, items.subspan(half), mayReRegister);
    }
    case BatchAnswer::Kind::NoRoute:
      singleUntil = std::chrono::steady_clock::now() + opt.batchRouteRetry;
      return sendSingly(ctx, items);
    case BatchAnswer::Kind::Singly:
      return sendSingly(ctx, items);
  }
  // Each outcome is applied as the single route's answer would be; a passing
  // one ends the pass only after the others are applied.
  std::optional<Error> passing;
  std::vector<Item> again;  // not registered: tried once more after registering
  bool anyAccepted = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Outcome& o = answer.outcomes[i];
    Error why;
    Disposition d = Disposition::Accepted;
    if (!isAccepted(o.status)) {
      why = outcomeError(o);
      if (stats != nullptr) metrics::add(&stats->receiptSubmitFailures);
      d = classify(why, hooks);
    }
    if (d == Disposition::NotRegistered && !mayReRegister) d = Disposition::Passing;
    if (d == Disposition::NotRegistered) {
      again.push_back(std::move(items[i]));
    } else if (d == Disposition::Passing) {
      if (!passing) passing = std::move(why);
    } else {
      anyAccepted = anyAccepted || d == Disposition::Accepted;
      if (auto st = settle(items[i], d, why); !st) return fail(st.error());
    }
  }
  if (passing || !again.empty()) {
    failedBefore = true;
  } else if (anyAccepted) {
    failedBefore = false;
  }
  if (!again.empty()) {
    // The owner logs its own failure; the retry shows whether it held.
    if (hooks.reRegister) (void)hooks.reRegister();
    if (auto st = sendBatch(ctx, again, false); !st && !passing) return fail(st.error());
  }
  if (passing) return fail(*passing);
  return {};
}

Status Outbox::Impl::sendSingly(const Context& ctx, std::span<Item> items) {
  for (const Item& item : items) {
    if (ctx.done()) return fail(ctx.err());
    Error why;
    Disposition d = submit(ctx, item.receipt, why);
    if (d == Disposition::NotRegistered) {
      // The owner logs its own failure; the retry below shows whether it held.
      if (hooks.reRegister) (void)hooks.reRegister();
      d = submit(ctx, item.receipt, why);
      if (d == Disposition::NotRegistered) d = Disposition::Passing;
    }
    if (d == Disposition::Passing) return fail(why);
    if (auto st = settle(item, d, why); !st) return fail(st.error());
  }
  return {};
}

Status Outbox::Impl::settle(const Item& item, Disposition d, const Error& why) {
  if (d == Disposition::Lasting) return setAside(item.name, item.id, why.message());
  std::error_code ec;
  if (!fs::remove(pendingDir / item.name, ec) && ec) return fail(Error::fromCode(ec, "remove " + item.name));
  dropOne();
  accepted(item.receipt);
  return {};
}

void Outbox::Impl::wait(std::chrono::milliseconds d, bool untilAdded) {
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(wakeMu);
  while (!stopping && !senderCtx->done() && std::chrono::steady_clock::now() < until) {
    if (untilAdded && added) break;
    wake.wait_for(lock, kPollStep);
  }
  added = false;
}

void Outbox::Impl::senderLoop() {
  const Context& ctx = *senderCtx;
  auto backoff = opt.firstBackoff;
  while (!ctx.done()) {
    {
      std::lock_guard lock(wakeMu);
      added = false;
      if (stopping) return;
    }
    if (auto st = pass(ctx); st) {
      backoff = opt.firstBackoff;
      wait(opt.maxBackoff, true);
      continue;
    } else if (!ctx.done()) {
      log::printf("receipt submit failed: {}", st.error().message());
    }
    wait(backoff, false);
    backoff = std::min(backoff * 2, opt.maxBackoff);
  }
}

Outbox::Outbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Outbox::~Outbox() {
  if (impl_->sender.joinable()) {
    {
      std::lock_guard lock(impl_->wakeMu);
      impl_->stopping = true;
    }
    impl_->senderCtx->cancel();
    impl_->wake.notify_all();
    impl_->sender.join();
  }
}

Result<std::unique_ptr<Outbox>> Outbox::open(std::string receiptDir, std::string controlURL, metrics::RelayStats* stats,
                                             Hooks hooks, Options options) {
  if (receiptDir.empty()) return fail("receipt directory is required");
  if (options.window == 0) options.window = 1;
  auto impl = std::make_unique<Impl>(std::move(receiptDir), std::move(controlURL), stats, std::move(hooks), options);
  if (auto st = impl->prepare(); !st) return fail(st.error());
  return std::unique_ptr<Outbox>(new Outbox(std::move(impl)));
}

Status Outbox::add(const SessionReceipt& signedReceipt) {
  auto out = impl_->add(std::span(&signedReceipt, 1));
  if (!out[0]) return fail(out[0].error());
  return {};
}

std::vector<Status> Outbox::add(std::span<const SessionReceipt> signedReceipts) { return impl_->add(signedReceipts); }

void Outbox::start(const Context& ctx) {
  if (impl_->sender.joinable()) return;
  impl_->senderCtx = Context::withCancel(ctx);
  impl_->sender = std::thread([impl = impl_.get()] { impl->senderLoop(); });
}

Status Outbox::sendOnce(const Context& ctx) { return impl_->pass(ctx); }

std::uint64_t Outbox::pending() const { return impl_->count.load() + impl_->unwrittenCount.load(); }

bool Outbox::knows(const std::string& receiptId) const {
  if (!accounting::plainName(receiptId, true)) return false;
  std::error_code ec;
  return fs::exists(impl_->dir / (receiptId + ".json"), ec) || fs::exists(impl_->rejectedDir / receiptId, ec);
}

Status Outbox::reject(const std::string& receiptId, const std::string& reason) {
  if (!accounting::plainName(receiptId, true)) {
    return fail(fmt::format("invalid receipt id {}", text::quote(receiptId)));
  }
  const fs::path reasonPath = impl_->rejectedDir / (receiptId + std::string(kReasonSuffix));
  if (auto st = files::replaceFile(reasonPath.string(), reason, kFileMode, kDirMode, files::ModeRule::Always); !st) {
    return fail(st.error());
  }
  const fs::path file = impl_->dir / (receiptId + ".json");
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (auto st = linkFile(file, impl_->rejectedDir / receiptId); !st) return fail(st.error());
    (void)files::syncFolder(impl_->rejectedDir);
  }
  return {};
}

Status Outbox::resend(const std::string& receiptId) {
  auto r = accounting::ReadReceiptFile(impl_->dir.string(), receiptId);
  if (!r) return fail(r.error());
  if (auto st = add(*r); !st) return fail(st.error());
  return {};
}

Entries listEntries(const std::string& receiptDir) {
  Entries out;
  const fs::path dir = fs::path(receiptDir) / "outbox";
  std::error_code ec;
  for (fs::directory_iterator it(dir / "pending", ec), end; !ec && it != end; it.increment(ec)) {
    if (parsePending(it->path().filename().string())) out.pending.push_back(it->path().string());
  }
  std::sort(out.pending.begin(), out.pending.end());
  ec.clear();
  for (fs::directory_iterator it(dir / "rejected", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kReasonSuffix) || !accounting::plainName(name, true)) continue;
    auto reason = files::readFile(it->path().string() + std::string(kReasonSuffix));
    out.rejected.push_back({it->path().string(), reason ? std::string(text::trim(*reason)) : std::string()});
  }
  std::sort(out.rejected.begin(), out.rejected.end(),
            [](const Entries::Rejected& a, const Entries::Rejected& b) { return a.path < b.path; });
  return out;
}

Disposition classifyReason(std::string_view reason) {
  // "STATUS PHRASE: TEXT", as a refusal reads.
  const auto colon = reason.find(": ");
  const std::string_view line = reason.substr(0, colon);
  if (line.size() < 4 || line[3] != ' ' ||
      !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return Disposition::Passing;
  }
  http::Response answer;
  answer.status = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  answer.statusLine = std::string(line);
  if (colon != std::string_view::npos) answer.body = std::string(reason.substr(colon + 2));
  return classify(http::refusal(answer), {});
}

Status adoptLedger(Outbox& outbox, accounting::Ledger& ledger) {
  for (const auto& r : ledger.pending) {
    if (auto st = outbox.add(r); !st) return fail(st.error());
  }
  for (const auto& refusal : ledger.refused) {
    if (classifyReason(refusal.reason) != Disposition::Lasting) {
      if (auto st = outbox.resend(refusal.receiptId); st) continue;
    }
    if (auto st = outbox.reject(refusal.receiptId, refusal.reason); !st) return fail(st.error());
  }
  ledger.pending.clear();
  ledger.refused.clear();
  return {};
}

}  // namespace vorl::outbox
