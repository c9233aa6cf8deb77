#include "control/memory_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "accounting/ledger.h"
#include "common/random.h"
#include "control/rules.h"
#include "economy/economy.h"
#include "protocol/codec.h"

namespace vorl::control {
namespace {

// Receipts are the bulk of the store. The texts that repeat across receipts
// (relay id and key, client key, target) are kept once in a pool; the unique
// ones (session id, signature) are packed into large blocks; the rest of a
// receipt is a fixed 64-byte record.
class TextPool {
 public:
  std::uint32_t intern(std::string_view text) {
    if (auto it = index_.find(text); it != index_.end()) return it->second;
    auto id = static_cast<std::uint32_t>(texts_.size());
    const std::string& stored = texts_.emplace_back(text);  // deque: never moves
    index_.emplace(stored, id);
    return id;
  }
  std::string_view get(std::uint32_t id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

class Arena {
 public:
  // Copies `a` and `b` next to each other; the result stays valid for the arena's life.
  const char* append(std::string_view a, std::string_view b) {
    std::size_t need = a.size() + b.size();
    if (need > capacity_ - used_) {
      capacity_ = std::max(need, kBlock);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
      used_ = 0;
    }
    char* p = blocks_.back().get() + used_;
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
    used_ += need;
    return p;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t capacity_ = 0;  // of the last block
  std::size_t used_ = 0;
};

struct PackedReceipt {
  const char* text;  // session id, then signature
  std::uint32_t sessionIdSize;
  std::uint32_t signatureSize;
  std::uint32_t relayId;
  std::uint32_t relayPubKey;
  std::uint32_t clientPubKey;
  std::uint32_t target;
  std::int64_t startedAtUnix;
  std::int64_t endedAtUnix;
  std::uint64_t bytesIn;
  std::uint64_t bytesOut;

  std::string_view sessionId() const { return {text, sessionIdSize}; }
  std::string_view signature() const { return {text + sessionIdSize, signatureSize}; }
};
static_assert(sizeof(PackedReceipt) == 64);

class ReceiptLog {
 public:
  std::size_t size() const { return size_; }

  bool contains(std::string_view sessionId) const { return find(sessionId).has_value(); }

  std::optional<std::size_t> find(std::string_view sessionId) const {
    if (slots_.empty()) return std::nullopt;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(sessionId) & mask;; i = (i + 1) & mask) {
      std::uint32_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (at(slot - 1).sessionId() == sessionId) return slot - 1;
    }
  }

  // The receipts of a session: its id and "<id>-n", in no particular order.
  std::vector<std::size_t> ofSession(std::string_view sessionId) const {
    std::vector<std::size_t> out;
    if (auto i = find(sessionId)) out.push_back(*i);
    if (auto head = numberedHead(sessionId)) {
      for (std::uint32_t i = *head; i != 0; i = links_[i - 1]) out.push_back(i - 1);
    }
    return out;
  }

  // The caller has checked that the session id is new.
  void append(const SessionReceipt& r) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(slots_.size() * 2, 1024));
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<PackedReceipt[]>(kChunk));
    PackedReceipt& p = chunks_.back()[size_ % kChunk];
    p.text = arena_.append(r.sessionId, r.signature);
    p.sessionIdSize = static_cast<std::uint32_t>(r.sessionId.size());
    p.signatureSize = static_cast<std::uint32_t>(r.signature.size());
    p.relayId = pool_.intern(r.relayId);
    p.relayPubKey = pool_.intern(r.relayPubKey);
    p.clientPubKey = pool_.intern(r.clientPubKey);
    p.target = pool_.intern(r.target);
    p.startedAtUnix = r.startedAtUnix;
    p.endedAtUnix = r.endedAtUnix;
    p.bytesIn = r.bytesIn;
    p.bytesOut = r.bytesOut;
    place(static_cast<std::uint32_t>(size_), p.sessionId());
    links_.push_back(0);
    chainNumbered(static_cast<std::uint32_t>(size_));
    ++size_;
  }

  std::string_view sessionIdAt(std::size_t i) const { return at(i).sessionId(); }

  SessionReceipt get(std::size_t i) const {
    const PackedReceipt& p = at(i);
    SessionReceipt r;
    r.sessionId = p.sessionId();
    r.relayId = pool_.get(p.relayId);
    r.clientPubKey = pool_.get(p.clientPubKey);
    r.target = pool_.get(p.target);
    r.startedAtUnix = p.startedAtUnix;
    r.endedAtUnix = p.endedAtUnix;
    r.bytesIn = p.bytesIn;
    r.bytesOut = p.bytesOut;
    r.relayPubKey = pool_.get(p.relayPubKey);
    r.signature = p.signature();
    return r;
  }

  // A stored receipt's fields as views into the log, which never moves nor
  // changes what it stored: they stay valid once the lock is let go.
  struct View {
    const PackedReceipt* packed;
    std::string_view relayId, clientPubKey, target, relayPubKey;
    std::uint32_t index;
  };

  // The receipts that end inside [start, end]. It runs under the shared
  // lock, so it stays a single pass that copies no text: writers wait for it.
  std::vector<View> inWindow(std::int64_t start, std::int64_t end) const {
    std::vector<View> out;
    for (std::size_t i = 0; i < size_; ++i) {
      const PackedReceipt& p = at(i);
      if (p.endedAtUnix < start || p.endedAtUnix > end) continue;
      out.push_back(View{&p, pool_.get(p.relayId), pool_.get(p.clientPubKey), pool_.get(p.target),
                         pool_.get(p.relayPubKey), static_cast<std::uint32_t>(i)});
    }
    return out;
  }

