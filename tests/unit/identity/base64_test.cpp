/*
 * Tests encodeBase64 and decodeBase64: round trips for lengths 0 to 69, fixed texts, and the exact
 * error text with the offset of the first rejected byte. decodeText flattens a decode result into
 * its bytes or "error: " plus the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "identity/identity.h"

namespace vorl::identity {
namespace {

std::string decodeText(std::string_view in) {
  auto out = decodeBase64(in);
  if (!out) return "error: " + out.error().message();
  return std::string(out->begin(), out->end());
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    std::string text = encodeBase64(data.data(), data.size());
    // Output is always padded: 4 bytes give (4+2)/3*4 = 8 characters.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    auto back = decodeBase64(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, data);
    // n*37+250 wraps in uint8, so byte values vary widely and include high bytes.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

TEST(Base64, KnownTexts) {
  const std::string raw = "\xfb\xff\xfe?>";
  EXPECT_EQ(encodeBase64(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), "+//+Pz4=");
  EXPECT_EQ(decodeText("+//+Pz4="), raw);
  EXPECT_EQ(decodeText("Zm9vYmFy"), "foobar");
  EXPECT_EQ(decodeText("Zm9vYg=="), "foob");
  // CR and LF are skipped wherever they appear, even inside a quantum.
  EXPECT_EQ(decodeText("Zm9v\r\nYmE=\n"), "fooba");
}

// Offsets of the first byte a strict padded decoder rejects.
TEST(Base64, ReportsOffsetOfFirstBadByte) {
  struct Case {
    const char* in;
    int offset;  // -1: valid
  };
  // An incomplete final quantum is reported where it begins ("AAAAA" at 4, "Q" at 0). Bad
  // characters are reported at their own offset ("AB-_" at 2), as is a space, while a trailing
  // newline is accepted.
  const Case cases[] = {
      {"", -1},         {"\n", -1},      {"AAA=\n", -1},     {"AAAA\n", -1}, {"AA==", -1},        {"AAA=", -1},
      {"!!!!", 0},      {"====", 0},     {"x===", 1},        {"=AAA", 0},    {"A=AA", 1},         {"AA=A", 2},
      {"AA==A", 4},     {"AAA=AAAA", 4}, {"AAAAA", 4},       {"AAAAAA", 4},  {"A=", 1},           {"A==", 1},
      {"AA=", 3},       {"AAAAAA=", 7},  {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},         {"AB-_", 2},
      {"AAAA AAA=", 4}, {"Q", 0},        {"QQ", 0},          {"QQQ", 0},     {"QUJD\xc3\xa9", 4},
  };
  for (const auto& c : cases) {
    auto out = decodeBase64(c.in);
    if (c.offset < 0) {
      EXPECT_TRUE(out) << '"' << c.in << "\": " << out.error().message();
    } else {
      ASSERT_FALSE(out) << '"' << c.in << '"';
      EXPECT_EQ(out.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
          << '"' << c.in << '"';
    }
  }
}

TEST(Base64, PublicKeyTextWithoutFinalPadIsRejectedWhereItsLastQuantumBegins) {
  PublicKey key{};
  key.fill(0x5a);
  std::string text = PublicKeyString(key);
  // A 32-byte key encodes to 44 characters ending in one pad.
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  text.pop_back();
  auto out = decodeBase64(text);
  ASSERT_FALSE(out);
  // Dropping the pad leaves 43 characters, so the incomplete quantum begins at 40.
  EXPECT_EQ(out.error().message(), "illegal base64 data at input byte 40");
}

}  // namespace
}  // namespace vorl::identity
