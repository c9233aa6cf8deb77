#include "control/server_routes.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/core.h>

#include "common/text.h"
#include "control/metrics.h"
#include "control/rules.h"
#include "metrics/exposition.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "protocol/refusals.h"

namespace vorl::control {

namespace {

using httpd::Done;
using httpd::Reply;
using httpd::Request;

// Every reply carries them, so they are written as one constant text.
constexpr std::string_view kCORSLines =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: content-type\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";

// An exception from below; store refusals are values with texts of their own.
constexpr const char* kInternalError = "internal server error";
constexpr const char* kUnauthorized = "unauthorized";

// Refusals answered with a status of their own instead of the route's.
struct KindStatus {
  Refusal kind;
  int status;
};
constexpr KindStatus kRefusalStatuses[] = {
    {Refusal::TooManySessions, 429},
    {Refusal::EpochNotFound, 404},
    {Refusal::ReceiptNotInEpoch, 404},
};

// The status of a store refusal. Every refusal of a route has the route's
// status, unless its kind has one of its own (a rate limit's 429) or the
// store could not be reached (503).
int refusalStatus(const Error& error, int status) {
  if (auto kind = protocol::refusalOf(error)) {
    for (const KindStatus& k : kRefusalStatuses) {
      if (k.kind == *kind) status = k.status;
    }
  }
  // Not the request's fault: a relay must post its receipt again, not set it aside.
  if (isStoreUnavailable(error)) status = 503;
  return status;
}

Reply refused(const Error& error, int status) {
  return httpd::errorReply(refusalStatus(error, status), error.message());
}

Reply jsonReply(std::string_view json) {
  Reply reply;
  httpd::writeJSON(reply, json);
  return reply;
}

template <class T>
void appendJSON(std::string& out, const T& record) {
  out.reserve(512);
  protocol::appendRecord(out, &record, protocol::recordInfo<T>());
}

template <class T>
void appendJSON(std::string& out, const std::vector<T>& list) {
  protocol::appendList(out, &list, protocol::detail::listOps<T>, protocol::recordInfo<T>());
}

// The answer is encoded straight into the reply's body.
template <class T>
Reply answer(const Result<T>& result, int refusal) {
  if (!result) return refused(result.error(), refusal);
  Reply reply;
  reply.contentType = httpd::kJSONType;
  appendJSON(reply.body, *result);
  reply.body.push_back('\n');
  return reply;
}

Reply answer(const Status& result, int refusal) {
  if (!result) return refused(result.error(), refusal);
  return jsonReply(R"({"status":"accepted"})");
}

// What a route's work needs besides the request.
struct Policy {
  int refusal;  // the status of a refusal
  std::chrono::seconds maxClockSkew;
  std::chrono::seconds epochGrace;
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A route's work: the reply for a request.
using Call = Reply (*)(Store& store, Request& req, const Policy& policy);
// A route whose reply may come later, from another thread, through `answer`.
using Answer = std::function<void(Reply)>;
using AsyncCall = void (*)(Store& store, Request& req, const Policy& policy, Answer answer);

// The checks of a decoded request that need no store: field lengths first,
// then a receipt's texts, then the clock skew of a signed request's timestamp.
template <class Rec>
Status checkRequest(const Rec& rec, const Policy& policy) {
  if (auto st = checkTextLengths(rec); !st) return st;
  if constexpr (std::is_same_v<Rec, SessionReceipt>) {
    if (auto st = checkReceiptTexts(rec); !st) return fail(st.error());
  }
  if constexpr (requires { rec.timestamp; }) return checkClockSkew(rec.timestamp, unixNow(), policy.maxClockSkew);
  return {};
}

// Decodes one `Rec` from the body (400 when it cannot) and hands it to the store.
// Decodes one `Rec` from the body and checks it; the reply when either fails.
template <class Rec>
std::optional<Reply> decodeChecked(Request& req, const Policy& policy, Rec& rec) {
  if (auto st = protocol::decode(req.body, rec, protocol::Trailing::Ignore); !st) {
    return httpd::errorReply(400, st.error().message());
  }
  if (auto st = checkRequest(rec, policy); !st) return refused(st.error(), policy.refusal);
  return std::nullopt;
}

template <class Rec, auto op>
Reply decodeThen(Store& store, Request& req, const Policy& policy) {
  Rec rec;
  if (auto reply = decodeChecked(req, policy, rec)) return std::move(*reply);
  return answer((store.*op)(req.ctx, std::move(rec)), policy.refusal);
}

void heartbeatThen(Store& store, Request& req, const Policy& policy, Answer answerWith) {
  HeartbeatRequest rec;
  if (auto reply = decodeChecked(req, policy, rec)) return answerWith(std::move(*reply));
  store.HeartbeatThen(req.ctx, std::move(rec),
                      [answerWith = std::move(answerWith), refusal = policy.refusal](Result<Relay> relay) {
                        answerWith(answer(relay, refusal));
                      });
}

void receiptThen(Store& store, Request& req, const Policy& policy, Answer answerWith) {
  std::vector<SessionReceipt> one(1);
  if (auto reply = decodeChecked(req, policy, one[0])) return answerWith(std::move(*reply));
  store.SaveReceiptsThen(req.ctx, std::move(one),
                         [answerWith = std::move(answerWith), refusal = policy.refusal](std::vector<Status> st) {
                           answerWith(st.size() == 1 ? answer(st[0], refusal) : httpd::errorReply(500, kInternalError));
                         });
}

// Each receipt of the batch as the single route would take it, one outcome
// each; the batch itself is refused only when it is not an array or too long.
void receiptBatchThen(Store& store, Request& req, const Policy& policy, Answer answerWith) {
  auto elements = protocol::splitArray(req.body);
  if (!elements) return answerWith(httpd::errorReply(400, elements.error().message()));
  if (elements->size() > kReceiptBatchMax) {
    return answerWith(httpd::errorReply(413, fmt::format("a batch holds at most {} receipts", kReceiptBatchMax)));
  }
  struct Outcome {
    int status = 200;
    std::string message;
  };
  std::vector<Outcome> outcomes(elements->size());
  std::vector<std::size_t> slots;  // the element of each receipt handed to the store
  std::vector<SessionReceipt> receipts;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    SessionReceipt r;
    if (auto st = protocol::decode((*elements)[i], r); !st) {
      outcomes[i] = {400, fmt::format("element {}: {}", i, st.error().message())};
    } else if (auto checked = checkRequest(r, policy); !checked) {
      outcomes[i] = {refusalStatus(checked.error(), policy.refusal), checked.error().message()};
    } else {
      slots.push_back(i);
      receipts.push_back(std::move(r));
    }
  }
  auto reply = [outcomes = std::move(outcomes), slots = std::move(slots), answerWith = std::move(answerWith),
                refusal = policy.refusal](std::vector<Status> saved) mutable {
    if (saved.size() != slots.size()) return answerWith(httpd::errorReply(500, kInternalError));
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (!saved[k]) outcomes[slots[k]] = {refusalStatus(saved[k].error(), refusal), saved[k].error().message()};
    }
    Reply out;
    out.contentType = httpd::kJSONType;
    out.body.reserve(outcomes.size() * 40 + 2);
    out.body.push_back('[');
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i > 0) out.body.push_back(',');
      fmt::format_to(std::back_inserter(out.body), R"({{"status":{},"message":)", outcomes[i].status);
      protocol::appendQuoted(out.body, outcomes[i].status == 200 ? "accepted" : outcomes[i].message);
      out.body.push_back('}');
    }
    out.body.append("]\n");
    answerWith(std::move(out));
  };
  if (receipts.empty()) return reply({});
  store.SaveReceiptsThen(req.ctx, std::move(receipts), std::move(reply));
}

