/*
 * Encodes and decodes records described by field tables (RecordInfo and FieldInfo) to and from
 * JSON. Writing walks the table recursively through appendRecordAt, appendListAt and appendValue,
 * where depth -1 means compact and depth 0 or more means indented. Reading first tries decodeFlat,
 * a scanner for one flat object of plain strings, integers and booleans that writes nothing unless
 * the whole body passes. When it declines, RecordSax takes the parser's events and writes each
 * value through the field accessors, with a fixed four-frame stack and a skip counter for values
 * no field takes. splitArray cuts an array into element texts so each can be decoded on its own.
 */
#include "protocol/codec.h"

#include <charconv>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vorl::protocol {
namespace {

// ---- writing ----

void appendInt(std::string& out, auto v) {
  // 24 bytes hold the longest 64-bit integer in decimal (20 digits, or 19 plus a minus sign), so
  // to_chars cannot run out of room and r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Only reached for rows with omitEmpty set, and field() sets it only for Text, List and
// OptionalUint64 rows, so the final string cast meets only Text fields.
bool isEmpty(const FieldInfo& f, const void* rec) {
  const void* p = f.at(const_cast<void*>(rec));
  if (f.kind == FieldKind::OptionalUint64) return !static_cast<const std::optional<std::uint64_t>*>(p)->has_value();
  if (f.kind == FieldKind::List) return f.list->size(p) == 0;
  return static_cast<const std::string*>(p)->empty();
}

// Declared ahead because appendValue and appendListAt/appendRecordAt call each other for lists of
// records.
void appendValue(std::string& out, const FieldInfo& f, const void* rec, int indentDepth);

// A line break and then two spaces per level: depth 2 gives a line feed and four spaces.
void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// depth < 0 writes compactly; otherwise two spaces per level.
void appendRecordAt(std::string& out, const void* rec, const RecordInfo& info, int depth) {
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < info.count; ++i) {
    const FieldInfo& f = info.fields[i];
    // Omitted fields write nothing, so `first` rather than i decides where commas go: if field 0
    // is omitted, field 1 is written with no leading comma.
    if (f.omitEmpty && isEmpty(f, rec)) continue;
    if (!first) out.push_back(',');
    first = false;
    if (depth >= 0) appendIndent(out, depth + 1);
    appendQuoted(out, f.key);
    out.append(depth >= 0 ? ": " : ":");
    appendValue(out, f, rec, depth >= 0 ? depth + 1 : -1);
  }
  // An object with no written fields stays "{}" even in indented form.
  if (depth >= 0 && !first) appendIndent(out, depth);
  out.push_back('}');
}

void appendListAt(std::string& out, const void* list, const ListOps& ops, const RecordInfo& info, int depth) {
  out.push_back('[');
  const std::size_t n = ops.size(list);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    if (depth >= 0) appendIndent(out, depth + 1);
    // Each element is a record one level deeper; compact mode keeps passing -1.
    appendRecordAt(out, ops.get(list, i), info, depth >= 0 ? depth + 1 : -1);
  }
  if (depth >= 0 && n > 0) appendIndent(out, depth);
  out.push_back(']');
}

void appendValue(std::string& out, const FieldInfo& f, const void* rec, int depth) {
  void* p = f.at(const_cast<void*>(rec));
  switch (f.kind) {
    case FieldKind::Text:
      appendQuoted(out, *static_cast<const std::string*>(p));
      break;
    case FieldKind::Int64:
      appendInt(out, *static_cast<const std::int64_t*>(p));
      break;
    case FieldKind::Uint64:
      appendInt(out, *static_cast<const std::uint64_t*>(p));
      break;
    case FieldKind::OptionalUint64:
      // An absent optional never gets here, because OptionalUint64 rows always carry omitEmpty and
      // are skipped above, so value_or(0) only unwraps.
      appendInt(out, static_cast<const std::optional<std::uint64_t>*>(p)->value_or(0));
      break;
    case FieldKind::Bool:
      out.append(*static_cast<const bool*>(p) ? "true" : "false");
      break;
    case FieldKind::List:
      appendListAt(out, p, *f.list, f.element(), depth);
      break;
  }
}