  std::string_view relayIdAt(std::size_t i) const { return pool_.get(at(i).relayId); }

 private:
  static constexpr std::size_t kChunk = 8192;

  static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  const PackedReceipt& at(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

  void place(std::uint32_t index, std::string_view sessionId) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(sessionId) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = index + 1;
  }

  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < size_; ++i) place(static_cast<std::uint32_t>(i), at(i).sessionId());
  }

  // The slot of the newest receipt numbered after `base`, or the empty slot where it would go.
  std::size_t numberedSlot(std::string_view base) const {
    std::size_t mask = heads_.size() - 1;
    std::size_t i = hash(base) & mask;
    while (heads_[i] != 0 && accounting::numberedBase(at(heads_[i] - 1).sessionId()) != base) i = (i + 1) & mask;
    return i;
  }
  std::optional<std::uint32_t> numberedHead(std::string_view base) const {
    if (heads_.empty()) return std::nullopt;
    std::uint32_t head = heads_[numberedSlot(base)];
    if (head == 0) return std::nullopt;
    return head;
  }
  // Links a receipt "<id>-n" to the earlier ones numbered after the same id.
  void chainNumbered(std::uint32_t index) {
    std::string_view base = accounting::numberedBase(at(index).sessionId());
    if (base.empty()) return;
    if ((bases_ + 1) * 2 > heads_.size()) {
      heads_.assign(std::max<std::size_t>(heads_.size() * 2, 1024), 0);
      for (std::uint32_t i = 0; i < index; ++i) {
        std::string_view earlier = accounting::numberedBase(at(i).sessionId());
        if (!earlier.empty()) heads_[numberedSlot(earlier)] = i + 1;
      }
    }
    std::uint32_t& head = heads_[numberedSlot(base)];
    if (head == 0) ++bases_;
    links_[index] = head;
    head = index + 1;
  }

  std::vector<std::unique_ptr<PackedReceipt[]>> chunks_;
  std::size_t size_ = 0;
  Arena arena_;
  TextPool pool_;
  std::vector<std::uint32_t> slots_;  // open addressing over receipt index + 1; 0 is empty
  // Receipts numbered after a session ("<id>-n"): per id the newest (index +
  // 1, open addressing by id), and from each the one before it (0: none).
  std::vector<std::uint32_t> heads_;
  std::deque<std::uint32_t> links_;
  std::size_t bases_ = 0;
};

// The last `limit` items of `items` in reverse order, so that a stable sort
// keeps later-accepted items first among equal keys.
// One receipt per relay carrying its byte sums, which is all the reward
// computation reads. The sums saturate like the computation's, which then
// gives the same totals as over the single receipts.
std::vector<SessionReceipt> rewardInputs(std::span<const ReceiptLog::View> window, std::int64_t start) {
  struct Sums {
    std::uint64_t in = 0, out = 0;
  };
  std::unordered_map<std::string_view, Sums> byRelay;
  for (const ReceiptLog::View& v : window) {
    Sums& sums = byRelay[v.relayId];
    sums.in = economy::AddSaturating(sums.in, v.packed->bytesIn);
    sums.out = economy::AddSaturating(sums.out, v.packed->bytesOut);
  }
  std::vector<SessionReceipt> out;
  out.reserve(byRelay.size());
  for (const auto& [relay, sums] : byRelay) {
    SessionReceipt& r = out.emplace_back();
    r.relayId = relay;
    r.endedAtUnix = start;
    r.bytesIn = sums.in;
    r.bytesOut = sums.out;
  }
  return out;
}

// The window's receipts with their leaf hashes; `ref` is the receipt's place in the log.
std::vector<economy::CountedReceipt> countedReceipts(std::span<const ReceiptLog::View> window) {
  std::vector<economy::CountedReceipt> out;
  out.reserve(window.size());
  SessionReceipt r;  // reused, so its texts keep their room
  for (const ReceiptLog::View& v : window) {
    const PackedReceipt& p = *v.packed;
    r.sessionId = p.sessionId();
    r.relayId = v.relayId;
    r.clientPubKey = v.clientPubKey;
    r.target = v.target;
    r.startedAtUnix = p.startedAtUnix;
    r.endedAtUnix = p.endedAtUnix;
    r.bytesIn = p.bytesIn;
    r.bytesOut = p.bytesOut;
    r.relayPubKey = v.relayPubKey;
    r.signature = p.signature();
    out.push_back({v.relayId, p.sessionId(), economy::ReceiptLeafHash(r), v.index});
  }
  return out;
}

// What an epoch committed to, kept to answer proofs and pages of leaves.
struct EpochTree {
  std::vector<std::uint32_t> receipts;  // the log place of each leaf's receipt, in tree order
  std::vector<merkle::Digest> leafHashes;
  std::vector<merkle::Digest> runRoots;
};

// The windows of stored epochs, for telling whether a time falls inside any
// of them: sorted by start, each with the latest end among it and those
// before it, so that one binary search answers.
class EpochWindows {
 public:
  void add(std::int64_t start, std::int64_t end) {
    auto at = std::upper_bound(windows_.begin(), windows_.end(), std::make_pair(start, end));
    windows_.insert(at, {start, end});
    latestEnd_.resize(windows_.size());
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      latestEnd_[i] = i == 0 ? windows_[i].second : std::max(latestEnd_[i - 1], windows_[i].second);
    }
  }
  bool covers(std::int64_t t) const {
    auto after =
        std::upper_bound(windows_.begin(), windows_.end(), t,
                         [](std::int64_t v, const std::pair<std::int64_t, std::int64_t>& w) { return v < w.first; });
    const auto n = static_cast<std::size_t>(after - windows_.begin());
    return n > 0 && latestEnd_[n - 1] >= t;
  }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> windows_;
  std::vector<std::int64_t> latestEnd_;
};

