// A tunnel request refused because the control plane forgot the relay is
// tried once more after the relay registers again; nothing else is retried.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/refusals.h"
#include "tunnel/sessions.h"

namespace vorl::tunnel {
namespace {

using protocol::Refusal;

// Each case scripts the answers to successive calls and says whether a registration hook exists
// and whether it succeeds. It then checks how many calls and registrations whileRegistered made
// and which refusal, if any, it returned.
TEST(WhileRegistered, OnlyANotRegisteredRefusalRegistersAgainAndRetriesOnce) {
  struct Case {
    const char* name;
    std::vector<std::optional<Refusal>> answers;  // per call; nothing: accepted
    bool hook;
    bool registers;
    int calls;
    int registrations;
    std::optional<Refusal> result;
  };
  const Case cases[] = {
      {"accepted at once", {std::nullopt}, true, true, 1, 0, std::nullopt},
      {"registered again, then accepted", {Refusal::RelayNotRegistered, std::nullopt}, true, true, 2, 1, std::nullopt},
      {"registration fails", {Refusal::RelayNotRegistered}, true, false, 1, 1, Refusal::RelayNotRegistered},
      {"no way to register", {Refusal::RelayNotRegistered}, false, true, 1, 0, Refusal::RelayNotRegistered},
      {"other refusal", {Refusal::SessionNotFound}, true, true, 1, 0, Refusal::SessionNotFound},
      {"refused twice: one retry only",
       {Refusal::RelayNotRegistered, Refusal::RelayNotRegistered},
       true,
       true,
       2,
       1,
       Refusal::RelayNotRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    int registrations = 0;
    // The scripted answers are read with .at, so a call beyond the script throws instead of
    // reading past the end; the refused-twice case has two answers and expects exactly two calls.
    auto call = [&]() -> Status {
      const auto& answer = c.answers.at(static_cast<std::size_t>(calls++));
      if (answer) return protocol::fail(*answer);
      return {};
    };
    // Left empty when the case has no hook; whileRegistered must then return the
    // RelayNotRegistered refusal without registering.
    std::function<Status()> hook;
    if (c.hook) {
      hook = [&]() -> Status {
        ++registrations;
        // A failing hook still counts one registration, and the result stays the first
        // RelayNotRegistered refusal with no second call.
        if (!c.registers) return fail("connection refused");
        return {};
      };
    }
    auto st = whileRegistered(hook, call);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(registrations, c.registrations);
    if (c.result) {
      ASSERT_FALSE(st);
      // refusalOf must recover the original refusal code from the error that whileRegistered
      // returns.
      EXPECT_EQ(protocol::refusalOf(st.error()), c.result);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace vorl::tunnel
