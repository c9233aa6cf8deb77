/*
 * Builds protocol requests signed the way real senders sign them. TestKey holds a freshly
 * generated Ed25519 key pair and its text form, and each signWith overload signs the message the
 * protocol code builds for that request type. Every builder fills in its request, stamps it with
 * kTimestamp, and signs it last. A test that changes a field of a built request must call signWith
 * again for the signature to cover the new value.
 */
#pragma once
// Real Ed25519 keys and correctly signed requests for the control tests.

#include <sodium.h>

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include "accounting/receipt.h"
#include "economy/economy.h"
#include "identity/identity.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace vorl::testing {

struct TestKey {
  identity::PublicKey pk{};
  identity::PrivateKey sk{};
  std::string pub;  // the 44-character public key text

  // Each call generates a new random key pair, so keys differ between calls.
  static TestKey make() {
    // libsodium must be initialised before its first use; a later call after success does no harm.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    k.pub = identity::PublicKeyString(k.pk);
    return k;
  }
  std::string sign(std::string_view message) const { return identity::Sign(sk, message); }
};

// Requests are signed with the current time, as real senders sign them: the
// control plane refuses timestamps far from its clock.
inline std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }
// Fixed at program start and shared by every builder, so two otherwise equal requests produce the
// same message and, with Ed25519's deterministic signing, the same signature.
inline const std::int64_t kTimestamp = nowUnix();
// Valid Solana-style addresses (base58, 32 to 44 characters).
inline constexpr const char* kWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
inline constexpr std::string_view kMint = economy::DefaultTokenMint;

// Each overload returns the request it signed, so a call can be chained or used inline.
inline protocol::RegisterRelayRequest& signWith(const TestKey& k, protocol::RegisterRelayRequest& r) {
  r.signature = k.sign(protocol::RegisterMessage(r));
  return r;
}
inline protocol::HeartbeatRequest& signWith(const TestKey& k, protocol::HeartbeatRequest& r) {
  r.signature = k.sign(protocol::HeartbeatMessage(r));
  return r;
}
inline protocol::CreateSessionRequest& signWith(const TestKey& k, protocol::CreateSessionRequest& r) {
  r.signature = k.sign(protocol::CreateSessionMessage(r));
  return r;
}
inline protocol::ActivateSessionRequest& signWith(const TestKey& k, protocol::ActivateSessionRequest& r) {
  r.signature = k.sign(protocol::ActivateSessionMessage(r));
  return r;
}
inline protocol::CloseSessionRequest& signWith(const TestKey& k, protocol::CloseSessionRequest& r) {
  r.signature = k.sign(protocol::CloseSessionMessage(r));
  return r;
}
inline protocol::StakeDeclaration& signWith(const TestKey& k, protocol::StakeDeclaration& r) {
  r.signature = k.sign(protocol::StakeDeclarationMessage(r));
  return r;
}

// A relay that advertises WireGuard unless `wireGuard` is false.
inline protocol::RegisterRelayRequest registerRequest(const TestKey& k, std::string id, std::string region = "eu",
                                                      bool wireGuard = true) {
  protocol::RegisterRelayRequest r;
  r.id = id;
  r.name = "relay " + id;
  r.region = std::move(region);
  r.publicUrl = "http://" + id + ".example:9000";
  r.capacity = "100mbit";
  r.publicKey = k.pub;
  if (wireGuard) {
    r.wireGuardPublicKey = "wg-key-" + id;
    r.wireGuardEndpoint = id + ".example:51820";
  }
  r.timestamp = kTimestamp;
  signWith(k, r);
  return r;
}

inline protocol::HeartbeatRequest heartbeatRequest(const TestKey& k, std::string id, std::uint64_t in,
                                                   std::uint64_t out, std::uint64_t sessions) {
  protocol::HeartbeatRequest r{std::move(id), in, out, sessions, kTimestamp, {}};
  signWith(k, r);
  return r;
}

inline protocol::CreateSessionRequest sessionRequest(const TestKey& client, std::string preferredRelayId = {},
                                                     std::string preferredRegion = {}) {
  protocol::CreateSessionRequest r;
  r.clientPublicKey = client.pub;
  // Every session request carries the same client WireGuard key.
  r.clientWireGuardPublicKey = "client-wg-key";
  r.preferredRelayId = std::move(preferredRelayId);
  r.preferredRegion = std::move(preferredRegion);
  r.timestamp = kTimestamp;
  signWith(client, r);
  return r;
}

inline protocol::ActivateSessionRequest activateRequest(const TestKey& relay, std::string sessionId,
                                                        std::string relayId) {
  // Signed with the relay key passed in, whereas create and close requests are signed with the
  // client's key.
  protocol::ActivateSessionRequest r{std::move(sessionId), std::move(relayId), kTimestamp, {}};
  signWith(relay, r);
  return r;
}

inline protocol::CloseSessionRequest closeRequest(const TestKey& client, std::string sessionId) {
  protocol::CloseSessionRequest r{std::move(sessionId), kTimestamp, {}};
  signWith(client, r);
  return r;
}

inline protocol::StakeDeclaration stakeDeclaration(const TestKey& relay, std::string relayId,
                                                   std::string amountRaw = "1000", std::string txSignature = {}) {
  protocol::StakeDeclaration d;
  d.relayId = std::move(relayId);
  d.solanaWallet = kWallet;
  d.tokenMint = std::string(kMint);
  d.amountRaw = std::move(amountRaw);
  d.stakeTxSignature = std::move(txSignature);
  d.status = "verified";  // a declarer's status is never trusted
  d.timestamp = kTimestamp;
  signWith(relay, d);
  return d;
}

inline accounting::SessionReceipt receipt(const TestKey& relay, std::string relayId, std::string sessionId,
                                          std::int64_t endedAt, std::uint64_t bytesIn = 100,
                                          std::uint64_t bytesOut = 50) {
  accounting::SessionReceipt r;
  r.sessionId = std::move(sessionId);
  r.relayId = std::move(relayId);
  r.clientPubKey = "client-key";
  r.target = "example.com:443";
  // The session spans the ten seconds before endedAt, e.g. an endedAt of 1000 gives a
  // startedAtUnix of 990.
  r.startedAtUnix = endedAt - 10;
  r.endedAtUnix = endedAt;
  r.bytesIn = bytesIn;
  r.bytesOut = bytesOut;
  r.relayPubKey = relay.pub;
  // The receipt is returned as accounting::Sign gives it back after signing with the relay's
  // private key.
  return accounting::Sign(relay.sk, r);
}

}  // namespace vorl::testing
