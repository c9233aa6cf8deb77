#include "protocol/handshake.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/hostport.h"
#include "common/text.h"
#include "protocol/framing.h"

namespace vorl::protocol {

namespace {

bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

const std::error_category& refusalCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "relay refusal"; }
    std::string message(int kind) const override {
      switch (static_cast<Refusal>(kind)) {
        case Refusal::BadHandshake:
          return std::string(kBadHandshake);
        case Refusal::UnsupportedVersion:
          return std::string(kUnsupportedVersion);
        case Refusal::ClientKeyRequired:
          return std::string(kClientKeyRequired);
        case Refusal::BadTarget:
          return std::string(kBadTarget);
        case Refusal::TargetNotAllowed:
          return std::string(kTargetNotAllowed);
        case Refusal::ConnectionRefused:
          return "connection refused";
        case Refusal::NetworkUnreachable:
          return "network unreachable";
        case Refusal::HostUnreachable:
          return "host unreachable";
        case Refusal::DialFailed:
          break;
      }
      return "dial failed";
    }
  };
  static const Category category;
  return category;
}

Refusal refusalKind(std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto [said, kind] :
       {std::pair{kUnsupportedVersion, Refusal::UnsupportedVersion},
        std::pair{kClientKeyRequired, Refusal::ClientKeyRequired}, std::pair{kBadTarget, Refusal::BadTarget},
        std::pair{kTargetNotAllowed, Refusal::TargetNotAllowed}}) {
    if (text == said) return kind;
  }
  if (mentions(text, {"refused"})) return Refusal::ConnectionRefused;
  if (mentions(text, {"network is unreachable", "network unreachable"})) return Refusal::NetworkUnreachable;
  if (mentions(text, {"host is unreachable", "host unreachable", "no route to host", kNoSuchHost, "not found",
                      "not known", "timed out", "timeout"})) {
    return Refusal::HostUnreachable;
  }
  if (text.starts_with(kBadHandshake)) return Refusal::BadHandshake;
  return Refusal::DialFailed;
}

bool lineDecided(std::string_view received) {
  return received.size() > kMaxLineBytes || received.find('\n') != std::string_view::npos;
}

bool validTarget(std::string_view text) {
  auto hp = splitHostPort(text);
  return hp && !text::trim(hp->host).empty() && !text::trim(hp->port).empty();
}

}  // namespace vorl::protocol