// ---- reading ----

const char* kindName(FieldKind k) {
  // Type names for error messages; the optional count reads as plain uint64.
  switch (k) {
    case FieldKind::Text:
      return "string";
    case FieldKind::Int64:
      return "int64";
    case FieldKind::Uint64:
    case FieldKind::OptionalUint64:
      return "uint64";
    case FieldKind::Bool:
      return "bool";
    case FieldKind::List:
      return "list";
  }
  return "?";
}

// An exact match wins before the case-folded one: with keys "id" and "ID" in one table, "ID" finds
// its own row. Null means the key's value will be skipped.
const FieldInfo* findField(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.count; ++i) {
    if (info.fields[i].key == key) return &info.fields[i];
  }
  for (std::size_t i = 0; i < info.count; ++i) {
    if (text::equalFold(info.fields[i].key, key)) return &info.fields[i];
  }
  return nullptr;
}

using Json = nlohmann::json;

// Maps parser events straight onto the record, with no document in between.
// The reader's message quotes the token it stopped in ('...'), which may be
// a whole megabyte of input: only an excerpt of it is kept.
std::string quoteLastRead(std::string_view message) {
  const auto from = message.find('\'');
  const auto end = message.rfind('\'');
  // With no quoted part, the message is returned as it stands. Otherwise the text up to the first
  // quote, an excerpt of what lies between the first and last quote, and the rest from the last
  // quote are joined.
  if (from == std::string_view::npos || end <= from) return std::string(message);
  return std::string(message.substr(0, from + 1)) + text::excerpt(message.substr(from + 1, end - from - 1)) +
         std::string(message.substr(end));
}

// Receives the parser's SAX callbacks. Each returns false to stop parsing after setting error_.
// Scalar callbacks store their value in a member and then share one path through scalar(), which
// routes it by target().
class RecordSax {
 public:
  // Exactly one of record / list is set for the top-level value.
  RecordSax(void* record, void* list, const ListOps* ops, const RecordInfo& info)
      : rootRecord_(record), rootList_(list), rootOps_(ops), rootInfo_(info) {}

  const std::string& error() const { return error_; }
  bool sawValue() const { return sawValue_; }

  // Binary values go through the same path as null.
  bool null() { return scalar(Scalar::Null, "null"); }
  bool boolean(bool v) {
    bool_ = v;
    return scalar(Scalar::Bool, "bool");
  }
  bool number_integer(Json::number_integer_t v) {
    int_ = v;
    return scalar(Scalar::Int, "number");
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    uint_ = v;
    return scalar(Scalar::Uint, "number");
  }
  bool number_float(Json::number_float_t, const Json::string_t& s) {
    floatText_ = &s;
    return scalar(Scalar::Float, "number");
  }
  bool string(Json::string_t& v) {
    str_ = &v;
    return scalar(Scalar::String, "string");
  }
  bool binary(Json::binary_t&) { return scalar(Scalar::Null, "binary"); }

