/*
 * Parses a Postgres connection text in URL or key=value form. The pool-size parameter is cut out
 * and validated, the rest goes to libpq's PQconninfoParse, and the options libpq returns are
 * written back as quoted key=value pairs. Every text that may be a password is collected before
 * any parsing, and each error built here passes through redact. The small readers follow libpq's
 * syntax only far enough to find pairs, their spans and password values. oneLine and shortenQuoted
 * tidy libpq and server messages before they become error texts.
 */
#include "control/postgres/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"

namespace vorl::control::postgres {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isURL(std::string_view text) { return text.starts_with("postgresql://") || text.starts_with("postgres://"); }

// Called only after isURL has matched, so "://" is always present.
std::string_view afterScheme(std::string_view text) { return text.substr(text.find("://") + 3); }

// Lenient: a malformed escape is kept as written (libpq refuses it later).
std::string percentDecode(std::string_view s) {
  std::string out;
  text::percentDecode(s, out, {.keepBadEscapes = true});
  return out;
}

// One key=value pair of the key=value form, as libpq reads it.
struct Pair {
  // withoutPoolSize cuts exactly the bytes from begin to end when it removes a pair.
  std::size_t begin = 0, end = 0;  // the pair's bytes in the text
  std::string key;
  std::string value;     // escapes resolved
  std::string_view raw;  // the value as written
};

struct KeyValueText {
  std::vector<Pair> pairs;
  // In "password=ab cd ef host=x" the unquoted value stops at "ab", and libpq then names "cd" in
  // its error. Words like "cd" and "ef" are kept here so that the error can be masked.
  std::vector<std::string> bareAfterPassword;  // words without "=" that follow a password
};

// Reads as far as it can; libpq reports what it cannot read.
KeyValueText readKeyValues(std::string_view t) {
  KeyValueText out;
  std::size_t i = 0;
  bool afterPassword = false;
  while (i < t.size()) {
    while (i < t.size() && isSpace(t[i])) ++i;
    if (i >= t.size()) break;
    Pair p;
    p.begin = i;
    while (i < t.size() && t[i] != '=' && !isSpace(t[i])) ++i;
    p.key = std::string(t.substr(p.begin, i - p.begin));
    std::size_t afterKey = i;
    while (i < t.size() && isSpace(t[i])) ++i;
    // A word without "=" leaves `afterPassword` unchanged, so a run of bare words after an
    // unquoted password is collected in full. Scanning resumes right after the word.
    if (i >= t.size() || t[i] != '=') {
      // A word without "=": libpq names it in its error.
      if (afterPassword) out.bareAfterPassword.push_back(p.key);
      i = afterKey;
      continue;
    }
    ++i;
    while (i < t.size() && isSpace(t[i])) ++i;
    std::size_t valueBegin = i;
    // Inside quotes, a backslash keeps the next character as written. A quote that is never closed
    // runs to the end of the text. For a quoted value, `raw` includes both quote marks, so it is
    // "'a b'" while `value` is "a b".
    if (i < t.size() && t[i] == '\'') {
      ++i;
      while (i < t.size() && t[i] != '\'') {
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        p.value.push_back(t[i++]);
      }
      if (i < t.size()) ++i;
    } else {
      while (i < t.size() && !isSpace(t[i])) {
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        p.value.push_back(t[i++]);
      }
    }
    p.raw = t.substr(valueBegin, i - valueBegin);
    p.end = i;
    // A quoted password cannot spill into the following words, so only an unquoted one sets the
    // flag.
    afterPassword = p.key == "password" && (p.raw.empty() || p.raw.front() != '\'');
    out.pairs.push_back(std::move(p));
  }
  return out;
}

struct QueryItem {
  std::string_view text;  // "key=value" as written
  std::string key, value;
};

// Items are split on "&". An item without "=" gets an empty value. The key and value are
// percent-decoded, while `text` stays as written: "?a=1&b" yields {"a=1","a","1"} and
// {"b","b",""}.
std::vector<QueryItem> urlQuery(std::string_view url) {
  std::vector<QueryItem> items;
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return items;
  std::string_view rest = url.substr(q + 1);
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    std::size_t eq = item.find('=');
    items.push_back({item, percentDecode(item.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1))});
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return items;
}

// The text without our own parameter, and that parameter's values.
std::string withoutPoolSize(std::string_view text, std::vector<std::string>& sizes) {
  std::string out;
  if (isURL(text)) {
    std::size_t q = text.find('?');
    // A URL with no query has no pool parameter.
    if (q == std::string_view::npos) return std::string(text);
    std::vector<std::string_view> kept;
    for (const QueryItem& item : urlQuery(text)) {
      if (item.key == kPoolSizeParameter) {
        sizes.push_back(item.value);
      } else {
        kept.push_back(item.text);
      }
    }
    out = std::string(text.substr(0, q));
    for (std::size_t i = 0; i < kept.size(); ++i) {
      out += i == 0 ? '?' : '&';
      out += kept[i];
    }
    return out;
  }
  std::size_t from = 0;
  for (const Pair& p : readKeyValues(text).pairs) {
    if (p.key != kPoolSizeParameter) continue;
    sizes.push_back(p.value);
    out += text.substr(from, p.begin - from);
    from = p.end;
  }
  out += text.substr(from);
  return out;
}

