#include "merkle/merkle.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "common/text.h"

namespace vorl::merkle {
namespace {

inline constexpr const char* kBadDigest = "digest must be 64 hexadecimal digits";

// SHA-256 has one implementation in libsodium and draws no randomness, so it
// needs no sodium_init.
Digest hashWithPrefix(unsigned char prefix, std::initializer_list<std::span<const unsigned char>> parts) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, &prefix, 1);
  for (auto part : parts) crypto_hash_sha256_update(&state, part.data(), part.size());
  Digest out;
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

// The root of a run of leaves, folded as they come: the stack holds the
// perfect subtrees so far, one per set bit of the count, largest first, which
// is exactly how RFC 6962 splits the run. No allocation, n - 1 node hashes.
Digest rangeRoot(std::span<const Digest> leaves) {
  if (leaves.empty()) {
    Digest out;
    crypto_hash_sha256(out.data(), nullptr, 0);
    return out;
  }
  std::array<Digest, 64> stack;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    Digest node = leaves[i];
    // Each trailing one bit of i is a subtree of the same size this leaf completes.
    for (std::size_t done = i; done & 1; done >>= 1) node = nodeHash(stack[--depth], node);
    stack[depth++] = node;
  }
  Digest root = stack[--depth];
  while (depth > 0) root = nodeHash(stack[--depth], root);
  return root;
}

}  // namespace

Digest leafHash(std::string_view leaf) {
  return hashWithPrefix(0x00, {{reinterpret_cast<const unsigned char*>(leaf.data()), leaf.size()}});
}

Digest nodeHash(const Digest& left, const Digest& right) { return hashWithPrefix(0x01, {left, right}); }

Digest rootOf(std::span<const Digest> leafHashes) { return rangeRoot(leafHashes); }

Result<std::vector<Digest>> auditPath(std::span<const Digest> leafHashes, std::uint64_t index) {
  if (index >= leafHashes.size()) return fail(std::string(kLeafIndexOutOfRange));
  // Walk down from the root; each split contributes the root of the side
  // not holding the leaf. The sides are disjoint, so at most n hashes in all.
  std::vector<Digest> path;
  std::span<const Digest> run = leafHashes;
  std::size_t m = static_cast<std::size_t>(index);
  while (run.size() > 1) {
    const std::size_t k = std::bit_floor(run.size() - 1);
    if (m < k) {
      path.push_back(rangeRoot(run.subspan(k)));
      run = run.first(k);
    } else {
      path.push_back(rangeRoot(run.first(k)));
      run = run.subspan(k);
      m -= k;
    }
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// The check of RFC 9162 section 2.1.3.2: fn walks the leaf's position and sn
// the last position up the tree; a right-most node without a sibling at some
// level is carried up unhashed.
bool verifyProof(const Digest& leafHash, std::uint64_t index, std::uint64_t treeSize, std::span<const Digest> path,
                 const Digest& root) {
  if (index >= treeSize) return false;
  std::uint64_t fn = index;
  std::uint64_t sn = treeSize - 1;
  Digest r = leafHash;
  for (const Digest& p : path) {
    if (sn == 0) return false;
    if ((fn & 1) != 0 || fn == sn) {
      r = nodeHash(p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = nodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && r == root;
}

std::string toHex(const Digest& digest) {
  std::string out(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = text::kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = text::kHexDigits[digest[i] & 0x0f];
  }
  return out;
}

Result<Digest> parseDigest(std::string_view hex) {
  Digest out;
  if (hex.size() != 2 * out.size()) return fail(kBadDigest);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = text::hexDigit(hex[2 * i]);
    const int lo = text::hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(kBadDigest);
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vorl::merkle
