// What both ends of the handshake share: the line bound, the host:port rule
// for targets and the reading of a relay's refusal texts.

#include <gtest/gtest.h>

#include <string>

#include "common/hostport.h"
#include "protocol/bounds.h"
#include "protocol/framing.h"
#include "protocol/handshake.h"

namespace vorl::protocol {
namespace {

// `lineDecided` becomes true once the buffer holds a line feed or passes `kMaxLineBytes`. Exactly
// `kMaxLineBytes` bytes with no line feed is still undecided.
TEST(Handshake, LineIsDecidedByALineFeedOrItsBound) {
  EXPECT_FALSE(lineDecided(""));
  EXPECT_FALSE(lineDecided(std::string(kMaxLineBytes, 'x')));
  EXPECT_TRUE(lineDecided(std::string(kMaxLineBytes + 1, 'x')));
  EXPECT_TRUE(lineDecided("{}\nrest"));
}

// A target needs a non-empty host and a non-empty port. The port may be any text, such as "http"
// or "anyport". A host or port made only of spaces is refused, while spaces around other
// characters pass.
TEST(Target, HostPortForms) {
  struct Case {
    const char* target;
    bool valid;
  } cases[] = {
      {"example.com:443", true},
      {"1.2.3.4:80", true},
      {"[2001:db8::1]:443", true},
      {"[::1]:http", true},
      {"host:anyport", true},
      {"example.com", false},
      {":80", false},
      {"host:", false},
      {"  :80", false},
      {"host:  ", false},
      {"2001:db8::1:443", false},
      {"[2001:db8::1]", false},
      {"[::1]x:80", false},
      {"[::1]:80]", false},
      {"a[b:80", false},
      {"", false},
      {" h :1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validTarget(c.target), c.valid) << c.target;
}

// `splitHostPort` yields host and port, or an error of the form "address X: reason". An empty host
// or port is not an error here; `validTarget` refuses those. A bracketed host must be followed
// directly by a colon, and an unbracketed host with more than one colon counts as too many colons.
TEST(Target, SplitsWithExactErrors) {
  struct Case {
    const char* text;
    const char* host;  // or the error
    const char* port;  // null: an error
  } cases[] = {
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"[::1]:", "::1", ""},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:80", "", "80"},
      {"a:b:80", "address a:b:80: too many colons in address", nullptr},
      {"2001:db8::1", "address 2001:db8::1: too many colons in address", nullptr},
      {"host", "address host: missing port in address", nullptr},
      {"", "address : missing port in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1]x:80", "address [::1]x:80: missing port in address", nullptr},
      {"[::1]::80", "address [::1]::80: too many colons in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"a[b:80", "address a[b:80: unexpected '[' in address", nullptr},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address", nullptr},
      {"a]b:80", "address a]b:80: unexpected ']' in address", nullptr},
      {"[::1]:80]", "address [::1]:80]: unexpected ']' in address", nullptr},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.text);
    // A null port marks an error case, whose expected message is kept in the host field.
    if (c.port == nullptr) {
      ASSERT_FALSE(hp) << c.text;
      EXPECT_EQ(hp.error().message(), c.host);
    } else {
      ASSERT_TRUE(hp) << c.text << ": " << hp.error().message();
      EXPECT_EQ(hp->host, c.host) << c.text;
      EXPECT_EQ(hp->port, c.port) << c.text;
    }
  }
}

// Every refusal a relay writes reads back as its own kind, whatever the case.
TEST(Refusal, OwnTextsReadBackAsTheirKinds) {
  // `refusalKind` matches texts regardless of case, and also finds a known text inside a longer
  // dial error. Texts ending in the no-such-host or timed-out phrase map to `HostUnreachable`,
  // connection refused has its own kind, and any other dial error falls to `DialFailed`.
  struct Case {
    std::string text;
    HandshakeRefusal kind;
  } cases[] = {
      {std::string(kUnsupportedVersion), HandshakeRefusal::UnsupportedVersion},
      {std::string(kClientKeyRequired), HandshakeRefusal::ClientKeyRequired},
      {std::string(kBadTarget), HandshakeRefusal::BadTarget},
      {std::string(kTargetNotAllowed), HandshakeRefusal::TargetNotAllowed},
      {"Target Address Not Allowed", HandshakeRefusal::TargetNotAllowed},
      {std::string(kClientKeyInvalid), HandshakeRefusal::ClientKeyInvalid},
      {std::string(kTargetTooLong), HandshakeRefusal::TargetTooLong},
      {std::string(kTooManyConnections), HandshakeRefusal::TooManyConnections},
      {std::string(kConnectionLimit), HandshakeRefusal::ConnectionLimit},
      {std::string(kBadHandshake) + ": EOF", HandshakeRefusal::BadHandshake},
      {"dial tcp: lookup x.invalid: " + std::string(kNoSuchHost), HandshakeRefusal::HostUnreachable},
      {"dial tcp 192.0.2.1:80: " + std::string(kTimedOut), HandshakeRefusal::HostUnreachable},
      {"dial tcp 127.0.0.1:9: connect: connection refused", HandshakeRefusal::ConnectionRefused},
      {"dial tcp 127.0.0.1:9: connect: permission denied", HandshakeRefusal::DialFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalKind(c.text), c.kind) << c.text;
  // The `HandshakeRefusal` code compares equal only to its own value, and not to the same integer
  // in the generic category, so these codes live in a category of their own.
  const Error e(std::string(kTargetNotAllowed), HandshakeRefusal::TargetNotAllowed);
  EXPECT_EQ(e.code(), HandshakeRefusal::TargetNotAllowed);
  EXPECT_NE(e.code(), HandshakeRefusal::BadTarget);
  EXPECT_NE(e.code(), std::error_code(static_cast<int>(HandshakeRefusal::TargetNotAllowed), std::generic_category()));
}

// Bytes that could make two signed receipt texts read alike, and their neighbours that may stay.
TEST(ReceiptTexts, ControlCharactersAreFoundWhereverTheyStand) {
  // Control means bytes 0x00 to 0x1F, DEL, and U+0080 to U+009F as decoded UTF-8. A 0x80
  // continuation byte inside U+200B, or a lone lead byte 0xC2, is not a control.
  struct Case {
    std::string_view text;
    bool control;
  } cases[] = {
      {"", false},
      {"example.com:443", false},
      {std::string_view("a\0b", 3), true},
      {"a\nb", true},
      {"\r", true},
      {"\x1b[2J", true},
      {"\x1f", true},
      {" ~", false},
      {"\x7f", true},
      {"\xc2\x80", true},   // U+0080
      {"x\xc2\x9f", true},  // U+009F
      {"\xc2\xa0", false},  // U+00A0, no-break space
      {"\xc3\xa9t\xc3\xa9", false},
      {"\xe2\x80\x8b", false},  // U+200B: 80 as a continuation byte is no control
      {"\xc2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasControlCharacter(c.text), c.control) << testing::PrintToString(c.text);
  // The message is the field name followed by a fixed phrase.
  EXPECT_EQ(controlCharacterText("clientPubKey"), "clientPubKey holds a control character");
}

}  // namespace
}  // namespace vorl::protocol
