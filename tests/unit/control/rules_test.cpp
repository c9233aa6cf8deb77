/*
 * Table-driven checks of the control plane's request rules. They cover required fields, control
 * characters, length bounds, signatures, relay selection, address allocation, ids, time
 * formatting, clock skew and receipt ids. Most tests take a valid signed request from the shared
 * helpers, apply one change, optionally sign again, and compare the result with an exact error
 * text. The tables therefore also pin the order in which the checks refuse. An empty expected text
 * means success.
 */
#include "control/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "common/random.h"
#include "identity/identity.h"
#include "protocol/bounds.h"
#include "support/signing.h"

namespace vorl::control {
namespace {

using namespace testing;
using protocol::Relay;
using protocol::Session;

// The verification error shared by every row whose signature no longer matches.
constexpr const char* kBadSignature = "signature verification failed";

// Expects success for an empty `want`, else exactly that error text.
void expectOutcome(const Status& got, const std::string& want, const std::string& label) {
  // Empty `want` means success; on failure the error text is printed next to the label.
  if (want.empty()) {
    EXPECT_TRUE(got) << label << ": " << got.error().message();
  } else {
    // ASSERT_FALSE returns from this helper only, so an unexpected success skips the message
    // comparison rather than reading an error from a success value.
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().message(), want) << label;
  }
}

// One table row: a label, a change to a valid request, whether to re-sign, and the expected error
// text.
template <class Req>
struct Case {
  std::string label;
  std::function<void(Req&)> change;
  bool resign;  // sign again after the change, so only the field rule can refuse
  std::string want;
};

TEST(RulesValidate, RegisterRefusalsInOrder) {
  const TestKey key = TestKey::make();
  const TestKey other = TestKey::make();
  const std::string fields = "id, name, and publicUrl are required";
  const std::string proof = "publicKey, signature, and timestamp are required";
  using R = protocol::RegisterRelayRequest;
  // Every row runs on a fresh request. A negative timestamp is accepted because this rule only
  // tests for zero.
  std::vector<Case<R>> cases = {
      {"valid", [](R&) {}, true, ""},
      {"no id", [](R& r) { r.id.clear(); }, true, fields},
      {"no name", [](R& r) { r.name.clear(); }, true, fields},
      {"no publicUrl", [](R& r) { r.publicUrl.clear(); }, true, fields},
      {"fields before proof",
       [](R& r) {
         // A field and the proof are both missing. The field message wins, so required fields are
         // checked before the proof.
         r.name.clear();
         r.publicKey.clear();
         r.timestamp = 0;
       },
       false, fields},
      {"no publicKey", [](R& r) { r.publicKey.clear(); }, true, proof},
      {"no signature", [](R& r) { r.signature.clear(); }, false, proof},
      {"zero timestamp", [](R& r) { r.timestamp = 0; }, true, proof},
      {"optional fields empty, signed over empty lines",
       [](R& r) {
         // The unsigned optional fields are cleared and the request re-signed. Absent optional
         // fields are therefore allowed and signed as empty.
         r.region.clear();
         r.capacity.clear();
         r.wireGuardPublicKey.clear();
         r.wireGuardEndpoint.clear();
       },
       true, ""},
      {"field changed after signing", [](R& r) { r.region = "us"; }, false, kBadSignature},
      {"signed by another key", [&](R& r) { signWith(other, r); }, false, kBadSignature},
      {"negative timestamp is signed like any other", [](R& r) { r.timestamp = -5; }, true, ""},
  };
  // With resign set, the request is signed again after the change, so only the field rule can
  // refuse. Rows without it test a stale or missing signature.
  for (const auto& c : cases) {
    R r = registerRequest(key, "relay-1");
    c.change(r);
    if (c.resign) signWith(key, r);
    expectOutcome(validateRegister(r), c.want, c.label);
  }

  // A public key that is not base64 is refused with a fixed prefix plus decoder detail, so only
  // the prefix is compared.
  R garbled = registerRequest(key, "relay-1");
  garbled.publicKey = "not base64!";
  auto s = validateRegister(garbled);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("invalid public key encoding: ")) << s.error().message();
}

