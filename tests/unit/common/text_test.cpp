#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorl::text {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"relay-1", R"("relay-1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"nul\0in"s, R"("nul\x00in")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A correctly written U+FFFD is a character like any other, not a bad byte.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Bytes that are not UTF-8 are shown one by one: stray, overlong, a
      // surrogate, beyond U+10FFFF, cut short at the end.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"x\xe2\x82", R"("x\xe2\x82")"},
      // Invisible and separator characters other than the space are escaped.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Trim, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \t\r\n", "a b"},
      {"\vx\f", "x"},
      {"in  side", "in  side"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is not ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << quote(c.in);
}

TEST(LowerFirst, LowersOneCapitalButLeavesAcronyms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Connection refused", "connection refused"},
      {"A", "a"},
      {"EOF while reading", "EOF while reading"},
      {"TLS", "TLS"},
      {"already lower", "already lower"},
      {"Only The First", "only The First"},
      {"\xc3\x9c"
       "ber",
       "\xc3\x9c"
       "ber"},  // only ASCII letters change
  };
  for (const auto& c : cases) EXPECT_EQ(lowerFirst(c.in), c.want) << c.in;
}

TEST(EqualFold, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},           {"Content-Length", "content-LENGTH", true},
      {"host", "hosts", false}, {"[", "{", false},  // 0x5b and 0x7b differ only in the case bit, but are no letters
      {"@", "`", false},        {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(HexDigit, ValuesOfBothCasesAndNothingElse) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (const auto& c : cases) EXPECT_EQ(hexDigit(c.c), c.value) << c.c;
}

TEST(PercentDecode, EscapesPlusSignsAndMalformedInput) {
  struct Case {
    std::string in;
    PercentDecoding how;
    bool ok;
    std::string want;
  } cases[] = {
      {"a%20b", {}, true, "a b"},
      {"%41%6a", {}, true, "Aj"},
      {"%00", {}, true, "\0"s},
      {"a+b", {}, true, "a+b"},
      {"a+b", {.plusIsSpace = true}, true, "a b"},
      {"%2B", {.plusIsSpace = true}, true, "+"},  // an escaped plus stays a plus
      {"100%", {}, false, ""},
      {"%4", {}, false, ""},
      {"%zz", {}, false, ""},
      {"100%", {.keepBadEscapes = true}, true, "100%"},
      {"%zz%41", {.keepBadEscapes = true}, true, "%zzA"},
      {"%4", {.keepBadEscapes = true}, true, "%4"},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(percentDecode(c.in, out, c.how), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

TEST(Excerpt, CutsLongTextAtACharacterBoundary) {
  const std::string exact(kExcerptBytes, 'x');
  EXPECT_EQ(excerpt(exact), exact);
  EXPECT_EQ(excerpt(exact + "y"), exact + "...");
  EXPECT_EQ(excerpt("short", 5), "short");
  // "ab€": three bytes would split the euro sign, so the cut moves before it.
  EXPECT_EQ(excerpt("ab\xe2\x82\xac", 3), "ab...");
  EXPECT_EQ(excerpt("ab\xe2\x82\xac", 4), "ab...");
  EXPECT_EQ(excerpt("ab\xe2\x82\xac!", 5), "ab\xe2\x82\xac...");
}

TEST(Utf8, EncodingAndDecodingAgreeAtEveryLengthBoundary) {
  struct Case {
    char32_t rune;
    std::size_t bytes;
  } cases[] = {{0x00, 1},   {0x7f, 1},   {0x80, 2},   {0x7ff, 2},   {0x800, 3},
               {0xd7ff, 3}, {0xe000, 3}, {0xffff, 3}, {0x10000, 4}, {0x10ffff, 4}};
  for (const auto& c : cases) {
    std::string s;
    appendUtf8(s, c.rune);
    ASSERT_EQ(s.size(), c.bytes) << std::hex << static_cast<unsigned>(c.rune);
    std::size_t len = 0;
    EXPECT_EQ(decodeRune(s, 0, len), c.rune) << std::hex << static_cast<unsigned>(c.rune);
    EXPECT_EQ(len, c.bytes);
  }
}

TEST(Utf8, MalformedInputDecodesAsOneReplacementByte) {
  const std::string cases[] = {
      "\x80",              // continuation without a start
      "\xc1\xbf",          // overlong two bytes
      "\xe0\x9f\xbf",      // overlong three bytes
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xe2\x82",          // cut short
      "\xe2(\xac",         // broken in the middle
  };
  for (const auto& s : cases) {
    std::size_t len = 0;
    EXPECT_EQ(decodeRune(s, 0, len), char32_t{0xFFFD}) << quote(s);
    EXPECT_EQ(len, 1u) << quote(s);
  }
}

}  // namespace
}  // namespace vorl::text
