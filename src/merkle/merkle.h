#pragma once
// The Merkle tree an epoch commits its receipts with: the hashing of RFC 6962
// (SHA-256, leaves and nodes told apart by a prefix byte), the audit path of
// one leaf and its check. Everything works on leaf hashes, so a store keeps
// those and answers roots and proofs without the leaves.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorl::merkle {

using Digest = std::array<unsigned char, 32>;

// SHA-256(0x00 || leaf).
Digest leafHash(std::string_view leaf);
// SHA-256(0x01 || left || right).
Digest nodeHash(const Digest& left, const Digest& right);

// The root over the leaf hashes in order; no leaves give SHA-256 of nothing.
// Linear in the leaves, with no allocation.
Digest rootOf(std::span<const Digest> leafHashes);

inline constexpr std::string_view kLeafIndexOutOfRange = "leaf index out of range";
// The sibling roots from the leaf at `index` up to the root, nearest first
// (PATH of RFC 6962); fails when `index` is not a leaf of the tree.
Result<std::vector<Digest>> auditPath(std::span<const Digest> leafHashes, std::uint64_t index);

// Whether `path` proves the leaf hash at `index` in a tree of `treeSize`
// leaves whose root is `root`; false for an index outside the tree and for a
// path of the wrong length. The size counts only through the tree's shape,
// which the root binds, so a caller takes it from the same record as the root.
bool verifyProof(const Digest& leafHash, std::uint64_t index, std::uint64_t treeSize, std::span<const Digest> path,
                 const Digest& root);

// 64 lowercase hexadecimal digits.
std::string toHex(const Digest& digest);
// Reads 64 hexadecimal digits (either case).
Result<Digest> parseDigest(std::string_view hex);

}  // namespace vorl::merkle