// What control characters look like: C0, DEL and C1 (U+0080-U+009F, two bytes in UTF-8).
const std::string kControlCharacters[] = {std::string(1, '\0'), "\n",       "\r",      "\t", "\x1b[2J", "\x7f",
                                          "\xc2\x80",           "\xc2\x85", "\xc2\x9f"};

TEST(RulesValidate, RegisterRefusesControlCharactersInTheRelaysTexts) {
  const TestKey key = TestKey::make();
  using R = protocol::RegisterRelayRequest;
  // Member pointers let one loop cover every text field of the request.
  const std::pair<const char*, std::string R::*> fields[] = {
      {"id", &R::id},
      {"name", &R::name},
      {"region", &R::region},
      {"publicUrl", &R::publicUrl},
      {"capacity", &R::capacity},
      {"wireGuardPublicKey", &R::wireGuardPublicKey},
      {"wireGuardEndpoint", &R::wireGuardEndpoint},
  };
  for (const auto& [name, member] : fields) {
    for (const std::string& cc : kControlCharacters) {
      // The character is placed after the first character of the field. Re-signing at 318 leaves
      // the character rule as the only possible refusal.
      R r = registerRequest(key, "relay-1");
      (r.*member).insert(1, cc);
      signWith(key, r);
      expectOutcome(validateRegister(r), std::string(name) + " holds a control character", name);
    }
  }
  // Text that only looks alike passes: U+00A0 and U+2028 are no control characters, nor is UTF-8 past C2 9F.
  R r = registerRequest(key, "relay-1");
  // Holds both look-alikes named above and a two-byte sequence led by C3; all of them must pass.
  r.name = "relay\xc2\xa0one\xe2\x80\xa8\xc3\xa9";
  signWith(key, r);
  expectOutcome(validateRegister(r), "", "look-alikes");
  // Missing fields are named first; the characters are refused before the signature is looked at.
  r = registerRequest(key, "relay-1");
  // The name holds a control character and publicUrl is missing. The required-field message wins.
  r.name = "\n";
  r.publicUrl.clear();
  expectOutcome(validateRegister(r), "id, name, and publicUrl are required", "required first");
  r = registerRequest(key, "relay-1");
  // Appended without re-signing, yet the character refusal is reported, not a signature error.
  r.name += "\n";
  expectOutcome(validateRegister(r), "name holds a control character", "unsigned change");
}

TEST(RulesReceiptTexts, ClientKeyAndTargetHoldNoControlCharacter) {
  const TestKey relay = TestKey::make();
  // The unchanged receipt passes, so each refusal below comes from the inserted character.
  EXPECT_TRUE(checkReceiptTexts(receipt(relay, "r1", "s1", kTimestamp)));
  for (const std::string& cc : kControlCharacters) {
    auto r = receipt(relay, "r1", "s1", kTimestamp);
    // One character goes at the end of the key and one at the start of the target, so both edges
    // of a text are covered.
    r.clientPubKey += cc;
    expectOutcome(checkReceiptTexts(r), "clientPubKey holds a control character", "key");
    r = receipt(relay, "r1", "s1", kTimestamp);
    r.target.insert(0, cc);
    expectOutcome(checkReceiptTexts(r), "target holds a control character", "target");
  }
}

TEST(RulesValidate, HeartbeatChecksFieldsThenTheRegisteredKey) {
  const TestKey key = TestKey::make();
  const TestKey other = TestKey::make();
  // There is no public key among the required texts: the key to verify against is passed in by the
  // caller at 367.
  const std::string proof = "signature and timestamp are required";
  using R = protocol::HeartbeatRequest;
  std::vector<Case<R>> cases = {
      {"valid", [](R&) {}, true, ""},
      {"no signature", [](R& r) { r.signature.clear(); }, false, proof},
      {"zero timestamp", [](R& r) { r.timestamp = 0; }, true, proof},
      {"counters changed after signing", [](R& r) { r.bytesIn += 1; }, false, kBadSignature},
      {"counters above 2^63", [](R& r) { r.bytesOut = 18446744073709551615ULL; }, true, ""},
      {"signed by another key", [&](R& r) { signWith(other, r); }, false, kBadSignature},
  };
  for (const auto& c : cases) {
    R r = heartbeatRequest(key, "relay-1", 10, 20, 3);
    c.change(r);
    if (c.resign) signWith(key, r);
    // key.pub stands for the key on record. A request signed by any other key fails verification.
    expectOutcome(validateHeartbeat(key.pub, r), c.want, c.label);
  }
}