// An epoch being computed: its id and window are taken from the moment its
// snapshot is, so that a receipt saved meanwhile is refused, never lost.
struct EpochReservation {
  std::string epochId;
  std::string tokenMint;
  std::int64_t startedAtUnix = 0;
  std::int64_t endedAtUnix = 0;
};

template <class T, class Get>
std::vector<T> lastReversed(std::size_t count, std::size_t limit, Get get) {
  std::vector<T> out;
  std::size_t n = std::min(count, limit);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(get(count - 1 - i));
  return out;
}

}  // namespace

struct MemoryStore::State {
  std::shared_mutex mu;
  std::vector<Relay> relays;
  std::unordered_map<std::string, std::size_t> relayIndex;
  std::vector<Session> sessions;
  std::unordered_map<std::string, std::size_t> sessionIndex;
  SessionLimits limits;
  std::vector<std::chrono::system_clock::time_point> sessionCreated;  // beside `sessions`
  std::deque<std::size_t> allocatedOrder;  // sessions in creation order, until seen no longer allocated
  std::unordered_map<std::string, std::int64_t> openByClient;  // client key -> sessions not closed
  // Each relay's sessions of each status in the order of their last change,
  // so that a page of changes reads only what changed.
  struct ChangeKey {
    std::string updatedAt;
    std::string id;
    std::size_t at = 0;  // in `sessions`; not part of the order
    bool operator<(const ChangeKey& o) const { return std::tie(updatedAt, id) < std::tie(o.updatedAt, o.id); }
  };
  std::map<std::pair<std::string, std::string>, std::set<ChangeKey>> changes;  // (relay id, status) -> sessions
  ReceiptLog receipts;
  std::vector<StakeDeclaration> stakeDeclarations;
  std::unordered_map<std::string, std::size_t> stakeBySignature;
  // The relay that first declared each stake transaction: it counts for that relay only.
  std::unordered_map<std::string, std::string> stakeTxRelay;
  std::vector<RewardEpoch> rewardEpochs;
  std::unordered_map<std::string, EpochTree> epochTrees;  // by epoch id
  EpochWindows epochWindows;                              // of rewardEpochs
  std::vector<EpochReservation> reservedEpochs;
  std::optional<ReceiptLimits> receiptLimits;  // none until set: no receipt meets checkNewReceipt
  // The timestamps of each relay's newest accepted registration and heartbeat.
  struct RelayTimes {
    std::int64_t registered = 0;
    std::int64_t heartbeat = 0;
  };
  std::unordered_map<std::string, RelayTimes> relayTimes;
  economy::SolanaVerifier stakeVerifier;
  Clock now = [] { return std::chrono::system_clock::now(); };

  // Bumped whenever a relay changes; the encoded list is rebuilt lazily.
  std::uint64_t relayRevision = 0;
  std::mutex relaysJSONMu;  // taken while holding mu (shared or exclusive)
  std::shared_ptr<const std::string> relaysJSON;
  std::uint64_t relaysJSONRevision = 0;

  Relay* relay(const std::string& id) {
    auto it = relayIndex.find(id);
    return it == relayIndex.end() ? nullptr : &relays[it->second];
  }
  Session* session(const std::string& id) {
    auto it = sessionIndex.find(id);
    return it == sessionIndex.end() ? nullptr : &sessions[it->second];
  }
  // The stored session a receipt id names, itself or as "<id>-<n>".
  const Session* sessionOfReceipt(const std::string& receiptId) {
    if (const Session* s = session(receiptId)) return s;
    std::string_view base = receiptSessionBase(receiptId);
    return base.empty() ? nullptr : session(std::string(base));
  }
  bool stakeTxTakenByOther(const StakeDeclaration& decl) const {
    if (decl.stakeTxSignature.empty()) return false;
    auto it = stakeTxRelay.find(decl.stakeTxSignature);
    return it != stakeTxRelay.end() && it->second != decl.relayId;
  }

  const StakeDeclaration* stakeWithSignature(const std::string& signature) const {
    auto it = stakeBySignature.find(signature);
    return it == stakeBySignature.end() ? nullptr : &stakeDeclarations[it->second];
  }
  std::string stamp() const { return formatTime(now()); }

