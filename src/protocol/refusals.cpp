/*
 * Holds the one table that ties each Refusal to its exact text, and builds the std::error_code
 * support on it. refusal() makes an Error whose message is the table text and whose code is the
 * kind. refusalOf reverses either route: by code for errors made here, or by exact text for HTTP
 * answers. Every lookup is a linear scan of the short table.
 */
#include "protocol/refusals.h"

#include <string>

#include "common/http.h"

namespace vorl::protocol {

namespace {

struct Entry {
  Refusal kind;
  std::string_view text;
};

// The only place these texts are written.
constexpr Entry kRefusals[] = {
    {Refusal::RelayNotRegistered, "relay not registered"},
    {Refusal::RelayKeyMismatch, "relay id already belongs to a different public key"},
    {Refusal::SessionNotFound, "session not found"},
    {Refusal::SessionOtherRelay, "session belongs to a different relay"},
    {Refusal::ClosedNotActivatable, "closed session cannot be activated"},
    {Refusal::NoEligibleRelay, "no eligible relay available"},
    {Refusal::PoolExhausted, "session address pool exhausted"},
    {Refusal::EpochExists, "reward epoch already exists"},
    {Refusal::ClockSkew, "request timestamp outside allowed clock skew"},
    {Refusal::StaleRelayRequest, "stale relay request"},
    {Refusal::ReceiptOtherRelay, "session belongs to another relay"},
    {Refusal::TooManySessions, "too many open sessions for this client"},
    {Refusal::EpochNotFound, "epoch not found"},
    {Refusal::ReceiptNotInEpoch, "receipt not in epoch"},
    {Refusal::ReceiptAfterEpoch, "receipt arrived after its epoch was created"},
    {Refusal::ReceiptStartsAfterEnd, "receipt starts after it ends"},
    {Refusal::ReceiptInFuture, "receipt ends beyond the allowed clock skew in the future"},
    {Refusal::ReceiptTooOld, "receipt ended longer ago than the control plane accepts"},
    {Refusal::ReceiptTooFast, "receipt bytes exceed the most its duration allows"},
    {Refusal::EpochWindowOpen, "epoch window has not closed yet"},
    {Refusal::StakeTxTaken, "stake transaction already declared by another relay"},
};

// Finds an entry by the enum's integer value. Values with no entry, such as 0 (the enum starts at
// 1), give nullptr.
const Entry* entryOf(int value) {
  for (const Entry& e : kRefusals) {
    if (static_cast<int>(e.kind) == value) return &e;
  }
  return nullptr;
}

}  // namespace

const std::error_category& refusalCategory() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "control refusal"; }
    // Values with no entry read as "unknown refusal" rather than as empty text.
    std::string message(int value) const override {
      const Entry* e = entryOf(value);
      return e != nullptr ? std::string(e->text) : "unknown refusal";
    }
  };
  static const Category category;
  return category;
}

std::error_code make_error_code(Refusal kind) { return {static_cast<int>(kind), refusalCategory()}; }

// Empty for a kind missing from the table, so refusal() would then carry an empty message.
std::string_view refusalText(Refusal kind) {
  const Entry* e = entryOf(static_cast<int>(kind));
  return e != nullptr ? e->text : std::string_view{};
}

Error refusal(Refusal kind) { return Error(std::string(refusalText(kind)), make_error_code(kind)); }

// Walks e and then each cause in turn, and the first link in this category returns its code
// directly. Links in http::statusCategory must match a table text exactly, case included, so
// "Session not found" matches nothing. Links of any other category are passed over, and the walk
// goes on to their causes.
std::optional<Refusal> refusalOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->code().category() == refusalCategory()) return static_cast<Refusal>(p->code().value());
    if (p->code().category() != http::statusCategory()) continue;
    for (const Entry& entry : kRefusals) {
      if (p->message() == entry.text) return entry.kind;
    }
  }
  return std::nullopt;
}

}  // namespace vorl::protocol
