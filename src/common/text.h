#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace vorl::text {

// Double-quoted with backslash escapes, as error messages quote values (%q):
// controls, the soft hyphen, separators other than the space and bytes that
// are not UTF-8 escape.
std::string quote(std::string_view s);
// One character single-quoted with backslash escapes: '0', '\t', '\u00a0'.
// Stricter than quote: format characters, private use and non-characters
// escape too, as a refused character is shown exactly.
std::string quoteRune(char32_t r);
// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view s);
// A comma-separated list: split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> splitCommas(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII letter case ignored
// Decodes one UTF-8 character at s[i]; invalid bytes give U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendUtf8(std::string& out, char32_t r);
// At most `max` bytes of `s` (cut at a character boundary) and "..." when
// cut: how error messages quote outside input without repeating all of it.
inline constexpr std::size_t kExcerptBytes = 64;
std::string excerpt(std::string_view s, std::size_t max = kExcerptBytes);

// The first letter in lower case unless the word is an acronym, so a system
// message reads like ours ("Connection refused" -> "connection refused").
std::string lowerFirst(std::string s);

inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of one hexadecimal digit (either case), or -1.
int hexDigit(char c);

struct PercentDecoding {
  bool plusIsSpace = false;     // query strings: "+" is a space
  bool keepBadEscapes = false;  // a malformed "%" escape stays as written instead of failing
};
// "%XX" escapes to bytes into `out`; false on a malformed escape unless kept.
bool percentDecode(std::string_view in, std::string& out, PercentDecoding how = {});

}  // namespace vorl::text
