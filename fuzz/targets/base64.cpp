// The Base64 texts of keys and signatures, and the signature check that
// reads them. Input: "public key\0message\0signature" for the check; the
// whole input is also decoded as one Base64 text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "identity/identity.h"

namespace {

using namespace vorl;

void decodeText(std::string_view text) {
  auto bytes = identity::decodeBase64(text);
  if (!bytes) {
    // "illegal base64 data at input byte N": N must point into the text or just past it.
    const std::string& m = bytes.error().message();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    fuzz::require(m.starts_with(kPrefix), "unexpected Base64 error", m);
    const std::size_t at = std::stoull(m.substr(kPrefix.size()));
    fuzz::require(at <= text.size(), "a Base64 error offset lies past the text", m);
    return;
  }
  fuzz::require(bytes->size() <= text.size() / 4 * 3 + 3, "more bytes decoded than the text can hold");
  const std::string encoded = identity::encodeBase64(bytes->data(), bytes->size());
  auto back = identity::decodeBase64(encoded);
  fuzz::require(back.has_value() && *back == *bytes, "encoded bytes do not decode back", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeText(input);

  std::string_view parts[3];
  std::string_view rest = input;
  for (int i = 0; i < 2; ++i) {
    const std::size_t cut = rest.find('\0');
    if (cut == std::string_view::npos) break;
    parts[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 1);
  }
  parts[2] = rest;
  (void)identity::Verify(parts[0], parts[1], parts[2]);
  return 0;
}