TEST(RulesValidate, CreateSessionRequiresFieldsAndTheClientsOwnSignature) {
  const TestKey client = TestKey::make();
  const TestKey other = TestKey::make();
  const std::string required = "clientPublicKey, clientWireGuardPublicKey, signature, and timestamp are required";
  using R = protocol::CreateSessionRequest;
  std::vector<Case<R>> cases = {
      {"valid", [](R&) {}, true, ""},
      {"no client key", [](R& r) { r.clientPublicKey.clear(); }, false, required},
      {"no WireGuard key", [](R& r) { r.clientWireGuardPublicKey.clear(); }, true, required},
      {"no signature", [](R& r) { r.signature.clear(); }, false, required},
      {"zero timestamp", [](R& r) { r.timestamp = 0; }, true, required},
      // Base64 skips line breaks, so this key still verifies; its receipts could not be paid.
      {"client key with a line break", [](R& r) { r.clientPublicKey.insert(8, "\n"); }, true,
       "clientPublicKey holds a control character"},
      {"preference added after signing", [](R& r) { r.preferredRegion = "eu"; }, false, kBadSignature},
      {"another key's signature", [&](R& r) { r.signature = other.sign(protocol::CreateSessionMessage(r)); }, false,
       kBadSignature},
  };
  // Rows without resign keep the original signature, so they test a request changed after signing
  // or a missing signature.
  for (const auto& c : cases) {
    R r = sessionRequest(client);
    c.change(r);
    if (c.resign) signWith(client, r);
    expectOutcome(validateCreateSession(r), c.want, c.label);
  }
  // Why the client key's characters are checked: its signature alone would pass.
  R broken = sessionRequest(client);
  // Inserts CR LF and re-signs. Verify still accepts, so only the character rule stops such a key.
  broken.clientPublicKey.insert(8, "\r\n");
  signWith(client, broken);
  EXPECT_TRUE(identity::Verify(broken.clientPublicKey, protocol::CreateSessionMessage(broken), broken.signature));
}

TEST(RulesValidate, StakeDeclarationRefusalsInOrder) {
  const TestKey key = TestKey::make();
  const TestKey other = TestKey::make();
  const std::string required = "relayId, solanaWallet, tokenMint, and amountRaw are required";
  const std::string proof = "signature and timestamp are required";
  const std::string amount = "amount must be a non-negative integer raw token amount";
  const std::string tooShort = "solana address must be 32 to 44 base58 characters";
  using R = protocol::StakeDeclaration;
  // These rows pin the order of refusals: required fields, then signature and timestamp presence,
  // then wallet, then mint, then amount, then the signature itself.
  std::vector<Case<R>> cases = {
      {"valid", [](R&) {}, true, ""},
      {"zero amount", [](R& r) { r.amountRaw = "0"; }, true, ""},
      {"no relayId", [](R& r) { r.relayId.clear(); }, true, required},
      {"no wallet", [](R& r) { r.solanaWallet.clear(); }, true, required},
      {"no mint", [](R& r) { r.tokenMint.clear(); }, true, required},
      {"no amount", [](R& r) { r.amountRaw.clear(); }, true, required},
      {"required before proof",
       [](R& r) {
         // The amount and timestamp are both missing; the required-field message wins.
         r.amountRaw.clear();
         r.timestamp = 0;
       },
       false, required},
      {"no signature", [](R& r) { r.signature.clear(); }, false, proof},
      {"zero timestamp", [](R& r) { r.timestamp = 0; }, true, proof},
      {"proof before addresses",
       [](R& r) {
         // The bad wallet and missing signature together give the proof message, so presence of
         // the proof is checked before addresses.
         r.solanaWallet = "short";
         r.signature.clear();
       },
       false, proof},
      {"bad wallet", [](R& r) { r.solanaWallet = "short"; }, true, tooShort},
      {"wallet checked before mint",
       [](R& r) {
         // A mint of 44 '0's would fail on its character, but the short wallet is reported first.
         r.solanaWallet = "short";
         r.tokenMint = std::string(44, '0');
       },
       true, tooShort},
      {"bad mint", [](R& r) { r.tokenMint = "short"; }, true, tooShort},
      {"addresses before amount",
       [](R& r) {
         // The bad mint and negative amount together give the address message, so addresses are
         // checked before the amount.
         r.tokenMint = "short";
         r.amountRaw = "-5";
       },
       true, tooShort},
      {"negative amount", [](R& r) { r.amountRaw = "-5"; }, true, amount},
      {"amount before signature", [](R& r) { r.amountRaw = "-5"; }, false, amount},
      {"transaction text is not examined", [](R& r) { r.stakeTxSignature = "anything at all"; }, true, ""},
      {"status and createdAt are not signed",
       [](R& r) {
         // Changed without re-signing yet still accepted, so these two fields are outside the
         // signed message.
         r.status = "x";
         r.createdAt = "y";
       },
       false, ""},
      {"amount changed after signing", [](R& r) { r.amountRaw = "1001"; }, false, kBadSignature},
      {"signed by another key", [&](R& r) { signWith(other, r); }, false, kBadSignature},
  };
  for (const auto& c : cases) {
    R d = stakeDeclaration(key, "relay-1");
    c.change(d);
    if (c.resign) signWith(key, d);
    expectOutcome(validateStakeDeclaration(key.pub, d), c.want, c.label);
  }

  R badChar = stakeDeclaration(key, "relay-1");
  // 43 '1's then '0'. The length passes, and base58 has no '0', so the character check names it.
  badChar.tokenMint = std::string(43, '1') + "0";
  signWith(key, badChar);
  auto s = validateStakeDeclaration(key.pub, badChar);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "solana address contains invalid base58 character '0'");
}

