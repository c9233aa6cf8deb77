#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace vorl::text {

// Double-quoted with backslash escapes, as error messages quote values (%q).
std::string quote(std::string_view s);
// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII letter case ignored
// Decodes one UTF-8 character at s[i]; invalid bytes give U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendUtf8(std::string& out, char32_t r);

}  // namespace vorl::text
