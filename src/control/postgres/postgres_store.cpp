#include "control/postgres/postgres_store.h"

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/result>
#include <pqxx/stream_to>
#include <pqxx/transaction>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "common/random.h"
#include "control/postgres/batcher.h"
#include "control/postgres/pool.h"
#include "control/postgres/schema.h"
#include "control/rules.h"
#include "economy/economy.h"
#include "protocol/codec.h"

namespace vorl::control {
namespace {

using namespace std::chrono;
using postgres::CancelWatcher;
using postgres::Statement;

// Enough for the rare creation that races a writer which does not queue on
// the session lock (an older control plane, a manual insert).
constexpr int kCreateAttempts = 5;

// PostgreSQL text cannot hold a NUL byte, and libpq would cut the value
// short at one; such a value is refused instead, as the database would.
struct NulInText {};
constexpr const char* kNulInText = "invalid byte sequence for encoding \"UTF8\": 0x00";

inline void checkParam(const std::string& s) {
  if (s.find('\0') != std::string::npos) throw NulInText{};
}
template <class T>
inline void checkParam(const T&) {}

template <class... Args>
pqxx::result execute(pqxx::transaction_base& tx, const Statement& st, const Args&... args) {
  (checkParam(args), ...);
  return tx.exec_prepared(st.name, args...);
}

void prepareStatements(pqxx::connection& c) {
  // The database's primary message only: details may repeat stored values.
  c.set_verbosity(pqxx::connection_base::terse);
  for (const Statement& st : postgres::kStatements) c.prepare(st.name, st.sql);
}

// A point in time as a TIMESTAMPTZ parameter, in UTC with microseconds.
std::string timeParam(system_clock::time_point t) {
  auto us = floor<microseconds>(t);
  std::string text = formatTime(t);
  text.pop_back();  // the "Z", written again after the fraction
  fmt::format_to(std::back_inserter(text), ".{:06d}Z", (us - floor<seconds>(us)).count());
  return text;
}

std::string storeTime(const pqxx::field& unixSeconds) {
  return formatTime(system_clock::time_point(seconds(unixSeconds.as<std::int64_t>())));
}

std::uint64_t counter(const pqxx::field& f) { return static_cast<std::uint64_t>(f.as<std::int64_t>()); }

Relay scanRelayRow(const pqxx::row& row) {
  Relay r;
  r.id = row[0].as<std::string>();
  r.name = row[1].as<std::string>();
  r.region = row[2].as<std::string>();
  r.publicUrl = row[3].as<std::string>();
  r.capacity = row[4].as<std::string>();
  r.publicKey = row[5].as<std::string>();
  r.wireGuardPublicKey = row[6].as<std::string>();
  r.wireGuardEndpoint = row[7].as<std::string>();
  r.status = row[8].as<std::string>();
  r.lastSeen = storeTime(row[9]);
  r.bytesIn = counter(row[10]);
  r.bytesOut = counter(row[11]);
  r.sessions = counter(row[12]);
  return r;
}

Session scanSessionRow(const pqxx::row& row) {
  Session s;
  s.id = row[0].as<std::string>();
  s.relayId = row[1].as<std::string>();
  s.clientPublicKey = row[2].as<std::string>();
  s.clientWireGuardPublicKey = row[3].as<std::string>();
  s.clientAddress = row[4].as<std::string>();
  s.relayWireGuardPublicKey = row[5].as<std::string>();
  s.relayWireGuardEndpoint = row[6].as<std::string>();
  s.status = row[7].as<std::string>();
  s.createdAt = storeTime(row[8]);
  s.updatedAt = storeTime(row[9]);
  return s;
}

Result<Session> scanSession(const pqxx::result& rows) {
  if (rows.empty()) return fail(Refusal::SessionNotFound);
  return scanSessionRow(rows[0]);
}

SessionReceipt scanReceiptRow(const pqxx::row& row) {
  SessionReceipt r;
  r.sessionId = row[0].as<std::string>();
  r.relayId = row[1].as<std::string>();
  r.clientPubKey = row[2].as<std::string>();
  r.target = row[3].as<std::string>();
  r.startedAtUnix = row[4].as<std::int64_t>();
  r.endedAtUnix = row[5].as<std::int64_t>();
  r.bytesIn = counter(row[6]);
  r.bytesOut = counter(row[7]);
  r.relayPubKey = row[8].as<std::string>();
  r.signature = row[9].as<std::string>();
  return r;
}

StakeDeclaration scanStakeDeclaration(const pqxx::row& row) {
  StakeDeclaration d;
  d.relayId = row[0].as<std::string>();
  d.solanaWallet = row[1].as<std::string>();
  d.tokenMint = row[2].as<std::string>();
  d.amountRaw = row[3].as<std::string>();
  d.stakeTxSignature = row[4].as<std::string>();
  d.status = row[5].as<std::string>();
  d.timestamp = row[6].as<std::int64_t>();
  d.signature = row[7].as<std::string>();
  d.createdAt = storeTime(row[8]);
  return d;
}

Result<RewardEpoch> scanRewardEpoch(const pqxx::row& row) {
  RewardEpoch e;
  e.epochId = row[0].as<std::string>();
  e.startedAtUnix = row[1].as<std::int64_t>();
  e.endedAtUnix = row[2].as<std::int64_t>();
  e.tokenMint = row[3].as<std::string>();
  e.rewardPerGiBRaw = row[4].as<std::string>();
  e.minimumStakeRaw = row[5].as<std::string>();
  e.totalRewardRaw = row[6].as<std::string>();
  if (auto d = protocol::decode(row[7].c_str(), e.allocations); !d) return fail(d.error());
  e.createdAt = storeTime(row[8]);
  // Epochs stored before epochs committed to receipts have neither.
  if (!row[9].is_null()) e.receiptCount = counter(row[9]);
  if (!row[10].is_null()) e.receiptsRoot = row[10].as<std::string>();
  return e;
}

// Rows returned where exactly one is always expected.
constexpr const char* kNoRow = "no row returned";

template <class T, class Scan>
Result<std::vector<T>> scanAll(const pqxx::result& rows, Scan scan) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if constexpr (std::is_same_v<std::invoke_result_t<Scan, const pqxx::row&>, T>) {
      out.push_back(scan(row));
    } else {
      auto item = scan(row);
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
  }
  return out;
}

Result<Relay> selectPostgresRelay(pqxx::transaction_base& tx, const CreateSessionRequest& req) {
  auto rows = execute(tx, postgres::kSelectRelay, req.preferredRelayId, req.preferredRegion);
  if (rows.empty()) return fail(Refusal::NoEligibleRelay);
  return scanRelayRow(rows[0]);
}

// The same pool rule as the in-memory store, over the addresses held now.
Result<std::string> allocatePostgresAddress(pqxx::transaction_base& tx) {
  auto rows = execute(tx, postgres::kAddressesInUse);
  std::vector<Session> held;
  held.reserve(rows.size());
  for (const auto& row : rows) {
    Session& s = held.emplace_back();
    s.clientAddress = row[0].as<std::string>();
  }
  return allocateMemoryAddress(held);
}

std::vector<SessionReceipt> listReceiptsBetween(pqxx::transaction_base& tx, std::int64_t start, std::int64_t end) {
  auto rows = execute(tx, postgres::kReceiptsBetween, start, end);
  std::vector<SessionReceipt> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(scanReceiptRow(row));
  return out;
}

// Connection trouble, a database short of resources or shutting down, and
// transactions rolled back (a deadlock, a serialization failure) pass.
bool passing(const pqxx::sql_error& e) {
  const std::string& state = e.sqlstate();
  for (const char* cls : {"08", "40", "53", "57"}) {
    if (state.rfind(cls, 0) == 0) return true;
  }
  return false;
}

// An array parameter ($n::text[]) of texts: each element quoted, with its
// quotes and backslashes escaped.
std::string textArray(const std::vector<const std::string*>& values) {
  std::string out = "{";
  for (const std::string* v : values) {
    checkParam(*v);
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    for (char c : *v) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// An array parameter ($n::bigint[]) of whole numbers; a value beyond
// bigint fails the statement, as it fails a single row.
template <class T>
std::string numberArray(const std::vector<T>& values) {
  std::string out = "{";
  for (const T& v : values) {
    if (out.size() > 1) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  out.push_back('}');
  return out;
}

// Heartbeats and receipts waiting for their batch's commit.
struct ReceiptItem {
  SessionReceipt receipt;
  Context ctx;
  std::function<void(Status)> done;
};
struct HeartbeatItem {
  HeartbeatRequest req;
  Context ctx;
  bool verified = false;  // the relay's key was known and the signature checked
  std::function<void(Result<Relay>)> done;
};

// The outcomes of a request's receipts; the request is answered when the last arrives.
class Gather {
 public:
  Gather(std::size_t n, Store::ReceiptsDone done) : out_(n), left_(n), done_(std::move(done)) {}
  void set(std::size_t i, Status st) {
    out_[i] = std::move(st);
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_(std::move(out_));
  }

 private:
  std::vector<Status> out_;
  std::atomic<std::size_t> left_;
  Store::ReceiptsDone done_;
};

// The items of a batch whose request still waits; the others are answered
// with the end of their context.
template <class Item>
std::vector<Item*> stillWanted(std::vector<Item>& batch) {
  std::vector<Item*> live;
  live.reserve(batch.size());
  for (auto& item : batch) {
    if (item.ctx.done()) {
      item.done(fail(item.ctx.err()));
    } else {
      live.push_back(&item);
    }
  }
  return live;
}

// Answers every item with its outcome, or with the batch's failure when it got none.
template <class Item, class Outcome>
void answerEach(const std::vector<Item*>& live, std::vector<std::optional<Outcome>>& outcome, const Status& batch) {
  for (std::size_t k = 0; k < live.size(); ++k) {
    if (outcome[k]) {
      live[k]->done(std::move(*outcome[k]));
    } else {
      live[k]->done(batch ? fail(kNoRow) : fail(batch.error()));
    }
  }
}

// A batch statement gets this long; then its requests are answered 503.
constexpr auto kBatchTimeout = std::chrono::seconds(30);
constexpr std::size_t kReceiptBatch = 1024;
constexpr std::size_t kHeartbeatBatch = 512;
// One writer per kind: what arrives while it writes waits for its next
// batch. More writers make smaller batches, which cost the database more per
// row than the overlap of their commits gains (measured); and heartbeats of
// one relay would wait on each other's row locks.
constexpr unsigned kWriters = 1;

// True when a unique violation is a lost race for a client address.
bool lostAddressRace(const pqxx::unique_violation& e) {
  return std::string_view(e.what()).find("sessions_active_address_idx") != std::string_view::npos;
}

}  // namespace

struct PostgresStore::Impl {
  explicit Impl(postgres::ConnectionSettings settings) : pool(std::move(settings), &prepareStatements) {}
  ~Impl() { stopWriters(); }

  void stopWriters() {
    receipts.stop();
    heartbeats.stop();
  }

  postgres::Pool pool;
  CancelWatcher watcher;
  economy::SolanaVerifier stakeVerifier;
  Clock now = [] { return system_clock::now(); };
  std::atomic<int> createAttempts{kCreateAttempts};
  std::atomic<std::int64_t> maxPerClient{0};
  std::atomic<std::int64_t> allocationTimeoutSeconds{0};
  // Set before serving; none until then: no receipt meets checkNewReceipt.
  std::optional<ReceiptLimits> receiptLimits;

  Status checkLimits(const SessionReceipt& r, std::int64_t nowUnix) const {
    if (!receiptLimits) return {};
    return checkNewReceipt(*receiptLimits, r, nowUnix);
  }

  std::int64_t nowUnix() const { return floor<seconds>(now().time_since_epoch()).count(); }

  // Saves one receipt in `tx`, which holds the epoch lock shared: the checks
  // of a stored relay and session, then a stored id is accepted as it is,
  // then a new receipt meets the limits and must end outside every epoch.
  Status saveReceiptIn(pqxx::transaction_base& tx, const SessionReceipt& r, std::int64_t nowUnix) {
    auto key =
        execute(tx, postgres::kReceiptRelay, r.relayId, r.sessionId, std::string(receiptSessionBase(r.sessionId)));
    if (key.empty()) return fail(Refusal::RelayNotRegistered);
    if (key[0][0].as<std::string>() != r.relayPubKey) return fail(Refusal::RelayKeyMismatch);
    // Session ids are public: only the session's relay may take its receipt ids.
    if (!key[0][1].is_null() && key[0][1].as<std::string>() != r.relayId) return fail(Refusal::ReceiptOtherRelay);
    // A receipt for a stored session id is dropped: the first one stays.
    if (key[0][2].as<bool>()) return {};
    if (auto v = checkLimits(r, nowUnix); !v) return fail(v.error());
    if (!execute(tx, postgres::kSaveReceipt, r.sessionId, r.relayId, r.clientPubKey, r.target, r.startedAtUnix,
                 r.endedAtUnix, r.bytesIn, r.bytesOut, r.relayPubKey, r.signature)
             .empty()) {
      return {};
    }
    // Not inserted: stored meanwhile by another request, or an epoch holds its end.
    if (!execute(tx, postgres::kReceiptStored, r.sessionId).empty()) return {};
    return fail(Refusal::ReceiptAfterEpoch);
  }

  // Closes the allocations older than the timeout, in `tx`.
  std::int64_t expireAllocations(pqxx::transaction_base& tx) {
    const std::int64_t timeout = allocationTimeoutSeconds.load();
    if (timeout <= 0) return 0;
    auto result = execute(tx, postgres::kExpireAllocations, timeParam(now() - seconds(timeout)));
    return static_cast<std::int64_t>(result.affected_rows());
  }

  // A failure that passes: the connection is not trusted again.
  Error passed(postgres::Lease& lease, const std::exception& e) {
    lease.discard();
    return storeUnavailable(pool.clean(e.what()));
  }

  // Runs `body` on a pooled connection while a finished `ctx` cancels its
  // statement, and turns every driver exception into an error value.
  template <class F>
  auto run(const Context& ctx, F&& body) -> std::invoke_result_t<F, pqxx::connection&> {
    using R = std::invoke_result_t<F, pqxx::connection&>;
    if (ctx.done()) return fail(ctx.err());
    auto lease = pool.acquire(ctx);
    if (!lease) return fail(ctx.done() ? lease.error() : storeUnavailable(lease.error().message()));
    R out = fail(Error());
    CancelWatcher::Watch watch(watcher, ctx, lease->conn());
    try {
      out = body(lease->conn());
    } catch (const NulInText&) {
      out = fail(kNulInText);
    } catch (const pqxx::sql_error& e) {
      out = fail(passing(e) ? storeUnavailable(pool.clean(e.what())) : Error(pool.clean(e.what())));
    } catch (const pqxx::broken_connection& e) {
      // The database went away (a restart): the request is not at fault.
      out = fail(passed(*lease, e));
    } catch (const pqxx::in_doubt_error& e) {
      out = fail(passed(*lease, e));
    } catch (const pqxx::transaction_rollback& e) {
      out = fail(passed(*lease, e));
    } catch (const std::exception& e) {
      // Broken, in doubt or otherwise unknown: the connection is not trusted again.
      lease->discard();
      out = fail(pool.clean(e.what()));
    }
    if (watch.finish()) {
      lease->discard();
      if (!out) out = fail(ctx.err());
    }
    return out;
  }

  // Relay keys never change once stored, so one read serves every later heartbeat.
  std::shared_mutex keysMu;
  std::unordered_map<std::string, std::string> keys;

  std::optional<std::string> cachedKey(const std::string& relayId) {
    std::shared_lock lock(keysMu);
    auto it = keys.find(relayId);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  void cacheKey(const std::string& relayId, const std::string& key) {
    std::unique_lock lock(keysMu);
    keys.emplace(relayId, key);
  }

  // A batch's own context; its end is the store's failure, not the requests'.
  template <class F>
  Status runBatch(F&& body) {
    auto ctx = Context::withTimeout(Context::background(), kBatchTimeout);
    auto st = run(ctx, std::forward<F>(body));
    if (!st && !isStoreUnavailable(st.error()) && ctx.done()) {
      return fail(storeUnavailable("the database did not answer in time"));
    }
    return st;
  }

  void writeReceipts(std::vector<ReceiptItem>& batch);
  void writeHeartbeats(std::vector<HeartbeatItem>& batch);

  Result<Session> createSessionOnce(pqxx::connection& c, const CreateSessionRequest& req) {
    pqxx::work tx(c);
    // Creations queue here, so the lowest free address is read after the
    // previous creation committed, in this control plane or another.
    execute(tx, postgres::kLockSessions);
    // Counted under the same lock, so control planes sharing the database keep the limit together.
    if (const std::int64_t max = maxPerClient.load(); max > 0) {
      auto open = execute(tx, postgres::kOpenSessionsOfClient, req.clientPublicKey);
      if (open[0][0].as<std::int64_t>() >= max) return fail(Refusal::TooManySessions);
    }
    auto relay = selectPostgresRelay(tx, req);
    if (!relay) return fail(relay.error());
    auto address = allocatePostgresAddress(tx);
    if (!address) return fail(address.error());
    auto id = random::newID();
    if (!id) return fail(id.error());
    auto session = scanSession(execute(tx, postgres::kInsertSession, *id, relay->id, req.clientPublicKey,
                                       req.clientWireGuardPublicKey, *address, relay->wireGuardPublicKey,
                                       relay->wireGuardEndpoint));
    if (!session) return fail(session.error());
    tx.commit();
    return session;
  }

  // Declared last: their writers use everything above, and stop first.
  postgres::Batcher<ReceiptItem> receipts{[this](auto& b) { writeReceipts(b); }, kReceiptBatch, kWriters};
  postgres::Batcher<HeartbeatItem> heartbeats{[this](auto& b) { writeHeartbeats(b); }, kHeartbeatBatch, kWriters};
};

// The receipts of a batch that pass the checks (their relay's key, their
// session's relay, the limits, no epoch over their end) are inserted in one
// statement, one commit, and each is answered after it. Those it did not
// insert (refused, or stored before) are looked up to tell which. All of it
// holds the epoch lock shared. When the insert fails (a value the database
// refuses), the rows go in one by one, so each gets its own outcome and text.
void PostgresStore::Impl::writeReceipts(std::vector<ReceiptItem>& batch) {
  std::vector<ReceiptItem*> live = stillWanted(batch);
  if (live.empty()) return;
  std::vector<std::string> bases;
  bases.reserve(live.size());
  for (ReceiptItem* item : live) bases.emplace_back(receiptSessionBase(item->receipt.sessionId));
  const std::int64_t now = nowUnix();
  std::vector<std::optional<Status>> outcome(live.size());

  auto st = runBatch([&](pqxx::connection& c) -> Status {
    try {
      // Outcomes count once the commit is through.
      std::vector<std::optional<Status>> got(live.size());
      // A new receipt must meet the limits; a stored one is accepted
      // whatever they say, so those that fail are only looked up.
      std::vector<Status> limits(live.size());
      std::vector<std::size_t> insert;
      for (std::size_t k = 0; k < live.size(); ++k) {
        limits[k] = checkLimits(live[k]->receipt, now);
        if (limits[k]) insert.push_back(k);
      }
      pqxx::work tx(c);
      execute(tx, postgres::kLockEpochsShared);
      if (!insert.empty()) {
        std::vector<const std::string*> sid, rid, cpk, tgt, rpk, sig, base;
        std::vector<std::int64_t> sa, ea;
        std::vector<std::uint64_t> bi, bo;
        for (std::size_t k : insert) {
          const SessionReceipt& r = live[k]->receipt;
          sid.push_back(&r.sessionId);
          rid.push_back(&r.relayId);
          cpk.push_back(&r.clientPubKey);
          tgt.push_back(&r.target);
          sa.push_back(r.startedAtUnix);
          ea.push_back(r.endedAtUnix);
          bi.push_back(r.bytesIn);
          bo.push_back(r.bytesOut);
          rpk.push_back(&r.relayPubKey);
          sig.push_back(&r.signature);
          base.push_back(&bases[k]);
        }
        auto rows = tx.exec_prepared(postgres::kSaveReceipts.name, textArray(sid), textArray(rid), textArray(cpk),
                                     textArray(tgt), numberArray(sa), numberArray(ea), numberArray(bi), numberArray(bo),
                                     textArray(rpk), textArray(sig), textArray(base));
        // A receipt id twice in the batch is inserted once: one of them is.
        std::unordered_multimap<std::string_view, std::size_t> at;
        for (std::size_t k : insert) at.emplace(live[k]->receipt.sessionId, k);
        for (const auto& row : rows) {
          const std::string_view id = row[0].c_str();
          const std::string_view relay = row[1].c_str();
          auto [from, to] = at.equal_range(id);
          for (auto it = from; it != to; ++it) {
            if (!got[it->second] && live[it->second]->receipt.relayId == relay) {
              got[it->second] = Status{};
              break;
            }
          }
        }
      }
      // Not inserted: refused, or a resend of a stored receipt (accepted).
      std::vector<const std::string*> relays, ids, baseRefs;
      std::vector<std::size_t> rest;
      for (std::size_t k = 0; k < live.size(); ++k) {
        if (got[k]) continue;
        rest.push_back(k);
        relays.push_back(&live[k]->receipt.relayId);
        ids.push_back(&live[k]->receipt.sessionId);
        baseRefs.push_back(&bases[k]);
      }
      if (!rest.empty()) {
        auto rows =
            tx.exec_prepared(postgres::kReceiptRelays.name, textArray(relays), textArray(ids), textArray(baseRefs));
        for (const auto& row : rows) {
          const std::size_t k = rest[static_cast<std::size_t>(row[0].as<std::int64_t>() - 1)];
          const SessionReceipt& r = live[k]->receipt;
          if (row[1].is_null()) {
            got[k] = fail(Refusal::RelayNotRegistered);
          } else if (row[1].as<std::string>() != r.relayPubKey) {
            got[k] = fail(Refusal::RelayKeyMismatch);
          } else if (!row[2].is_null() && row[2].as<std::string>() != r.relayId) {
            // Session ids are public: only the session's relay may take its receipt ids.
            got[k] = fail(Refusal::ReceiptOtherRelay);
          } else if (row[3].as<bool>()) {
            got[k] = Status{};
          } else if (!limits[k]) {
            got[k] = fail(limits[k].error());
          } else {
            // It passed every check of the insert but its epoch's.
            got[k] = fail(Refusal::ReceiptAfterEpoch);
          }
        }
      }
      tx.commit();
      outcome = std::move(got);
      return {};
    } catch (const pqxx::sql_error& e) {
      if (passing(e)) throw;
    }
    for (std::size_t k = 0; k < live.size(); ++k) {
      try {
        pqxx::work tx(c);
        execute(tx, postgres::kLockEpochsShared);
        Status saved = saveReceiptIn(tx, live[k]->receipt, now);
        tx.commit();
        outcome[k] = std::move(saved);
      } catch (const pqxx::sql_error& e) {
        if (passing(e)) throw;
        outcome[k] = fail(Error(pool.clean(e.what())));
      }
    }
    return {};
  });
  answerEach(live, outcome, st);
}

// The relays of a batch of heartbeats are locked, each heartbeat meets the
// staleness rule in arrival order against the stored newest and the ones
// before it, the newest accepted of each relay is written in one statement,
// and all commit together. An accepted heartbeat's answer is the relay as
// that heartbeat left it.
void PostgresStore::Impl::writeHeartbeats(std::vector<HeartbeatItem>& batch) {
  std::vector<HeartbeatItem*> live = stillWanted(batch);
  if (live.empty()) return;
  std::vector<std::optional<Result<Relay>>> outcome(live.size());
  const std::string stamp = timeParam(now());
  auto st = runBatch([&](pqxx::connection& c) -> Status {
    // Keys not known yet: read, then the signatures checked.
    std::vector<const std::string*> unknown;
    for (HeartbeatItem* item : live) {
      if (!item->verified) unknown.push_back(&item->req.id);
    }
    if (!unknown.empty()) {
      std::unordered_map<std::string, std::string> found;
      {
        pqxx::nontransaction tx(c);
        for (const auto& row : tx.exec_prepared(postgres::kRelayKeys.name, textArray(unknown))) {
          found.emplace(row[0].as<std::string>(), row[1].as<std::string>());
        }
      }
      for (std::size_t k = 0; k < live.size(); ++k) {
        HeartbeatItem& item = *live[k];
        if (item.verified) continue;
        auto it = found.find(item.req.id);
        if (it == found.end()) {
          outcome[k] = fail(Refusal::RelayNotRegistered);
        } else if (auto v = validateHeartbeat(it->second, item.req); !v) {
          outcome[k] = fail(v.error());
        } else {
          cacheKey(item.req.id, it->second);
        }
      }
    }
    std::vector<std::size_t> todo;
    std::map<std::string, std::size_t> relays;  // id -> its newest accepted heartbeat
    for (std::size_t k = 0; k < live.size(); ++k) {
      if (!outcome[k]) {
        todo.push_back(k);
        relays.emplace(live[k]->req.id, k);
      }
    }
    if (todo.empty()) return {};
    // A counter the database will not take is refused whether or not a
    // newer heartbeat in the batch would have replaced it: one by one.
    const bool fits = std::all_of(todo.begin(), todo.end(), [&](std::size_t k) {
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      const HeartbeatRequest& req = live[k]->req;
      return req.bytesIn <= kMax && req.bytesOut <= kMax && req.sessions <= kMax;
    });
    if (fits) {
      try {
        std::vector<const std::string*> ids;
        for (const auto& [id, k] : relays) ids.push_back(&id);
        pqxx::work tx(c);
        std::unordered_map<std::string, std::int64_t> newest;
        for (const auto& row : tx.exec_prepared(postgres::kLockHeartbeats.name, textArray(ids))) {
          newest.emplace(row[0].as<std::string>(), row[1].as<std::int64_t>());
        }
        std::vector<std::size_t> accepted;
        for (std::size_t k : todo) {
          const HeartbeatRequest& req = live[k]->req;
          auto it = newest.find(req.id);
          if (it == newest.end()) {
            outcome[k] = fail(Refusal::RelayNotRegistered);
          } else if (req.timestamp < it->second) {
            outcome[k] = fail(Refusal::StaleRelayRequest);
          } else {
            it->second = req.timestamp;
            relays[req.id] = k;
            accepted.push_back(k);
          }
        }
        if (accepted.empty()) {
          tx.commit();
          return {};
        }
        std::vector<const std::string*> wid;
        std::vector<std::uint64_t> bi, bo, bs;
        std::vector<std::int64_t> bt;
        for (const auto& [id, k] : relays) {
          if (outcome[k]) continue;  // none of this relay's heartbeats passed
          const HeartbeatRequest& req = live[k]->req;
          wid.push_back(&req.id);
          bi.push_back(req.bytesIn);
          bo.push_back(req.bytesOut);
          bs.push_back(req.sessions);
          bt.push_back(req.timestamp);
        }
        std::unordered_map<std::string, Relay> written;
        for (const auto& row : tx.exec_prepared(postgres::kHeartbeats.name, textArray(wid), stamp, numberArray(bi),
                                                numberArray(bo), numberArray(bs), numberArray(bt))) {
          Relay r = scanRelayRow(row);
          std::string id = r.id;
          written.emplace(std::move(id), std::move(r));
        }
        tx.commit();
        for (std::size_t k : accepted) {
          const HeartbeatRequest& req = live[k]->req;
          auto it = written.find(req.id);
          if (it == written.end()) {
            outcome[k] = fail(kNoRow);
            continue;
          }
          Relay r = it->second;
          r.bytesIn = req.bytesIn;
          r.bytesOut = req.bytesOut;
          r.sessions = req.sessions;
          outcome[k] = std::move(r);
        }
        return {};
      } catch (const pqxx::sql_error& e) {
        if (passing(e)) throw;
      }
    }
    // Refused as a whole, or holding a value the database will not
    // take: one statement per heartbeat, in arrival order.
    for (std::size_t k : todo) {
      const HeartbeatRequest& req = live[k]->req;
      outcome[k].reset();
      try {
        pqxx::nontransaction tx(c);
        auto rows =
            execute(tx, postgres::kHeartbeat, req.id, stamp, req.bytesIn, req.bytesOut, req.sessions, req.timestamp);
        // Relays are never removed: no row means a newer heartbeat is stored.
        outcome[k] = rows.empty() ? Result<Relay>(fail(Refusal::StaleRelayRequest)) : scanRelayRow(rows[0]);
      } catch (const pqxx::sql_error& e) {
        if (passing(e)) throw;
        outcome[k] = fail(Error(pool.clean(e.what())));
      }
    }
    return {};
  });
  answerEach(live, outcome, st);
}

PostgresStore::PostgresStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PostgresStore::~PostgresStore() = default;

Result<std::unique_ptr<PostgresStore>> OpenPostgres(const Context& ctx, std::string_view dsn) {
  auto settings = postgres::parseConnectionText(dsn);
  if (!settings) return fail(settings.error());
  std::unique_ptr<PostgresStore> store(new PostgresStore(std::make_unique<PostgresStore::Impl>(std::move(*settings))));
  auto ping = store->impl_->run(ctx, [](pqxx::connection& c) -> Status {
    pqxx::nontransaction tx(c);
    tx.exec("SELECT 1");
    return {};
  });
  if (!ping) {
    store->Close();
    return fail(ping.error());
  }
  if (auto m = store->Migrate(ctx); !m) {
    store->Close();
    return fail(m.error());
  }
  return store;
}

Status PostgresStore::Migrate(const Context& ctx) {
  return impl_->run(ctx, [](pqxx::connection& c) -> Status {
    pqxx::nontransaction tx(c);
    tx.exec(std::string(postgres::kSchemaLock) + postgres::kSchema);
    return {};
  });
}

Status PostgresStore::Close() {
  impl_->stopWriters();
  impl_->pool.close();
  return {};
}

void PostgresStore::SetStakeVerifier(economy::SolanaVerifier verifier) { impl_->stakeVerifier = std::move(verifier); }

void PostgresStore::SetSessionLimits(SessionLimits limits) {
  impl_->maxPerClient = limits.maxPerClient;
  impl_->allocationTimeoutSeconds = limits.allocationTimeout.count();
}

void PostgresStore::SetReceiptLimits(ReceiptLimits limits) { impl_->receiptLimits = limits; }

Result<std::int64_t> PostgresStore::CloseExpiredAllocations(const Context& ctx) {
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<std::int64_t> {
    pqxx::nontransaction tx(c);
    return impl_->expireAllocations(tx);
  });
}

void PostgresStore::setClock(Clock clock) { impl_->now = std::move(clock); }

std::size_t PostgresStore::poolSize() const { return impl_->pool.size(); }

void PostgresStore::setCreateAttemptsForTesting(int attempts) { impl_->createAttempts = attempts; }

Result<Relay> PostgresStore::RegisterRelay(const Context& ctx, RegisterRelayRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = validateRegister(req); !v) return fail(v.error());
  const std::string now = timeParam(impl_->now());
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<Relay> {
    pqxx::nontransaction tx(c);
    auto rows = execute(tx, postgres::kRegisterRelay, req.id, req.name, valueOrDefault(req.region, kUnknown),
                        req.publicUrl, valueOrDefault(req.capacity, kUnknown), req.publicKey, req.wireGuardPublicKey,
                        req.wireGuardEndpoint, now, req.timestamp);
    if (!rows.empty()) return scanRelayRow(rows[0]);
    // Refused by the update's condition: another key, or a newer registration stored.
    auto key = execute(tx, postgres::kRelayKey, req.id);
    if (!key.empty() && key[0][0].as<std::string>() == req.publicKey) return fail(Refusal::StaleRelayRequest);
    return fail(Refusal::RelayKeyMismatch);
  });
}

Result<Relay> PostgresStore::Heartbeat(const Context& ctx, HeartbeatRequest req) {
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<Relay> {
    pqxx::nontransaction tx(c);
    auto key = execute(tx, postgres::kRelayKey, req.id);
    if (key.empty()) return fail(Refusal::RelayNotRegistered);
    if (auto v = validateHeartbeat(key[0][0].as<std::string>(), req); !v) return fail(v.error());
    auto rows = execute(tx, postgres::kHeartbeat, req.id, timeParam(impl_->now()), req.bytesIn, req.bytesOut,
                        req.sessions, req.timestamp);
    // Relays are never removed: no row means a newer heartbeat is stored.
    if (rows.empty()) return fail(Refusal::StaleRelayRequest);
    return scanRelayRow(rows[0]);
  });
}

