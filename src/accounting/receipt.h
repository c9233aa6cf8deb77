#pragma once
// Session receipts: a relay's signed statement of the traffic of one session.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "identity/identity.h"
#include "protocol/codec.h"

namespace vorl::accounting {

struct SessionReceipt {
  std::string sessionId;
  std::string relayId;
  std::string clientPubKey;
  std::string target;  // host:port, or "wireguard" for tunnel traffic
  std::int64_t startedAtUnix = 0;
  std::int64_t endedAtUnix = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::string relayPubKey;
  std::string signature;
  bool operator==(const SessionReceipt&) const = default;
};

// An unsigned receipt whose period ends now.
SessionReceipt NewSessionReceipt(std::string sessionId, std::string relayId, std::string clientPubKey,
                                 std::string target, std::int64_t startedAtUnix, std::uint64_t bytesIn,
                                 std::uint64_t bytesOut, std::string relayPubKey);
SessionReceipt NewSessionReceipt(std::string sessionId, std::string relayId, std::string clientPubKey,
                                 std::string target, std::chrono::system_clock::time_point startedAt,
                                 std::uint64_t bytesIn, std::uint64_t bytesOut, std::string relayPubKey);

// The receipt text that is signed; `signature` is not part of it.
std::string Message(const SessionReceipt& receipt);

// A copy with `signature` set; `relayPubKey` must already name the signer.
SessionReceipt Sign(const identity::PrivateKey& privateKey, const SessionReceipt& receipt);

// Proves only that the holder of `relayPubKey` signed the receipt.
Status Verify(const SessionReceipt& receipt);

}  // namespace vorl::accounting

namespace vorl::protocol {

template <>
struct RecordTraits<accounting::SessionReceipt> {
  using R = accounting::SessionReceipt;
  static constexpr std::string_view name = "SessionReceipt";
  static constexpr std::array fields{
      field<&R::sessionId>("sessionId"),
      field<&R::relayId>("relayId"),
      field<&R::clientPubKey>("clientPubKey"),
      field<&R::target>("target"),
      field<&R::startedAtUnix>("startedAtUnix"),
      field<&R::endedAtUnix>("endedAtUnix"),
      field<&R::bytesIn>("bytesIn"),
      field<&R::bytesOut>("bytesOut"),
      field<&R::relayPubKey>("relayPubKey"),
      field<&R::signature>("signature"),
  };
};

}  // namespace vorl::protocol