TEST(RulesValidate, ActivateAndCloseRequiredFields) {
  const std::string activate = "sessionId, relayId, signature, and timestamp are required";
  const std::string close = "sessionId, signature, and timestamp are required";
  // Each lambda below removes one required field from this complete request. Any single gap gives
  // the same combined message.
  const protocol::ActivateSessionRequest a{"s", "r", 1, "sig"};
  expectOutcome(requireActivateFields(a), "", "activate complete");
  for (auto change : std::vector<std::function<void(protocol::ActivateSessionRequest&)>>{
           [](auto& r) { r.sessionId.clear(); }, [](auto& r) { r.relayId.clear(); },
           [](auto& r) { r.signature.clear(); }, [](auto& r) { r.timestamp = 0; }}) {
    auto r = a;
    change(r);
    expectOutcome(requireActivateFields(r), activate, "activate");
  }
  // A timestamp of -1 counts as present; only zero is treated as missing.
  const protocol::CloseSessionRequest c{"s", -1, "sig"};
  expectOutcome(requireCloseFields(c), "", "close complete");
  for (auto change : std::vector<std::function<void(protocol::CloseSessionRequest&)>>{
           [](auto& r) { r.sessionId.clear(); }, [](auto& r) { r.signature.clear(); },
           [](auto& r) { r.timestamp = 0; }}) {
    auto r = c;
    change(r);
    expectOutcome(requireCloseFields(r), close, "close");
  }
}

// Builds a relay whose endpoint is the id with ":51820" and whose key is "wg-" plus the id, unless
// either is switched off.
Relay relay(std::string id, std::string region, std::string status = "online", bool wgKey = true,
            bool wgEndpoint = true) {
  Relay r;
  r.id = std::move(id);
  r.region = std::move(region);
  r.status = std::move(status);
  if (wgKey) r.wireGuardPublicKey = "wg-" + r.id;
  if (wgEndpoint) r.wireGuardEndpoint = r.id + ":51820";
  return r;
}