void PostgresStore::HeartbeatThen(const Context& ctx, HeartbeatRequest req, RelayDone done) {
  if (ctx.done()) return done(fail(ctx.err()));
  HeartbeatItem item{std::move(req), ctx, false, std::move(done)};
  if (auto key = impl_->cachedKey(item.req.id)) {
    if (auto v = validateHeartbeat(*key, item.req); !v) return item.done(fail(v.error()));
    item.verified = true;
  }
  std::vector<HeartbeatItem> one;
  one.push_back(std::move(item));
  impl_->heartbeats.add(std::move(one));
}

void PostgresStore::SaveReceiptsThen(const Context& ctx, std::vector<SessionReceipt> receipts, ReceiptsDone done) {
  if (receipts.empty()) return done({});
  auto gather = std::make_shared<Gather>(receipts.size(), std::move(done));
  std::vector<ReceiptItem> items;
  items.reserve(receipts.size());
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    SessionReceipt& r = receipts[i];
    if (ctx.done()) {
      gather->set(i, fail(ctx.err()));
    } else if (auto v = accounting::Verify(r); !v) {
      gather->set(i, fail(v.error()));
    } else if (r.sessionId.find('\0') != std::string::npos || r.relayId.find('\0') != std::string::npos ||
               r.clientPubKey.find('\0') != std::string::npos || r.target.find('\0') != std::string::npos ||
               r.relayPubKey.find('\0') != std::string::npos || r.signature.find('\0') != std::string::npos) {
      gather->set(i, fail(kNulInText));
    } else {
      items.push_back({std::move(r), ctx, [gather, i](Status st) { gather->set(i, std::move(st)); }});
    }
  }
  impl_->receipts.add(std::move(items));
}

