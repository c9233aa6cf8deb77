/*
 * Keeps a sorted, deduplicated set of this host's addresses: its interface addresses, the source
 * addresses its routes pick for outbound IPv4 and IPv6, and the resolved addresses of configured
 * names. A background thread gathers the set again only after contains has asked, and at least a
 * period after the previous gather, so lookups answer from the current set. refuses applies the
 * set to a target address and port.
 */
#include "net/own_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/hostport.h"

namespace vorl::net {

namespace {

using Clock = std::chrono::steady_clock;

// Copies an IPv4 or IPv6 address through ipBytes and sets *ok; a null pointer or any other family
// gives ok false, which callers skip.
IPBytes fromSockaddr(const sockaddr* sa, bool* ok) {
  *ok = false;
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    *ok = true;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ipBytes({reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4});
  }
  if (sa->sa_family == AF_INET6) {
    *ok = true;
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    return ipBytes({reinterpret_cast<const std::uint8_t*>(&in->sin6_addr), 16});
  }
  return {};
}

// The local address of a connected UDP socket of `family` (no packet is sent).
void outboundFor(int family, const sockaddr* remote, socklen_t size, std::vector<IPBytes>& out) {
  // Connecting a UDP socket only picks a route and source address, so getsockname shows which
  // local address would reach remote; any failure adds nothing.
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, remote, size) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    bool ok = false;
    const IPBytes k = fromSockaddr(reinterpret_cast<const sockaddr*>(&local), &ok);
    if (ok) out.push_back(k);
  }
  ::close(fd);
}

// rc carries getaddrinfo's status so hostAddresses can tell a non-numeric text (EAI_NONAME under
// AI_NUMERICHOST) from other failures.
void lookUp(const std::string& host, int flags, std::vector<IPBytes>& out, int* rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  *rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (*rc != 0) return;
  for (const addrinfo* r = res; r != nullptr; r = r->ai_next) {
    bool ok = false;
    const IPBytes k = fromSockaddr(r->ai_addr, &ok);
    if (ok) out.push_back(k);
  }
  ::freeaddrinfo(res);
}

}  // namespace

std::string addressText(const IPBytes& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (isV4Mapped(a)) return ::inet_ntop(AF_INET, a.data() + 12, text, sizeof text) ? text : "";
  return ::inet_ntop(AF_INET6, a.data(), text, sizeof text) ? text : "";
}

bool loopbackOrUnspecified(const IPBytes& a) {
  static constexpr IPBytes kV6Unspecified{};
  const bool unspecified = isV4Mapped(a) ? a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0 : a == kV6Unspecified;
  return unspecified || isLoopback(a);
}

std::string hostOf(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // A URL: its authority, without user information.
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
    text = text.substr(0, text.find_first_of("/?#"));
    if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  }
  if (text.empty()) return "";
  if (auto hp = splitHostPort(text)) return hp->host;
  // A bare host: a name, an address, or an address in brackets.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

