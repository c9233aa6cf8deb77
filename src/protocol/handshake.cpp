/*
 * Classifies what a relay says when it refuses a handshake, and checks handshake input.
 * refusalKind turns a refusal text into a HandshakeRefusal. make_error_code pairs that kind with
 * the category built here, so an Error can carry it. The category's message turns the kind back
 * into text, using the relay's own constants where one exists. lineDecided and validTarget are
 * stateless checks on received bytes and on a requested target.
 */
#include "protocol/handshake.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/hostport.h"
#include "common/text.h"
#include "protocol/framing.h"

namespace vorl::protocol {

namespace {

// True when any of the words occurs anywhere in text. The match is case-sensitive, so refusalKind
// lowercases first; an empty word list gives false.
bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

// The function-local static is built once, even when first calls race. Every call returns that
// same object, and error_category equality compares object identity.
const std::error_category& handshakeRefusalCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "relay refusal"; }
    std::string message(int kind) const override {
      // Any integer that is not a member of the enum falls out of the switch like DialFailed and
      // reads as "dial failed".
      switch (static_cast<HandshakeRefusal>(kind)) {
        case HandshakeRefusal::BadHandshake:
          return std::string(kBadHandshake);
        case HandshakeRefusal::UnsupportedVersion:
          return std::string(kUnsupportedVersion);
        case HandshakeRefusal::ClientKeyRequired:
          return std::string(kClientKeyRequired);
        case HandshakeRefusal::BadTarget:
          return std::string(kBadTarget);
        case HandshakeRefusal::TargetNotAllowed:
          return std::string(kTargetNotAllowed);
        case HandshakeRefusal::ConnectionRefused:
          return "connection refused";
        case HandshakeRefusal::NetworkUnreachable:
          return "network unreachable";
        case HandshakeRefusal::HostUnreachable:
          return "host unreachable";
        case HandshakeRefusal::ClientKeyInvalid:
          return std::string(kClientKeyInvalid);
        case HandshakeRefusal::TargetTooLong:
          return std::string(kTargetTooLong);
        case HandshakeRefusal::TooManyConnections:
          return std::string(kTooManyConnections);
        case HandshakeRefusal::ConnectionLimit:
          return std::string(kConnectionLimit);
        case HandshakeRefusal::DialFailed:
          break;
      }
      return "dial failed";
    }
  };
  static const Category category;
  return category;
}

// Only ASCII capitals are folded. Exact matches against the relay's own texts win first, then
// substrings are tried in order. So "Connection Refused: timed out" is ConnectionRefused, and "bad
// handshake: timed out" is HostUnreachable, because the prefix test comes last.
HandshakeRefusal refusalKind(std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto [said, kind] : {std::pair{kUnsupportedVersion, HandshakeRefusal::UnsupportedVersion},
                            std::pair{kClientKeyRequired, HandshakeRefusal::ClientKeyRequired},
                            std::pair{kBadTarget, HandshakeRefusal::BadTarget},
                            std::pair{kTargetNotAllowed, HandshakeRefusal::TargetNotAllowed},
                            std::pair{kClientKeyInvalid, HandshakeRefusal::ClientKeyInvalid},
                            std::pair{kTargetTooLong, HandshakeRefusal::TargetTooLong},
                            std::pair{kTooManyConnections, HandshakeRefusal::TooManyConnections},
                            std::pair{kConnectionLimit, HandshakeRefusal::ConnectionLimit}}) {
    if (text == said) return kind;
  }
  if (mentions(text, {"refused"})) return HandshakeRefusal::ConnectionRefused;
  if (mentions(text, {"network is unreachable", "network unreachable"})) return HandshakeRefusal::NetworkUnreachable;
  // The word "timeout" also matches kTimedOut ("i/o timeout") as a substring.
  if (mentions(text, {"host is unreachable", "host unreachable", "no route to host", kNoSuchHost, "not found",
                      "not known", "timed out", "timeout"})) {
    return HandshakeRefusal::HostUnreachable;
  }
  if (text.starts_with(kBadHandshake)) return HandshakeRefusal::BadHandshake;
  return HandshakeRefusal::DialFailed;
}

// A line feed anywhere decides the line. Without one, exactly kMaxLineBytes bytes is still
// undecided, and one more byte decides it.
bool lineDecided(std::string_view received) {
  return received.size() > kMaxLineBytes || received.find('\n') != std::string_view::npos;
}

// Blank means empty after trimming, so "host:443" passes while "host: " or " :443" fails. Text
// that splitHostPort cannot split fails too.
bool validTarget(std::string_view text) {
  auto hp = splitHostPort(text);
  return hp && !text::trim(hp->host).empty() && !text::trim(hp->port).empty();
}

}  // namespace vorl::protocol
