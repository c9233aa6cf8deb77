/*
 * Parses and prints arbitrary-precision raw token amounts and checks amount and Solana address
 * text. parseAmount trims Unicode white space with trimSpace, which reads characters from the
 * front with text::decodeRune and from the back with lastRune, and then accepts only ASCII digits.
 * canonicalAmount prints an Amount back in decimal, and the two validators build their Status on
 * these checks.
 */
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "common/text.h"
#include "economy/amount.h"
#include "economy/economy.h"

namespace vorl::economy {

namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Built once; an address check is one table look-up per character.
constexpr std::array<bool, 128> kBase58 = [] {
  std::array<bool, 128> set{};
  // Only bytes of the alphabet are set, and every other entry of the 128 stays false, so any other
  // ASCII character fails the check.
  for (char c : kBase58Alphabet) set[static_cast<unsigned char>(c)] = true;
  return set;
}();

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A, both ends included, also count as space, but U+200B does not.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the character that ends at s[end - 1], or U+FFFD for a stray byte.
char32_t lastRune(std::string_view s, size_t& len) {
  // Looks back at most four bytes, the longest UTF-8 sequence, for a byte that is not a
  // continuation byte (10xxxxxx); s must not be empty.
  const size_t lo = s.size() >= 4 ? s.size() - 4 : 0;
  for (size_t start = s.size() - 1;; --start) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      size_t n;
      char32_t r = text::decodeRune(s, start, n);
      // The lead byte counts only if its sequence ends exactly at the end of s; otherwise the last
      // byte is treated as stray and exactly one byte is removed, as U+FFFD.
      if (start + n == s.size()) {
        len = n;
        return r;
      }
      break;
    }
    if (start == lo) break;
  }
  len = 1;
  return 0xFFFD;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    char32_t r = text::decodeRune(s, 0, len);
    if (!isSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t len;
    char32_t r = lastRune(s, len);
    if (!isSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<Amount> parseAmount(std::string_view input) {
  std::string_view s = trimSpace(input);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A leading zero would make the library read octal.
  const size_t first = s.find_first_not_of('0');
  // Text of zeros only is zero whatever its sign, so "-0" and "+000" both read as 0; any other
  // negative value is refused.
  if (first == std::string_view::npos) return Amount(0);
  if (negative) return std::nullopt;
  return Amount(std::string(s.substr(first)));
}

// Nineteen digits at a time; the library's own str() trips a false -Wrestrict
// in g++ 12 release builds.
std::string canonicalAmount(const Amount& value) {
  if (value <= 0) return "0";
  constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
  std::vector<std::uint64_t> chunks;
  Amount rest = value;
  while (!rest.is_zero()) {
    Amount quotient, remainder;
    boost::multiprecision::divide_qr(rest, Amount(kChunk), quotient, remainder);
    chunks.push_back(static_cast<std::uint64_t>(remainder));
    rest = std::move(quotient);
  }
  std::string out = std::to_string(chunks.back());
  // For example, 10^19 + 5 splits into chunks 5 and 1 and prints as 1 followed by
  // 0000000000000000005; only the lower chunks are padded to 19 digits.
  for (std::size_t i = chunks.size() - 1; i-- > 0;) out += fmt::format("{:019}", chunks[i]);
  return out;
}

Status ValidateRawAmount(std::string_view text) {
  if (!parseAmount(text)) return fail("amount must be a non-negative integer raw token amount");
  return {};
}

Status ValidateSolanaAddress(std::string_view s) {
  if (s.size() < 32 || s.size() > 44) return fail("solana address must be 32 to 44 base58 characters");
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = text::decodeRune(s, i, len);
    if (r >= kBase58.size() || !kBase58[r]) {
      return fail(fmt::format("solana address contains invalid base58 character {}", text::quoteRune(r)));
    }
    i += len;
  }
  return {};
}

}  // namespace vorl::economy