std::vector<IPBytes> interfaceAddresses() {
  std::vector<IPBytes> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    bool ok = false;
    const IPBytes k = fromSockaddr(i->ifa_addr, &ok);
    if (ok) out.push_back(k);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<IPBytes> outboundAddresses() {
  std::vector<IPBytes> out;
  // Documentation addresses: routed like any public one, owned by nobody.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  outboundFor(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, out);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  outboundFor(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6, out);
  return out;
}

std::vector<IPBytes> hostAddresses(const std::string& host) {
  std::vector<IPBytes> out;
  if (host.empty()) return out;
  int rc = 0;
  // A literal needs no resolver.
  lookUp(host, AI_NUMERICHOST, out, &rc);
  // Only text the numeric parse rejects as not an address goes to the resolver; any other failure
  // leaves out empty.
  if (rc == EAI_NONAME) lookUp(host, 0, out, &rc);
  return out;
}

// Held behind a unique_ptr, so its address stays fixed for the raw pointer the refresher thread
// keeps.
struct OwnAddresses::Impl {
  Gather gather;
  std::chrono::milliseconds period;

  mutable std::mutex mu;  // guards `known`
  std::vector<IPBytes> known;

  // Set by an ask, taken by the refresher; the false-to-true step wakes it
  // under `wakeMu`, so the wake-up cannot fall between its check and its wait.
  mutable std::atomic<bool> asked{false};
  mutable std::mutex wakeMu;
  mutable std::condition_variable wake;
  bool stopping = false;  // under wakeMu
  Clock::time_point lastGather;
  std::thread refresher;

  // Sorted and unique so contains can binary_search; mu is held only for the swap, not the sort.
  void store(std::vector<IPBytes> found) {
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::lock_guard lock(mu);
    known.swap(found);
  }

  // The relaxed load skips the exchange when asked is already set; only the caller whose exchange
  // turns it from false to true notifies, under wakeMu, so the notify cannot fall between run's
  // check and its wait.
  void noteAsked() const {
    if (asked.load(std::memory_order_relaxed) || asked.exchange(true)) return;
    std::lock_guard lock(wakeMu);
    wake.notify_one();
  }

  // Gathers again once asked, with starts at least a period apart.
  void run() {
    std::unique_lock lock(wakeMu);
    while (!stopping) {
      if (!asked.load()) {
        wake.wait(lock, [this] { return stopping || asked.load(); });
        continue;
      }
      // E.g. with a 30s period and the last gather at 0s, an ask at 10s is served at 30s, and asks
      // in between share that one gather.
      const auto due = lastGather + period;
      if (Clock::now() < due) {
        wake.wait_until(lock, due, [this] { return stopping; });
        continue;
      }
      // Cleared before gathering, so an ask during the gather sets it again and brings one more
      // gather a period later.
      asked.store(false);
      lastGather = Clock::now();
      // The gather may block on name resolution, so wakeMu is released; a stop requested meanwhile
      // is seen on the next pass.
      lock.unlock();
      store(gather());
      lock.lock();
    }
  }
};

OwnAddresses::OwnAddresses(std::vector<std::string> names)
    : OwnAddresses(
          [hosts =
               [&] {
                 std::vector<std::string> h;
                 for (const auto& n : names) {
                   if (auto host = hostOf(n); !host.empty()) h.push_back(std::move(host));
                 }
                 return h;
               }()] {
            std::vector<IPBytes> all = interfaceAddresses();
            for (const IPBytes& k : outboundAddresses()) all.push_back(k);
            for (const auto& h : hosts) {
              for (const IPBytes& k : hostAddresses(h)) all.push_back(k);
            }
            return all;
          },
          kRefreshPeriod) {}

// The first gather runs here, synchronously, so the set is filled before any lookup; lastGather is
// set first, so the refresher's next gather waits a full period.
OwnAddresses::OwnAddresses(Gather gather, std::chrono::milliseconds period) : impl_(std::make_unique<Impl>()) {
  impl_->gather = std::move(gather);
  impl_->period = period;
  impl_->lastGather = Clock::now();
  impl_->store(impl_->gather());
  impl_->refresher = std::thread([impl = impl_.get()] { impl->run(); });
}

// stopping is set under wakeMu so the refresher cannot miss it between a check and a wait; join
// waits out any gather in progress.
OwnAddresses::~OwnAddresses() {
  {
    std::lock_guard lock(impl_->wakeMu);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->refresher.join();
}

bool OwnAddresses::contains(const IPBytes& a) const {
  impl_->noteAsked();
  std::lock_guard lock(impl_->mu);
  return std::binary_search(impl_->known.begin(), impl_->known.end(), a);
}

std::vector<IPBytes> OwnAddresses::addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->known;
}

bool OwnAddresses::refuses(const IPBytes& a, std::uint16_t port, bool allowPrivate, std::uint16_t listenPort) const {
  const bool atOwnPort = listenPort != 0 && port == listenPort;
  if (allowPrivate && !atOwnPort) return false;
  if (atOwnPort && loopbackOrUnspecified(a)) return true;
  return contains(a);
}

}  // namespace vorl::net
