#include "protocol/refusals.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/http.h"

namespace vorl::protocol {
namespace {

constexpr Refusal kAll[] = {
    Refusal::RelayNotRegistered, Refusal::RelayKeyMismatch,     Refusal::SessionNotFound,
    Refusal::SessionOtherRelay,  Refusal::ClosedNotActivatable, Refusal::NoEligibleRelay,
    Refusal::PoolExhausted,      Refusal::EpochExists,          Refusal::ClockSkew,
    Refusal::StaleRelayRequest,  Refusal::ReceiptOtherRelay,    Refusal::TooManySessions,
    Refusal::EpochNotFound,      Refusal::ReceiptNotInEpoch,
};

// What a receiver holds after the control plane answered `text` with `status`.
Error received(int status, const std::string& statusLine, const std::string& body) {
  http::Response response;
  response.status = status;
  response.statusLine = statusLine;
  response.body = body;
  return http::refusal(response);
}

// Each kind, made here or read back from an answer, is the same kind; the
// texts are distinct, so none reads back as another.
TEST(Refusals, EveryKindSurvivesTheWire) {
  std::set<std::string> texts;
  for (Refusal kind : kAll) {
    const std::string text(refusalText(kind));
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    texts.insert(text);

    const Error made = refusal(kind);
    EXPECT_EQ(made.message(), text);
    EXPECT_EQ(refusalOf(made), kind);
    EXPECT_EQ(refusalOf(Error::wrap("create session", made)), kind);

    // As the control plane writes it: the text and a line feed.
    const Error answer = received(400, "400 Bad Request", text + "\n");
    EXPECT_EQ(answer.message(), "400 Bad Request: " + text);
    EXPECT_EQ(http::statusOf(answer), 400);
    EXPECT_EQ(refusalOf(answer), kind);
    EXPECT_EQ(refusalOf(Error::wrap("heartbeat", answer)), kind);
  }
  EXPECT_EQ(texts.size(), std::size(kAll));
}

TEST(Refusals, OtherErrorsHaveNoKind) {
  const std::string text(refusalText(Refusal::RelayNotRegistered));
  struct Case {
    const char* label;
    Error error;
  };
  const Case cases[] = {
      // The same words, but not an answer of the control plane.
      {"local text", Error(text)},
      {"transport", Error::wrap("POST \"http://127.0.0.1:1/\"", Error(text))},
      // An answer that only holds the text, or words around it.
      {"longer answer", received(404, "404 Not Found", "error: " + text)},
      {"prefix of the text", received(404, "404 Not Found", text.substr(0, 5))},
      {"other refusal", received(400, "400 Bad Request", "id, name, and publicUrl are required")},
      {"empty answer", received(500, "500 Internal Server Error", "")},
  };
  for (const Case& c : cases) EXPECT_EQ(refusalOf(c.error), std::nullopt) << c.label;
}

}  // namespace
}  // namespace vorl::protocol
