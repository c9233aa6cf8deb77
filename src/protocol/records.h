/*
 * Declares the structs that travel between processes, and a RecordTraits specialisation for each.
 * Each specialisation gives the record's name and a table pairing member pointers with keys for
 * the codec in protocol/codec.h. Each table lists every member once, in declaration order, under
 * the member's own identifier, and a few entries carry Omit::WhenEmpty. The signed requests carry
 * a timestamp and a signature; messages.cpp builds the signed text from chosen other fields. Every
 * struct has a defaulted operator== over all its members.
 */
#pragma once
// The records that cross process boundaries, each with its field table.
// Times stamped by the control plane are RFC 3339 text; times supplied by
// relays and clients are Unix seconds; raw token amounts are decimal text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"

namespace vorl::protocol {

// A string_view over a literal, so it is a compile-time constant with static storage.
inline constexpr std::string_view ProtocolVersion = "vorl-alpha-1";

// A relay as the control plane describes it: the registration fields plus status, lastSeen and the
// same three counters a HeartbeatRequest carries.
struct Relay {
  std::string id;
  std::string name;
  std::string region;
  std::string publicUrl;
  // Capacity is text, not a number, here and in the request, and RegisterMessage signs it exactly
  // as given.
  std::string capacity;
  std::string publicKey;
  std::string wireGuardPublicKey;
  std::string wireGuardEndpoint;
  std::string status;
  std::string lastSeen;
  // The counters are zero-initialised, so a default-constructed record compares deterministically.
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t sessions = 0;
  bool operator==(const Relay&) const = default;
};

// Signed by registerRelay over RegisterMessage. That message takes id, name, region, publicUrl,
// capacity, both WireGuard fields and timestamp, in that order, so those fields must be final
// before signing.
struct RegisterRelayRequest {
  std::string id;
  std::string name;
  std::string region;
  std::string publicUrl;
  std::string capacity;
  // The relay's identity key as text; registerRelay receives it alongside the private key it signs
  // with.
  std::string publicKey;
  std::string wireGuardPublicKey;
  std::string wireGuardEndpoint;
  // Set from unixNow() just before signing in registerRelay.
  std::int64_t timestamp = 0;
  // Empty until signed and absent from the signed text; the defaulted operator== still compares it
  // like any other field.
  std::string signature;
  bool operator==(const RegisterRelayRequest&) const = default;
};

// heartbeatLoop fills it from one counters snapshot, so the three counters describe the same
// moment. HeartbeatMessage signs id, the three counters and timestamp.
struct HeartbeatRequest {
  std::string id;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t sessions = 0;
  std::int64_t timestamp = 0;
  std::string signature;
  bool operator==(const HeartbeatRequest&) const = default;
};

// A session record that carries the client's keys and the relay's WireGuard key and endpoint
// together.
struct Session {
  std::string id;
  std::string relayId;
  std::string clientPublicKey;
  std::string clientWireGuardPublicKey;
  std::string clientAddress;
  std::string relayWireGuardPublicKey;
  std::string relayWireGuardEndpoint;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const Session&) const = default;
};

// Signed over CreateSessionMessage. That message writes both preference fields even when empty,
// although the field table omits them then, so an empty preference signs as an empty line.
struct CreateSessionRequest {
  std::string clientPublicKey;
  std::string clientWireGuardPublicKey;
  std::string preferredRelayId;  // omitted when empty
  std::string preferredRegion;   // omitted when empty
  std::int64_t timestamp = 0;
  std::string signature;
  bool operator==(const CreateSessionRequest&) const = default;
};

// ActivateSessionMessage signs sessionId, relayId and timestamp.
struct ActivateSessionRequest {
  std::string sessionId;
  std::string relayId;
  std::int64_t timestamp = 0;
  std::string signature;
  bool operator==(const ActivateSessionRequest&) const = default;
};

// CloseSessionMessage signs only sessionId and timestamp.
struct CloseSessionRequest {
  std::string sessionId;
  std::int64_t timestamp = 0;
  std::string signature;
  bool operator==(const CloseSessionRequest&) const = default;
};

// StakeDeclarationMessage signs relayId, solanaWallet, tokenMint, amountRaw, stakeTxSignature and
// timestamp. status and createdAt are outside the signed text, so setting them leaves the
// signature unchanged.
struct StakeDeclaration {
  std::string relayId;
  std::string solanaWallet;
  std::string tokenMint;
  // Decimal text, so the width of an amount is not bounded by any integer type here.
  std::string amountRaw;
  std::string stakeTxSignature;  // omitted when empty
  std::string status;
  std::int64_t timestamp = 0;
  std::string signature;
  std::string createdAt;  // omitted when empty
  bool operator==(const StakeDeclaration&) const = default;
};