std::optional<std::size_t> poolSize(std::string_view value) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars accepts only digits, so "-1", "+4", " 4" and "12x" are all refused, as are 0 and
  // any value above kMaxPoolSize.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (n < 1 || n > kMaxPoolSize) return std::nullopt;
  return n;
}

void quoteInto(std::string& out, std::string_view value) {
  // Every value is quoted, an empty one as '', and a quote or backslash gets a backslash before
  // it: it's becomes 'it\'s'.
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace

std::vector<std::string> passwordsIn(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    // Empty texts and duplicates are skipped, so the same text is never masked twice.
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  if (isURL(text)) {
    std::string_view rest = afterScheme(text);
    std::size_t stop = rest.find_first_of("@/");
    // User information exists only when "@" comes before the first "/" after the scheme. Both the
    // written and the decoded forms are kept, since an error may echo either one.
    if (stop != std::string_view::npos && rest[stop] == '@') {
      std::string_view userinfo = rest.substr(0, stop);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        add(std::string(userinfo.substr(colon + 1)));
        add(percentDecode(userinfo.substr(colon + 1)));
      }
    }
    for (const QueryItem& item : urlQuery(text)) {
      if (item.key != "password") continue;
      std::size_t eq = item.text.find('=');
      if (eq != std::string_view::npos) add(std::string(item.text.substr(eq + 1)));
      add(item.value);
    }
    return out;
  }
  KeyValueText kv = readKeyValues(text);
  for (const Pair& p : kv.pairs) {
    if (p.key != "password") continue;
    add(std::string(p.raw));
    add(p.value);
  }
  for (auto& w : kv.bareAfterPassword) add(std::move(w));
  return out;
}

std::string redact(std::string message, const std::vector<std::string>& secrets) {
  std::vector<std::string> sorted = secrets;
  // Longest first, so a password that contains another is masked whole.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  static constexpr std::string_view mask = "xxxxx";
  for (const std::string& s : sorted) {
    if (s.empty()) continue;
    // The next search starts past the inserted mask, so a secret such as "x" cannot match the
    // mask's own letters and loop forever.
    for (std::size_t at = message.find(s); at != std::string::npos; at = message.find(s, at + mask.size())) {
      message.replace(at, s.size(), mask);
    }
  }
  return message;
}

std::string oneLine(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    std::size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    message = nl == std::string_view::npos ? std::string_view() : message.substr(nl + 1);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    // Blank lines are dropped, and they add no separator.
    if (line.empty()) continue;
    if (out.empty()) {
      // The server's severity word ("ERROR:  ") says nothing an error value does not.
      std::size_t word = 0;
      while (word < line.size() && line[word] >= 'A' && line[word] <= 'Z') ++word;
      if (word > 0 && line.substr(word).starts_with(":  ")) line.remove_prefix(word + 3);
    } else {
      out += "; ";
    }
    out += line;
  }
  return out;
}

std::string shortenQuoted(std::string_view message) {
  std::string out;
  for (;;) {
    std::size_t open = message.find('"');
    std::size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    // An unpaired quote ends the loop, and everything from it onward is treated as tail text.
    if (close == std::string_view::npos) break;
    out += message.substr(0, open + 1);
    out += text::excerpt(message.substr(open + 1, close - open - 1));
    out += '"';
    message.remove_prefix(close + 1);
  }
  out += text::excerpt(message, 1024);
  return out;
}

Result<ConnectionSettings> parseConnectionText(std::string_view text) {
  ConnectionSettings s;
  // Secrets are collected before the pool size is checked, so even that error is masked.
  s.secrets = passwordsIn(text);
  std::vector<std::string> sizes;
  std::string stripped = withoutPoolSize(text, sizes);
  if (!sizes.empty()) {
    // When the parameter appears more than once, the last value wins.
    auto n = poolSize(sizes.back());
    if (!n) {
      return fail(redact(fmt::format("invalid {} \"{}\": want a whole number from 1 to {}", kPoolSizeParameter,
                                     sizes.back(), kMaxPoolSize),
                         s.secrets));
    }
    s.poolSize = *n;
  }

  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(stripped.c_str(), &err);
  if (options == nullptr) {
    std::string message = err != nullptr ? err : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return fail(redact(oneLine(message), s.secrets));
  }
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // PQconninfoParse returns every option it knows and leaves unset ones null, so only the
    // options given in the text reach `conninfo`.
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    // Passwords as libpq read them are added too, for errors that come later from connecting.
    if (key == "password" && *o->val != '\0') s.secrets.emplace_back(o->val);
    if (key == "connect_timeout") s.hasConnectTimeout = true;
    if (!s.conninfo.empty()) s.conninfo.push_back(' ');
    s.conninfo += key;
    s.conninfo.push_back('=');
    quoteInto(s.conninfo, o->val);
  }
  PQconninfoFree(options);
  return s;
}

}  // namespace vorl::control::postgres