// An epoch is computed only once its window ended the grace ago: receipts of
// the window may still wait in relays' outboxes, and once the epoch exists
// the store refuses them.
Reply createEpoch(Store& store, Request& req, const Policy& policy) {
  CreateRewardEpochRequest rec;
  if (auto reply = decodeChecked(req, policy, rec)) return std::move(*reply);
  if (policy.epochGrace.count() > 0 && rec.endedAtUnix > unixNow() - policy.epochGrace.count()) {
    return refused(protocol::refusal(Refusal::EpochWindowOpen), policy.refusal);
  }
  return answer(store.CreateRewardEpoch(req.ctx, std::move(rec)), policy.refusal);
}

Reply health(Store&, Request&, const Policy&) {
  static const std::string body = fmt::format(R"({{"status":"ok","version":"{}"}})", protocol::ProtocolVersion);
  return jsonReply(body);
}

// The store keeps the encoded list; it goes out as it is.
Reply relays(Store& store, Request& req, const Policy& policy) {
  auto list = store.ListRelaysJSON(req.ctx);
  if (!list) return refused(list.error(), policy.refusal);
  Reply reply;
  reply.contentType = httpd::kJSONType;
  reply.shared = std::move(*list);
  reply.body = "\n";
  return reply;
}

bool validUTF8(std::string_view s);