// Unlike the relay and client requests, it has no timestamp or signature field.
struct CreateRewardEpochRequest {
  std::string epochId;
  std::int64_t startedAtUnix = 0;
  std::int64_t endedAtUnix = 0;
  std::string tokenMint;
  std::string rewardPerGiBRaw;
  std::string minimumStakeRaw;
  bool operator==(const CreateRewardEpochRequest&) const = default;
};

// One relay's share of an epoch: billable bytes, stake and reward, with amounts as decimal text.
struct RewardAllocation {
  std::string relayId;
  std::string solanaWallet;
  // Unsigned, so a default allocation bills zero bytes.
  std::uint64_t billableBytes = 0;
  std::string stakeAmountRaw;
  std::string rewardRaw;
  // The relay's own receipts in the epoch and the root of their run of the
  // epoch's tree; absent in epochs stored before epochs committed to receipts.
  std::optional<std::uint64_t> receiptCount;
  std::string receiptsRoot;  // lowercase hex; omitted when empty
  bool operator==(const RewardAllocation&) const = default;
};

// A relay with receipts in an epoch's window that the epoch pays nothing,
// and why; only the answer to creating the epoch tells them.
struct UnpaidRelay {
  std::string relayId;
  std::uint64_t billableBytes = 0;
  std::string reason;
  bool operator==(const UnpaidRelay&) const = default;
};

// An epoch's window in Unix seconds, its prices and total, and its per-relay allocations. The
// epoch-level receiptCount and receiptsRoot have the same types as those in each RewardAllocation.
struct RewardEpoch {
  std::string epochId;
  // Both window ends are signed 64-bit Unix seconds, as in CreateRewardEpochRequest.
  std::int64_t startedAtUnix = 0;
  std::int64_t endedAtUnix = 0;
  std::string tokenMint;
  std::string rewardPerGiBRaw;
  std::string minimumStakeRaw;
  std::string totalRewardRaw;
  std::vector<RewardAllocation> allocations;  // written as [] when empty
  std::string createdAt;                      // omitted when empty
  // The receipts the epoch counted and the root of their tree; absent in
  // epochs stored before epochs committed to receipts.
  std::optional<std::uint64_t> receiptCount;
  std::string receiptsRoot;         // lowercase hex; omitted when empty
  std::vector<UnpaidRelay> unpaid;  // omitted when empty; never stored
  bool operator==(const RewardEpoch&) const = default;
};

// One counted receipt of an epoch: its session id, its place in the epoch's
// tree and its leaf hash (lowercase hex).
struct ReceiptLeaf {
  // The session whose receipt this leaf records.
  std::string sessionId;
  std::uint64_t leafIndex = 0;
  std::string leafHash;
  bool operator==(const ReceiptLeaf&) const = default;
};

// Three text fields, none of them marked Omit::WhenEmpty in its table.
struct ConnectRequest {
  std::string version;
  std::string target;
  std::string clientPublicKey;
  bool operator==(const ConnectRequest&) const = default;
};

// ok defaults to false, so a response built without setting it reads as a refusal.
struct ConnectResponse {
  bool ok = false;
  std::string message;  // omitted when empty
  bool operator==(const ConnectResponse&) const = default;
};

// ---- field tables ----

template <>
struct RecordTraits<Relay> {
  // As in every table below, the record name is the struct's own identifier.
  static constexpr std::string_view name = "Relay";
  // std::array deduces its size from the entries, so adding a field means only adding an entry. A
  // member left out of a table still takes part in operator==.
  static constexpr std::array fields{
      field<&Relay::id>("id"),
      field<&Relay::name>("name"),
      field<&Relay::region>("region"),
      field<&Relay::publicUrl>("publicUrl"),
      field<&Relay::capacity>("capacity"),
      field<&Relay::publicKey>("publicKey"),
      field<&Relay::wireGuardPublicKey>("wireGuardPublicKey"),
      field<&Relay::wireGuardEndpoint>("wireGuardEndpoint"),
      field<&Relay::status>("status"),
      field<&Relay::lastSeen>("lastSeen"),
      field<&Relay::bytesIn>("bytesIn"),
      field<&Relay::bytesOut>("bytesOut"),
      field<&Relay::sessions>("sessions"),
  };
};

