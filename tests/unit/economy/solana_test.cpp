/*
 * Tests SolanaVerifier::VerifyStakeTransaction against canned getTransaction answers, mostly
 * served by RpcServer over loopback and a few returned by an injected httpClient. A Tx holds the
 * parts a test varies, and answer wraps them in a full JSON-RPC reply with slot 300000001;
 * transferChecked and balance build the parsed instructions and token balance entries. The cases
 * cover which instructions count, how a treasury narrows the candidates, wallet balance decreases,
 * failed transactions, RPC and decode errors, argument checks made before any call, deadlines and
 * cancellation, and a nesting limit on the answer.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/solana.h"
#include "rpc_server.h"

namespace vorl::economy {
namespace {

using Json = nlohmann::ordered_json;
using testing::Reply;
using testing::RpcServer;

// Addresses of the recorded answer in fixtures/transfer_checked_v0.json.
const std::string kWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
// kMint and kTreasury are the mint and destination in the fixture; kElsewhere stands for any other
// account.
const std::string kMint = "Fz8KqPm3WvRt6NbXc2JhYd9SaLk4Ue7GwTq5MrEo1Bn";
const std::string kTreasury = "9WzDXwBbmkg8ZTbNMqUxvQRAyrZzDsGYdLVL9zYtAWWM";
const std::string kElsewhere = "3Fz1mVh5kRkM6sWQeJY5p8oEnGQ7GxT4NnR8qQZp1a2b";
const std::string kSignature =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
// The SPL Token program id, set on every built instruction and balance.
const std::string kTokenProgram = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

// Reads the whole fixture file into a string, joined under the directory macro
// ECONOMY_FIXTURE_DIR.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ECONOMY_FIXTURE_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// kWallet signs as authority and kElsewhere is the source; uiAmount stays 1.5 whatever the amount,
// and the tests still see the raw amount text, so that text is the value read.
Json transferChecked(const std::string& destination, const std::string& amount, const std::string& mint = kMint) {
  return {{"parsed",
           {{"info",
             {{"authority", kWallet},
              {"destination", destination},
              {"mint", mint},
              {"source", kElsewhere},
              {"tokenAmount", {{"amount", amount}, {"decimals", 6}, {"uiAmount", 1.5}, {"uiAmountString", "1.5"}}}}},
            {"type", "transferChecked"}}},
          {"program", "spl-token"},
          {"programId", kTokenProgram},
          {"stackHeight", nullptr}};
}

// accountIndex pairs a pre balance with its post balance; the raw amount is repeated as
// uiAmountString.
Json balance(int index, const std::string& owner, const std::string& mint, const std::string& amount) {
  return {{"accountIndex", index},
          {"mint", mint},
          {"owner", owner},
          {"programId", kTokenProgram},
          {"uiTokenAmount", {{"amount", amount}, {"decimals", 6}, {"uiAmount", nullptr}, {"uiAmountString", amount}}}};
}

// Defaults give a successful transaction with no instructions and no balances.
struct Tx {
  Json instructions = Json::array();
  Json inner = Json::array();  // instruction lists, one per inner group
  Json pre = Json::array();
  Json post = Json::array();
  Json err = nullptr;
};

// Inner groups get their position as index; status is Ok when err is null and otherwise carries
// err, as a real answer does.
std::string answer(const Tx& tx) {
  Json groups = Json::array();
  for (std::size_t i = 0; i < tx.inner.size(); ++i) groups.push_back({{"index", i}, {"instructions", tx.inner[i]}});
  Json result = {
      {"blockTime", 1717171717},
      {"meta",
       {{"err", tx.err},
        {"fee", 5000},
        {"innerInstructions", groups},
        {"logMessages", Json::array()},
        {"preTokenBalances", tx.pre},
        {"postTokenBalances", tx.post},
        {"status", tx.err.is_null() ? Json{{"Ok", nullptr}} : Json{{"Err", tx.err}}}}},
      {"slot", 300000001},
      {"transaction",
       {{"message", {{"accountKeys", Json::array()}, {"instructions", tx.instructions}, {"recentBlockhash", "x"}}},
        {"signatures", {kSignature}}}},
      {"version", "legacy"},
  };
  return Json{{"jsonrpc", "2.0"}, {"result", result}, {"id", 1}}.dump();
}

class VerifierTest : public ::testing::Test {
 protected:
  // Replaces the answer for every later request, including those of the next verify calls.
  void serve(std::string body) { server.setReply(Reply{.body = std::move(body)}); }
  Result<StakeVerification> verify(const std::string& amount, const std::string& treasury = "",
                                   const Context& ctx = Context::background()) {
    // A new verifier per call, for the current endpoint and the treasury; an empty treasury means
    // none.
    SolanaVerifier v{server.url(), treasury, {}};
    return v.VerifyStakeTransaction(ctx, kSignature, kWallet, kMint, amount);
  }
  // The verifier's message when no counted transfer reaches the amount.
  static std::string notFound(const std::string& amount) {
    return "no finalized SPL token transfer found for wallet=" + kWallet + " mint=" + kMint + " amountRaw>=" + amount;
  }
  RpcServer server;
};

TEST_F(VerifierTest, RecordedTransferCheckedWithMemoIsVerified) {
  serve(fixture("transfer_checked_v0.json"));
  // The fixture passes both with no treasury and with the fixture's treasury as destination, at
  // exactly 250000000.
  for (const std::string& treasury : {std::string(), kTreasury}) {
    auto got = verify("250000000", treasury);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->status, "verified");
    EXPECT_EQ(got->observedAmountRaw, "250000000");
    EXPECT_EQ(got->slot, 271834567u);
  }
  auto more = verify("250000001");
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), notFound("250000001"));
  // A treasury that is not the destination: the balance decrease no longer counts.
  SolanaVerifier elsewhere{server.url(), kElsewhere, {}};
  auto wrong = elsewhere.VerifyStakeTransaction(Context::background(), kSignature, kWallet, kMint, "1");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), notFound("1"));

  // Four requests so far: two from the loop, one for 250000001 and one from the kElsewhere
  // verifier.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/rpc");
  EXPECT_EQ(requests[0].contentType, "application/json");
  // The exact request body: finalized commitment, jsonParsed encoding and version 0 transactions
  // allowed.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"getTransaction","params":[")" + kSignature +
                R"(",{"commitment":"finalized","encoding":"jsonParsed","maxSupportedTransactionVersion":0}]})");
}

TEST_F(VerifierTest, TreasuryCountsTheLargestSingleTransferIntoIt) {
  Tx tx;
  // Candidates are 50 and the inner 60 into the treasury, 500 elsewhere, and the wallet's balance
  // decrease of 1000 - 390 = 610.
  tx.instructions = {transferChecked(kTreasury, "50"), transferChecked(kElsewhere, "500")};
  tx.inner = {Json::array({transferChecked(kTreasury, "60")})};
  tx.pre = {balance(1, kWallet, kMint, "1000")};
  tx.post = {balance(1, kWallet, kMint, "390")};
  serve(answer(tx));

  // With a treasury, transfers into it are not summed: 50 + 60 = 110 would reach 100, but the
  // largest single one is 60.
  auto sum = verify("100", kTreasury);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().message(), notFound("100"));

  auto inner = verify("60", kTreasury);
  ASSERT_TRUE(inner.has_value()) << inner.error().message();
  EXPECT_EQ(inner->observedAmountRaw, "60");
  EXPECT_EQ(inner->slot, 300000001u);

  // Without a treasury every destination and the balance decrease count.
  auto any = verify("610");
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_EQ(any->observedAmountRaw, "610");
}

TEST_F(VerifierTest, BalanceDecreaseOfTheWalletsAccounts) {
  Tx tx;
  // Only the wallet's accounts in kMint count: 500 to 380 gives 120, the account missing after the
  // transaction gives its 40, the growing account adds 0, and indexes 4 and 5 have another owner
  // or mint; 120 + 40 = 160.
  tx.pre = {
      balance(1, kWallet, kMint, "500"),     balance(2, kWallet, kMint, "40"),  // closed by the transaction
      balance(3, kWallet, kMint, "10"),                                         // grows: adds nothing
      balance(4, kElsewhere, kMint, "9000"), balance(5, kWallet, kTokenProgram, "9000"),
  };
  tx.post = {
      balance(1, kWallet, kMint, "380"),
      balance(3, kWallet, kMint, "100"),
      balance(4, kElsewhere, kMint, "0"),
      balance(5, kWallet, kTokenProgram, "0"),
  };
  // A plain transfer names no mint and never counts.
  tx.instructions = {
      {{"parsed",
        {{"info", {{"amount", "1000"}, {"authority", kWallet}, {"destination", kTreasury}, {"source", kElsewhere}}},
         {"type", "transfer"}}},
       {"program", "spl-token"},
       {"programId", kTokenProgram}}};
  serve(answer(tx));

  auto got = verify("160");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->observedAmountRaw, "160");
  EXPECT_EQ(verify("161").error().message(), notFound("161"));
  // With a treasury the balance decrease is ignored and the plain transfer has no mint, so nothing
  // counts.
  EXPECT_EQ(verify("1", kTreasury).error().message(), notFound("1"));
}

TEST_F(VerifierTest, WhichInstructionsCount) {
  const Json base = transferChecked(kTreasury, "100");
  // Copies the recorded instruction and applies one change to it.
  auto with = [&](auto change) {
    Json ins = base;
    change(ins);
    return ins;
  };
  const struct {
    const char* name;
    Json instruction;
    bool counts;
  } cases[] = {
      {"as recorded", base, true},
      {"program id only", with([](Json& i) { i.erase("program"); }), true},
      {"program name only", with([](Json& i) { i.erase("programId"); }), true},
      {"owner instead of authority", with([](Json& i) {
         i["parsed"]["info"].erase("authority");
         i["parsed"]["info"]["owner"] = kWallet;
       }),
       true},
      {"plain amount text", with([](Json& i) {
         i["parsed"]["info"].erase("tokenAmount");
         i["parsed"]["info"]["amount"] = "100";
       }),
       true},
      {"another token program", with([](Json& i) {
         i["program"] = "spl-token-2022";
         i["programId"] = "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb";
       }),
       false},
      {"another type", with([](Json& i) { i["parsed"]["type"] = "approveChecked"; }), false},
      {"another mint", with([](Json& i) { i["parsed"]["info"]["mint"] = kElsewhere; }), false},
      {"another authority", with([](Json& i) { i["parsed"]["info"]["authority"] = kElsewhere; }), false},
      {"another destination", with([](Json& i) { i["parsed"]["info"]["destination"] = kElsewhere; }), false},
      {"amount not a number", with([](Json& i) { i["parsed"]["info"]["tokenAmount"]["amount"] = "1e2"; }), false},
      {"amount a JSON number", with([](Json& i) { i["parsed"]["info"]["tokenAmount"]["amount"] = 100; }), false},
      {"info not an object", with([](Json& i) { i["parsed"]["info"] = "x"; }), false},
      {"program not a text", with([](Json& i) { i["program"] = 7; }), false},
  };
  const Json memo = {
      {"parsed", "stake"}, {"program", "spl-memo"}, {"programId", "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr"}};
  const Json unparsed = {{"accounts", Json::array()},
                         {"data", "3DTZbgwsozUF"},
                         {"programId", "ComputeBudget111111111111111111111111111111"}};
  for (const auto& c : cases) {
    Tx tx;
    // The memo, the unparsed instruction and the bare number 42 sit around each case and must be
    // skipped without an error.
    tx.instructions = {memo, unparsed, c.instruction, 42};
    serve(answer(tx));
    auto got = verify("100", kTreasury);
    EXPECT_EQ(got.has_value(), c.counts) << c.name << ": " << (got ? "" : got.error().message());
  }
}

TEST_F(VerifierTest, FailedTransaction) {
  const struct {
    Json err;
    const char* text;
  } cases[] = {
      {Json::parse(R"({"InstructionError":[2,{"Custom":1}]})"),
       R"(stake transaction failed on-chain: {"InstructionError":[2,{"Custom":1}]})"},
      {"InsufficientFundsForFee", "stake transaction failed on-chain: InsufficientFundsForFee"},
      {Json::parse(R"({"z":1.5,"a":[true,null,"\u00e9"]})"),
       "stake transaction failed on-chain: {\"z\":1.5,\"a\":[true,null,\"\u00e9\"]}"},
  };
  for (const auto& c : cases) {
    Tx tx;
    tx.instructions = {transferChecked(kTreasury, "100")};
    tx.err = c.err;
    serve(answer(tx));
    auto got = verify("100");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.text);
  }
  // Without its status record the transaction may have failed: the transfer
  // in its message proves nothing.
  Tx tx;
  // The same transfer as in the cases above, with meta set to null in one answer and removed in
  // the other.
  tx.instructions = {transferChecked(kTreasury, "100")};
  Json withNull = Json::parse(answer(tx));
  withNull["result"]["meta"] = nullptr;
  Json without = withNull;
  without["result"].erase("meta");
  for (const Json& doc : {withNull, without}) {
    serve(doc.dump());
    auto got = verify("100", kTreasury);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "stake transaction status is not available");
  }
}

TEST_F(VerifierTest, AnswerErrors) {
  // About 5 MiB, more than the 4 MiB the verifier reads.
  const std::string huge = R"({"jsonrpc":"2.0","id":1,"result":{"slot":1,"meta":{"logMessages":[")" +
                           std::string(5 * 1024 * 1024, 'a') + R"("]}}})";
  const struct {
    Reply reply;
    std::string text;  // exact, or a prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {{.body = R"({"jsonrpc":"2.0","result":null,"id":1})"}, "stake transaction not found at finalized commitment"},
      {{.body = R"({"jsonrpc":"2.0","id":1})"}, "stake transaction not found at finalized commitment"},
      {{.body =
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid param: WrongSize"},"result":{"slot":1},"id":1})"},
       "solana rpc error -32602: Invalid param: WrongSize"},
      {{.status = 500, .reason = "Internal Server Error", .body = "oops\n"},
       "solana rpc returned 500 Internal Server Error: oops"},
      {{.status = 502, .reason = "Bad Gateway", .body = " <html>upstream down</html> "},
       "solana rpc returned 502 Bad Gateway: <html>upstream down</html>"},
      {{.body = R"({"jsonrpc":"2.0","result":"abc","id":1})"},
       "cannot decode solana transaction: result must be an object, got string"},
      {{.body = R"({"jsonrpc":"2.0","result":{"slot":-1},"id":1})"},
       "cannot decode solana transaction: slot must be an unsigned integer, got number"},
      {{.body = R"({"jsonrpc":"2.0","result":{"meta":{"preTokenBalances":[{"accountIndex":"1"}]}},"id":1})"},
       "cannot decode solana transaction: meta.preTokenBalances[0].accountIndex must be an unsigned integer, got "
       "string"},
      {{.body = "not json"}, "[json.exception.parse_error", true},
      {{.body = huge}, "[json.exception.parse_error", true},  // cut at 4 MiB, so it cannot decode
  };
  for (const auto& c : cases) {
    server.setReply(c.reply);
    auto got = verify("1");
    ASSERT_FALSE(got.has_value()) << c.text;
    if (c.prefix) {
      EXPECT_EQ(got.error().message().rfind(c.text, 0), 0u) << got.error().message().substr(0, 200);
      // Even for the huge answer, the parse error message stays short.
      EXPECT_LT(got.error().message().size(), 400u);  // the parser's excerpt of the answer is shortened
    } else {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

TEST_F(VerifierTest, ArgumentsAreCheckedBeforeAnyCall) {
  const struct {
    std::string wallet, mint, amount, signature, text;
  } cases[] = {
      {kWallet, kMint, "1", "", "stakeTxSignature is required for on-chain verification"},
      {"short", kMint, "1", kSignature, "solana address must be 32 to 44 base58 characters"},
      {kWallet, "0" + kMint.substr(1), "1", kSignature, "solana address contains invalid base58 character '0'"},
      {kWallet, kMint, "0", kSignature, "amountRaw must be a positive raw token amount for on-chain verification"},
      {kWallet, kMint, "ten", kSignature, "amountRaw must be a positive raw token amount for on-chain verification"},
  };
  SolanaVerifier v{server.url(), "", {}};
  for (const auto& c : cases) {
    auto got = v.VerifyStakeTransaction(Context::background(), c.signature, c.wallet, c.mint, c.amount);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.text);
  }
  // A blank endpoint turns the check off, whatever the arguments.
  for (const char* url : {"", " \t\n"}) {
    SolanaVerifier off{url, kTreasury, {}};
    auto got = off.VerifyStakeTransaction(Context::background(), "", "bad", "bad", "-1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, "declared");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VerifierTest, CallerDeadlineAndCancellationEndTheCall) {
  Reply silent;
  silent.silent = true;
  server.setReply(silent);
  // The silent server never answers, so the 200 ms deadline ends the call.
  auto late = verify("1", "", Context::withTimeout(Context::background(), std::chrono::milliseconds(200)));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message().ends_with(": context deadline exceeded")) << late.error().message();

  const Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // Two requests means this call's request has arrived, after the first call's; the server
    // handles the second connection only once the timed-out client has closed the first.
    if (server.waitForRequests(2, std::chrono::seconds(30))) ctx.cancel();
  });
  auto canceled = verify("1", "", ctx);
  canceller.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().message().ends_with(": context canceled")) << canceled.error().message();
}

TEST(SolanaVerifier, GivenClientGetsTheRequestAndTheCap) {
  http::Request seen;
  http::Options seenOptions;
  SolanaVerifier v;
  // The spaces around the URL are kept and the URL is passed as given.
  v.rpcURL = " https://rpc.example/ ";  // sent as configured
  v.httpClient = [&](const Context&, const http::Request& req, const http::Options& opts) -> Result<http::Response> {
    seen = req;
    seenOptions = opts;
    return http::Response{.status = 200, .statusLine = "200 OK", .body = R"({"result":null})"};
  };
  auto got = v.VerifyStakeTransaction(Context::background(), "sig\"<", kWallet, kMint, "1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "stake transaction not found at finalized commitment");
  EXPECT_EQ(seen.url, " https://rpc.example/ ");
  EXPECT_EQ(seen.method, "POST");
  // The body cap of 4194304 bytes is 4 MiB; the verifier sets no timeout for an injected client.
  EXPECT_EQ(seenOptions.maxBody, 4194304u);
  EXPECT_FALSE(seenOptions.timeout.has_value());  // the given client keeps its own settings
  EXPECT_EQ(seen.body, getTransactionRequestBody("sig\"<"));
  EXPECT_NE(seen.body.find(R"(["sig\"\u003c",)"), std::string::npos) << seen.body;
}

// The answer is outside input: nesting as deep as the size cap allows, in any
// value the check keeps or prints, ends in an error rather than a crash.
TEST(SolanaVerifier, DeeplyNestedAnswerIsRefused) {
  // A million brackets each way is 2 MB, under the 4 MiB cap, far past the 128-level limit.
  const std::size_t depth = 1'000'000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // The nesting sits in meta.err, in a transferChecked instruction's info, and in the error's
  // data.
  const std::string answers[] = {
      R"({"result":{"slot":1,"meta":{"err":)" + nested + "}}}",
      R"({"result":{"slot":1,"transaction":{"message":{"instructions":[{"program":"spl-token","parsed":{"type":"transferChecked","info":{"x":)" +
          nested + "}}}]}}}}",
      R"({"error":{"code":1,"message":"x","data":)" + nested + "}}",
  };
  for (const std::string& body : answers) {
    SolanaVerifier v;
    v.rpcURL = "http://127.0.0.1:1/";
    v.httpClient = [&](const Context&, const http::Request&, const http::Options&) -> Result<http::Response> {
      return http::Response{.status = 200, .statusLine = "200 OK", .body = body};
    };
    auto got = v.VerifyStakeTransaction(Context::background(), kSignature, kWallet, kMint, "1");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cannot decode solana rpc answer: nested deeper than 128 levels");
  }
}

}  // namespace
}  // namespace vorl::economy
