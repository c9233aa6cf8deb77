/*
 * Checks, through tables of cases, how raw token amounts are parsed and how Solana addresses are
 * validated. parseAmount and ValidateRawAmount run on the same inputs, so both must agree on what
 * is accepted. Accepted amounts are compared in canonical form. Each address case gives the exact
 * error message expected, or none when the address is accepted.
 */
#include <string>

#include <gtest/gtest.h>

#include "economy/amount.h"
#include "economy/economy.h"

namespace vorl::economy {
namespace {

// Canonical form drops the sign and leading zeros, so "+0100" becomes "100" and every spelling of
// zero becomes "0". The 100-digit value, far beyond 64 bits, comes back digit for digit.
TEST(ParseAmount, AcceptsSignsLeadingZerosAndSurroundingSpace) {
  const struct {
    const char* text;
    const char* value;
  } cases[] = {
      {"42", "42"},
      {"+42", "42"},
      {"0042", "42"},
      {" \t42\n", "42"},
      {"\u00a042\u3000", "42"},
      {"007", "7"},
      {"0", "0"},
      {"-0", "0"},
      {"+0", "0"},
      {"-000", "0"},
      {"+0100", "100"},
      {"10000000000000000000000000000000000000001", "10000000000000000000000000000000000000001"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    auto v = parseAmount(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(canonicalAmount(*v), c.value) << c.text;
    EXPECT_TRUE(ValidateRawAmount(c.text).has_value()) << c.text;
  }
}

// "-1" and "-0001" are refused here while "-0" and "-000" are accepted above, so a minus sign
// passes only on a zero value.
TEST(ParseAmount, RejectsAnythingButAnOptionalSignAndAsciiDigits) {
  // "\xff" and "1" are adjacent literals and join into one string: a stray byte before a digit.
  const char* cases[] = {
      "-1",
      "-0001",
      "1.0",
      "1e3",
      "1_000",
      "0x10",
      "1 2",
      "\u0664\u0662" /* non-ASCII digits */,
      "",
      " \t\n",
      "\u00a0",
      "+",
      "-",
      "+-1",
      "++1",
      "42abc",
      "\xff"
      "1",
      "1\xff",
  };
  // ValidateRawAmount gives one fixed message, whatever made the text invalid.
  for (const char* c : cases) {
    EXPECT_FALSE(parseAmount(c).has_value()) << c;
    auto st = ValidateRawAmount(c);
    ASSERT_FALSE(st.has_value()) << c;
    EXPECT_EQ(st.error().message(), "amount must be a non-negative integer raw token amount");
  }
}

TEST(ValidateSolanaAddress, LengthAndCharacterErrors) {
  const std::string lengthError = "solana address must be 32 to 44 base58 characters";
  const std::string charError = "solana address contains invalid base58 character ";
  // Adding one character to these 39 gives 40, inside the 32 to 44 range, so only the character
  // check can fail.
  const std::string b39(39, 'A');
  // This text is 32 bytes but 16 characters, and it must give the character error rather than the
  // length error.
  std::string twoByte;
  for (int i = 0; i < 16; ++i) twoByte += "\u00e9";  // 16 characters, 32 bytes
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(31, '1'), lengthError},
      {std::string(32, '1'), ""},
      {std::string(44, 'z'), ""},
      {std::string(45, 'z'), lengthError},
      {std::string(DefaultTokenMint), ""},
      {"0" + b39, charError + "'0'"},
      {b39 + "0", charError + "'0'"},
      {"O" + b39, charError + "'O'"},
      {"I" + b39, charError + "'I'"},
      {"l0" + b39, charError + "'l'"},  // only the first offence is named
      {" " + b39, charError + "' '"},   // not trimmed, so not a length error
      {"\t" + b39, charError + "'\\t'"},
      {std::string(1, '\0') + b39, charError + "'\\x00'"},
      {"\x7f" + b39, charError + "'\\x7f'"},
      {"\u00a0" + b39, charError + "'\\u00a0'"},
      {"'" + b39, charError + "'\\''"},
      {"\\" + b39, charError + "'\\\\'"},
      {twoByte, charError + "'\u00e9'"},
      {"\xff" + b39, charError + "'\ufffd'"},  // a stray byte reads as U+FFFD
      {"\xe2\x82" + b39, charError + "'\ufffd'"},
  };
  for (const auto& c : cases) {
    auto st = ValidateSolanaAddress(c.text);
    // An empty expected error means the address must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.text << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vorl::economy