Result<StoreStats> PostgresStore::Stats(const Context& ctx) {
  const std::string since = timeParam(impl_->now() - std::chrono::minutes(1));
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<StoreStats> {
    pqxx::nontransaction tx(c);
    auto row = execute(tx, postgres::kStoreStats, since)[0];
    StoreStats st;
    st.relays = row[0].as<std::uint64_t>();
    st.relaysSeenLastMinute = row[1].as<std::uint64_t>();
    st.sessionsAllocated = row[2].as<std::uint64_t>();
    st.sessionsActive = row[3].as<std::uint64_t>();
    st.sessionsClosed = row[4].as<std::uint64_t>();
    st.receipts = row[5].as<std::uint64_t>();
    st.stakeDeclarations = row[6].as<std::uint64_t>();
    st.rewardEpochs = row[7].as<std::uint64_t>();
    const std::uint64_t open = st.sessionsAllocated + st.sessionsActive;
    st.freeAddresses = open >= kPoolAddresses ? 0 : kPoolAddresses - open;
    return st;
  });
}

Result<std::vector<Relay>> PostgresStore::ListRelays(const Context& ctx) {
  return impl_->run(ctx, [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<Relay>(execute(tx, postgres::kListRelays), scanRelayRow);
  });
}

Status PostgresStore::SaveReceipt(const Context& ctx, SessionReceipt receipt) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = accounting::Verify(receipt); !v) return fail(v.error());
  const std::int64_t now = impl_->nowUnix();
  return impl_->run(ctx, [&](pqxx::connection& c) -> Status {
    pqxx::work tx(c);
    execute(tx, postgres::kLockEpochsShared);
    auto saved = impl_->saveReceiptIn(tx, receipt, now);
    if (!saved) return fail(saved.error());
    tx.commit();
    return {};
  });
}

