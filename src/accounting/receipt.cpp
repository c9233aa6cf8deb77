/*
 * Builds unsigned session receipts whose end time is stamped when they are built, renders the
 * fixed text a signature covers, and signs or checks that text with the identity library. Sign and
 * Verify both go through Message, so they agree on the bytes only while Message keeps its field
 * order and formatting.
 */
#include "accounting/receipt.h"

#include <fmt/core.h>

#include <utility>

namespace vorl::accounting {
namespace {

// Floors rather than truncates, so a time 1.5 seconds before 1970 gives -2, not -1.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded down also before 1970.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

SessionReceipt NewSessionReceipt(std::string sessionId, std::string relayId, std::string clientPubKey,
                                 std::string target, std::int64_t startedAtUnix, std::uint64_t bytesIn,
                                 std::uint64_t bytesOut, std::string relayPubKey) {
  SessionReceipt r;
  r.sessionId = std::move(sessionId);
  r.relayId = std::move(relayId);
  r.clientPubKey = std::move(clientPubKey);
  r.target = std::move(target);
  r.startedAtUnix = startedAtUnix;
  // The period ends when the receipt is built, not when it is later signed or written.
  r.endedAtUnix = unixSeconds(std::chrono::system_clock::now());
  r.bytesIn = bytesIn;
  r.bytesOut = bytesOut;
  r.relayPubKey = std::move(relayPubKey);
  return r;
}

SessionReceipt NewSessionReceipt(std::string sessionId, std::string relayId, std::string clientPubKey,
                                 std::string target, std::chrono::system_clock::time_point startedAt,
                                 std::uint64_t bytesIn, std::uint64_t bytesOut, std::string relayPubKey) {
  // Converts with the same flooring, then delegates, so both overloads stamp the end the same way.
  return NewSessionReceipt(std::move(sessionId), std::move(relayId), std::move(clientPubKey), std::move(target),
                           unixSeconds(startedAt), bytesIn, bytesOut, std::move(relayPubKey));
}

std::string Message(const SessionReceipt& r) {
  // A header line, then the nine fields in declaration order, one per line, with `signature` left
  // out. Numbers print in decimal, so bytesIn 42 becomes the line "42".
  return fmt::format("session-receipt\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", r.sessionId, r.relayId, r.clientPubKey,
                     r.target, r.startedAtUnix, r.endedAtUnix, r.bytesIn, r.bytesOut, r.relayPubKey);
}

SessionReceipt Sign(const identity::PrivateKey& privateKey, const SessionReceipt& receipt) {
  SessionReceipt signed_ = receipt;
  // The message is taken from the input, and it never includes `signature`. Re-signing an already
  // signed receipt therefore signs the same text.
  signed_.signature = identity::Sign(privateKey, Message(receipt));
  return signed_;
}

Status Verify(const SessionReceipt& receipt) {
  // Checks against the key carried in the receipt itself, so any key holder's own signature
  // passes.
  return identity::Verify(receipt.relayPubKey, Message(receipt), receipt.signature);
}

}  // namespace vorl::accounting