  // Sessions by status (allocated, active, closed), kept exact by setStatus.
  std::array<std::uint64_t, 3> sessionCounts{};
  std::uint64_t* countOf(std::string_view status) {
    if (status == kSessionAllocated) return &sessionCounts[0];
    if (status == kSessionActive) return &sessionCounts[1];
    if (status == kSessionClosed) return &sessionCounts[2];
    return nullptr;
  }
  // Every change of a stored session's status goes through here.
  void setStatus(Session& s, std::string_view status) {
    if (auto* c = countOf(s.status)) --*c;
    s.status = status;
    if (auto* c = countOf(s.status)) ++*c;
  }
  std::set<ChangeKey>& changesOf(const Session& s) { return changes[{s.relayId, s.status}]; }
  // Every change of a stored session goes through here: its status, its last change and the order of changes.
  void change(Session& s, std::string_view status, std::string updatedAt) {
    auto node = changesOf(s).extract(ChangeKey{s.updatedAt, s.id});
    setStatus(s, status);
    s.updatedAt = std::move(updatedAt);
    if (node.empty()) return;  // every stored session is in the order from its creation on
    node.value().updatedAt = s.updatedAt;
    changesOf(s).insert(std::move(node));
  }
  bool hasEpoch(const std::string& id) const { return epochTrees.count(id) != 0; }
  bool reserved(const std::string& id) const {
    return std::any_of(reservedEpochs.begin(), reservedEpochs.end(),
                       [&](const EpochReservation& r) { return r.epochId == id; });
  }
  void release(const std::string& id) {
    std::erase_if(reservedEpochs, [&](const EpochReservation& r) { return r.epochId == id; });
  }
  // The id of the stored or reserved epoch of `mint` whose window overlaps
  // [start, end], the earliest starting; empty when there is none.
  std::string overlapping(std::string_view mint, std::int64_t start, std::int64_t end) const {
    const std::string* found = nullptr;
    std::int64_t foundStart = 0;
    auto consider = [&](const std::string& id, std::string_view m, std::int64_t s, std::int64_t e) {
      if (m != mint || !economy::WindowsOverlap(start, end, s, e)) return;
      if (found == nullptr || std::tie(s, id) < std::tie(foundStart, *found)) {
        found = &id;
        foundStart = s;
      }
    };
    for (const RewardEpoch& e : rewardEpochs) consider(e.epochId, e.tokenMint, e.startedAtUnix, e.endedAtUnix);
    for (const EpochReservation& r : reservedEpochs) consider(r.epochId, r.tokenMint, r.startedAtUnix, r.endedAtUnix);
    return found == nullptr ? std::string() : *found;
  }
  // Whether `t` lies inside the window of a stored or reserved epoch, of any mint.
  bool insideEpoch(std::int64_t t) const {
    if (epochWindows.covers(t)) return true;
    return std::any_of(reservedEpochs.begin(), reservedEpochs.end(),
                       [&](const EpochReservation& r) { return r.startedAtUnix <= t && t <= r.endedAtUnix; });
  }
  const RewardEpoch* epoch(const std::string& id) const {
    auto it =
        std::find_if(rewardEpochs.begin(), rewardEpochs.end(), [&](const RewardEpoch& e) { return e.epochId == id; });
    return it == rewardEpochs.end() ? nullptr : &*it;
  }
  // The first leaf of `tree` at or after (relayId, sessionId) in tree order, or past it with `after`.
  std::size_t leafAt(const EpochTree& tree, std::string_view relayId, std::string_view sessionId, bool after) const {
    auto before = [&](std::uint32_t i) {
      const int c = receipts.relayIdAt(i).compare(relayId);
      if (c != 0) return c < 0;
      const int d = receipts.sessionIdAt(i).compare(sessionId);
      return after ? d <= 0 : d < 0;
    };
    return static_cast<std::size_t>(std::partition_point(tree.receipts.begin(), tree.receipts.end(), before) -
                                    tree.receipts.begin());
  }
  std::function<void()> epochHook;  // tests: runs while an epoch is computed
  // Closing also frees the client's place under the per-client limit. A
  // closed session stays as it is: its last change does not move.
  void markClosed(Session& s, std::chrono::system_clock::time_point t) {
    if (s.status == kSessionClosed) return;
    auto it = openByClient.find(s.clientPublicKey);
    if (it != openByClient.end() && --it->second <= 0) openByClient.erase(it);
    change(s, kSessionClosed, formatTime(t));
  }

  // Closes what stayed allocated past the timeout; the oldest come first.
  std::int64_t expireAllocations(std::chrono::system_clock::time_point t) {
    if (limits.allocationTimeout <= std::chrono::seconds::zero()) return 0;
    const auto cutoff = t - limits.allocationTimeout;
    std::int64_t closed = 0;
    while (!allocatedOrder.empty()) {
      std::size_t i = allocatedOrder.front();
      Session& s = sessions[i];
      if (s.status == kSessionAllocated) {
        if (sessionCreated[i] > cutoff) break;
        markClosed(s, t);
        ++closed;
      }
      allocatedOrder.pop_front();
    }
    return closed;
  }
};

MemoryStore::MemoryStore() : s_(std::make_unique<State>()) {}
MemoryStore::~MemoryStore() = default;

std::unique_ptr<MemoryStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

void MemoryStore::setClock(Clock clock) {
  std::unique_lock lock(s_->mu);
  s_->now = std::move(clock);
}

void MemoryStore::SetStakeVerifier(economy::SolanaVerifier verifier) { s_->stakeVerifier = std::move(verifier); }

void MemoryStore::SetSessionLimits(SessionLimits limits) {
  std::unique_lock lock(s_->mu);
  s_->limits = limits;
}

void MemoryStore::SetReceiptLimits(ReceiptLimits limits) {
  std::unique_lock lock(s_->mu);
  s_->receiptLimits = limits;
}

Result<std::int64_t> MemoryStore::CloseExpiredAllocations(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  std::unique_lock lock(s_->mu);
  return s_->expireAllocations(s_->now());
}

Result<Relay> MemoryStore::RegisterRelay(const Context& ctx, RegisterRelayRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = validateRegister(req); !v) return fail(v.error());

  std::unique_lock lock(s_->mu);
  Relay* stored = s_->relay(req.id);
  if (stored != nullptr && !stored->publicKey.empty() && stored->publicKey != req.publicKey) {
    return fail(Refusal::RelayKeyMismatch);
  }
  // An older registration, replayed or late, never reverts a newer one.
  auto& times = s_->relayTimes[req.id];
  if (req.timestamp < times.registered) return fail(Refusal::StaleRelayRequest);
  times.registered = req.timestamp;
  Relay r;
  r.id = req.id;
  r.name = std::move(req.name);
  r.region = valueOrDefault(req.region, kUnknown);
  r.publicUrl = std::move(req.publicUrl);
  r.capacity = valueOrDefault(req.capacity, kUnknown);
  r.publicKey = std::move(req.publicKey);
  r.wireGuardPublicKey = std::move(req.wireGuardPublicKey);
  r.wireGuardEndpoint = std::move(req.wireGuardEndpoint);
  r.status = kRelayOnline;
  r.lastSeen = s_->stamp();
  if (stored != nullptr) {
    r.bytesIn = stored->bytesIn;
    r.bytesOut = stored->bytesOut;
    r.sessions = stored->sessions;
    *stored = r;
  } else {
    s_->relayIndex.emplace(r.id, s_->relays.size());
    s_->relays.push_back(r);
  }
  ++s_->relayRevision;
  return r;
}

