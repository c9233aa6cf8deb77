// The WireGuard parsers: comma-separated prefixes from configuration files
// and flags, and the peer rows of `wg show NAME dump`. Input: "prefixes\0dump".
// Every parsed prefix must print in a canonical form that parses back to the
// same prefix and prints the same again.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wireguard/config.h"
#include "wireguard/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view prefixes = input.substr(0, cut);
  const std::string_view dump = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  auto parsed = wireguard::parsePrefixes(prefixes);
  if (parsed) {
    for (const auto& p : *parsed) {
      fuzz::require(p.bits >= 0 && p.bits <= (p.v4 ? 32 : 128), "prefix length out of range");
      const std::string text = wireguard::toString(p);
      auto again = wireguard::parsePrefix(text);
      fuzz::require(again.has_value() && *again == p, "canonical text does not parse back", text);
      fuzz::require(wireguard::toString(*again) == text, "canonical text is not stable", text);
    }
  } else {
    fuzz::require(parsed.error().message().starts_with("parse prefix \""), "unexpected prefix error",
                  parsed.error().message());
  }

  auto rows = wireguard::parsePeerDump(dump);
  for (const auto& [key, row] : rows) fuzz::require(key == row.publicKey, "a row filed under another key", key);
  return 0;
}