Result<std::vector<SessionReceipt>> PostgresStore::ListReceipts(const Context& ctx, std::int64_t limit) {
  return impl_->run(ctx, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<SessionReceipt>(execute(tx, postgres::kListReceipts, kReceiptListLimit.of(limit)), scanReceiptRow);
  });
}

Result<std::vector<SessionReceipt>> PostgresStore::ListSessionReceipts(const Context& ctx, std::string sessionId,
                                                                       std::int64_t limit) {
  // Every id "<id>-..." sorts byte-wise at or after "<id>-" and before "<id>.".
  const std::string from = sessionId + "-";
  const std::string to = sessionId + ".";
  return impl_->run(ctx, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<SessionReceipt>(
        execute(tx, postgres::kSessionReceipts, sessionId, from, to, kReceiptListLimit.of(limit)), scanReceiptRow);
  });
}

Result<Session> PostgresStore::CreateSession(const Context& ctx, CreateSessionRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = validateCreateSession(req); !v) return fail(v.error());
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<Session> {
    {
      // Its own statement: a creation refused below must not undo it.
      pqxx::nontransaction tx(c);
      impl_->expireAllocations(tx);
    }
    for (int attempt = 1;; ++attempt) {
      try {
        return impl_->createSessionOnce(c, req);
      } catch (const pqxx::unique_violation& e) {
        // Lost the address to a concurrent creation: a fresh transaction sees its row.
        if (attempt >= impl_->createAttempts || !lostAddressRace(e)) throw;
      }
    }
  });
}