Result<Relay> MemoryStore::Heartbeat(const Context& ctx, HeartbeatRequest req) {
  if (ctx.done()) return fail(ctx.err());
  std::string key;
  {
    std::shared_lock lock(s_->mu);
    const Relay* r = s_->relay(req.id);
    if (r == nullptr) return fail(Refusal::RelayNotRegistered);
    key = r->publicKey;
  }
  // The signature check is the costly part; it runs with no lock held.
  if (auto v = validateHeartbeat(key, req); !v) return fail(v.error());

  std::unique_lock lock(s_->mu);
  Relay* r = s_->relay(req.id);
  if (r == nullptr) return fail(Refusal::RelayNotRegistered);
  // An older heartbeat would roll the counters back.
  auto& times = s_->relayTimes[req.id];
  if (req.timestamp < times.heartbeat) return fail(Refusal::StaleRelayRequest);
  times.heartbeat = req.timestamp;
  r->status = kRelayOnline;
  formatTimeInto(r->lastSeen, s_->now());
  r->bytesIn = req.bytesIn;
  r->bytesOut = req.bytesOut;
  r->sessions = req.sessions;
  ++s_->relayRevision;
  return *r;
}

Result<std::vector<Relay>> MemoryStore::ListRelays(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  std::vector<Relay> out;
  {
    std::shared_lock lock(s_->mu);
    out = s_->relays;
  }
  std::sort(out.begin(), out.end(), [](const Relay& a, const Relay& b) { return a.id < b.id; });
  return out;
}

Result<std::shared_ptr<const std::string>> MemoryStore::ListRelaysJSON(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  std::shared_lock lock(s_->mu);
  std::lock_guard cache(s_->relaysJSONMu);
  if (s_->relaysJSON && s_->relaysJSONRevision == s_->relayRevision) return s_->relaysJSON;
  std::vector<const Relay*> sorted;
  sorted.reserve(s_->relays.size());
  for (const Relay& r : s_->relays) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [](const Relay* a, const Relay* b) { return a->id < b->id; });
  std::string json = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) json.push_back(',');
    protocol::appendRecord(json, sorted[i], protocol::recordInfo<Relay>());
  }
  json.push_back(']');
  s_->relaysJSON = std::make_shared<const std::string>(std::move(json));
  s_->relaysJSONRevision = s_->relayRevision;
  return s_->relaysJSON;
}

Status MemoryStore::SaveReceipt(const Context& ctx, SessionReceipt receipt) {
  if (ctx.done()) return fail(ctx.err());
  // Needs only the receipt itself, so it runs before the lock.
  if (auto v = accounting::Verify(receipt); !v) return fail(v.error());

  std::unique_lock lock(s_->mu);
  const Relay* r = s_->relay(receipt.relayId);
  if (r == nullptr) return fail(Refusal::RelayNotRegistered);
  if (r->publicKey != receipt.relayPubKey) return fail(Refusal::RelayKeyMismatch);
  // Session ids are public: only the session's relay may take its receipt ids.
  if (const Session* s = s_->sessionOfReceipt(receipt.sessionId); s != nullptr && s->relayId != receipt.relayId) {
    return fail(Refusal::ReceiptOtherRelay);
  }
  // A replayed receipt is answered as accepted but never counted twice, even
  // when it would not pass the checks below any more.
  if (s_->receipts.contains(receipt.sessionId)) return {};
  if (s_->receiptLimits) {
    const auto now = std::chrono::floor<std::chrono::seconds>(s_->now().time_since_epoch()).count();
    if (auto v = checkNewReceipt(*s_->receiptLimits, receipt, now); !v) return fail(v.error());
  }
  // An epoch over its end has counted what it could; this one would be paid by none.
  if (s_->insideEpoch(receipt.endedAtUnix)) return fail(Refusal::ReceiptAfterEpoch);
  s_->receipts.append(receipt);
  return {};
}

void MemoryStore::insertReceiptForTesting(const SessionReceipt& receipt) {
  std::unique_lock lock(s_->mu);
  if (!s_->receipts.contains(receipt.sessionId)) s_->receipts.append(receipt);
}

void MemoryStore::insertSessionForTesting(const Session& session) {
  std::unique_lock lock(s_->mu);
  if (s_->session(session.id) != nullptr) return;
  const std::size_t at = s_->sessions.size();
  s_->sessionIndex.emplace(session.id, at);
  s_->sessionCreated.push_back(s_->now());
  Session& stored = s_->sessions.emplace_back(session);
  stored.status.clear();
  s_->setStatus(stored, session.status);
  s_->changesOf(stored).insert({stored.updatedAt, stored.id, at});
  if (stored.status != kSessionClosed) s_->openByClient[stored.clientPublicKey] += 1;
  if (stored.status == kSessionAllocated) s_->allocatedOrder.push_back(at);
}

