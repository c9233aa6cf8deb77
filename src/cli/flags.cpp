/*
 * Registers typed command options and parses them from the front of an argument list. Each
 * registration writes the default into the option's target at once and keeps its text for the
 * usage listing. parse walks the arguments, finds each option by name, converts its value with
 * parseBool, parseInt, parseUint or parseDuration, and writes it through the same target. It stops
 * at the first argument that is not an option, or just after "--", and keeps what remains. Help
 * and errors come back as text with the usage listing for the caller to print.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "common/text.h"

namespace vorl::cli {

namespace {

// The reasons shown after an invalid value: text that is not a number at all, or a well-formed
// number outside the target type.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

std::string boolText(bool b) { return b ? "true" : "false"; }

// Digits of `s` in `base` into an unsigned value; false on a bad digit or none.
bool parseDigits(std::string_view s, unsigned base, std::uint64_t& out, bool& range) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying: v*base+d exceeds the maximum exactly when v is above (max -
    // d)/base in integer division.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      range = true;
      v = std::numeric_limits<std::uint64_t>::max();
      continue;  // keep checking the digits: a bad one is a parse error first
    }
    v = v * base + d;
  }
  out = v;
  return true;
}

// Prefix picks the base: "0x"/"0X" hex, "0o"/"0O" octal, "0b"/"0B" binary, any other leading 0
// octal. A lone "0" stays decimal through the size check. Examples: "0x1F" gives 31, "010" gives
// 8, "09" fails because 9 is not octal, "0x" fails because nothing follows.
bool parseUnsignedBody(std::string_view s, std::uint64_t& out, bool& range) {
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  return parseDigits(s, base, out, range);
}

}  // namespace

// Exactly these twelve spellings are accepted; "yes" or "TrUe" fail.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Reset here because parseDigits only ever sets it.
bool parseUint(std::string_view s, std::uint64_t& out, bool& range) {
  range = false;
  return parseUnsignedBody(s, out, range);
}

// One sign may come before the base prefix, e.g. "-0x10" gives -16. A negative may reach one past
// INT64_MAX, so "-9223372036854775808" gives the minimum. Out of range still returns true with a
// saturated value and range set; parse turns that into a range error.
bool parseInt(std::string_view s, std::int64_t& out, bool& range) {
  range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u = 0;
  if (!parseUnsignedBody(s, u, range)) return false;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  if (range || u > limit) {
    range = true;
    out = neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return true;
  }
  // Negated in unsigned arithmetic, so the minimum's magnitude of 2^63 never passes through a
  // signed overflow.
  out = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
  return true;
}

// Accepts a sign, then one or more number-unit pairs such as "1h30m" or "1.5s"; a number needs at
// least one digit before or after the dot, so ".5s" and "5.s" pass. Only "0" may lack a unit.
// Overflow fails rather than saturating.
bool parseDuration(std::string_view s, FlagSet::Duration& out) {
  using Rep = FlagSet::Duration::rep;
  // Whole nanoseconds in integers, the fraction exactly through 128 bits, so
  // every printed duration reads back to the same value. kMax is the size of
  // the most negative duration.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  // 10^19 caps scale, so at most nineteen fraction digits count and frac*ns never exceeds 128
  // bits.
  constexpr std::uint64_t kMaxScale = 10'000'000'000'000'000'000ULL;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = FlagSet::Duration::zero();
    return true;
  }
  if (s.empty()) return false;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::uint64_t frac = 0, scale = 1;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before and after each digit, so whole never passes 2^63 and the multiplication
      // cannot wrap.
      if (whole > kMax / 10) return false;
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > kMax) return false;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i) {
        digits = true;
        // Digits past the nineteenth are worth less than a nanosecond.
        if (scale < kMaxScale) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits) return false;
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !isDigit(s[j])) ++j;
    std::string_view unit = s.substr(i, j - i);
    std::uint64_t ns;
    if (unit == "ns") {
      ns = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      ns = 1'000;
    } else if (unit == "ms") {
      ns = 1'000'000;
    } else if (unit == "s") {
      ns = 1'000'000'000;
    } else if (unit == "m") {
      ns = 60'000'000'000;
    } else if (unit == "h") {
      ns = 3'600'000'000'000;
    } else {
      return false;  // a missing or unknown unit
    }
    if (whole > kMax / ns) return false;
    std::uint64_t v = whole * ns;
    // The fraction in nanoseconds, truncated. For "1.5ms": whole 1, frac 5, scale 10, so 1'000'000
    // + 5*1'000'000/10 = 1'500'000.
    v += static_cast<std::uint64_t>(static_cast<unsigned __int128>(frac) * ns / scale);
    // total stays at most 2^63 on every pass.
    if (v > kMax - total) return false;
    total += v;
    s.remove_prefix(j);
  }
  // 2^63 is representable only as the most negative count, so a positive total must stay below it.
  if (!neg && total == kMax) return false;
  out = FlagSet::Duration(static_cast<Rep>(neg ? 0 - total : total));
  return true;
}

// Below one second it uses a single unit, nanoseconds, microseconds or milliseconds, with a
// fraction; from one second up it prints hours, minutes and seconds, the fraction on seconds only.
// Leading zero parts are dropped, inner ones kept: 7200 s gives "2h0m0s", 90 s gives "1m30s",
// 1'500'000 ns gives "1.5ms". Each result reads back through parseDuration to the same value.
std::string formatDuration(FlagSet::Duration d) {
  const bool neg = d.count() < 0;
  // Magnitude by unsigned negation, so the most negative duration is handled.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  // The fraction of u / 10^prec without trailing zeros, and the whole part.
  auto split = [](std::uint64_t v, int prec, std::string& frac) {
    std::uint64_t p10 = 1;
    for (int i = 0; i < prec; ++i) p10 *= 10;
    // Zero-padded to prec digits: split(1005, 3) gives "005", trimmed to ".005", with whole 1.
    std::string digits = fmt::format("{:0{}}", v % p10, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    frac = digits.empty() ? "" : "." + digits;
    return v / p10;
  };
  std::string out;
  std::string frac;
  if (u < 1'000'000'000ULL) {
    // Zero prints "0s", the text usage treats as a zero default.
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1'000'000ULL) {
      std::uint64_t w = split(u, 3, frac);
      out = fmt::format("{}{}\xC2\xB5s", w, frac);
    } else {
      std::uint64_t w = split(u, 6, frac);
      out = fmt::format("{}{}ms", w, frac);
    }
  } else {
    std::uint64_t secs = split(u, 9, frac);
    out = fmt::format("{}{}s", secs % 60, frac);
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = fmt::format("{}m", mins % 60) + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return neg ? "-" + out : out;
}

// Linear search; options are matched by exact name.
void FlagSet::add(Flag f) {
  // Two options of one name are a programming error in the command itself.
  if (find(f.name) != nullptr) std::abort();
  flags_.push_back(std::move(f));
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// false both for an option never given and for a name not registered.
bool FlagSet::isSet(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

// The default lands in the target before registration, so it holds even when parse never runs or
// stops early on an error.
void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string help, FlagOptions o) {
  *p = def;
  add(Flag{std::move(name), std::move(help), Kind::String, p, std::move(def), o.secret});
}

void FlagSet::boolVar(bool* p, std::string name, bool def, std::string help, FlagOptions o) {
  *p = def;
  add(Flag{std::move(name), std::move(help), Kind::Bool, p, boolText(def), o.secret});
}

void FlagSet::intVar(std::int64_t* p, std::string name, std::int64_t def, std::string help, FlagOptions o) {
  *p = def;
  add(Flag{std::move(name), std::move(help), Kind::Int, p, std::to_string(def), o.secret});
}

void FlagSet::uintVar(std::uint64_t* p, std::string name, std::uint64_t def, std::string help, FlagOptions o) {
  *p = def;
  add(Flag{std::move(name), std::move(help), Kind::Uint, p, std::to_string(def), o.secret});
}

void FlagSet::durationVar(Duration* p, std::string name, Duration def, std::string help, FlagOptions o) {
  *p = def;
  add(Flag{std::move(name), std::move(help), Kind::Duration, p, formatDuration(def), o.secret});
}

// Each typed helper adds a storage slot, registers it as the target and returns a reference to
// that slot, the same object parse writes.
std::string& FlagSet::string(std::string name, std::string def, std::string help, FlagOptions o) {
  auto& s = storage_.emplace_back();
  stringVar(&s.s, std::move(name), std::move(def), std::move(help), o);
  return s.s;
}

bool& FlagSet::boolean(std::string name, bool def, std::string help, FlagOptions o) {
  auto& s = storage_.emplace_back();
  boolVar(&s.b, std::move(name), def, std::move(help), o);
  return s.b;
}

std::int64_t& FlagSet::int64(std::string name, std::int64_t def, std::string help, FlagOptions o) {
  auto& s = storage_.emplace_back();
  intVar(&s.i, std::move(name), def, std::move(help), o);
  return s.i;
}

std::uint64_t& FlagSet::uint64(std::string name, std::uint64_t def, std::string help, FlagOptions o) {
  auto& s = storage_.emplace_back();
  uintVar(&s.u, std::move(name), def, std::move(help), o);
  return s.u;
}

FlagSet::Duration& FlagSet::duration(std::string name, Duration def, std::string help, FlagOptions o) {
  auto& s = storage_.emplace_back();
  durationVar(&s.d, std::move(name), def, std::move(help), o);
  return s.d;
}

// Options sorted by name, each with its type word, help and default.
std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::String:
        line += " string";
        break;
      case Kind::Int:
        line += " int";
        break;
      case Kind::Uint:
        line += " uint";
        break;
      case Kind::Duration:
        line += " duration";
        break;
      case Kind::Bool:
        break;
    }
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero defaults are not shown, and a secret option's default never is.
    bool zero = false;
    switch (f->kind) {
      case Kind::String:
        zero = f->defText.empty();
        break;
      case Kind::Bool:
        zero = f->defText == "false";
        break;
      case Kind::Int:
      case Kind::Uint:
        zero = f->defText == "0";
        break;
      case Kind::Duration:
        zero = f->defText == "0s";
        break;
    }
    if (!zero && !f->secret) {
      line += f->kind == Kind::String ? fmt::format(" (default {})", text::quote(f->defText))
                                      : fmt::format(" (default {})", f->defText);
    }
    out += line;
    out += '\n';
  }
  return out;
}

// The message, a line feed, then the whole usage listing.
ParseResult FlagSet::failure(const std::string& message) const {
  return ParseResult{ParseOutcome::Error, message + "\n" + usage()};
}

// On success returns the default result and keeps the unparsed arguments in rest_. On an error,
// options converted earlier stay written.
ParseResult FlagSet::parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a lone "-" is an argument
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + s);
    }
    bool hasValue = false;
    std::string value;
    // The value may be empty: "-name=" sets an empty string.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Help applies only when no option of that name is registered.
      if (name == "help" || name == "h") return ParseResult{ParseOutcome::Help, usage()};
      return failure("flag provided but not defined: -" + name);
    }
    // The next argument is taken even when it starts with "-": "-control -json" sets control to
    // "-json".
    if (f->kind != Kind::Bool && !hasValue) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[++i];
      hasValue = true;
    }
    auto invalid = [&](const char* why) {
      return failure(fmt::format("invalid value {} for flag -{}: {}", text::quote(value), name, why));
    };
    bool range = false;
    switch (f->kind) {
      case Kind::String:
        *static_cast<std::string*>(f->target) = value;
        break;
      case Kind::Bool: {
        bool b = true;
        // A bare boolean is true; a value must come through "=". "-v false" sets true and leaves
        // "false" as the first positional argument.
        if (hasValue && !parseBool(value, b)) return invalid(kParseError);
        *static_cast<bool*>(f->target) = b;
        break;
      }
      case Kind::Int: {
        std::int64_t v = 0;
        if (!parseInt(value, v, range)) return invalid(kParseError);
        if (range) return invalid(kRangeError);
        *static_cast<std::int64_t*>(f->target) = v;
        break;
      }
      case Kind::Uint: {
        std::uint64_t v = 0;
        if (!parseUint(value, v, range)) return invalid(kParseError);
        if (range) return invalid(kRangeError);
        *static_cast<std::uint64_t*>(f->target) = v;
        break;
      }
      case Kind::Duration: {
        Duration d{};
        if (!parseDuration(value, d)) return invalid(kParseError);
        *static_cast<Duration*>(f->target) = d;
        break;
      }
    }
    f->set = true;
  }
  // Everything from the first non-option argument on, or after the consumed "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace vorl::cli