Result<std::vector<Session>> PostgresStore::ListRelaySessions(const Context& ctx, std::string relayId,
                                                              std::string status) {
  return impl_->run(ctx, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<Session>(execute(tx, postgres::kListSessions, relayId, status), scanSessionRow);
  });
}

Result<std::vector<Session>> PostgresStore::ListChangedSessions(const Context& ctx, std::string relayId,
                                                                std::string status, SessionPage page) {
  const auto stamp = pageStartStamp(page.updatedSince);
  if (!stamp) return std::vector<Session>();
  // Before 1970 is before every stored change.
  const std::string since = stamp->empty() ? "1970-01-01T00:00:00Z" : *stamp;
  const std::int64_t limit = std::clamp<std::int64_t>(page.limit, 1, kSessionPageMax);
  // Both filters set: the statement the index serves.
  const Statement& st =
      !relayId.empty() && !status.empty() ? postgres::kRelayChangedSessions : postgres::kChangedSessions;
  return impl_->run(ctx, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<Session>(execute(tx, st, relayId, status, since, page.afterId, limit), scanSessionRow);
  });
}

Result<Session> PostgresStore::ActivateSession(const Context& ctx, ActivateSessionRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = requireActivateFields(req); !v) return fail(v.error());
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<Session> {
    pqxx::nontransaction tx(c);
    auto found = execute(tx, postgres::kActivateLookup, req.sessionId);
    if (found.empty()) return fail(Refusal::SessionNotFound);
    if (found[0][1].as<std::string>() != req.relayId) return fail(Refusal::SessionOtherRelay);
    if (found[0][2].as<std::string>() == kSessionClosed) return fail(Refusal::ClosedNotActivatable);
    if (auto v = verifyActivate(found[0][0].as<std::string>(), req); !v) return fail(v.error());
    auto rows = execute(tx, postgres::kActivate, req.sessionId);
    // Sessions are never removed: no row means it was closed meanwhile.
    if (rows.empty()) return fail(Refusal::ClosedNotActivatable);
    return scanSessionRow(rows[0]);
  });
}