Result<StoreStats> MemoryStore::Stats(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  StoreStats st;
  std::shared_lock lock(s_->mu);
  // Stamps are RFC 3339 in UTC to the second, so text order is time order.
  const std::string since = formatTime(s_->now() - std::chrono::minutes(1));
  st.relays = s_->relays.size();
  for (const Relay& r : s_->relays) st.relaysSeenLastMinute += r.lastSeen >= since ? 1 : 0;
  st.sessionsAllocated = s_->sessionCounts[0];
  st.sessionsActive = s_->sessionCounts[1];
  st.sessionsClosed = s_->sessionCounts[2];
  st.receipts = s_->receipts.size();
  st.stakeDeclarations = s_->stakeDeclarations.size();
  st.rewardEpochs = s_->rewardEpochs.size();
  const std::uint64_t open = st.sessionsAllocated + st.sessionsActive;
  st.freeAddresses = open >= kPoolAddresses ? 0 : kPoolAddresses - open;
  return st;
}

Result<std::vector<SessionReceipt>> MemoryStore::ListReceipts(const Context& ctx, std::int64_t limit) {
  if (ctx.done()) return fail(ctx.err());
  const auto n = static_cast<std::size_t>(kReceiptListLimit.of(limit));
  std::vector<SessionReceipt> out;
  {
    std::shared_lock lock(s_->mu);
    const ReceiptLog& log = s_->receipts;
    out = lastReversed<SessionReceipt>(log.size(), n, [&](std::size_t i) { return log.get(i); });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionReceipt& a, const SessionReceipt& b) { return a.endedAtUnix > b.endedAtUnix; });
  return out;
}

Result<std::vector<SessionReceipt>> MemoryStore::ListSessionReceipts(const Context& ctx, std::string sessionId,
                                                                     std::int64_t limit) {
  if (ctx.done()) return fail(ctx.err());
  const auto n = static_cast<std::size_t>(kReceiptListLimit.of(limit));
  std::vector<SessionReceipt> out;
  {
    std::shared_lock lock(s_->mu);
    const ReceiptLog& log = s_->receipts;
    auto found = log.ofSession(sessionId);
    std::vector<std::pair<std::string_view, std::size_t>> numbered;  // n's digits, index
    numbered.reserve(found.size());
    for (std::size_t i : found) {
      std::string_view id = log.sessionIdAt(i);
      numbered.emplace_back(id.size() == sessionId.size() ? std::string_view("1") : id.substr(sessionId.size() + 1), i);
    }
    auto higher = [](const auto& a, const auto& b) {
      if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
      return a.first > b.first;
    };
    const std::size_t keep = std::min(n, numbered.size());
    std::partial_sort(numbered.begin(), numbered.begin() + static_cast<std::ptrdiff_t>(keep), numbered.end(), higher);
    out.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) out.push_back(log.get(numbered[k].second));
  }
  return out;
}

Result<Session> MemoryStore::CreateSession(const Context& ctx, CreateSessionRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = validateCreateSession(req); !v) return fail(v.error());

  // Selection, allocation and storing share one exclusive hold so that two
  // creations never get the same address.
  std::unique_lock lock(s_->mu);
  const auto created = s_->now();
  s_->expireAllocations(created);
  if (s_->limits.maxPerClient > 0) {
    auto open = s_->openByClient.find(req.clientPublicKey);
    if (open != s_->openByClient.end() && open->second >= s_->limits.maxPerClient)
      return fail(Refusal::TooManySessions);
  }
  auto relay = selectRelay(s_->relays, req);
  if (!relay) return fail(relay.error());
  auto id = random::newID();
  if (!id) return fail(id.error());
  auto address = allocateMemoryAddress(s_->sessions);
  if (!address) return fail(address.error());

  Session s;
  s.id = std::move(*id);
  s.relayId = relay->id;
  s.clientPublicKey = std::move(req.clientPublicKey);
  s.clientWireGuardPublicKey = std::move(req.clientWireGuardPublicKey);
  s.clientAddress = std::move(*address);
  s.relayWireGuardPublicKey = relay->wireGuardPublicKey;
  s.relayWireGuardEndpoint = relay->wireGuardEndpoint;
  s.createdAt = formatTime(created);
  s.updatedAt = s.createdAt;
  s_->sessionIndex.emplace(s.id, s_->sessions.size());
  s_->allocatedOrder.push_back(s_->sessions.size());
  s_->sessionCreated.push_back(created);
  s_->openByClient[s.clientPublicKey] += 1;
  Session& stored = s_->sessions.emplace_back(s);
  s_->setStatus(stored, kSessionAllocated);
  s_->changesOf(stored).insert({stored.updatedAt, stored.id, s_->sessions.size() - 1});
  s.status = kSessionAllocated;
  return s;
}

Result<std::vector<Session>> MemoryStore::ListRelaySessions(const Context& ctx, std::string relayId,
                                                            std::string status) {
  if (ctx.done()) return fail(ctx.err());
  std::vector<Session> out;
  {
    std::shared_lock lock(s_->mu);
    for (const Session& s : s_->sessions) {
      if (!relayId.empty() && s.relayId != relayId) continue;
      if (!status.empty() && s.status != status) continue;
      out.push_back(s);
    }
  }
  // Stored in creation order, so sessions of one second stay oldest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.createdAt < b.createdAt; });
  return out;
}