template <>
struct RecordTraits<RegisterRelayRequest> {
  static constexpr std::string_view name = "RegisterRelayRequest";
  static constexpr std::array fields{
      field<&RegisterRelayRequest::id>("id"),
      field<&RegisterRelayRequest::name>("name"),
      field<&RegisterRelayRequest::region>("region"),
      field<&RegisterRelayRequest::publicUrl>("publicUrl"),
      field<&RegisterRelayRequest::capacity>("capacity"),
      field<&RegisterRelayRequest::publicKey>("publicKey"),
      field<&RegisterRelayRequest::wireGuardPublicKey>("wireGuardPublicKey"),
      field<&RegisterRelayRequest::wireGuardEndpoint>("wireGuardEndpoint"),
      field<&RegisterRelayRequest::timestamp>("timestamp"),
      field<&RegisterRelayRequest::signature>("signature"),
  };
};

template <>
struct RecordTraits<HeartbeatRequest> {
  static constexpr std::string_view name = "HeartbeatRequest";
  static constexpr std::array fields{
      field<&HeartbeatRequest::id>("id"),
      field<&HeartbeatRequest::bytesIn>("bytesIn"),
      field<&HeartbeatRequest::bytesOut>("bytesOut"),
      field<&HeartbeatRequest::sessions>("sessions"),
      field<&HeartbeatRequest::timestamp>("timestamp"),
      field<&HeartbeatRequest::signature>("signature"),
  };
};

template <>
struct RecordTraits<Session> {
  static constexpr std::string_view name = "Session";
  static constexpr std::array fields{
      field<&Session::id>("id"),
      field<&Session::relayId>("relayId"),
      field<&Session::clientPublicKey>("clientPublicKey"),
      field<&Session::clientWireGuardPublicKey>("clientWireGuardPublicKey"),
      field<&Session::clientAddress>("clientAddress"),
      field<&Session::relayWireGuardPublicKey>("relayWireGuardPublicKey"),
      field<&Session::relayWireGuardEndpoint>("relayWireGuardEndpoint"),
      field<&Session::status>("status"),
      field<&Session::createdAt>("createdAt"),
      field<&Session::updatedAt>("updatedAt"),
  };
};

template <>
struct RecordTraits<CreateSessionRequest> {
  static constexpr std::string_view name = "CreateSessionRequest";
  // The two preferences drop out when empty, but CreateSessionMessage still signs them as empty
  // lines.
  static constexpr std::array fields{
      field<&CreateSessionRequest::clientPublicKey>("clientPublicKey"),
      field<&CreateSessionRequest::clientWireGuardPublicKey>("clientWireGuardPublicKey"),
      field<&CreateSessionRequest::preferredRelayId>("preferredRelayId", Omit::WhenEmpty),
      field<&CreateSessionRequest::preferredRegion>("preferredRegion", Omit::WhenEmpty),
      field<&CreateSessionRequest::timestamp>("timestamp"),
      field<&CreateSessionRequest::signature>("signature"),
  };
};

template <>
struct RecordTraits<ActivateSessionRequest> {
  static constexpr std::string_view name = "ActivateSessionRequest";
  static constexpr std::array fields{
      field<&ActivateSessionRequest::sessionId>("sessionId"),
      field<&ActivateSessionRequest::relayId>("relayId"),
      field<&ActivateSessionRequest::timestamp>("timestamp"),
      field<&ActivateSessionRequest::signature>("signature"),
  };
};

template <>
struct RecordTraits<CloseSessionRequest> {
  static constexpr std::string_view name = "CloseSessionRequest";
  static constexpr std::array fields{
      field<&CloseSessionRequest::sessionId>("sessionId"),
      field<&CloseSessionRequest::timestamp>("timestamp"),
      field<&CloseSessionRequest::signature>("signature"),
  };
};

template <>
struct RecordTraits<StakeDeclaration> {
  static constexpr std::string_view name = "StakeDeclaration";
  // Only stakeTxSignature and createdAt may drop out; status is always written even though it is
  // not signed.
  static constexpr std::array fields{
      field<&StakeDeclaration::relayId>("relayId"),
      field<&StakeDeclaration::solanaWallet>("solanaWallet"),
      field<&StakeDeclaration::tokenMint>("tokenMint"),
      field<&StakeDeclaration::amountRaw>("amountRaw"),
      field<&StakeDeclaration::stakeTxSignature>("stakeTxSignature", Omit::WhenEmpty),
      field<&StakeDeclaration::status>("status"),
      field<&StakeDeclaration::timestamp>("timestamp"),
      field<&StakeDeclaration::signature>("signature"),
      field<&StakeDeclaration::createdAt>("createdAt", Omit::WhenEmpty),
  };
};

