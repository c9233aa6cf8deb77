#pragma once
// Ed25519 identity keys: the key file, its life cycle, and the Base64 texts
// of public keys and signatures that requests and receipts carry.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorl::identity {

using PublicKey = std::array<std::uint8_t, 32>;
// The 32-byte seed followed by the 32-byte public key.
using PrivateKey = std::array<std::uint8_t, 64>;

struct KeyPair {
  PublicKey publicKey{};
  PrivateKey privateKey{};
  bool operator==(const KeyPair&) const = default;
};

// The label of the one PEM block in a key file, for relays and clients alike.
inline constexpr std::string_view PEMType = "VORL RELAY ED25519 PRIVATE KEY";

// Loads the key file at `path`, creating it (and its folders) when it does not
// exist. An existing file is never replaced, even when it is damaged; two
// processes creating the same file end up with the same key.
Result<KeyPair> LoadOrCreate(const std::string& path);

// The first PEM block of a key file's bytes.
Result<KeyPair> parsePrivateKey(std::string_view bytes);

// The key file text of a private key.
std::string encodePrivateKey(const PrivateKey& privateKey);

// The Base64 signature text (88 characters) of `message`.
std::string Sign(const PrivateKey& privateKey, std::string_view message);

// Checks a signature text over `message` against a public key text.
Status Verify(std::string_view publicKeyText, std::string_view message, std::string_view signatureText);

// The Base64 text (44 characters) of a public key.
std::string PublicKeyString(const PublicKey& publicKey);

// Standard padded Base64. The decoder skips line feeds and carriage returns
// and reports "illegal base64 data at input byte N" with the offset of the
// first byte it cannot accept.
std::string encodeBase64(const std::uint8_t* data, std::size_t size);
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace vorl::identity