Result<std::vector<Session>> MemoryStore::ListChangedSessions(const Context& ctx, std::string relayId,
                                                              std::string status, SessionPage page) {
  if (ctx.done()) return fail(ctx.err());
  std::vector<Session> out;
  const auto stamp = pageStartStamp(page.updatedSince);
  if (!stamp) return out;
  const auto limit = static_cast<std::size_t>(std::clamp<std::int64_t>(page.limit, 1, kSessionPageMax));
  std::shared_lock lock(s_->mu);
  if (!relayId.empty() && !status.empty()) {
    auto found = s_->changes.find({relayId, status});
    if (found == s_->changes.end()) return out;
    const auto& order = found->second;
    for (auto it = order.upper_bound({*stamp, page.afterId}); it != order.end() && out.size() < limit; ++it) {
      out.push_back(s_->sessions[it->at]);
    }
    return out;
  }
  // Without both filters: a walk over every session (no caller needs it fast).
  std::vector<const Session*> hits;
  for (const Session& s : s_->sessions) {
    if (!relayId.empty() && s.relayId != relayId) continue;
    if (!status.empty() && s.status != status) continue;
    if (pastPageStart(s, *stamp, page.afterId)) hits.push_back(&s);
  }
  const auto n = std::min(limit, hits.size());
  std::partial_sort(
      hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(),
      [](const Session* a, const Session* b) { return std::tie(a->updatedAt, a->id) < std::tie(b->updatedAt, b->id); });
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*hits[i]);
  return out;
}

Result<Session> MemoryStore::ActivateSession(const Context& ctx, ActivateSessionRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = requireActivateFields(req); !v) return fail(v.error());
  std::string key;
  {
    std::shared_lock lock(s_->mu);
    const Session* s = s_->session(req.sessionId);
    if (s == nullptr) return fail(Refusal::SessionNotFound);
    if (s->relayId != req.relayId) return fail(Refusal::SessionOtherRelay);
    const Relay* r = s_->relay(req.relayId);
    if (r == nullptr) return fail(Refusal::RelayNotRegistered);
    key = r->publicKey;
  }
  if (auto v = verifyActivate(key, req); !v) return fail(v.error());

  std::unique_lock lock(s_->mu);
  Session* s = s_->session(req.sessionId);
  if (s == nullptr) return fail(Refusal::SessionNotFound);
  if (s->relayId != req.relayId) return fail(Refusal::SessionOtherRelay);
  const Relay* r = s_->relay(req.relayId);
  if (r == nullptr) return fail(Refusal::RelayNotRegistered);
  // Checked only now: the session may have been closed while we verified.
  if (s->status == kSessionClosed) return fail(Refusal::ClosedNotActivatable);
  s_->change(*s, kSessionActive, s_->stamp());
  return *s;
}

Result<Session> MemoryStore::CloseSession(const Context& ctx, CloseSessionRequest req) {
  if (ctx.done()) return fail(ctx.err());
  if (auto v = requireCloseFields(req); !v) return fail(v.error());
  std::string clientKey;
  std::string relayKey;
  {
    std::shared_lock lock(s_->mu);
    const Session* s = s_->session(req.sessionId);
    if (s == nullptr) return fail(Refusal::SessionNotFound);
    clientKey = s->clientPublicKey;
    if (const Relay* r = s_->relay(s->relayId)) relayKey = r->publicKey;
  }
  if (auto v = verifyCloseBy(clientKey, relayKey, req); !v) return fail(v.error());

  std::unique_lock lock(s_->mu);
  Session* s = s_->session(req.sessionId);
  if (s == nullptr) return fail(Refusal::SessionNotFound);
  s_->markClosed(*s, s_->now());
  return *s;
}

Result<StakeDeclaration> MemoryStore::SaveStakeDeclaration(const Context& ctx, StakeDeclaration decl) {
  if (ctx.done()) return fail(ctx.err());
  std::string key;
  {
    std::shared_lock lock(s_->mu);
    const Relay* r = s_->relay(decl.relayId);
    if (r == nullptr) return fail(Refusal::RelayNotRegistered);
    key = r->publicKey;
  }
  if (auto v = validateStakeDeclaration(key, decl); !v) return fail(v.error());
  // A signed declaration is stored once; a repeat gets the stored one.
  {
    std::shared_lock lock(s_->mu);
    if (const StakeDeclaration* stored = s_->stakeWithSignature(decl.signature)) return *stored;
    if (s_->stakeTxTakenByOther(decl)) return fail(Refusal::StakeTxTaken);
  }

  // The on-chain check may take seconds; no lock is held meanwhile.
  if (auto checked = checkStakeOnChain(ctx, s_->stakeVerifier, decl); !checked) return fail(checked.error());

  std::unique_lock lock(s_->mu);
  const Relay* r = s_->relay(decl.relayId);
  if (r == nullptr) return fail(Refusal::RelayNotRegistered);
  if (const StakeDeclaration* stored = s_->stakeWithSignature(decl.signature)) return *stored;
  if (s_->stakeTxTakenByOther(decl)) return fail(Refusal::StakeTxTaken);
  if (!decl.stakeTxSignature.empty()) s_->stakeTxRelay.emplace(decl.stakeTxSignature, decl.relayId);
  decl.createdAt = s_->stamp();
  s_->stakeBySignature.emplace(decl.signature, s_->stakeDeclarations.size());
  s_->stakeDeclarations.push_back(decl);
  return decl;
}

Result<std::vector<StakeDeclaration>> MemoryStore::ListStakeDeclarations(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  std::vector<StakeDeclaration> out;
  {
    std::shared_lock lock(s_->mu);
    const auto& all = s_->stakeDeclarations;
    out = lastReversed<StakeDeclaration>(all.size(), all.size(), [&](std::size_t i) { return all[i]; });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StakeDeclaration& a, const StakeDeclaration& b) { return a.createdAt > b.createdAt; });
  return out;
}