// With `session`, only that session's receipts: its id and "<id>-n".
Reply receipts(Store& store, Request& req, const Policy& policy) {
  const std::int64_t limit = parseLimit(httpd::queryValue(req.target, "limit"));
  std::string session = httpd::queryValue(req.target, "session");
  if (session.empty()) return answer(store.ListReceipts(req.ctx, limit), policy.refusal);
  // No stored id holds a NUL byte or bytes that are not UTF-8.
  if (session.find('\0') != std::string::npos) return httpd::errorReply(400, "session holds a NUL byte");
  if (!validUTF8(session)) return httpd::errorReply(400, "session is not valid UTF-8");
  return answer(store.ListSessionReceipts(req.ctx, std::move(session), limit), policy.refusal);
}

Reply stakes(Store& store, Request& req, const Policy& policy) {
  return answer(store.ListStakeDeclarations(req.ctx), policy.refusal);
}

Reply epochs(Store& store, Request& req, const Policy& policy) {
  return answer(store.ListRewardEpochs(req.ctx, parseLimit(httpd::queryValue(req.target, "limit"))), policy.refusal);
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (text::decodeRune(s, i, len) == 0xFFFD && len == 1) return false;
  }
  return true;
}

// The refusal of a query value no stored text can match: no stored text
// holds a NUL byte or bytes that are not UTF-8, and PostgreSQL text cannot,
// so it is a bad request, not a failure.
std::optional<Reply> badQueryText(std::initializer_list<std::pair<const char*, const std::string*>> values) {
  for (auto [key, value] : values) {
    if (value->find('\0') != std::string::npos) return httpd::errorReply(400, fmt::format("{} holds a NUL byte", key));
    if (!validUTF8(*value)) return httpd::errorReply(400, fmt::format("{} is not valid UTF-8", key));
  }
  return std::nullopt;
}

// The whole list, or with any of updatedSince, afterId and limit a page of
// changes in (last change, id) order.
Reply sessions(Store& store, Request& req, const Policy& policy) {
  std::string relayId = httpd::queryValue(req.target, "relayId");
  std::string status = httpd::queryValue(req.target, "status");
  std::string afterId = httpd::queryValue(req.target, "afterId");
  if (auto bad = badQueryText({{"relayId", &relayId}, {"status", &status}, {"afterId", &afterId}})) {
    return std::move(*bad);
  }
  auto page =
      parseSessionPage(httpd::queryValue(req.target, "updatedSince"), afterId, httpd::queryValue(req.target, "limit"));
  if (!page) return httpd::errorReply(400, page.error().message());
  if (!*page) return answer(store.ListRelaySessions(req.ctx, std::move(relayId), std::move(status)), policy.refusal);
  return answer(store.ListChangedSessions(req.ctx, std::move(relayId), std::move(status), std::move(**page)),
                policy.refusal);
}

