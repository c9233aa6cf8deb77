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

AddressKey fromSockaddr(const sockaddr* sa, bool* ok) {
  *ok = false;
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    *ok = true;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return addressKey({reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4});
  }
  if (sa->sa_family == AF_INET6) {
    *ok = true;
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    return addressKey({reinterpret_cast<const std::uint8_t*>(&in->sin6_addr), 16});
  }
  return {};
}

bool v4Mapped(const AddressKey& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

// The local address of a connected UDP socket of `family` (no packet is sent).
void outboundFor(int family, const sockaddr* remote, socklen_t size, std::vector<AddressKey>& out) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, remote, size) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    bool ok = false;
    const AddressKey k = fromSockaddr(reinterpret_cast<const sockaddr*>(&local), &ok);
    if (ok) out.push_back(k);
  }
  ::close(fd);
}

void lookUp(const std::string& host, int flags, std::vector<AddressKey>& out, int* rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  *rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (*rc != 0) return;
  for (const addrinfo* r = res; r != nullptr; r = r->ai_next) {
    bool ok = false;
    const AddressKey k = fromSockaddr(r->ai_addr, &ok);
    if (ok) out.push_back(k);
  }
  ::freeaddrinfo(res);
}

}  // namespace

AddressKey addressKey(std::span<const std::uint8_t> bytes) {
  AddressKey k{};
  if (bytes.size() == 4) {
    k[10] = 0xff;
    k[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), k.begin() + 12);
  } else if (bytes.size() == 16) {
    std::copy(bytes.begin(), bytes.end(), k.begin());
  }
  return k;
}

std::string addressText(const AddressKey& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (v4Mapped(a)) return ::inet_ntop(AF_INET, a.data() + 12, text, sizeof text) ? text : "";
  return ::inet_ntop(AF_INET6, a.data(), text, sizeof text) ? text : "";
}

bool loopbackOrUnspecified(const AddressKey& a) {
  if (v4Mapped(a)) {
    const bool unspecified = a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
    return a[12] == 127 || unspecified;
  }
  const bool zeros = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
  return zeros && (a[15] == 0 || a[15] == 1);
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

std::vector<AddressKey> interfaceAddresses() {
  std::vector<AddressKey> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    bool ok = false;
    const AddressKey k = fromSockaddr(i->ifa_addr, &ok);
    if (ok) out.push_back(k);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<AddressKey> outboundAddresses() {
  std::vector<AddressKey> out;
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

std::vector<AddressKey> hostAddresses(const std::string& host) {
  std::vector<AddressKey> out;
  if (host.empty()) return out;
  int rc = 0;
  // A literal needs no resolver.
  lookUp(host, AI_NUMERICHOST, out, &rc);
  if (rc == EAI_NONAME) lookUp(host, 0, out, &rc);
  return out;
}

struct OwnAddresses::Impl {
  Gather gather;
  std::chrono::milliseconds period;

  mutable std::mutex mu;  // guards `known`
  std::vector<AddressKey> known;

  // Set by an ask, taken by the refresher; the false-to-true step wakes it
  // under `wakeMu`, so the wake-up cannot fall between its check and its wait.
  mutable std::atomic<bool> asked{false};
  mutable std::mutex wakeMu;
  mutable std::condition_variable wake;
  bool stopping = false;  // under wakeMu
  Clock::time_point lastGather;
  std::thread refresher;

  void store(std::vector<AddressKey> found) {
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::lock_guard lock(mu);
    known.swap(found);
  }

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
      const auto due = lastGather + period;
      if (Clock::now() < due) {
        wake.wait_until(lock, due, [this] { return stopping; });
        continue;
      }
      asked.store(false);
      lastGather = Clock::now();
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
            std::vector<AddressKey> all = interfaceAddresses();
            for (const AddressKey& k : outboundAddresses()) all.push_back(k);
            for (const auto& h : hosts) {
              for (const AddressKey& k : hostAddresses(h)) all.push_back(k);
            }
            return all;
          },
          kRefreshPeriod) {}

OwnAddresses::OwnAddresses(Gather gather, std::chrono::milliseconds period) : impl_(std::make_unique<Impl>()) {
  impl_->gather = std::move(gather);
  impl_->period = period;
  impl_->lastGather = Clock::now();
  impl_->store(impl_->gather());
  impl_->refresher = std::thread([impl = impl_.get()] { impl->run(); });
}

OwnAddresses::~OwnAddresses() {
  {
    std::lock_guard lock(impl_->wakeMu);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->refresher.join();
}

bool OwnAddresses::contains(const AddressKey& a) const {
  impl_->noteAsked();
  std::lock_guard lock(impl_->mu);
  return std::binary_search(impl_->known.begin(), impl_->known.end(), a);
}

std::vector<AddressKey> OwnAddresses::addresses() const {
  std::lock_guard lock(impl_->mu);
  return impl_->known;
}

bool OwnAddresses::refuses(const AddressKey& a, std::uint16_t port, bool allowPrivate, std::uint16_t listenPort) const {
  const bool atOwnPort = listenPort != 0 && port == listenPort;
  if (allowPrivate && !atOwnPort) return false;
  if (atOwnPort && loopbackOrUnspecified(a)) return true;
  return contains(a);
}

}  // namespace vorl::net
