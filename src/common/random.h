#pragma once
// Identifiers no one can guess: session and receipt ids.

#include <string>

#include "common/error.h"

namespace vorl::random {

// 16 bytes of the system's cryptographic random source as 32 lowercase hex digits.
Result<std::string> newID();

}  // namespace vorl::random
