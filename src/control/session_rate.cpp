/*
 * Keeps one token bucket per source key behind one mutex and refills each from the elapsed clock
 * time only when it is next taken from. ProxyList turns trusted networks into prefixes over the
 * 128-bit form, and clientAddress uses them to walk X-Forwarded-For. sessionRateGate chains the
 * two: it takes one token from a session creation's client bucket and answers 429 when none is
 * left.
 */
#include "control/session_rate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "common/text.h"

namespace vorl::control {

namespace {

// The bucket count that triggers the first sweep; after each sweep the threshold is twice the
// survivors, never below this.
constexpr std::size_t kFirstSweep = 4096;

// Compares the first `bits` bits: whole bytes with memcmp, then the top `rest` bits of the next
// byte; bits 100 compares 12 bytes, then byte 12 under mask 0xf0.
bool samePrefix(const IPBytes& a, const IPBytes& b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

struct SessionRateLimiter::State {
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  Clock clock;
  mutable std::mutex mu;
  std::unordered_map<std::string, Bucket> buckets;
  std::size_t nextSweep = kFirstSweep;
  std::chrono::steady_clock::time_point lastSweep{};
};

// A burst below one is raised to one, so a new bucket admits its first request; an empty clock
// falls back to steady_clock.
SessionRateLimiter::SessionRateLimiter(SessionRate rate, Clock clock) : rate_(rate), s_(std::make_unique<State>()) {
  if (rate_.burst < 1) rate_.burst = 1;
  s_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
}

SessionRateLimiter::~SessionRateLimiter() = default;

std::optional<std::chrono::seconds> SessionRateLimiter::take(std::string_view source) {
  if (!enabled()) return std::nullopt;
  const double perSecond = rate_.perMinute / 60.0;
  auto now = s_->clock();
  // Saved tokens plus the refill for the elapsed time, capped at burst; a clock that went back
  // adds nothing.
  auto level = [&](const State::Bucket& b) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    return std::min(rate_.burst, b.tokens + std::max(0.0, elapsed) * perSecond);
  };

  std::lock_guard lock(s_->mu);
  // Full buckets carry no memory of a source, so they are dropped now and
  // then; a flood from ever new sources costs only its refill time.
  if (s_->buckets.size() >= s_->nextSweep || now - s_->lastSweep >= std::chrono::minutes(1)) {
    std::erase_if(s_->buckets, [&](const auto& kv) { return level(kv.second) >= rate_.burst; });
    s_->nextSweep = std::max(kFirstSweep, s_->buckets.size() * 2);
    s_->lastSweep = now;
  }
  // A source seen for the first time starts with a full bucket.
  auto [it, added] = s_->buckets.try_emplace(std::string(source), State::Bucket{rate_.burst, now});
  State::Bucket& b = it->second;
  b.tokens = level(b);
  b.at = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // Whole seconds until the deficit refills: at 30 per minute (0.5 per second) with 0.2 tokens
  // left, ceil(0.8 / 0.5) gives 2.
  auto wait = static_cast<std::int64_t>(std::ceil((1 - b.tokens) / perSecond));
  return std::chrono::seconds(std::max<std::int64_t>(wait, 1));
}

std::size_t SessionRateLimiter::tracked() const {
  std::lock_guard lock(s_->mu);
  return s_->buckets.size();
}

Result<ProxyList> ProxyList::parse(std::string_view csv) {
  ProxyList list;
  for (std::string_view item : text::splitCommas(csv)) {
    item = text::trim(item);
    if (item.empty()) continue;
    auto slash = item.find('/');
    std::string_view addr = item.substr(0, slash);
    auto ip = parseIP(addr);
    if (!ip || addr.find('[') != std::string_view::npos ||
        (addr.find('.') != std::string_view::npos && addr.find(':') != std::string_view::npos)) {
      return fail(fmt::format("invalid trusted proxy {}", text::quote(item)));
    }
    bool v4 = net::isV4Mapped(*ip) && addr.find(':') == std::string_view::npos;
    int max = v4 ? 32 : 128;
    int bits = max;
    if (slash != std::string_view::npos) {
      std::string_view digits = item.substr(slash + 1);
      // Only one to three ASCII digits reach stoi, so it never meets a sign, a space or an
      // overflow.
      bits = -1;
      if (!digits.empty() && digits.size() <= 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bits = std::stoi(std::string(digits));
      }
      if (bits < 0 || bits > max) return fail(fmt::format("invalid trusted proxy {}", text::quote(item)));
    }
    list.nets_.push_back({*ip, v4 ? bits + 96 : bits});
  }
  return list;
}

bool ProxyList::contains(std::string_view address) const {
  auto ip = parseIP(address);
  if (!ip) return false;
  return std::any_of(nets_.begin(), nets_.end(), [&](const Net& n) { return samePrefix(*ip, n.base, n.bits); });
}

// With `remote` trusted and a header of "a, p1" where only p1 is trusted, the walk from the right
// skips p1 and answers "a".
std::string clientAddress(std::string_view remote, std::string_view forwardedFor, const ProxyList& trusted) {
  if (trusted.empty() || forwardedFor.empty() || !trusted.contains(remote)) return std::string(remote);
  auto entries = text::splitCommas(forwardedFor);
  std::string_view leftmost;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string_view entry = text::trim(*it);
    if (entry.empty()) continue;
    if (!trusted.contains(entry)) return std::string(entry);
    leftmost = entry;
  }
  return std::string(leftmost.empty() ? remote : leftmost);
}

std::function<std::optional<httpd::Reply>(const httpd::Request&)> sessionRateGate(
    std::shared_ptr<SessionRateLimiter> limiter, ProxyList trusted) {
  if (!limiter || !limiter->enabled()) return {};
  return [limiter = std::move(limiter),
          trusted = std::move(trusted)](const httpd::Request& req) -> std::optional<httpd::Reply> {
    std::string_view target = req.target;
    // The query is cut off before comparing, so "/api/sessions?x=1" is limited too.
    if (req.method != "POST" || target.substr(0, target.find('?')) != "/api/sessions") return std::nullopt;
    auto wait = limiter->take(sourceKey(clientAddress(req.remote, req.forwardedFor, trusted)));
    if (!wait) return std::nullopt;
    httpd::Reply reply = httpd::errorReply(429, kTooManySessionRequests);
    reply.set("Retry-After", std::to_string(wait->count()));
    return reply;
  };
}

}  // namespace vorl::control
