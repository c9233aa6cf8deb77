/*
 * Splits "host:port" text into its two parts and reads a decimal port; neither function keeps any
 * state, and both report failure through Result or an empty optional.
 */
#include "common/hostport.h"

#include <charconv>

#include <fmt/core.h>

namespace vorl {

Result<HostPort> splitHostPort(std::string_view s) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("address {}: {}", s, why)); };
  const auto last = s.rfind(':');
  if (last == std::string_view::npos) return bad("missing port in address");
  HostPort hp;
  std::size_t j = 0, k = 0;
  // Only reached when the text holds a colon, so front() never sees an empty view. With
  // "[::1]:80", end is 4 and last is 5, giving host "::1"; with "[::1]:80:9", the character after
  // ']' is a colon that is not the last one, so the error is "too many colons".
  if (s.front() == '[') {
    const auto end = s.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == s.size()) return bad("missing port in address");
    if (end + 1 != last) return bad(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = std::string(s.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    hp.host = std::string(s.substr(0, last));
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  // j and k skip the one bracket pair already accepted, so any second '[' or stray ']' is
  // rejected; "a]:1" fails here.
  if (s.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (s.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  hp.port = std::string(s.substr(last + 1));
  return hp;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, port);
  // from_chars takes no sign or spaces, and reports out-of-range for "65536"; zero is refused
  // separately, so "0" also gives nothing.
  if (text.empty() || ec != std::errc() || at != end || port == 0) return std::nullopt;
  return port;
}

}  // namespace vorl