  // Inside a skipped value only the nesting count changes. Each branch returns, so the final
  // return is reached only if target() yields no listed case.
  bool start_object(std::size_t) {
    sawValue_ = true;
    if (skip_ > 0) return ++skip_, true;
    switch (target()) {
      case Target::RootRecord:
        return push(Frame{rootInfo_, rootRecord_, nullptr, nullptr});
      case Target::RootList:
        return typeError("object", nullptr);
      case Target::Skip:
        skip_ = 1;
        return true;
      case Target::Field:
        // A non-list field never takes an object; only lists hold nested records.
        return typeError("object", top().pending);
      case Target::Element: {
        Frame& f = top();
        // The element is appended as a zero value before its keys arrive, so keys it lacks keep
        // their zero values.
        void* elem = f.ops->append(f.ptr);
        const RecordInfo& ei = *f.info;
        return push(Frame{ei, elem, nullptr, nullptr});
      }
    }
    return true;
  }
  // pending becomes the matching row or null, and null sends the next value to Target::Skip.
  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    Frame& f = top();
    f.pending = findField(*f.info, k);
    f.expectValue = true;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    // pop also tells the enclosing frame that its pending value is complete.
    pop();
    return true;
  }
  bool start_array(std::size_t) {
    sawValue_ = true;
    if (skip_ > 0) return ++skip_, true;
    switch (target()) {
      case Target::RootRecord:
        return typeError("array", nullptr);
      case Target::RootList:
        // decodeList replaces the list's contents rather than adding to them.
        rootOps_->clear(rootList_);
        return push(Frame{rootInfo_, rootList_, rootOps_, nullptr, true});
      case Target::Skip:
        skip_ = 1;
        return true;
      case Target::Field: {
        Frame& f = top();
        const FieldInfo* fi = f.pending;
        if (fi->kind != FieldKind::List) return typeError("array", fi);
        void* list = fi->at(f.ptr);
        // An array replaces the field's old elements.
        fi->list->clear(list);
        const RecordInfo& ei = fi->element();
        f.expectValue = false;
        return push(Frame{ei, list, fi->list, nullptr, true});
      }
      case Target::Element:
        // Arrays of records cannot hold arrays, so [[...]] fails here.
        return elementError("array");
    }
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    pop();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Keeps the first recorded error and only fills in the parser's message when none was set.
    if (error_.empty()) {
      std::string_view m = ex.what();
      // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
      if (auto p = m.find("] "); p != std::string_view::npos && m.front() == '[') m.remove_prefix(p + 2);
      error_ = quoteLastRead(m);
    }
    return false;
  }

 private:
  enum class Scalar { Null, Bool, Int, Uint, Float, String };
  enum class Target { RootRecord, RootList, Skip, Field, Element };

  // One frame per open object, or per array of records. pending is the row named by the last key,
  // and list marks array frames whose values become elements.
  struct Frame {
    Frame() = default;
    Frame(const RecordInfo& i, void* p, const ListOps* o, const FieldInfo* pend, bool isList = false)
        : info(&i), ptr(p), ops(o), pending(pend), list(isList) {}
    const RecordInfo* info = nullptr;
    void* ptr = nullptr;
    const ListOps* ops = nullptr;
    const FieldInfo* pending = nullptr;
    bool list = false;
    bool expectValue = false;
  };

  // Records nest at most three deep (list, record, list of records); deeper
  // values map to no field and are skipped by depth alone.
  Frame& top() { return stack_[depth_ - 1]; }
  // Four frames cover a root list, its element record, a list field, and that list's element. A
  // fifth push fails parsing with the depth error.
  bool push(Frame f) {
    if (depth_ == stack_.size()) {
      error_ = "json: records nested too deeply";
      return false;
    }
    stack_[depth_++] = f;
    return true;
  }
  void pop() {
    --depth_;
    if (depth_ > 0) top().expectValue = false;
  }
  bool empty() const { return depth_ == 0; }

  // With no frame open the value is the root. In an array frame it is an element. Otherwise it
  // goes to the pending field, or is skipped when the key matched nothing.
  Target target() {
    if (empty()) return rootRecord_ != nullptr ? Target::RootRecord : Target::RootList;
    Frame& f = top();
    if (f.list) return Target::Element;
    return f.pending == nullptr ? Target::Skip : Target::Field;
  }

  // Null is accepted almost everywhere. At the root record it changes nothing. At the root list it
  // clears the list. As an element it appends a zero record. In a field it leaves the value,
  // except that a list is emptied.
  bool scalar(Scalar s, const char* what) {
    sawValue_ = true;
    if (skip_ > 0) return true;
    switch (target()) {
      case Target::RootRecord:
        return s == Scalar::Null ? true : typeError(what, nullptr);
      case Target::RootList:
        if (s == Scalar::Null) {
          rootOps_->clear(rootList_);
          return true;
        }
        return typeError(what, nullptr);
      case Target::Skip:
        top().expectValue = false;
        return true;
      case Target::Element:
        if (s == Scalar::Null) {
          top().ops->append(top().ptr);
          return true;
        }
        return elementError(what);
      case Target::Field:
        break;
    }
    Frame& f = top();
    const FieldInfo* fi = f.pending;
    f.expectValue = false;
    if (s == Scalar::Null) {
      if (fi->kind == FieldKind::List) fi->list->clear(fi->at(f.ptr));
      return true;
    }
    void* p = fi->at(f.ptr);
    switch (fi->kind) {
      case FieldKind::Text:
        if (s != Scalar::String) break;
        *static_cast<std::string*>(p) = std::move(*str_);
        return true;
      case FieldKind::Bool:
        if (s != Scalar::Bool) break;
        *static_cast<bool*>(p) = bool_;
        return true;
      case FieldKind::Int64:
        if (s == Scalar::Int) {
          *static_cast<std::int64_t*>(p) = int_;
          return true;
        }
        // The parser reports non-negative integers as unsigned, so most Int64 values arrive here.
        // 9223372036854775808 does not fit and falls through to the type error.
        if (s == Scalar::Uint && uint_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          *static_cast<std::int64_t*>(p) = static_cast<std::int64_t>(uint_);
          return true;
        }
        break;
      case FieldKind::Uint64:
        if (s == Scalar::Uint) {
          *static_cast<std::uint64_t*>(p) = uint_;
          return true;
        }
        // A negative number in an unsigned field fails: -1 yields "cannot decode number -1 into
        // field R.n of type uint64" for record R and key n.
        if (s == Scalar::Int && int_ >= 0) {
          *static_cast<std::uint64_t*>(p) = static_cast<std::uint64_t>(int_);
          return true;
        }
        break;
      case FieldKind::OptionalUint64:
        if (s == Scalar::Uint) {
          *static_cast<std::optional<std::uint64_t>*>(p) = uint_;
          return true;
        }
        if (s == Scalar::Int && int_ >= 0) {
          *static_cast<std::optional<std::uint64_t>*>(p) = static_cast<std::uint64_t>(int_);
          return true;
        }
        break;
      case FieldKind::List:
        break;
    }
    // A fraction always lands here for numeric fields: 1.5 into Int64 field n of record R gives
    // "json: cannot decode number 1.5 into field R.n of type int64".
    return typeError(describe(s, what), fi);
  }

  // Numbers are quoted back with their value, and a float with an excerpt of its source text.
  // Other kinds use the bare kind name.
  std::string describe(Scalar s, const char* what) const {
    switch (s) {
      case Scalar::Int:
        return fmt::format("number {}", int_);
      case Scalar::Uint:
        return fmt::format("number {}", uint_);
      case Scalar::Float:
        return fmt::format("number {}", text::excerpt(*floatText_));
      default:
        return what;
    }
  }

  // With no field, the message names the current record, or the root type when no frame is open.
  // At the root of a list decode it says "a list of" that type instead.
  bool typeError(std::string_view what, const FieldInfo* fi) {
    if (fi == nullptr) {
      error_ = fmt::format("json: cannot decode {} into a value of type {}", what,
                           empty() ? rootInfo_.name : top().info->name);
      if (rootList_ != nullptr && empty())
        error_ = fmt::format("json: cannot decode {} into a list of {}", what, rootInfo_.name);
    } else {
      error_ = fmt::format("json: cannot decode {} into field {}.{} of type {}", what, top().info->name, fi->key,
                           kindName(fi->kind));
    }
    return false;
  }
  bool elementError(std::string_view what) {
    error_ = fmt::format("json: cannot decode {} into a value of type {}", what, top().info->name);
    return false;
  }

  void* rootRecord_;
  void* rootList_;
  const ListOps* rootOps_;
  const RecordInfo& rootInfo_;
  // Room for four open frames; push() enforces the limit.
  std::array<Frame, 4> stack_{Frame{}, Frame{}, Frame{}, Frame{}};
  std::size_t depth_ = 0;
  int skip_ = 0;  // depth inside a value that maps to no field
  bool sawValue_ = false;
  std::string error_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  // Points at the parser's text, which is only valid during the callback that set it; describe()
  // reads it within that same call.
  const std::string* floatText_ = nullptr;
  std::string* str_ = nullptr;
};