Result<RewardEpoch> MemoryStore::CreateRewardEpoch(const Context& ctx, CreateRewardEpochRequest req) {
  if (ctx.done()) return fail(ctx.err());
  const std::string mint(economy::EffectiveMint(req));
  std::vector<ReceiptLog::View> window;
  std::vector<StakeDeclaration> stakes;
  {
    // One exclusive hold checks the id and the overlap, reserves the window
    // and takes the snapshot: a receipt saved before it is counted, one saved
    // after it is refused.
    std::unique_lock lock(s_->mu);
    if (s_->hasEpoch(req.epochId) || s_->reserved(req.epochId)) return fail(Refusal::EpochExists);
    if (auto v = economy::CheckRewardEpochRequest(req); !v) return fail(v.error());
    if (auto other = s_->overlapping(mint, req.startedAtUnix, req.endedAtUnix); !other.empty()) {
      return fail(economy::EpochOverlapError(other));
    }
    s_->reservedEpochs.push_back({req.epochId, mint, req.startedAtUnix, req.endedAtUnix});
    // Receipts outside the window never count, so only those inside are read.
    window = s_->receipts.inWindow(req.startedAtUnix, req.endedAtUnix);
    stakes = s_->stakeDeclarations;
  }
  // The computation may take seconds over a long history: it works on views
  // of the snapshot with no lock held, so other requests go on meanwhile.
  struct Reservation {
    State& s;
    const std::string& id;
    bool kept = false;
    ~Reservation() {
      if (kept) return;
      std::unique_lock lock(s.mu);
      s.release(id);
    }
  } reservation{*s_, req.epochId};
  if (s_->epochHook) s_->epochHook();
  auto epoch = economy::BuildRewardEpoch(rewardInputs(window, req.startedAtUnix), stakes, req);
  if (!epoch) return fail(epoch.error());
  auto counted = countedReceipts(window);
  window = {};
  EpochTree tree;
  tree.runRoots = economy::CommitReceipts(*epoch, counted);
  tree.receipts.reserve(counted.size());
  tree.leafHashes.reserve(counted.size());
  for (const economy::CountedReceipt& c : counted) {
    tree.receipts.push_back(static_cast<std::uint32_t>(c.ref));
    tree.leafHashes.push_back(c.leafHash);
  }

  std::unique_lock lock(s_->mu);
  epoch->createdAt = s_->stamp();
  // Who went unpaid is told to the creator only, never stored.
  RewardEpoch& stored = s_->rewardEpochs.emplace_back(*epoch);
  stored.unpaid.clear();
  s_->epochWindows.add(stored.startedAtUnix, stored.endedAtUnix);
  s_->epochTrees.emplace(req.epochId, std::move(tree));
  s_->release(req.epochId);
  reservation.kept = true;
  return std::move(*epoch);
}

Result<ReceiptProof> MemoryStore::ProveReceipt(const Context& ctx, std::string epochId, std::string sessionId) {
  if (ctx.done()) return fail(ctx.err());
  std::shared_lock lock(s_->mu);
  const RewardEpoch* epoch = s_->epoch(epochId);
  if (epoch == nullptr) return fail(Refusal::EpochNotFound);
  const EpochTree& tree = s_->epochTrees.at(epochId);
  const auto stored = s_->receipts.find(sessionId);
  if (!stored) return fail(Refusal::ReceiptNotInEpoch);
  const std::size_t leaf = s_->leafAt(tree, s_->receipts.relayIdAt(*stored), sessionId, false);
  if (leaf == tree.receipts.size() || tree.receipts[leaf] != *stored) return fail(Refusal::ReceiptNotInEpoch);
  const std::size_t from = leaf / merkle::kRunLeaves * merkle::kRunLeaves;
  const std::span<const merkle::Digest> leaves(tree.leafHashes);
  auto path = merkle::auditPathFromRuns(leaves.subspan(from, std::min(merkle::kRunLeaves, leaves.size() - from)),
                                        tree.runRoots, leaf);
  if (!path) return fail(path.error());
  return ReceiptProof{epochId, s_->receipts.get(*stored), leaf, leaves.size(), std::move(*path), epoch->receiptsRoot};
}

Result<std::vector<ReceiptLeaf>> MemoryStore::ListEpochLeaves(const Context& ctx, std::string epochId,
                                                              std::string relayId, std::string afterId,
                                                              std::int64_t limit) {
  if (ctx.done()) return fail(ctx.err());
  std::shared_lock lock(s_->mu);
  auto it = s_->epochTrees.find(epochId);
  if (it == s_->epochTrees.end()) return fail(Refusal::EpochNotFound);
  const EpochTree& tree = it->second;
  std::vector<ReceiptLeaf> out;
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kLeafPageMax));
  for (std::size_t i = s_->leafAt(tree, relayId, afterId, true);
       i < tree.receipts.size() && out.size() < n && s_->receipts.relayIdAt(tree.receipts[i]) == relayId; ++i) {
    out.push_back({std::string(s_->receipts.sessionIdAt(tree.receipts[i])), i, merkle::toHex(tree.leafHashes[i])});
  }
  return out;
}

void MemoryStore::setEpochHookForTesting(std::function<void()> hook) { s_->epochHook = std::move(hook); }

Result<std::vector<RewardEpoch>> MemoryStore::ListRewardEpochs(const Context& ctx, std::int64_t limit) {
  if (ctx.done()) return fail(ctx.err());
  const auto n = static_cast<std::size_t>(kEpochListLimit.of(limit));
  std::vector<RewardEpoch> out;
  {
    std::shared_lock lock(s_->mu);
    const auto& all = s_->rewardEpochs;
    out = lastReversed<RewardEpoch>(all.size(), n, [&](std::size_t i) { return all[i]; });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RewardEpoch& a, const RewardEpoch& b) { return a.createdAt > b.createdAt; });
  return out;
}

}  // namespace vorl::control