// That an epoch counted a receipt: the receipt as the receipts list shows
// it, its leaf's place and the audit path to the epoch's root.
Reply receiptProof(Store& store, Request& req, const Policy& policy) {
  std::string epochId = httpd::queryValue(req.target, "epochId");
  std::string sessionId = httpd::queryValue(req.target, "sessionId");
  if (auto bad = badQueryText({{"epochId", &epochId}, {"sessionId", &sessionId}})) return std::move(*bad);
  auto proof = store.ProveReceipt(req.ctx, std::move(epochId), std::move(sessionId));
  if (!proof) return refused(proof.error(), policy.refusal);
  Reply reply;
  reply.contentType = httpd::kJSONType;
  std::string& out = reply.body;
  out.reserve(1024 + proof->auditPath.size() * 70);
  out.append(R"({"epochId":)");
  protocol::appendQuoted(out, proof->epochId);
  out.append(R"(,"receipt":)");
  appendJSON(out, proof->receipt);
  fmt::format_to(std::back_inserter(out), R"(,"leafIndex":{},"treeSize":{},"auditPath":[)", proof->leafIndex,
                 proof->treeSize);
  for (std::size_t i = 0; i < proof->auditPath.size(); ++i) {
    if (i > 0) out.push_back(',');
    protocol::appendQuoted(out, merkle::toHex(proof->auditPath[i]));
  }
  out.append(R"(],"receiptsRoot":)");
  protocol::appendQuoted(out, proof->receiptsRoot);
  out.append("}\n");
  return reply;
}

constexpr const char* kBadLeafPageLimit = "limit must be 1 to 1000";
static_assert(kLeafPageMax == 1000, "the limit's text names the page's bound");

// A page of the receipts an epoch counted for one relay, in tree order.
Reply epochLeaves(Store& store, Request& req, const Policy& policy) {
  std::string epochId = httpd::queryValue(req.target, "epochId");
  std::string relayId = httpd::queryValue(req.target, "relayId");
  std::string afterId = httpd::queryValue(req.target, "afterId");
  if (auto bad = badQueryText({{"epochId", &epochId}, {"relayId", &relayId}, {"afterId", &afterId}})) {
    return std::move(*bad);
  }
  const std::string limitText = httpd::queryValue(req.target, "limit");
  std::int64_t limit = kLeafPageMax;
  if (!limitText.empty()) {
    const char* end = limitText.data() + limitText.size();
    auto [at, ec] = std::from_chars(limitText.data(), end, limit);
    if (ec != std::errc() || at != end || limit < 1 || limit > kLeafPageMax) {
      return httpd::errorReply(400, kBadLeafPageLimit);
    }
  }
  return answer(store.ListEpochLeaves(req.ctx, std::move(epochId), std::move(relayId), std::move(afterId), limit),
                policy.refusal);
}

// Where a route runs: `now` on the I/O thread, else on one of the Lanes;
// `handOff` where the store's hand-off calls (HeartbeatThen, SaveReceiptsThen)
// may run: on the I/O thread unless they wait.
enum class Lane { now, store, pool, verifier, handOff };

struct ApiRoute {
  std::string_view method;
  std::string_view path;
  Call call;  // null for a route that answers later
  Lane lane;
  int refusal;                // the status of a store refusal
  bool admin = false;         // needs the admin token, when one is set
  AsyncCall async = nullptr;  // instead of `call`
};