TEST(RulesSelectRelay, SmallestEligibleIdWithHardFilters) {
  // Deliberately unsorted; "C" sorts before the lower-case ids byte-wise.
  const std::vector<Relay> relays = {
      relay("c", "us"),
      relay("b", "eu"),
      relay("a", "eu", "online", true, false),  // no WireGuard endpoint
      relay("d", "us", "offline"),
      relay("e", "us", "online", false, true),  // no WireGuard key
      relay("C", "ap"),
      relay("\xc3\xa9", "xx"),  // a high byte sorts after every ASCII letter
      relay("z", "xx"),
  };
  struct {
    std::string preferredRelayId, preferredRegion, want;  // want empty: no eligible relay
  } cases[] = {
      {"", "", "C"},   {"a", "", ""},    {"c", "", "c"}, {"d", "", ""},    {"", "us", "c"}, {"", "eu", "b"},
      {"c", "eu", ""}, {"b", "eu", "b"}, {"", "EU", ""}, {"", "mars", ""}, {"zz", "", ""},  {"", "xx", "z"},
  };
  // With no preference the smallest eligible id wins: "C" is 0x43, below every lower-case letter.
  // A preferred id that is ineligible ("a", "d") or absent ("zz") gives no relay, not another one.
  // "c" with region "eu" fails because both filters must hold. Regions match exactly, so "EU"
  // finds nothing, and for "xx", "z" beats the high-byte id.
  for (const auto& c : cases) {
    protocol::CreateSessionRequest req;
    req.preferredRelayId = c.preferredRelayId;
    req.preferredRegion = c.preferredRegion;
    auto got = selectRelay(relays, req);
    std::string label = "relay=" + c.preferredRelayId + " region=" + c.preferredRegion;
    if (c.want.empty()) {
      ASSERT_FALSE(got) << label << " got " << got->id;
      EXPECT_EQ(got.error().message(), "no eligible relay available") << label;
    } else {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(got->id, c.want) << label;
      // The chosen relay is returned whole, endpoint included.
      EXPECT_EQ(got->wireGuardEndpoint, c.want + ":51820") << label;
    }
  }

  // Only "b" advertises an endpoint, though "a" sorts first.
  const std::vector<Relay> two = {relay("b", "eu"), relay("a", "eu", "online", true, false)};
  // Eligibility is applied before ordering, so a smaller id without an endpoint is skipped.
  EXPECT_EQ(selectRelay(two, {})->id, "b");
  // An empty list gives the no-eligible-relay error.
  EXPECT_FALSE(selectRelay(std::vector<Relay>{}, {}));
}

Session session(std::string address, std::string status) {
  Session s;
  s.clientAddress = std::move(address);
  s.status = std::move(status);
  return s;
}

TEST(RulesAllocateAddress, LowestFreeAddressAndExhaustion) {
  std::vector<Session> all;
  // Fills addresses 2 through 254 with allocated sessions, 253 in all, leaving none free.
  for (int n = 2; n <= 254; ++n) all.push_back(session("10.66.0." + std::to_string(n) + "/32", "allocated"));

  struct {
    std::string label;
    std::vector<Session> sessions;
    std::string want;  // empty: exhausted
  } cases[] = {
      {"empty store", {}, "10.66.0.2/32"},
      {"closed address is reused lowest first",
       {session("10.66.0.2/32", "active"), session("10.66.0.3/32", "closed"), session("10.66.0.4/32", "allocated")},
       "10.66.0.3/32"},
      {"closed and open session on one address",
       {session("10.66.0.2/32", "closed"), session("10.66.0.2/32", "active")},
       "10.66.0.3/32"},
      {"texts are compared exactly",
       {session("10.66.0.02/32", "active"), session("10.66.0.2", "active")},
       "10.66.0.2/32"},
      {"all 253 in use", all, ""},
  };
  for (const auto& c : cases) {
    auto got = allocateMemoryAddress(c.sessions);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().message(), "session address pool exhausted") << c.label;
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.want) << c.label;
    }
  }

  all[252].status = "closed";  // 10.66.0.254/32, the last one
  // Closing the last address frees it, so allocation reaches the end of the pool rather than
  // stopping early.
  EXPECT_EQ(allocateMemoryAddress(all).value(), "10.66.0.254/32");
}