Result<Session> PostgresStore::CloseSession(const Context& ctx, CloseSessionRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = requireCloseFields(req); !v) return fail(v.error());
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<Session> {
    pqxx::nontransaction tx(c);
    auto keys = execute(tx, postgres::kCloseLookup, req.sessionId);
    if (keys.empty()) return fail(Refusal::SessionNotFound);
    if (auto v = verifyCloseBy(keys[0][0].as<std::string>(), keys[0][1].as<std::string>(), req); !v) {
      return fail(v.error());
    }
    return scanSession(execute(tx, postgres::kClose, req.sessionId));
  });
}

Result<StakeDeclaration> PostgresStore::SaveStakeDeclaration(const Context& ctx, StakeDeclaration decl) {
  struct Found {
    std::string key;
    std::optional<StakeDeclaration> stored;  // one with the same signature
    bool txTaken;                            // its transaction declared by another relay
  };
  auto found = impl_->run(ctx, [&](pqxx::connection& c) -> Result<Found> {
    pqxx::nontransaction tx(c);
    auto rows = execute(tx, postgres::kRelayKey, decl.relayId);
    if (rows.empty()) return fail(Refusal::RelayNotRegistered);
    Found f{rows[0][0].as<std::string>(), std::nullopt, false};
    if (auto same = execute(tx, postgres::kStakeBySignature, decl.signature); !same.empty()) {
      f.stored = scanStakeDeclaration(same[0]);
    } else if (!decl.stakeTxSignature.empty()) {
      auto claim = execute(tx, postgres::kStakeTxRelay, decl.stakeTxSignature);
      f.txTaken = !claim.empty() && claim[0][0].as<std::string>() != decl.relayId;
    }
    return f;
  });
  if (!found) return fail(found.error());
  if (auto v = validateStakeDeclaration(found->key, decl); !v) return fail(v.error());
  // A signed declaration is stored once; a repeat gets the stored one.
  if (found->stored) return std::move(*found->stored);
  if (found->txTaken) return fail(Refusal::StakeTxTaken);

  // No connection is held during the on-chain check, which may take seconds.
  if (auto checked = checkStakeOnChain(ctx, impl_->stakeVerifier, decl); !checked) return fail(checked.error());
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<StakeDeclaration> {
    pqxx::work tx(c);
    // Stored meanwhile, by this control plane or another: the unique index kept one.
    if (auto same = execute(tx, postgres::kStakeBySignature, decl.signature); !same.empty()) {
      return scanStakeDeclaration(same[0]);
    }
    if (!decl.stakeTxSignature.empty()) {
      // Each statement sees what committed before it, so a claim made
      // meanwhile by another control plane is seen here.
      execute(tx, postgres::kClaimStakeTx, decl.stakeTxSignature, decl.relayId);
      auto claim = execute(tx, postgres::kStakeTxRelay, decl.stakeTxSignature);
      if (claim.empty()) return fail(kNoRow);
      if (claim[0][0].as<std::string>() != decl.relayId) return fail(Refusal::StakeTxTaken);
    }
    auto rows = execute(tx, postgres::kSaveStake, decl.relayId, decl.solanaWallet, decl.tokenMint, decl.amountRaw,
                        decl.stakeTxSignature, decl.status, decl.timestamp, decl.signature);
    if (rows.empty()) rows = execute(tx, postgres::kStakeBySignature, decl.signature);
    if (rows.empty()) return fail(kNoRow);
    auto stored = scanStakeDeclaration(rows[0]);
    tx.commit();
    return stored;
  });
}

