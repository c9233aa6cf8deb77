#pragma once
// A fixed, consistent key pair for the tests: a published seed followed by its
// public key.

#include <string>

#include "identity/identity.h"

namespace vorl {

inline identity::PrivateKey testKey() {
  const char* hex =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  identity::PrivateKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return key;
}

inline identity::PublicKey publicHalf(const identity::PrivateKey& key) {
  identity::PublicKey pub{};
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

}  // namespace vorl