template <>
struct RecordTraits<CreateRewardEpochRequest> {
  static constexpr std::string_view name = "CreateRewardEpochRequest";
  static constexpr std::array fields{
      field<&CreateRewardEpochRequest::epochId>("epochId"),
      field<&CreateRewardEpochRequest::startedAtUnix>("startedAtUnix"),
      field<&CreateRewardEpochRequest::endedAtUnix>("endedAtUnix"),
      field<&CreateRewardEpochRequest::tokenMint>("tokenMint"),
      field<&CreateRewardEpochRequest::rewardPerGiBRaw>("rewardPerGiBRaw"),
      field<&CreateRewardEpochRequest::minimumStakeRaw>("minimumStakeRaw"),
  };
};

template <>
struct RecordTraits<RewardAllocation> {
  static constexpr std::string_view name = "RewardAllocation";
  // receiptCount is an optional with no Omit flag, while receiptsRoot drops out when empty.
  static constexpr std::array fields{
      field<&RewardAllocation::relayId>("relayId"),
      field<&RewardAllocation::solanaWallet>("solanaWallet"),
      field<&RewardAllocation::billableBytes>("billableBytes"),
      field<&RewardAllocation::stakeAmountRaw>("stakeAmountRaw"),
      field<&RewardAllocation::rewardRaw>("rewardRaw"),
      field<&RewardAllocation::receiptCount>("receiptCount"),
      field<&RewardAllocation::receiptsRoot>("receiptsRoot", Omit::WhenEmpty),
  };
};

template <>
struct RecordTraits<UnpaidRelay> {
  static constexpr std::string_view name = "UnpaidRelay";
  static constexpr std::array fields{
      field<&UnpaidRelay::relayId>("relayId"),
      field<&UnpaidRelay::billableBytes>("billableBytes"),
      field<&UnpaidRelay::reason>("reason"),
  };
};

template <>
struct RecordTraits<RewardEpoch> {
  static constexpr std::string_view name = "RewardEpoch";
  // allocations has no Omit flag, unlike unpaid, so an epoch with no allocations still writes the
  // key.
  static constexpr std::array fields{
      field<&RewardEpoch::epochId>("epochId"),
      field<&RewardEpoch::startedAtUnix>("startedAtUnix"),
      field<&RewardEpoch::endedAtUnix>("endedAtUnix"),
      field<&RewardEpoch::tokenMint>("tokenMint"),
      field<&RewardEpoch::rewardPerGiBRaw>("rewardPerGiBRaw"),
      field<&RewardEpoch::minimumStakeRaw>("minimumStakeRaw"),
      field<&RewardEpoch::totalRewardRaw>("totalRewardRaw"),
      field<&RewardEpoch::allocations>("allocations"),
      field<&RewardEpoch::createdAt>("createdAt", Omit::WhenEmpty),
      field<&RewardEpoch::receiptCount>("receiptCount"),
      field<&RewardEpoch::receiptsRoot>("receiptsRoot", Omit::WhenEmpty),
      field<&RewardEpoch::unpaid>("unpaid", Omit::WhenEmpty),
  };
};

template <>
struct RecordTraits<ReceiptLeaf> {
  static constexpr std::string_view name = "ReceiptLeaf";
  static constexpr std::array fields{
      field<&ReceiptLeaf::sessionId>("sessionId"),
      field<&ReceiptLeaf::leafIndex>("leafIndex"),
      field<&ReceiptLeaf::leafHash>("leafHash"),
  };
};

template <>
struct RecordTraits<ConnectRequest> {
  static constexpr std::string_view name = "ConnectRequest";
  static constexpr std::array fields{
      field<&ConnectRequest::version>("version"),
      field<&ConnectRequest::target>("target"),
      field<&ConnectRequest::clientPublicKey>("clientPublicKey"),
  };
};

template <>
struct RecordTraits<ConnectResponse> {
  static constexpr std::string_view name = "ConnectResponse";
  // ok is always written; message drops out when empty.
  static constexpr std::array fields{
      field<&ConnectResponse::ok>("ok"),
      field<&ConnectResponse::message>("message", Omit::WhenEmpty),
  };
};

}  // namespace vorl::protocol
