// A SOCKS5 client's first bytes, read as the proxy reads them: the method
// greeting, then (when no authentication was agreed) the request. Whatever
// is decided must be decided by exactly its bytes, and a CONNECT target must
// say again what the address bytes said.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "socks/socks.h"

namespace {

using namespace vorl;

void checkRequest(std::string_view bytes) {
  const socks::Request r = socks::readRequest(bytes);
  fuzz::require(r.size <= bytes.size() && r.size <= socks::kMaxRequestBytes, "request size out of range");
  if (r.size == 0) {
    fuzz::require(r.target.empty() && r.refusal == socks::Reply::Succeeded, "an undecided request says something");
    return;
  }
  // Decided by its own bytes: the same without what follows, undecided before.
  const socks::Request exact = socks::readRequest(bytes.substr(0, r.size));
  fuzz::require(exact.size == r.size && exact.refusal == r.refusal && exact.target == r.target,
                "a request depends on the bytes behind it");
  fuzz::require(socks::readRequest(bytes.substr(0, r.size - 1)).size == 0, "a request decided early");

  if (r.refusal != socks::Reply::Succeeded) {
    fuzz::require(r.target.empty(), "a refused request names a target");
    return;
  }
  const auto colon = r.target.rfind(':');
  fuzz::require(colon != std::string::npos && colon > 0, "target without host:port", r.target);
  const unsigned port =
      (static_cast<std::uint8_t>(bytes[r.size - 2]) << 8) | static_cast<std::uint8_t>(bytes[r.size - 1]);
  fuzz::require(r.target.substr(colon + 1) == std::to_string(port), "port text differs from its bytes", r.target);
  std::string host = r.target.substr(0, colon);
  fuzz::require(host.find_first_of(" \t\r\n\"\\/@") == std::string::npos, "host with a separator", host);
  const auto type = static_cast<std::uint8_t>(bytes[3]);
  if (type == 0x01) {
    unsigned char v4[4];
    fuzz::require(inet_pton(AF_INET, host.c_str(), v4) == 1 && std::memcmp(v4, bytes.data() + 4, 4) == 0,
                  "IPv4 text differs from its bytes", host);
  } else if (type == 0x04) {
    unsigned char v6[16];
    fuzz::require(host.size() > 2 && host.front() == '[' && host.back() == ']', "IPv6 host not bracketed", host);
    host = host.substr(1, host.size() - 2);
    fuzz::require(inet_pton(AF_INET6, host.c_str(), v6) == 1 && std::memcmp(v6, bytes.data() + 4, 16) == 0,
                  "IPv6 text differs from its bytes", host);
  } else {
    fuzz::require(type == 0x03, "a target from an unknown address type");
    // A name holding colons is an IPv6 literal, and then only in brackets.
    if (host.find(':') != std::string::npos) {
      unsigned char v6[16];
      fuzz::require(host.front() == '[' && host.back() == ']' &&
                        inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), v6) == 1,
                    "a name with colons passed", host);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)socks::replyForRefusal(bytes);

  const socks::Greeting g = socks::readGreeting(bytes);
  fuzz::require(g.size <= bytes.size() && g.size <= 2 + 255, "greeting size out of range");
  fuzz::require(g.method == socks::kNoAuthentication || g.method == socks::kNoAcceptableMethods, "unknown method");
  if (g.size == 0) {
    fuzz::require(g.method == socks::kNoAcceptableMethods, "an undecided greeting agrees");
    return 0;
  }
  const socks::Greeting exact = socks::readGreeting(bytes.substr(0, g.size));
  fuzz::require(exact.size == g.size && exact.method == g.method, "a greeting depends on the bytes behind it");
  if (g.method == socks::kNoAuthentication) checkRequest(bytes.substr(g.size));
  return 0;
}
