#include "identity/identity.h"

#include <sodium.h>

namespace vorl::identity {
namespace {

// Signing and checking use no randomness, so they do not depend on the
// outcome; the key generator checks it on its own.
void initSodium() {
  static const int once = ::sodium_init();
  (void)once;
}

// Padded standard Base64 of exactly N bytes, decoded with no allocation; any
// other text is left to decodeBase64, which names what is wrong with it.
template <std::size_t N>
bool decodeExact(std::string_view text, std::array<std::uint8_t, N>& out) {
  std::size_t len = 0;
  return ::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == N;
}

}  // namespace

std::string PublicKeyString(const PublicKey& publicKey) { return encodeBase64(publicKey.data(), publicKey.size()); }

std::string Sign(const PrivateKey& privateKey, std::string_view message) {
  initSodium();
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         privateKey.data());
  return encodeBase64(sig.data(), sig.size());
}

Status Verify(std::string_view publicKeyText, std::string_view message, std::string_view signatureText) {
  initSodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> exactKey{};
  std::array<std::uint8_t, crypto_sign_BYTES> exactSig{};
  if (decodeExact(publicKeyText, exactKey) && decodeExact(signatureText, exactSig)) {
    if (::crypto_sign_verify_detached(exactSig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size(), exactKey.data()) != 0) {
      return fail("signature verification failed");
    }
    return {};
  }
  auto key = decodeBase64(publicKeyText);
  if (!key) return fail(Error::wrap("invalid public key encoding", key.error()));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail("invalid public key size");
  auto sig = decodeBase64(signatureText);
  if (!sig) return fail(Error::wrap("invalid signature encoding", sig.error()));
  initSodium();
  if (sig->size() != crypto_sign_BYTES ||
      ::crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key->data()) != 0) {
    return fail("signature verification failed");
  }
  return {};
}

}  // namespace vorl::identity
