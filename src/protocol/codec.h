#pragma once
// One generic JSON encoder/decoder for every wire record. A record is a plain
// struct that declares one field table (RecordTraits); the codec walks it.
//
// Writing: compact, keys in table order, text keys marked omitEmpty left out
// when empty, optional counts left out when absent, '<' '>' '&' escaped as \u003c \u003e \u0026, integers exact.
// Reading: a key matches its field exactly, else ignoring ASCII letter case;
// unknown keys are skipped; null or a missing key leaves the zero value; a
// wrong JSON type or a number that does not fit fails the whole record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace vorl::protocol {

enum class FieldKind : std::uint8_t { Text, Int64, Uint64, Bool, List, OptionalUint64 };

struct RecordInfo;

// Type-erased access to a std::vector of records.
struct ListOps {
  std::size_t (*size)(const void* list);
  const void* (*get)(const void* list, std::size_t i);
  void* (*append)(void* list);  // appends a zero element, returns it
  void (*clear)(void* list);
};

struct FieldInfo {
  std::string_view key;
  FieldKind kind;
  bool omitEmpty;
  void* (*at)(void* record);
  const RecordInfo& (*element)();  // List only
  const ListOps* list;             // List only
};

struct RecordInfo {
  std::string_view name;
  const FieldInfo* fields;
  std::size_t count;
};

// Specialise for each record: `name` and a constexpr array `fields`.
template <class T>
struct RecordTraits;

template <class T>
const RecordInfo& recordInfo() {
  static constexpr RecordInfo info{RecordTraits<T>::name, RecordTraits<T>::fields.data(),
                                   RecordTraits<T>::fields.size()};
  return info;
}

namespace detail {
template <auto P>
struct MemberOf;
template <class C, class M, M C::*P>
struct MemberOf<P> {
  using Class = C;
  using Type = M;
};

template <auto P>
void* memberAt(void* r) {
  return &(static_cast<typename MemberOf<P>::Class*>(r)->*P);
}

template <class E>
inline constexpr ListOps listOps{
    [](const void* l) { return static_cast<const std::vector<E>*>(l)->size(); },
    [](const void* l, std::size_t i) -> const void* { return &(*static_cast<const std::vector<E>*>(l))[i]; },
    [](void* l) -> void* { return &static_cast<std::vector<E>*>(l)->emplace_back(); },
    [](void* l) { static_cast<std::vector<E>*>(l)->clear(); },
};

template <class>
inline constexpr bool isVector = false;
template <class E>
inline constexpr bool isVector<std::vector<E>> = true;
}  // namespace detail

enum class Omit : bool { Never = false, WhenEmpty = true };

// One row of a field table: the JSON key of member P.
template <auto P>
constexpr FieldInfo field(std::string_view key, Omit omit = Omit::Never) {
  using M = typename detail::MemberOf<P>::Type;
  if constexpr (std::is_same_v<M, std::string>) {
    return {key, FieldKind::Text, omit == Omit::WhenEmpty, &detail::memberAt<P>, nullptr, nullptr};
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return {key, FieldKind::Int64, false, &detail::memberAt<P>, nullptr, nullptr};
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return {key, FieldKind::Uint64, false, &detail::memberAt<P>, nullptr, nullptr};
  } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    // Absent is always left out: a record may lack a count it never had.
    return {key, FieldKind::OptionalUint64, true, &detail::memberAt<P>, nullptr, nullptr};
  } else if constexpr (std::is_same_v<M, bool>) {
    return {key, FieldKind::Bool, false, &detail::memberAt<P>, nullptr, nullptr};
  } else {
    static_assert(detail::isVector<M>, "unsupported field type");
    using E = typename M::value_type;
    return {key, FieldKind::List, omit == Omit::WhenEmpty, &detail::memberAt<P>, &recordInfo<E>, &detail::listOps<E>};
  }
}

// What may follow the one JSON value: HTTP bodies ignore the rest, while a
// whole file or a framed line must hold nothing but white space after it.
enum class Trailing { Reject, Ignore };

// Type-erased entry points; the templates below are the ones to call.
void appendRecord(std::string& out, const void* record, const RecordInfo& info);
void appendRecordIndented(std::string& out, const void* record, const RecordInfo& info, int depth);
void appendList(std::string& out, const void* list, const ListOps& ops, const RecordInfo& info);
Status decodeRecord(std::string_view json, void* record, const RecordInfo& info, Trailing trailing);
Status decodeList(std::string_view json, void* list, const ListOps& ops, const RecordInfo& info, Trailing trailing);
// A JSON string literal in the record encoding (used by the indented writer and tests).
void appendQuoted(std::string& out, std::string_view s);

template <class T>
std::string encode(const T& record) {
  std::string out;
  out.reserve(256);
  appendRecord(out, &record, recordInfo<T>());
  return out;
}

// A list of records; an empty list is written as [].
template <class T>
std::string encode(const std::vector<T>& list) {
  std::string out;
  appendList(out, &list, detail::listOps<T>, recordInfo<T>());
  return out;
}

// Two-space indented form used by configuration files (no final line feed).
template <class T>
std::string encodeIndented(const T& record) {
  std::string out;
  appendRecordIndented(out, &record, recordInfo<T>(), 0);
  return out;
}

template <class T>
Status decode(std::string_view json, T& record, Trailing trailing = Trailing::Reject) {
  return decodeRecord(json, &record, recordInfo<T>(), trailing);
}

// A JSON array of records; null gives an empty list.
template <class T>
Status decode(std::string_view json, std::vector<T>& list, Trailing trailing = Trailing::Reject) {
  return decodeList(json, &list, detail::listOps<T>, recordInfo<T>(), trailing);
}

// The texts of a JSON array's elements, in order, each still to be decoded on
// its own (so one bad element leaves the others). An error when `json` is not
// one well-formed JSON array, white space around it allowed.
Result<std::vector<std::string_view>> splitArray(std::string_view json);

}  // namespace vorl::protocol