// The whole API.
constexpr ApiRoute kApi[] = {
    {"GET", "/api/health", &health, Lane::now, 500},
    {"GET", "/api/relays", &relays, Lane::store, 500},
    {"POST", "/api/relays/register", &decodeThen<RegisterRelayRequest, &Store::RegisterRelay>, Lane::store, 400},
    {"POST", "/api/relays/heartbeat", nullptr, Lane::handOff, 404, false, &heartbeatThen},
    {"GET", "/api/accounting/receipts", &receipts, Lane::pool, 500},
    {"POST", "/api/accounting/receipts", nullptr, Lane::handOff, 400, false, &receiptThen},
    // Up to a thousand signatures to check: never on an I/O thread.
    {"POST", "/api/accounting/receipts/batch", nullptr, Lane::pool, 400, false, &receiptBatchThen},
    {"GET", "/api/staking/declarations", &stakes, Lane::pool, 500},
    {"POST", "/api/staking/declarations", &decodeThen<StakeDeclaration, &Store::SaveStakeDeclaration>, Lane::verifier,
     400},
    {"GET", "/api/rewards/epochs", &epochs, Lane::pool, 500},
    {"GET", "/api/rewards/proof", &receiptProof, Lane::pool, 500},
    {"GET", "/api/rewards/leaves", &epochLeaves, Lane::pool, 500},
    {"POST", "/api/rewards/epochs", &createEpoch, Lane::pool, 400, true},
    {"POST", "/api/sessions", &decodeThen<CreateSessionRequest, &Store::CreateSession>, Lane::store, 400},
    {"GET", "/api/sessions", &sessions, Lane::pool, 500},
    {"POST", "/api/sessions/close", &decodeThen<CloseSessionRequest, &Store::CloseSession>, Lane::store, 400},
    {"POST", "/api/sessions/activate", &decodeThen<ActivateSessionRequest, &Store::ActivateSession>, Lane::store, 400},
};

// Runs the route's call; whatever escapes it still answers, once, so a
// connection never hangs.
void callRoute(const ApiRoute& route, Store& store, Request& req, const Policy& settings, Answer answerWith) {
  const Policy policy{route.refusal, settings.maxClockSkew, settings.epochGrace};
  if (route.async == nullptr) {
    Reply reply;
    try {
      reply = route.call(store, req, policy);
    } catch (const std::exception&) {
      reply = httpd::errorReply(500, kInternalError);
    }
    return answerWith(std::move(reply));
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  Answer guarded = [once, answerWith = std::move(answerWith)](Reply reply) {
    if (!once->exchange(true)) answerWith(std::move(reply));
  };
  try {
    route.async(store, req, policy, guarded);
  } catch (const std::exception&) {
    guarded(httpd::errorReply(500, kInternalError));
  }
}

Reply unauthorized() {
  Reply reply = httpd::errorReply(401, kUnauthorized);
  reply.set("WWW-Authenticate", "Bearer");
  return reply;
}

}  // namespace

std::vector<RouteName> apiRoutes() {
  std::vector<RouteName> out;
  for (const ApiRoute& r : kApi) out.push_back({r.method, r.path});
  return out;
}

int matchApiRoute(std::string_view method, std::string_view path) {
  // HEAD is a GET whose body the connection leaves out.
  if (method == "HEAD") method = "GET";
  for (std::size_t i = 0; i < std::size(kApi); ++i) {
    if (kApi[i].method == method && kApi[i].path == path) return static_cast<int>(i);
  }
  return -1;
}

void addCORSHeaders(Reply& reply) { reply.fixedLines = kCORSLines; }

