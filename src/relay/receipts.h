#pragma once
// Session ids of relayed connections; each connection's receipt file is
// written with accounting::ReceiptWriter into the node's receipt directory.

#include <string>

#include "accounting/receipt_file.h"
#include "common/error.h"

namespace vorl::relay {

// 32 lowercase hexadecimal digits from the system's random source.
Result<std::string> newSessionID();

}  // namespace vorl::relay
