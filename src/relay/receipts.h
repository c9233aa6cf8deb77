#pragma once
// Receipt files: one signed SessionReceipt per relayed connection, named by
// its session id, in the node's receipt directory.

#include <string>

#include "accounting/receipt.h"
#include "common/error.h"

namespace vorl::relay {

// 32 lowercase hexadecimal digits from the system's random source.
Result<std::string> newSessionID();

// The file's bytes: the ten keys in record order, two-space indent, a blank
// after each colon, one line feed after the closing brace.
std::string receiptFileText(const accounting::SessionReceipt& receipt);

// Creates the directory (0700, with its ancestors) and writes
// DIR/SESSIONID.json with mode 0600, atomically: a reader never sees a
// half-written receipt, and it is on disk before the call returns.
Status writeReceipt(const std::string& dir, const accounting::SessionReceipt& receipt);

}  // namespace vorl::relay