TEST(RulesNewID, ThirtyTwoLowercaseHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // newID can fail, so its result is checked before the text is read.
    auto id = random::newID();
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(id->size(), 32u) << *id;
    for (char c : *id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  // A repeated id would leave the set smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RulesText, ValueOrDefaultAndTimeFormat) {
  EXPECT_EQ(valueOrDefault("", "unknown"), "unknown");
  // A single space counts as a value; only empty text takes the default.
  EXPECT_EQ(valueOrDefault(" ", "unknown"), " ");

  using namespace std::chrono;
  // Times print in whole seconds, rounded toward the past. 999 ms past a second still prints that
  // second, and -1 ms prints the last second before the epoch.
  struct {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{seconds{1741064767}}, "2025-03-04T05:06:07Z"},
      {system_clock::time_point{seconds{1741064767} + milliseconds{999}}, "2025-03-04T05:06:07Z"},
      {system_clock::time_point{seconds{1709251199}}, "2024-02-29T23:59:59Z"},
      {system_clock::time_point{milliseconds{-1}}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTime(c.t), c.want);
}

TEST(RulesFreshness, ClockSkewWindow) {
  using std::chrono::seconds;
  constexpr std::int64_t now = 1741064767;
  const std::string refused = "request timestamp outside allowed clock skew";
  struct {
    std::int64_t timestamp;
    seconds skew;
    bool ok;
  } cases[] = {
      {now, seconds(300), true},        {now - 300, seconds(300), true},  {now + 300, seconds(300), true},
      {now - 301, seconds(300), false}, {now + 301, seconds(300), false}, {1, seconds(300), false},
      {INT64_MIN, seconds(300), false}, {INT64_MAX, seconds(300), false}, {now - 86400, seconds(0), true},
      {0, seconds(300), true},  // left to the required-field rules
  };
  // The window includes its bounds: 300 s either way passes and 301 fails. Both int64 extremes are
  // refused. With zero skew a day-old timestamp is accepted, and timestamp 0 passes here because
  // the field rules refuse it.
  for (const auto& c : cases) {
    auto st = checkClockSkew(c.timestamp, now, c.skew);
    EXPECT_EQ(st.has_value(), c.ok) << c.timestamp;
    if (!st) {
      EXPECT_EQ(st.error().message(), refused);
    }
  }
}

TEST(RulesFreshness, ReceiptIdsNameTheirSession) {
  const std::pair<const char*, const char*> cases[] = {
      {"0123abcd-2", "0123abcd"},
      {"0123abcd-10", "0123abcd"},
      {"a-b-3", "a-b"},
      {"0123abcd", ""},
      {"0123abcd-", ""},
      {"-3", ""},
      {"x-3a", ""},
      {"x-+3", ""},
  };
  // The base is the text before the last '-' when only decimal digits follow it. Anything else
  // gives an empty base, as do "-" with nothing after it, an empty base, letters after the digits,
  // or a sign.
  for (const auto& [id, base] : cases) EXPECT_EQ(receiptSessionBase(id), base) << id;
}

TEST(RulesLengths, EachFieldHasItsBound) {
  protocol::RegisterRelayRequest r;
  // A default request passes because empty texts are within every bound.
  EXPECT_TRUE(checkTextLengths(r));
  // Each text sits exactly at its bound: 1024, 256 and 128 bytes pass, and one more name byte
  // fails.
  r.publicUrl = std::string(1024, 'u');
  r.name = std::string(256, 'n');
  r.id = std::string(128, 'i');
  EXPECT_TRUE(checkTextLengths(r));
  r.name += "n";
  EXPECT_EQ(checkTextLengths(r).error().message(), "name is too long");

  // A receipt's client key and target are bounded as the relay bounds them at the handshake.
  accounting::SessionReceipt receipt;
  // The bounds come from the protocol constants, so this test follows any change to them.
  receipt.clientPubKey = std::string(protocol::kMaxClientKeyBytes, 'k');
  receipt.target = std::string(protocol::kMaxTargetBytes, 't');
  EXPECT_TRUE(checkTextLengths(receipt));
  receipt.clientPubKey += "k";
  EXPECT_EQ(checkTextLengths(receipt).error().message(), "clientPubKey is too long");
  // Back within bound, so the next failure can only come from the target.
  receipt.clientPubKey.pop_back();
  receipt.target += "t";
  EXPECT_EQ(checkTextLengths(receipt).error().message(), "target is too long");

  protocol::StakeDeclaration d;
  // 100 digits pass and 101 fail.
  d.amountRaw = std::string(100, '1');
  EXPECT_TRUE(checkTextLengths(d));
  d.amountRaw += "1";
  EXPECT_EQ(checkTextLengths(d).error().message(), "amountRaw is too long");
}

}  // namespace
}  // namespace vorl::control
