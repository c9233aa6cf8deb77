#pragma once
// Arbitrary-precision raw amounts, for this module and its tests only: the
// public header keeps amounts as text.

#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace vorl::economy {

using Amount = boost::multiprecision::cpp_int;

// Optional sign and ASCII digits, Unicode white space around them allowed;
// nullopt when the text is not a non-negative integer.
std::optional<Amount> parseAmount(std::string_view text);

// Digits only, no sign, no leading zeros; "0" for zero.
std::string canonicalAmount(const Amount& value);

// Unicode white space removed at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace vorl::economy
