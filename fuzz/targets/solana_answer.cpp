// The on-chain stake check fed the RPC answer directly through the
// verifier's HTTP client hook, so no request leaves the process.
//
// Input: one line "amount treasury wallet mint signature" (space separated;
// a missing field or "-" takes the default, the treasury's default is none),
// then the answer body.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "economy/amount.h"
#include "economy/solana.h"
#include "fuzz_check.h"

namespace {

using namespace vorl;

constexpr std::string_view kWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
constexpr std::string_view kMint = "Fz8KqPm3WvRt6NbXc2JhYd9SaLk4Ue7GwTq5MrEo1Bn";
constexpr std::string_view kSignature =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (out.size() < 5) {
    const std::size_t cut = line.find(' ');
    out.push_back(line.substr(0, cut));
    if (cut == std::string_view::npos) break;
    line.remove_prefix(cut + 1);
  }
  return out;
}

std::string_view pick(const std::vector<std::string_view>& f, std::size_t i, std::string_view def) {
  return i < f.size() && f[i] != "-" && !f[i].empty() ? f[i] : def;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view params = input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  const auto f = fields(params);
  const std::string_view amount = pick(f, 0, "1");
  const std::string_view treasury = pick(f, 1, "");
  const std::string_view wallet = pick(f, 2, kWallet);
  const std::string_view mint = pick(f, 3, kMint);
  const std::string_view signature = pick(f, 4, kSignature);

  bool asked = false;
  economy::SolanaVerifier verifier;
  verifier.rpcURL = "http://rpc.invalid/";
  verifier.httpClient = [&](const Context&, const http::Request& request,
                            const http::Options&) -> Result<http::Response> {
    asked = true;
    // The signature is outside input too: the request must stay valid JSON.
    const auto sent = nlohmann::json::parse(request.body, nullptr, false);
    fuzz::require(!sent.is_discarded() && sent.is_object() && sent.value("method", "") == "getTransaction",
                  "the getTransaction request is not valid JSON", request.body);
    http::Response response;
    response.status = 200;
    response.statusLine = "200 OK";
    response.body = std::string(body);
    return response;
  };

  const auto verify = [&](std::string_view treasuryAccount) {
    verifier.stakeTreasury = std::string(treasuryAccount);
    return verifier.VerifyStakeTransaction(Context::background(), signature, wallet, mint, amount);
  };
  auto verdict = verify(treasury);
  if (!verdict) return 0;
  fuzz::require(asked, "a stake was judged without asking the chain");
  fuzz::require(verdict->status == economy::kStakeVerified, "a checked stake is not verified", verdict->status);
  const auto observed = economy::parseAmount(verdict->observedAmountRaw);
  const auto declared = economy::parseAmount(amount);
  fuzz::require(observed && economy::canonicalAmount(*observed) == verdict->observedAmountRaw,
                "the observed amount is not canonical", verdict->observedAmountRaw);
  fuzz::require(declared && *observed >= *declared && !declared->is_zero(),
                "a stake was verified below the declared amount", verdict->observedAmountRaw);
  // Naming a treasury only narrows the evidence: without one the same answer
  // proves at least as much.
  if (!treasury.empty()) {
    auto open = verify("");
    fuzz::require(open.has_value() && economy::parseAmount(open->observedAmountRaw) >= observed,
                  "a stake proven into the treasury is not proven without one");
  }
  return 0;
}
