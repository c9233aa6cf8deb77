// Identity key files: a parsed key must write back to a file that parses to
// the same key.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorl;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Input that does not parse as a key file is ignored.
  auto pair = identity::parsePrivateKey(bytes);
  if (!pair) return 0;
  // The private key holds the public key from byte 32 on. Its first 32 bytes are not checked here.
  fuzz::require(std::equal(pair->publicKey.begin(), pair->publicKey.end(), pair->privateKey.begin() + 32),
                "the public key is not the second half of the private key");
  const std::string file = identity::encodePrivateKey(pair->privateKey);
  auto again = identity::parsePrivateKey(file);
  fuzz::require(again.has_value(), "a written key file does not parse", file);
  fuzz::require(*again == *pair, "a key changed through its file", file);
  // Writing the parsed key a second time must give byte-identical text, so the file form is fixed
  // for a given key.
  fuzz::require(identity::encodePrivateKey(again->privateKey) == file, "a key file is not written the same twice");
  return 0;
}
