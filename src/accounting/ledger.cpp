/*
 * Keeps a per-interface ledger of WireGuard sessions that turns traffic counters into numbered
 * receipts, and stores it as a JSON file. Free functions change LedgerSession fields in memory:
 * admit adds sessions, while billIncrease, endSession and billPast bill counter growth, and
 * idleFor tracks quiet time. Receipt ids number each session's bills as "ID", "ID-2" and so on,
 * and historyOf with resume rebuild the billed bytes and the receipt count from the receipts held.
 * LedgerFile::open holds an exclusive flock on PATH.lock for the object's lifetime and falls back
 * to PATH.prev when the ledger does not parse. save moves the current file to PATH.prev before
 * writing the new one.
 */
#include "accounting/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "accounting/receipt_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"

namespace vorl::accounting {

namespace {
constexpr std::string_view kLedgerSuffix = ".ledger.json";
}  // namespace

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// A counter below its billed mark is taken as restarted from zero, so all of it is new. now=900
// and billed=800 give 100, while now=500 and billed=800 give 500.
std::uint64_t increase(std::uint64_t now, std::uint64_t billed) { return now >= billed ? now - billed : now; }

// Names a damaged ledger may be kept under; never one ending in ".json".
constexpr int kDamagedNames = 100;

// The ledger's text, or nothing when it does not parse (`why` says why).
std::optional<Ledger> parse(const std::string& bytes, Error& why) {
  Ledger l;
  if (auto s = protocol::decode(bytes, l); !s) {
    why = s.error();
    return std::nullopt;
  }
  return l;
}

// Keeps a damaged ledger under the first free name "PATH.damaged",
// "PATH.damaged-2", ...; the name it got.
Result<std::string> keepAside(const std::string& path) {
  // link fails with EEXIST when a name is taken, so each try claims a free name without
  // overwriting anything, and the damaged file keeps its own name. n=1 gives ".damaged" and n=2
  // gives ".damaged-2".
  for (int n = 1; n <= kDamagedNames; ++n) {
    std::string aside = path + ".damaged" + (n == 1 ? "" : fmt::format("-{}", n));
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return fail(Error::fromErrno(errno, "link " + aside));
  }
  return fail(fmt::format("link {}.damaged: no free name", path));
}

// bad_message is the code isLedgerDamaged looks for.
Error damaged(const std::string& path, const Error& why) {
  return Error(fmt::format("ledger {} is damaged and has no good copy: {}; billing stopped until it is "
                           "repaired or removed",
                           path, why.message()),
               std::make_error_code(std::errc::bad_message));
}

}  // namespace

std::string ReceiptId(std::string_view sessionId, std::int64_t n) {
  // Receipt 1, and any n below it, is the bare session id. n=3 for "abc" gives "abc-3".
  if (n <= 1) return std::string(sessionId);
  return fmt::format("{}-{}", sessionId, n);
}

// Gives the part before the last dash only when that part is non-empty and the suffix is non-empty
// digits without a leading zero. "abc-12" gives "abc", and "abc-012", "abc-" and "-5" give empty.
std::string_view numberedBase(std::string_view receiptId) {
  const std::size_t dash = receiptId.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == receiptId.size()) return {};
  std::string_view n = receiptId.substr(dash + 1);
  if (n[0] == '0') return {};
  for (char c : n) {
    if (c < '0' || c > '9') return {};
  }
  return receiptId.substr(0, dash);
}