Result<std::vector<StakeDeclaration>> PostgresStore::ListStakeDeclarations(const Context& ctx) {
  return impl_->run(ctx, [](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<StakeDeclaration>(execute(tx, postgres::kListStakes), scanStakeDeclaration);
  });
}

Result<RewardEpoch> PostgresStore::CreateRewardEpoch(const Context& ctx, CreateRewardEpochRequest req) {
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<RewardEpoch> {
    pqxx::work tx(c);
    // Held until the epoch is stored: no receipt is saved meanwhile, in
    // this control plane or another, nor another epoch created.
    execute(tx, postgres::kLockEpochs);
    if (!execute(tx, postgres::kEpochExists, req.epochId).empty()) return fail(Refusal::EpochExists);
    if (auto v = economy::CheckRewardEpochRequest(req); !v) return fail(v.error());
    auto overlapping = execute(tx, postgres::kOverlappingEpoch, std::string(economy::EffectiveMint(req)),
                               req.startedAtUnix, req.endedAtUnix);
    if (!overlapping.empty()) return fail(economy::EpochOverlapError(overlapping[0][0].as<std::string>()));
    auto receipts = listReceiptsBetween(tx, req.startedAtUnix, req.endedAtUnix);
    auto stakes = scanAll<StakeDeclaration>(execute(tx, postgres::kListStakes), scanStakeDeclaration);
    if (!stakes) return fail(stakes.error());
    auto epoch = economy::BuildRewardEpoch(receipts, *stakes, req);
    if (!epoch) return fail(epoch.error());
    std::vector<economy::CountedReceipt> counted;
    counted.reserve(receipts.size());
    for (const SessionReceipt& r : receipts) counted.push_back({r.relayId, r.sessionId, economy::ReceiptLeafHash(r)});
    const auto runs = economy::CommitReceipts(*epoch, counted);
    std::string runsHex;
    runsHex.reserve(runs.size() * 64);
    for (const merkle::Digest& d : runs) runsHex += merkle::toHex(d);
    // The primary key still refuses a repeated id from a writer that does not take the lock.
    auto rows = execute(tx, postgres::kSaveEpoch, epoch->epochId, epoch->startedAtUnix, epoch->endedAtUnix,
                        epoch->tokenMint, epoch->rewardPerGiBRaw, epoch->minimumStakeRaw, epoch->totalRewardRaw,
                        protocol::encode(epoch->allocations), static_cast<std::int64_t>(*epoch->receiptCount),
                        epoch->receiptsRoot, runsHex);
    if (rows.empty()) return fail(kNoRow);
    auto stored = scanRewardEpoch(rows[0]);
    if (!stored) return fail(stored.error());
    // The leaves go in with the epoch, in one transaction: a root is never
    // seen without the leaves that prove against it.
    pqxx::stream_to leaves(tx, "epoch_leaves",
                           std::vector<std::string>{"epoch_id", "leaf_index", "relay_id", "session_id", "leaf_hash"});
    for (std::size_t i = 0; i < counted.size(); ++i) {
      leaves << std::make_tuple(epoch->epochId, static_cast<std::int64_t>(i), std::string(counted[i].relayId),
                                std::string(counted[i].sessionId), "\\x" + merkle::toHex(counted[i].leafHash));
    }
    leaves.complete();
    tx.commit();
    // Who went unpaid is told to the creator only, never stored.
    stored->unpaid = std::move(epoch->unpaid);
    return stored;
  });
}

