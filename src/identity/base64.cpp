/*
 * Standard padded Base64 over the alphabet below. The encoder packs three bytes into 24 bits and
 * emits four 6-bit indices. The decoder maps characters back through a 256-entry table built at
 * compile time, where -1 marks every byte outside the alphabet, so newlines, padding and other
 * bytes can then be told apart.
 */
#include <fmt/core.h>

#include "identity/identity.h"

namespace vorl::identity {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeMap() {
  std::array<std::int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

tl::unexpected<Error> corrupt(std::size_t offset) {
  return fail(fmt::format("illegal base64 data at input byte {}", offset));
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string encodeBase64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A one-byte tail gives two characters and "==": 0x4D yields indices 19 and 16, so "TQ==".
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Works one quantum of four characters at a time. Padding may only close
// the last quantum, and an incomplete last quantum is reported at the offset
// where it began, so the offsets match those of other standard decoders.
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view src) {
  std::vector<std::uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  const std::size_t n = src.size();
  std::size_t si = 0;
  while (si < n) {
    std::uint32_t quantum[4] = {0, 0, 0, 0};
    std::size_t have = 4;
    bool garbage = false;
    std::size_t garbageAt = 0;
    for (std::size_t j = 0; j < 4;) {
      // Running out inside a quantum is an error, so unpadded text such as "TQ" is refused at
      // offset 0.
      if (si == n) {
        if (j == 0) return out;  // only line breaks were left
        return corrupt(si - j);
      }
      const char in = src[si++];
      if (const int v = kDecodeMap[static_cast<unsigned char>(in)]; v >= 0) {
        quantum[j++] = static_cast<std::uint32_t>(v);
        continue;
      }
      if (isNewline(in)) continue;
      if (in != '=') return corrupt(si - 1);
      // Padding: only after two or three characters.
      if (j < 2) return corrupt(si - 1);
      // A single '=' after two characters must be followed by a second, with line breaks allowed
      // between them.
      if (j == 2) {
        while (si < n && isNewline(src[si])) ++si;
        if (si == n) return corrupt(n);
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < n && isNewline(src[si])) ++si;
      // Padding ends the text: anything after it other than line breaks is refused.
      if (si < n) {
        garbage = true;
        garbageAt = si;
      }
      have = j;
      break;
    }
    const std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v)};
    // Four characters give three bytes, three give two, and two give one: "TQ==" yields the single
    // byte 0x4D.
    out.insert(out.end(), bytes, bytes + (have - 1));
    if (garbage) return corrupt(garbageAt);
  }
  return out;
}

}  // namespace vorl::identity
