/*
 * Byte-level UTF-8 decoding and encoding sit under the quoting helpers. quote walks a string with
 * decodeRune and passes each character to appendQuoted with the looser plainInQuote test, while
 * quoteRune uses the stricter graphic test. The remaining helpers trim, split, compare, decode
 * percent escapes and cut excerpts, all working on ASCII bytes with no locale.
 */
#include "common/text.h"

#include <fmt/core.h>

namespace vorl::text {

// Precondition: i < s.size(). Overlong forms are refused by the lead-byte ranges and the r >=
// 0x800 / 0x10000 checks; e.g. E0 80 80 decodes to 0 and gives U+FFFD with len 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t n = s.size() - i;
  const unsigned char c0 = b(0);
  len = 1;
  if (c0 < 0x80) return c0;
  // k < n is tested first, so a sequence cut off at the end of s is never read past; it falls
  // through to U+FFFD.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    len = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Surrogates (ED A0 80 to ED BF BF) decode into D800..DFFF and are refused like overlong
    // forms.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      len = 3;
      return r;
    }
    return 0xFFFD;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r =
        (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      len = 4;
      return r;
    }
  }
  return 0xFFFD;
}

// Expects r at most 0x10FFFF; e.g. U+00E9 becomes C3 A9 (0xC0|3, 0x80|0x29).
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Shown as itself inside quote(): not a control, the soft hyphen or a
// separator other than the plain space.
bool plainInQuote(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
      r == 0x205F || r == 0x3000 || r == 0xFEFF)
    return false;
  return true;
}

// Shown as itself inside quoteRune(): an approximation of the graphic
// classes, so also format characters, surrogates, private use and
// non-characters escape.
bool graphic(char32_t r) {
  if (!plainInQuote(r)) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if ((r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, e.g. U+FFFE, U+FFFF and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return r <= 0x10FFFF;
}

// One character inside quotes: the quote itself, the backslash and the
// usual controls as short escapes, a character `shown` lets through as
// itself, any other as \xNN, \uNNNN or \UNNNNNNNN.
void appendQuoted(std::string& out, char32_t r, char quoteMark, bool (*shown)(char32_t)) {
  switch (r) {
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Only the active mark is escaped: a single quote shows as itself inside quote(), and a double
  // quote shows as itself inside quoteRune().
  if (r == static_cast<char32_t>(quoteMark)) {
    out += '\\';
    out += quoteMark;
  } else if (shown(r)) {
    appendUtf8(out, r);
  } else if (r < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    // A lone invalid byte shows as its own \xNN, not as U+FFFD; a real encoded U+FFFD in the input
    // has len 3 and takes the normal path.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += len;
    appendQuoted(out, r, '"', plainInQuote);
  }
  out += '"';
  return out;
}

std::string quoteRune(char32_t r) {
  // Values UTF-8 cannot hold become U+FFFD, so appendUtf8 always gets a valid code point; U+FFFD
  // itself passes graphic and prints plainly.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  appendQuoted(out, r, '\'', graphic);
  out += '\'';
  return out;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// e.g. " a, ,b," gives {"a", "b"}, and an empty string gives an empty list.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view piece = trim(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lowerFirst(std::string s) {
  // e.g. "Connection" becomes "connection", but "EOF" stays as it is because its second letter is
  // upper case; a lone "A" becomes "a".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out, PercentDecoding how) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && how.plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A '%' needs two more bytes: for "%4" at the end, i + 2 equals the size, so both digits read
    // as -1.
    const int hi = i + 2 < in.size() ? hexDigit(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexDigit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!how.keepBadEscapes) return false;
      // Only the '%' is kept; the following bytes are then read as ordinary text.
      out.push_back(c);
      continue;
    }
    // e.g. "%2F" gives 0x2F ('/'), and i skips both digits.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// e.g. a 70-byte string with max 64 keeps at most 64 bytes plus "...", so the result can be up to
// 67 bytes; s[cut] is in range because max < s.size() here.
std::string excerpt(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t cut = max;
  // Back up over UTF-8 continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

}  // namespace vorl::text
