// The signed texts, byte for byte: the receipt's and those of every request.

#include <gtest/gtest.h>

#include <functional>

#include "accounting/receipt.h"
#include "protocol/messages.h"
#include "support/test_key.h"

namespace vorl {
namespace {

using namespace protocol;

// Each case builds a request full of edge values (empty fields, markup characters, 64-bit
// extremes, a negative time, a line feed inside a field) and compares the text its message
// function returns with the exact expected string. That string is a kind word, then the signed
// fields joined by line feeds, with no final line feed.
TEST(CanonicalText, EveryKindByteForByte) {
  // The public key and signature, both "NOT-SIGNED", appear nowhere in the expected text, so the
  // register text leaves them out. The empty region, capacity and endpoint each still keep their
  // own empty line.
  RegisterRelayRequest reg{.id = "relay-1",
                           .name = "Relay <One> & co",
                           .region = "",
                           .publicUrl = "relay.example:7000",
                           .capacity = "",
                           .publicKey = "NOT-SIGNED",
                           .wireGuardPublicKey = "wgKey=",
                           .wireGuardEndpoint = "",
                           .timestamp = -5,
                           .signature = "NOT-SIGNED"};
  // bytesIn is the largest unsigned 64-bit value and timestamp the smallest signed one, so both
  // must print in full decimal. bytesOut is one past the signed maximum and must still print as a
  // positive number.
  HeartbeatRequest beat{.id = "relay-1",
                        .bytesIn = 18446744073709551615ull,
                        .bytesOut = 9223372036854775808ull,
                        .sessions = 0,
                        .timestamp = INT64_MIN,
                        .signature = "x"};
  // With no preferences, the relay and region lines stay empty, which gives two empty lines before
  // the timestamp.
  CreateSessionRequest bare{.clientPublicKey = "clientKey=",
                            .clientWireGuardPublicKey = "clientWg=",
                            .preferredRelayId = "",
                            .preferredRegion = "",
                            .timestamp = 1700000000,
                            .signature = "x"};
  // This is a copy of bare with both preferences filled, so only those two lines of the text
  // change.
  CreateSessionRequest preferring = bare;
  preferring.preferredRelayId = "relay-2";
  preferring.preferredRegion = "eu\nwest";  // inserted as it is, line feed included
  // The empty signature does not matter here, because a signature is never part of the text it
  // signs.
  ActivateSessionRequest activate{
      .sessionId = "0123456789abcdef0123456789abcdef", .relayId = "relay-1", .timestamp = 1700000001, .signature = ""};
  // With every field empty or zero, the text is only the kind, an empty line and "0".
  CloseSessionRequest close{.sessionId = "", .timestamp = 0, .signature = ""};
  // amountRaw has 30 digits, more than 64 bits hold, and is kept and printed as a string. The
  // empty transaction signature still takes a line. Status, signature and createdAt are absent
  // from the expected text.
  StakeDeclaration stake{.relayId = "relay-1",
                         .solanaWallet = "Wa11et",
                         .tokenMint = "M1nt",
                         .amountRaw = "123456789012345678901234567890",
                         .stakeTxSignature = "",
                         .status = "verified",
                         .timestamp = 1700000002,
                         .signature = "x",
                         .createdAt = "2024-01-01T00:00:00Z"};
  // The receipt text keeps the empty client key line, prints the negative start time as -1 and
  // ends with the relay key. The signature is left out.
  accounting::SessionReceipt receipt{.sessionId = "sid",
                                     .relayId = "relay-1",
                                     .clientPubKey = "",
                                     .target = "wireguard",
                                     .startedAtUnix = -1,
                                     .endedAtUnix = 1700000000,
                                     .bytesIn = 18446744073709551615ull,
                                     .bytesOut = 0,
                                     .relayPubKey = "relayKey=",
                                     .signature = "NOT-SIGNED"};

  // Keeping the produced and the expected text side by side lets a mismatch print both, labelled
  // by name.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"register", RegisterMessage(reg), "register\nrelay-1\nRelay <One> & co\n\nrelay.example:7000\n\nwgKey=\n\n-5"},
      {"heartbeat", HeartbeatMessage(beat),
       "heartbeat\nrelay-1\n18446744073709551615\n9223372036854775808\n0\n-9223372036854775808"},
      {"create-session without preferences", CreateSessionMessage(bare),
       "create-session\nclientKey=\nclientWg=\n\n\n1700000000"},
      {"create-session with preferences", CreateSessionMessage(preferring),
       "create-session\nclientKey=\nclientWg=\nrelay-2\neu\nwest\n1700000000"},
      {"activate-session", ActivateSessionMessage(activate),
       "activate-session\n0123456789abcdef0123456789abcdef\nrelay-1\n1700000001"},
      {"close-session", CloseSessionMessage(close), "close-session\n\n0"},
      {"stake-declaration without transaction", StakeDeclarationMessage(stake),
       "stake-declaration\nrelay-1\nWa11et\nM1nt\n123456789012345678901234567890\n\n1700000002"},
      {"session-receipt", accounting::Message(receipt),
       "session-receipt\nsid\nrelay-1\n\nwireguard\n-1\n1700000000\n18446744073709551615\n0\nrelayKey="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The declaration is signed once. Each case then changes one field of a copy and checks the old
// signature against the new text. Only status and createdAt stay valid, because neither is in the
// signed text.
TEST(CanonicalText, StakeSignatureCoversListedFieldsOnly) {
  const identity::PrivateKey key = testKey();
  // Verify takes the public key in its string form, made here from the public half of the test
  // key.
  const std::string publicKey = identity::PublicKeyString(publicHalf(key));
  StakeDeclaration signed_{.relayId = "relay-1",
                           .solanaWallet = "Wa11et",
                           .tokenMint = "M1nt",
                           .amountRaw = "1000",
                           .stakeTxSignature = "tx",
                           .status = "declared",
                           .timestamp = 1700000000,
                           .signature = "",
                           .createdAt = ""};
  // The signature is made while the signature field is still empty. This works only because that
  // field is not part of the text.
  signed_.signature = identity::Sign(key, StakeDeclarationMessage(signed_));

  struct Change {
    const char* name;
    std::function<void(StakeDeclaration&)> apply;
    bool stillValid;
  };
  const Change changes[] = {
      {"status", [](auto& d) { d.status = "verified"; }, true},
      {"createdAt", [](auto& d) { d.createdAt = "2024-01-01T00:00:00Z"; }, true},
      {"relayId", [](auto& d) { d.relayId = "relay-2"; }, false},
      {"solanaWallet", [](auto& d) { d.solanaWallet = "Other"; }, false},
      {"tokenMint", [](auto& d) { d.tokenMint = "Other"; }, false},
      {"amountRaw", [](auto& d) { d.amountRaw = "10000"; }, false},
      {"stakeTxSignature", [](auto& d) { d.stakeTxSignature = ""; }, false},
      {"timestamp", [](auto& d) { d.timestamp += 1; }, false},
  };
  for (const auto& c : changes) {
    // Each change is applied to a fresh copy, so every case differs from the signed declaration in
    // one field only.
    StakeDeclaration d = signed_;
    c.apply(d);
    // Verify returns a status. Converted to bool, it is true only when the signature matches the
    // changed text.
    auto st = identity::Verify(publicKey, StakeDeclarationMessage(d), d.signature);
    EXPECT_EQ(static_cast<bool>(st), c.stillValid) << c.name;
  }
}

}  // namespace
}  // namespace vorl