// Because the last dash is used, a session id that itself holds dashes still matches: "a-b-3" for
// session "a-b" gives 3.
std::optional<std::int64_t> ReceiptNumber(std::string_view receiptId, std::string_view sessionId) {
  if (receiptId == sessionId) return 1;
  if (sessionId.empty() || numberedBase(receiptId) != sessionId) return std::nullopt;
  std::int64_t n = 0;
  for (char c : receiptId.substr(sessionId.size() + 1)) {
    const int d = c - '0';
    // Stops before n*10+d could pass the int64 maximum; such an id has no number.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Sums the bytes of every held receipt that belongs to the session, and takes the highest receipt
// number as the count.
History historyOf(std::string_view sessionId, const std::vector<SessionReceipt>& held) {
  History h;
  for (const auto& r : held) {
    auto n = ReceiptNumber(r.sessionId, sessionId);
    if (!n) continue;
    h.billed.in += r.bytesIn;
    h.billed.out += r.bytesOut;
    h.receipts = std::max(h.receipts, *n);
  }
  return h;
}

void resume(LedgerSession& session, const History& held) {
  // With no receipts held, the session is left as it is. Otherwise the billed marks become the
  // held sums, and the receipt count never goes down.
  if (held.receipts == 0) return;
  session.billedIn = held.billed.in;
  session.billedOut = held.billed.out;
  session.receipts = std::max(session.receipts, held.receipts);
}

LedgerSession* findSession(Ledger& ledger, std::string_view sessionId) {
  for (auto& s : ledger.sessions) {
    if (s.sessionId == sessionId) return &s;
  }
  return nullptr;
}

LedgerSession* openSessionWithKey(Ledger& ledger, std::string_view wireGuardKey) {
  for (auto& s : ledger.sessions) {
    if (!s.ended && s.wireGuardKey == wireGuardKey) return &s;
  }
  return nullptr;
}

// The billed marks move to now even when there is nothing to bill. The receipt number only
// advances when a bill is made, and the bill is dated billedAt, or installedAt when billedAt is
// zero.
std::optional<Bill> billIncrease(LedgerSession& session, Counters now) {
  std::uint64_t in = increase(now.in, session.billedIn);
  std::uint64_t out = increase(now.out, session.billedOut);
  session.billedIn = now.in;
  session.billedOut = now.out;
  if (in == 0 && out == 0) return std::nullopt;
  session.receipts += 1;
  return Bill{ReceiptId(session.sessionId, session.receipts),
              session.relayId,
              session.clientPubKey,
              in,
              out,
              session.sessionId,
              session.billedAt != 0 ? session.billedAt : session.installedAt};
}

// Any change in counters restarts the quiet clock. Idle time counts from the latest of install,
// last change and handshake: installedAt 100, quietSince 150, handshake 170, now 300 and timeout
// 120 give 130 ≥ 120, so the session is idle. A timeout of zero or less never reports idle.
bool idleFor(LedgerSession& session, Counters now, std::int64_t latestHandshake, std::int64_t nowUnix,
             std::int64_t timeout) {
  if (session.installedAt == 0) session.installedAt = nowUnix;
  if (now.in != session.quietIn || now.out != session.quietOut) {
    session.quietIn = now.in;
    session.quietOut = now.out;
    session.quietSince = nowUnix;
  }
  std::int64_t since = std::max({session.installedAt, session.quietSince, latestHandshake});
  return timeout > 0 && nowUnix - since >= timeout;
}

std::optional<Bill> admit(Ledger& ledger, const LedgerSession& session, Counters now, Counters start) {
  // A known session id bills nothing; only its installed flag can be set.
  if (auto* known = findSession(ledger, session.sessionId)) {
    known->installed = known->installed || session.installed;
    return std::nullopt;
  }
  std::optional<Bill> final;
  LedgerSession added = session;
  added.receipts = 0;
  added.ended = false;
  added.closed = false;
  added.billedIn = start.in;
  added.billedOut = start.out;
  // An open session on the same WireGuard key gets its final bill at now and is ended.
  if (auto* previous = openSessionWithKey(ledger, session.wireGuardKey)) {
    final = billIncrease(*previous, now);
    previous->ended = true;
    // The peer now serves the new session; only its holder may remove it.
    added.installed = added.installed || previous->installed;
    // Bytes up to now went to the previous session, so the new one is billed only from now on, not
    // from start.
    added.billedIn = now.in;
    added.billedOut = now.out;
  }
  ledger.sessions.push_back(std::move(added));
  return final;
}

bool isOpen(const LedgerSession& session) { return !session.ended && !session.closed; }

// Sessions that have ended but are not closed still count.
bool anyNotClosed(const Ledger& ledger) {
  return std::any_of(ledger.sessions.begin(), ledger.sessions.end(), [](const auto& s) { return !s.closed; });
}

void noteInstalled(LedgerSession& session, std::int64_t nowUnix) {
  session.installed = true;
  session.installedAt = nowUnix;
}

// With the marks at zero, the next bill covers the whole counter.
void reinstall(LedgerSession& session, std::int64_t nowUnix) {
  noteInstalled(session, nowUnix);
  session.billedIn = 0;
  session.billedOut = 0;
}

std::optional<Bill> endSession(LedgerSession& session, Counters now) {
  // A session ends once; further calls bill nothing.
  if (session.ended) return std::nullopt;
  auto final = billIncrease(session, now);
  session.ended = true;
  return final;
}

void markEnded(LedgerSession& session) { session.ended = true; }

void markClosed(LedgerSession& session) { session.closed = true; }

void drop(Ledger& ledger, std::string_view sessionId) {
  std::erase_if(ledger.sessions, [&](const LedgerSession& s) { return s.sessionId == sessionId; });
}

// Bill 1000 in and 500 out with a receipt made for 400 and 500 leaves 600 and 0, which is
// returned. The receipt number advances even when nothing is left to bill.
std::optional<Bill> billPast(LedgerSession& session, Bill bill, const SessionReceipt& made) {
  // A receipt beyond the bill came from counters that started again since:
  // it covers none of this bill's bytes.
  if (made.bytesIn <= bill.bytesIn && made.bytesOut <= bill.bytesOut) {
    bill.bytesIn -= made.bytesIn;
    bill.bytesOut -= made.bytesOut;
  }
  session.receipts += 1;
  bill.receiptId = ReceiptId(session.sessionId, session.receipts);
  if (bill.bytesIn == 0 && bill.bytesOut == 0) return std::nullopt;
  return bill;
}

Result<std::string> ledgerPath(const std::string& receiptDir, std::string_view iface) {
  if (receiptDir.empty()) return fail("receipt directory is required");
  if (!plainName(iface, true)) return fail(fmt::format("invalid interface name {}", text::quote(iface)));
  // For interface "wg0" this gives RECEIPTDIR/wireguard-wg0.ledger.json.
  return (std::filesystem::path(receiptDir) / fmt::format("wireguard-{}{}", iface, kLedgerSuffix)).string();
}

bool isLedgerFileName(std::string_view name) {
  // Previous copies, ending in ".prev", count as ledger files too.
  return name.ends_with(kLedgerSuffix) || name.ends_with(std::string(kLedgerSuffix) + ".prev");
}

std::string previousCopyPath(const std::string& path) { return path + ".prev"; }

bool isLedgerDamaged(const Error& e) { return e.is(std::errc::bad_message); }

Result<LedgerFile> LedgerFile::open(const Context& ctx, const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto s = files::makeDirs(dir, kDirMode); !s) return fail(s.error());
  }
  // The lock is on a separate file, so replacing the ledger file does not touch what is locked.
  std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + lockPath));
  // flock has no time-out of its own: try, and wait a little, while the context lasts.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return fail(Error::fromErrno(err, "lock " + lockPath));
    }
    if (ctx.done()) {
      ::close(fd);
      return fail(Error::wrap("lock " + lockPath, ctx.err()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From here the file owns the descriptor, so every later return releases the lock through the
  // destructor or hands it on with the file.
  LedgerFile file(path, fd);
  auto bytes = files::readFile(path);
  if (!bytes) {
    // A missing ledger is an empty ledger, with the lock held.
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return file;
    return fail(bytes.error());
  }
  Error why;
  if (auto parsed = parse(*bytes, why)) {
    file.ledger_ = std::move(*parsed);
    return file;
  }
  // Guessing would bill bytes twice or not at all: the previous good copy,
  // or nothing.
  const std::string prev = previousCopyPath(path);
  auto prevBytes = files::readFile(prev);
  Error prevWhy;
  std::optional<Ledger> copy = prevBytes ? parse(*prevBytes, prevWhy) : std::nullopt;
  // With no parsable previous copy, open fails with the damaged error and the files are left
  // alone.
  if (!copy) return fail(damaged(path, why));
  // The damaged bytes are kept under another name before the previous copy replaces them.
  auto aside = keepAside(path);
  if (!aside) return fail(aside.error());
  if (auto s = files::replaceFile(path, *prevBytes, kFileMode, kDirMode, files::ModeRule::Always); !s) {
    return fail(s.error());
  }
  log::printf("ledger {} is damaged ({}); kept as {}, its previous copy {} is used", path, why.message(), *aside, prev);
  file.ledger_ = std::move(*copy);
  return file;
}

// Uses the same fallback as open but takes no lock and changes no file; a missing file gives an
// empty ledger.
Result<Ledger> readLedger(const std::string& path) {
  auto bytes = files::readFile(path);
  if (!bytes) {
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return Ledger{};
    return fail(bytes.error());
  }
  Error why;
  if (auto parsed = parse(*bytes, why)) return std::move(*parsed);
  auto prevBytes = files::readFile(previousCopyPath(path));
  Error prevWhy;
  if (prevBytes) {
    if (auto copy = parse(*prevBytes, prevWhy)) return std::move(*copy);
  }
  return fail(damaged(path, why));
}

LedgerFile::LedgerFile(LedgerFile&& other) noexcept
    : path_(std::move(other.path_)), lockFd_(other.lockFd_), ledger_(std::move(other.ledger_)) {
  // Only one object may close the descriptor, so the moved-from object gives it up.
  other.lockFd_ = -1;
}

LedgerFile::~LedgerFile() {
  if (lockFd_ >= 0) ::close(lockFd_);  // closing releases the lock
}

Status LedgerFile::save() const {
  std::string bytes = protocol::encodeIndented(ledger_);
  bytes.push_back('\n');
  // The file on disk parsed when it was opened (or was written here), and the
  // lock keeps others out: it becomes the previous copy, replaced in one step.
  const std::string prev = previousCopyPath(path_);
  const std::string staged = prev + ".tmp";
  ::unlink(staged.c_str());
  // The current file is linked to a staged name and then renamed over PATH.prev, so PATH.prev is
  // replaced in one step by a whole file. ENOENT means there is no ledger yet and nothing to keep.
  if (::link(path_.c_str(), staged.c_str()) == 0) {
    if (::rename(staged.c_str(), prev.c_str()) != 0) {
      int err = errno;
      ::unlink(staged.c_str());
      return fail(Error::fromErrno(err, "rename " + prev));
    }
  } else if (errno != ENOENT) {
    return fail(Error::fromErrno(errno, "link " + staged));
  }
  return files::replaceFile(path_, bytes, kFileMode, kDirMode, files::ModeRule::Always);
}

}  // namespace vorl::accounting
