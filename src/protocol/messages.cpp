/*
 * Builds the exact text each signed request is signed over: a kind word, then chosen fields in a
 * fixed order, with integers written in plain decimal by std::to_chars. The result is what
 * identity::Sign receives in registerRelay and heartbeatLoop.
 */
#include "protocol/messages.h"

#include <charconv>

namespace vorl::protocol {
namespace {

// Joins the kind and the fields with single line feeds.
class Text {
 public:
  explicit Text(std::string_view kind) {
    out_.reserve(256);  // one allocation for the usual message
    out_.append(kind);
  }
  Text& add(std::string_view s) {
    out_.push_back('\n');
    out_.append(s);
    return *this;
  }
  template <class Int>
  Text& num(Int v) {
    // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return add(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  // Moves the text out and leaves the builder's string unspecified, so this must be the last call
  // on a Text.
  std::string str() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string RegisterMessage(const RegisterRelayRequest& r) {
  return Text("register")
      .add(r.id)
      .add(r.name)
      .add(r.region)
      .add(r.publicUrl)
      .add(r.capacity)
      .add(r.wireGuardPublicKey)
      .add(r.wireGuardEndpoint)
      .num(r.timestamp)
      .str();
}

std::string HeartbeatMessage(const HeartbeatRequest& r) {
  return Text("heartbeat").add(r.id).num(r.bytesIn).num(r.bytesOut).num(r.sessions).num(r.timestamp).str();
}

// Empty preferences still take their own line. With keys K and W, no preferences and timestamp 5,
// the text is "create-session\nK\nW\n\n\n5".
std::string CreateSessionMessage(const CreateSessionRequest& r) {
  return Text("create-session")
      .add(r.clientPublicKey)
      .add(r.clientWireGuardPublicKey)
      .add(r.preferredRelayId)
      .add(r.preferredRegion)
      .num(r.timestamp)
      .str();
}

std::string ActivateSessionMessage(const ActivateSessionRequest& r) {
  return Text("activate-session").add(r.sessionId).add(r.relayId).num(r.timestamp).str();
}

std::string CloseSessionMessage(const CloseSessionRequest& r) {
  return Text("close-session").add(r.sessionId).num(r.timestamp).str();
}

std::string StakeDeclarationMessage(const StakeDeclaration& r) {
  return Text("stake-declaration")
      .add(r.relayId)
      .add(r.solanaWallet)
      .add(r.tokenMint)
      .add(r.amountRaw)
      .add(r.stakeTxSignature)
      .num(r.timestamp)
      .str();
}

}  // namespace vorl::protocol
