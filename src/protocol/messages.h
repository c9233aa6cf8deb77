#pragma once
// The canonical texts that relays and clients sign: the kind, then one field
// per line, joined by single line feeds, with no final line feed.

#include <string>

#include "protocol/records.h"

namespace vorl::protocol {

std::string RegisterMessage(const RegisterRelayRequest& r);
std::string HeartbeatMessage(const HeartbeatRequest& r);
std::string CreateSessionMessage(const CreateSessionRequest& r);
std::string ActivateSessionMessage(const ActivateSessionRequest& r);
std::string CloseSessionMessage(const CloseSessionRequest& r);
std::string StakeDeclarationMessage(const StakeDeclaration& r);

}  // namespace vorl::protocol
