/*
 * Draws each relayed connection's session id from random::newID, passing on any failure.
 */
#include "relay/receipts.h"

#include "common/random.h"

namespace vorl::relay {

Result<std::string> newSessionID() { return random::newID(); }

}  // namespace vorl::relay
