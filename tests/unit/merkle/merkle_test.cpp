/*
 * Tests the Merkle functions (leaf and node hashing, roots, audit paths, proof checks and digest
 * hex text) against a slow reference written straight from the recursive definition. That
 * definition splits n leaves at the largest power of two below n, takes the root of each half and
 * combines them. Roots and paths are compared for every leaf of every tree up to 70 leaves. Proofs
 * are then altered by changing, removing, adding or swapping elements and by changing the leaf,
 * root, index or tree size. Each altered proof must fail, or, for a changed size, agree with a
 * reference check that rebuilds the tree's shape from the top.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "merkle/merkle.h"

namespace vorl::merkle {
namespace {

// Two digits per byte, high digit first, through text::hexDigit; an odd trailing digit is ignored.
std::string bytesOfHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(text::hexDigit(hex[i]) << 4 | text::hexDigit(hex[i + 1])));
  return out;
}

// A bad literal fails the test and yields a default Digest, so the failure is reported at the
// literal instead of at a later comparison.
Digest digestOf(std::string_view hex) {
  auto d = parseDigest(hex);
  EXPECT_TRUE(d) << hex;
  return d ? *d : Digest{};
}

// Leaf hashes of n distinct leaves.
std::vector<Digest> leaves(std::size_t n) {
  // Returns leaf hashes, not leaf data, because rootOf and auditPath take leaves already hashed.
  std::vector<Digest> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(leafHash("leaf " + std::to_string(i)));
  return out;
}

// RFC 6962 written out as its definitions read: recursion over copied halves.
std::size_t split(std::size_t n) {
  // Gives the largest power of two strictly below n when n is 2 or more: n = 5 gives 4, n = 8
  // gives 4 (not 8), and n = 9 gives 8; when n is 2 or less it gives 1.
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

Digest referenceRoot(const std::vector<Digest>& d) {
  // Zero leaves give the same fixed digest that KnownRoots expects for an empty tree.
  if (d.empty()) return digestOf("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A single leaf is its own root; its leaf hash is not hashed again.
  if (d.size() == 1) return d[0];
  const std::size_t k = split(d.size());
  return nodeHash(referenceRoot({d.begin(), d.begin() + k}), referenceRoot({d.begin() + k, d.end()}));
}

std::vector<Digest> referencePath(std::size_t m, const std::vector<Digest>& d) {
  // Paths run bottom up: the recursion fills in the deeper siblings first, and each level then
  // appends the root of the other half. For leaf 4 of 5, k = 4 and the right half holds only leaf
  // 4, which adds nothing, so the path is just the root of leaves 0 to 3.
  if (d.size() <= 1) return {};
  const std::size_t k = split(d.size());
  const std::vector<Digest> left(d.begin(), d.begin() + k), right(d.begin() + k, d.end());
  std::vector<Digest> path = m < k ? referencePath(m, left) : referencePath(m - k, right);
  path.push_back(m < k ? referenceRoot(right) : referenceRoot(left));
  return path;
}

// The root a path gives for leaf m of n, rebuilding the tree's shape from the
// top; the path's elements are used from its end. False when the lengths differ.
bool referenceVerify(const Digest& leaf, std::uint64_t m, std::uint64_t n, const std::vector<Digest>& path,
                     const Digest& root) {
  // An index outside the tree is refused at once; when n is 0 this covers every index.
  if (m >= n) return false;
  std::size_t used = 0;
  // Elements are taken from the path's end, so the first one used is the sibling just below the
  // root. Recursion stops at a subtree of one leaf. Running out of elements before that, or
  // leaving some unused after, rejects the proof.
  auto climb = [&](auto& self, std::uint64_t m, std::uint64_t n) -> std::optional<Digest> {
    if (n == 1) return leaf;
    if (used == path.size()) return std::nullopt;
    const Digest& sibling = path[path.size() - 1 - used++];
    const std::uint64_t k = split(n);
    auto below = m < k ? self(self, m, k) : self(self, m - k, n - k);
    if (!below) return std::nullopt;
    // The left child always goes first into nodeHash, whichever side the leaf is on.
    return m < k ? nodeHash(*below, sibling) : nodeHash(sibling, *below);
  };
  auto got = climb(climb, m, n);
  return got && used == path.size() && *got == root;
}

// roots[n] is checked before the nth input is added, so the nine roots cover trees of 0 to 8
// leaves built from the eight inputs in order.
TEST(Merkle, KnownRoots) {
  const std::vector<std::string> inputs = {
      "", "00", "10", "2021", "3031", "40414243", "5051525354555657", "606162636465666768696a6b6c6d6e6f"};
  const char* roots[] = {
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
      "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
      "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
      "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
      "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
      "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
      "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
  };
  std::vector<Digest> hashes;
  for (std::size_t n = 0; n <= inputs.size(); ++n) {
    EXPECT_EQ(toHex(rootOf(hashes)), roots[n]) << n << " leaves";
    if (n < inputs.size()) hashes.push_back(leafHash(bytesOfHex(inputs[n])));
  }
}

TEST(Merkle, RootsAndPathsMatchTheDefinition) {
  // Sizes up to 70 cover powers of two, sizes just past them, and the uneven splits in between,
  // for every leaf index.
  for (std::size_t n = 0; n <= 70; ++n) {
    const auto d = leaves(n);
    const Digest root = rootOf(d);
    ASSERT_EQ(root, referenceRoot(d)) << n << " leaves";
    for (std::size_t m = 0; m < n; ++m) {
      auto path = auditPath(d, m);
      ASSERT_TRUE(path) << path.error().message();
      ASSERT_EQ(*path, referencePath(m, d)) << "leaf " << m << " of " << n;
      ASSERT_TRUE(verifyProof(d[m], m, n, *path, root)) << "leaf " << m << " of " << n;
    }
  }
}

// Index n is one past the last leaf; for n = 0 no index exists, so even 0 is refused.
TEST(Merkle, AuditPathRefusesAnIndexOutsideTheTree) {
  for (std::size_t n : {0, 1, 5}) {
    auto path = auditPath(leaves(n), n);
    ASSERT_FALSE(path) << n;
    EXPECT_EQ(path.error().message(), kLeafIndexOutOfRange);
  }
}

// Every change to a proof of every leaf of trees of 1 to 8 leaves fails.
TEST(Merkle, ChangedProofsFail) {
  // A hash outside every tree, used below as a wrong leaf, a wrong root and an inserted path
  // element.
  const Digest other = leafHash("other");
  for (std::uint64_t n = 1; n <= 8; ++n) {
    const auto d = leaves(n);
    const Digest root = rootOf(d);
    for (std::uint64_t m = 0; m < n; ++m) {
      const std::vector<Digest> path = *auditPath(d, m);
      const std::string where = "leaf " + std::to_string(m) + " of " + std::to_string(n);
      ASSERT_TRUE(verifyProof(d[m], m, n, path, root)) << where;

      EXPECT_FALSE(verifyProof(other, m, n, path, root)) << where;
      EXPECT_FALSE(verifyProof(d[m], m, n, path, other)) << where;
      // Every other index from 0 to n + 2, so both other positions in the tree and indices past
      // its end are tried.
      for (std::uint64_t i = 0; i < n + 3; ++i)
        if (i != m) {
          EXPECT_FALSE(verifyProof(d[m], i, n, path, root)) << where << " as " << i;
        }
      EXPECT_FALSE(verifyProof(d[m], n, n, path, root)) << where;
      // A tree of zero leaves holds no leaf, whatever the path.
      EXPECT_FALSE(verifyProof(d[m], 0, 0, path, root)) << where;
      for (std::size_t i = 0; i < path.size(); ++i) {
        auto changed = path;
        // Flips one bit in byte i mod 32 of element i, so every element is changed exactly once.
        changed[i][i % 32] ^= 0x01;
        EXPECT_FALSE(verifyProof(d[m], m, n, changed, root)) << where << " element " << i;
        auto shorter = path;
        shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_FALSE(verifyProof(d[m], m, n, shorter, root)) << where << " without " << i;
      }
      // Inserts the extra element at each position, from the front to one past the end.
      for (std::size_t i = 0; i <= path.size(); ++i) {
        auto longer = path;
        longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(i), other);
        EXPECT_FALSE(verifyProof(d[m], m, n, longer, root)) << where << " with one more at " << i;
      }
      if (!path.empty()) {
        auto swapped = path;
        std::swap(swapped.front(), swapped.back());
        // With one element, or with equal first and last elements, the swap changes nothing and
        // the proof would still verify, so that case is skipped.
        if (swapped != path) {
          EXPECT_FALSE(verifyProof(d[m], m, n, swapped, root)) << where << " reordered";
        }
      }
    }
  }
}

// A tree size enters a proof only through the tree's shape, which the root
// binds: a proof read with another size verifies exactly when the leaf sits
// at the same place with the same siblings in a tree of that size, as the
// definition rebuilt from the top says.
TEST(Merkle, ChangedTreeSizeFollowsTheShape) {
  // Each claimed size from 0 to 40 must give the same answer as the reference; a size that keeps
  // the leaf's place and siblings can pass, and any other size fails.
  for (std::uint64_t n = 1; n <= 16; ++n) {
    const auto d = leaves(n);
    const Digest root = rootOf(d);
    for (std::uint64_t m = 0; m < n; ++m) {
      const std::vector<Digest> path = *auditPath(d, m);
      for (std::uint64_t size = 0; size <= 40; ++size) {
        EXPECT_EQ(verifyProof(d[m], m, size, path, root), referenceVerify(d[m], m, size, path, root))
            << "leaf " << m << " of " << n << " read as " << size;
      }
    }
  }
  // The last leaf of five has one sibling; in a tree of six it has two.
  const auto five = leaves(5);
  // Read as six, split(6) = 4 puts leaf 4 in a right subtree of two leaves, which needs a second
  // sibling, so the one-element path runs out.
  EXPECT_FALSE(verifyProof(five[4], 4, 6, *auditPath(five, 4), rootOf(five)));
  // Read as four, index 4 lies outside the tree.
  EXPECT_FALSE(verifyProof(five[4], 4, 4, *auditPath(five, 4), rootOf(five)));
  // Leaf 2 of five has three siblings: leaf 3, the node of leaves 0 and 1, and leaf 4. Read as
  // nine, split(9) = 8 puts it in a left subtree of eight, which needs four.
  EXPECT_FALSE(verifyProof(five[2], 2, 9, *auditPath(five, 2), rootOf(five)));
  // Read as four, it needs only two siblings, so one element is left unused.
  EXPECT_FALSE(verifyProof(five[2], 2, 4, *auditPath(five, 2), rootOf(five)));
}

// parseDigest accepts either letter case and toHex gives back lowercase; byte 0 comes from the
// first two digits and byte 31 from the last two.
TEST(Merkle, HexTexts) {
  const std::string lower = "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto fromLower = parseDigest(lower);
  auto fromUpper = parseDigest(upper);
  ASSERT_TRUE(fromLower && fromUpper);
  EXPECT_EQ(*fromLower, *fromUpper);
  EXPECT_EQ(toHex(*fromUpper), lower);
  EXPECT_EQ((*fromLower)[0], 0x5d);
  EXPECT_EQ((*fromLower)[31], 0x28);

  // Every bad text gets the same message. The texts are: empty, 63 digits, 65 digits, a non-hex
  // 'g', a trailing space, and a 64-character text whose "0x" puts an 'x' among the digits.
  for (std::string bad : {std::string(), lower.substr(1), lower + "0", "g" + lower.substr(1), lower.substr(0, 63) + " ",
                          "0x" + lower.substr(2)}) {
    auto got = parseDigest(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "digest must be 64 hexadecimal digits") << bad;
  }
}

}  // namespace
}  // namespace vorl::merkle