// Empty or all-white-space input fails before the parser runs. The last argument makes the parser
// demand nothing but white space after the value when trailing text is rejected.
Status run(std::string_view json, RecordSax& sax, Trailing trailing) {
  if (text::trim(json).empty()) return fail("unexpected end of JSON input");
  const bool ok =
      Json::sax_parse(json.begin(), json.end(), &sax, Json::input_format_t::json, trailing == Trailing::Reject);
  if (!ok || !sax.error().empty()) {
    // A failure with no message recorded by the callbacks is reported as "invalid JSON".
    return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return {};
}

// The usual body, one flat object of plain ASCII strings, integers and
// booleans, read without the general reader's copies. Anything else (an
// escape, other text, nesting, null, a fraction, a value of the wrong type,
// a malformed text) is left to the general reader, which words every error;
// the record is untouched until the whole body has been checked.
bool decodeFlat(std::string_view json, void* record, const RecordInfo& info, Trailing trailing) {
  enum class Kind { String, Integer, True, False };
  struct Value {
    const FieldInfo* field;
    std::string_view text;
    Kind kind;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
  };
  // At most 32 known-field values are held. A 33rd makes the scanner decline, and the general
  // reader takes over.
  std::array<Value, 32> values;
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = json.size();
  auto space = [&] {
    while (i < n && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) ++i;
  };
  // Accepts only strings whose bytes are printable ASCII with no backslash, so the view is exactly
  // the string's content.
  auto plainString = [&](std::string_view& out) {
    if (i >= n || json[i] != '"') return false;
    const std::size_t from = ++i;
    for (; i < n && json[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(json[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    if (i >= n) return false;
    // Leaves i just past the closing quote.
    out = json.substr(from, i++ - from);
    return true;
  };
  space();
  if (i >= n || json[i] != '{') return false;
  ++i;
  space();
  if (i < n && json[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!plainString(key)) return false;
      space();
      if (i >= n || json[i] != ':') return false;
      ++i;
      space();
      if (i >= n) return false;
      // Unknown keys give a null field: their values are still scanned for syntax but are not
      // kept.
      Value v{findField(info, key), {}, Kind::String};
      const char c = json[i];
      if (c == '"') {
        if (!plainString(v.text)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t from = i;
        if (c == '-') ++i;
        const std::size_t digits = i;
        while (i < n && json[i] >= '0' && json[i] <= '9') ++i;
        // Rejects a bare "-" and leading zeros such as "012" or "-01"; "0" and "-0" pass.
        if (i == digits || (json[digits] == '0' && i - digits > 1)) return false;
        // A fraction or exponent declines the fast path.
        if (i < n && (json[i] == '.' || json[i] == 'e' || json[i] == 'E')) return false;
        v.text = json.substr(from, i - from);
        v.kind = Kind::Integer;
      } else if (json.substr(i, 4) == "true") {
        i += 4;
        v.kind = Kind::True;
      } else if (json.substr(i, 5) == "false") {
        i += 5;
        v.kind = Kind::False;
      } else {
        return false;
      }
      if (v.field != nullptr) {
        if (count == values.size()) return false;
        values[count++] = v;
      }
      space();
      if (i < n && json[i] == ',') {
        ++i;
        space();
        continue;
      }
      if (i < n && json[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  // Under Trailing::Ignore anything after the closing brace is accepted unread.
  if (trailing == Trailing::Reject) {
    space();
    if (i != n) return false;
  }
  // This pass checks every kind and parses every number before anything is written. Out-of-range
  // or wrongly signed text makes from_chars fail: 18446744073709551616, or -5 for an unsigned
  // field, declines here, and the general reader words the error.
  for (std::size_t k = 0; k < count; ++k) {
    Value& v = values[k];
    const char* end = v.text.data() + v.text.size();
    switch (v.field->kind) {
      case FieldKind::Text:
        if (v.kind != Kind::String) return false;
        break;
      case FieldKind::Bool:
        if (v.kind != Kind::True && v.kind != Kind::False) return false;
        break;
      case FieldKind::Int64:
        if (v.kind != Kind::Integer) return false;
        if (auto r = std::from_chars(v.text.data(), end, v.i64); r.ec != std::errc() || r.ptr != end) return false;
        break;
      case FieldKind::Uint64:
      case FieldKind::OptionalUint64:
        if (v.kind != Kind::Integer) return false;
        if (auto r = std::from_chars(v.text.data(), end, v.u64); r.ec != std::errc() || r.ptr != end) return false;
        break;
      // A list field met by a scalar here is left to the general reader.
      case FieldKind::List:
        return false;
    }
  }
  // Values are written in body order, so a repeated key ends with its last value.
  for (std::size_t k = 0; k < count; ++k) {
    const Value& v = values[k];
    void* p = v.field->at(record);
    switch (v.field->kind) {
      case FieldKind::Text:
        static_cast<std::string*>(p)->assign(v.text);
        break;
      case FieldKind::Bool:
        *static_cast<bool*>(p) = v.kind == Kind::True;
        break;
      case FieldKind::Int64:
        *static_cast<std::int64_t*>(p) = v.i64;
        break;
      case FieldKind::Uint64:
        *static_cast<std::uint64_t*>(p) = v.u64;
        break;
      case FieldKind::OptionalUint64:
        *static_cast<std::optional<std::uint64_t>*>(p) = v.u64;
        break;
      case FieldKind::List:
        break;
    }
  }
  return true;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // start marks the first byte not yet copied. flush() copies the run up to i in one append, so
  // only escapes break up the copying.
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.data() + start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Besides what JSON requires, '<', '>' and '&' are escaped too; other printable ASCII passes
      // through in runs.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(text::kHexDigits[c >> 4]);
          out.push_back(text::kHexDigits[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t len;
    const char32_t r = text::decodeRune(s, i, len);
    if ((r == 0xFFFD && len == 1) || r == 0x2028 || r == 0x2029) {
      // Invalid UTF-8 becomes U+FFFD; the two line separators break script embedding.
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd");
      // The replaced bytes are left out of the next run.
      start = i + len;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

void appendRecord(std::string& out, const void* record, const RecordInfo& info) {
  appendRecordAt(out, record, info, -1);
}

// depth is the indentation level the record starts at; 0 gives top-level layout.
void appendRecordIndented(std::string& out, const void* record, const RecordInfo& info, int depth) {
  appendRecordAt(out, record, info, depth);
}

void appendList(std::string& out, const void* list, const ListOps& ops, const RecordInfo& info) {
  appendListAt(out, list, ops, info, -1);
}

Status decodeRecord(std::string_view json, void* record, const RecordInfo& info, Trailing trailing) {
  // decodeFlat leaves the record untouched whenever it declines, so the general reader starts from
  // the same state.
  if (decodeFlat(json, record, info, trailing)) return {};
  RecordSax sax(record, nullptr, nullptr, info);
  return run(json, sax, trailing);
}

// Lists have no fast path; every list goes through the event reader.
Status decodeList(std::string_view json, void* list, const ListOps& ops, const RecordInfo& info, Trailing trailing) {
  RecordSax sax(nullptr, list, &ops, info);
  return run(json, sax, trailing);
}

Result<std::vector<std::string_view>> splitArray(std::string_view json) {
  constexpr const char* kNotArray = "body is not a JSON array";
  // The whole input is validated first, so the scan below may assume closed strings and balanced
  // brackets.
  if (!nlohmann::json::accept(json.begin(), json.end())) return fail(kNotArray);
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < json.size() && isSpace(json[i])) ++i;
  if (i == json.size() || json[i] != '[') return fail(kNotArray);
  ++i;
  // Valid JSON from here on: only strings and nesting need tracking.
  std::vector<std::string_view> out;
  std::size_t start = i;
  int depth = 0;
  bool any = false;
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      for (++i; json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      any = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      any = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      std::string_view element = json.substr(start, i - start);
      while (!element.empty() && isSpace(element.front())) element.remove_prefix(1);
      while (!element.empty() && isSpace(element.back())) element.remove_suffix(1);
      // An empty array "[]" yields no elements, since its only span is empty and held nothing.
      if (any || !element.empty()) out.push_back(element);
      if (c == ']') break;
      start = i + 1;
      any = false;
    } else if (!isSpace(c)) {
      any = true;
    }
  }
  return out;
}

}  // namespace vorl::protocol