Result<ReceiptProof> PostgresStore::ProveReceipt(const Context& ctx, std::string epochId, std::string sessionId) {
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<ReceiptProof> {
    // Roots and leaves never change once stored, so no snapshot is needed.
    pqxx::nontransaction tx(c);
    auto commitment = execute(tx, postgres::kEpochCommitment, epochId);
    if (commitment.empty()) return fail(Refusal::EpochNotFound);
    const pqxx::row epoch = commitment[0];
    if (epoch[0].is_null()) return fail(Refusal::ReceiptNotInEpoch);
    auto counted = execute(tx, postgres::kCountedReceipt, epochId, sessionId);
    if (counted.empty()) return fail(Refusal::ReceiptNotInEpoch);
    ReceiptProof proof;
    proof.epochId = epochId;
    proof.receipt = scanReceiptRow(counted[0]);
    proof.leafIndex = counter(counted[0][10]);
    proof.treeSize = counter(epoch[0]);
    proof.receiptsRoot = epoch[1].as<std::string>();
    const std::string runsHex = epoch[2].as<std::string>();
    std::vector<merkle::Digest> runs;
    for (std::size_t at = 0; at + 64 <= runsHex.size(); at += 64) {
      auto d = merkle::parseDigest(std::string_view(runsHex).substr(at, 64));
      if (!d) return fail(d.error());
      runs.push_back(*d);
    }
    const std::uint64_t from = proof.leafIndex / merkle::kRunLeaves * merkle::kRunLeaves;
    std::vector<merkle::Digest> run;
    for (const auto& row : execute(tx, postgres::kLeafRun, epochId, static_cast<std::int64_t>(from),
                                   static_cast<std::int64_t>(from + merkle::kRunLeaves))) {
      auto d = merkle::parseDigest(row[0].as<std::string>());
      if (!d) return fail(d.error());
      run.push_back(*d);
    }
    auto path = merkle::auditPathFromRuns(run, runs, proof.leafIndex);
    if (!path) return fail(path.error());
    proof.auditPath = std::move(*path);
    return proof;
  });
}

Result<std::vector<ReceiptLeaf>> PostgresStore::ListEpochLeaves(const Context& ctx, std::string epochId,
                                                                std::string relayId, std::string afterId,
                                                                std::int64_t limit) {
  return impl_->run(ctx, [&](pqxx::connection& c) -> Result<std::vector<ReceiptLeaf>> {
    pqxx::nontransaction tx(c);
    if (execute(tx, postgres::kEpochCommitment, epochId).empty()) return fail(Refusal::EpochNotFound);
    return scanAll<ReceiptLeaf>(
        execute(tx, postgres::kRelayLeaves, epochId, relayId, afterId,
                std::clamp<std::int64_t>(limit, 1, kLeafPageMax)),
        [](const pqxx::row& row) {
          return ReceiptLeaf{row[0].as<std::string>(), counter(row[1]), row[2].as<std::string>()};
        });
  });
}

Result<std::vector<RewardEpoch>> PostgresStore::ListRewardEpochs(const Context& ctx, std::int64_t limit) {
  return impl_->run(ctx, [&](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    return scanAll<RewardEpoch>(execute(tx, postgres::kListEpochs, kEpochListLimit.of(limit)), scanRewardEpoch);
  });
}

}  // namespace vorl::control