std::int64_t parseLimit(std::string_view text) {
  constexpr std::int64_t kDefault = 100;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefault;
  std::uint64_t value = 0;
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return kDefault;
    value = value * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || !text::equalFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  // Equal-length digests, so neither the token's length nor its bytes show in the timing.
  std::array<unsigned char, crypto_generichash_BYTES> a{}, b{};
  crypto_generichash(a.data(), a.size(), reinterpret_cast<const unsigned char*>(given.data()), given.size(), nullptr,
                     0);
  crypto_generichash(b.data(), b.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// The page handler's reply; whatever escapes it still answers.
Reply pageReply(const PageHandler& page, const Request& req) {
  try {
    return page(req.method, req.target);
  } catch (const std::exception&) {
    return httpd::errorReply(500, kInternalError);
  }
}

// One handler for everything: the preflight, /metrics, the API routes and
// the page, each reply with the cross-origin headers and counted. A route
// that needs no worker is answered on the calling thread, with nothing
// wrapped around the reply on its way.
class Router : public std::enable_shared_from_this<Router> {
 public:
  Router(std::shared_ptr<Store> store, Lanes lanes, std::string adminToken, PageHandler page, Policy settings,
         std::shared_ptr<ServerMetrics> metrics, Gate gate)
      : store_(std::move(store)),
        lanes_(std::move(lanes)),
        adminToken_(std::move(adminToken)),
        page_(std::move(page)),
        settings_(settings),
        metrics_(std::move(metrics)),
        gate_(std::move(gate)) {
    if (store_->handOffMayWait()) handOff_ = lanes_.store;
  }

  void serve(Request req, const Done& done) const {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t slot = metrics_ ? metrics_->routeOf(req.method, req.target) : 0;
    if (req.method == "OPTIONS") {
      Reply reply;
      reply.status = 204;
      return finish(slot, start, std::move(reply), done);
    }
    std::string_view target = req.target;
    const std::string_view path = target.substr(0, target.find('?'));
    if (metrics_ && path == kMetricsPath && (req.method == "GET" || req.method == "HEAD")) {
      return run(lanes_.store, [self = shared_from_this(), slot, start, ctx = req.ctx, done] {
        // A store that cannot count now still leaves the server's own metrics to see.
        auto counts = self->store_->Stats(ctx);
        Reply reply;
        reply.contentType = metrics::kTextContentType;
        reply.body = self->metrics_->text(counts ? &*counts : nullptr);
        self->finish(slot, start, std::move(reply), done);
      });
    }
    if (gate_) {
      if (auto reply = gate_(req)) return finish(slot, start, std::move(*reply), done);
    }
    const int i = matchApiRoute(req.method, path);
    if (i < 0) return finish(slot, start, pageReply(page_, req), done);
    const ApiRoute& route = kApi[i];
    if (route.admin && !adminToken_.empty() && !bearerMatches(req.authorization, adminToken_)) {
      return finish(slot, start, unauthorized(), done);
    }
    const Post* lane = route.lane == Lane::store      ? &lanes_.store
                       : route.lane == Lane::pool     ? &lanes_.pool
                       : route.lane == Lane::verifier ? &lanes_.verifier
                       : route.lane == Lane::handOff  ? &handOff_
                                                      : nullptr;
    if (lane == nullptr || !*lane) {
      // Handed off to a batch that commits shortly: no hang-up to watch for.
      if (route.lane == Lane::handOff) done.soon();
      return callRoute(route, *store_, req, settings_, answerFor(slot, start, done));
    }
    (*lane)([self = shared_from_this(), &route, slot, start, req = std::move(req), done]() mutable {
      callRoute(route, *self->store_, req, self->settings_, self->answerFor(slot, start, done));
    });
  }

 private:
  template <class F>
  static void run(const Post& lane, F task) {
    if (lane) return lane(std::move(task));
    task();
  }

  Answer answerFor(std::size_t slot, std::chrono::steady_clock::time_point start, const Done& done) const {
    return [self = shared_from_this(), slot, start, done](Reply reply) {
      self->finish(slot, start, std::move(reply), done);
    };
  }

  void finish(std::size_t slot, std::chrono::steady_clock::time_point start, Reply reply, const Done& done) const {
    addCORSHeaders(reply);
    if (metrics_) metrics_->observe(slot, reply.status, std::chrono::steady_clock::now() - start);
    done(std::move(reply));
  }

  std::shared_ptr<Store> store_;
  Lanes lanes_;
  Post handOff_;  // empty: the hand-off calls run on the I/O thread
  std::string adminToken_;
  PageHandler page_;
  Policy settings_;  // the clock skew and epoch grace; each route adds its refusal status
  std::shared_ptr<ServerMetrics> metrics_;
  Gate gate_;
};

}  // namespace

httpd::Handler makeRouter(std::shared_ptr<Store> store, Lanes lanes, std::string adminToken, PageHandler page,
                          std::chrono::seconds maxClockSkew, std::shared_ptr<ServerMetrics> metrics, Gate gate,
                          std::chrono::seconds epochGrace) {
  auto router =
      std::make_shared<const Router>(std::move(store), std::move(lanes), std::move(adminToken), std::move(page),
                                     Policy{0, maxClockSkew, epochGrace}, std::move(metrics), std::move(gate));
  return [router = std::move(router)](Request req, Done done) { router->serve(std::move(req), done); };
}

Reply notFoundPage(std::string_view, std::string_view) { return httpd::notFoundReply(); }

}  // namespace vorl::control
