/*
 * Checks a declared stake against a finalized Solana transaction fetched over JSON-RPC.
 * VerifyStakeTransaction validates its inputs, and getTransaction posts the request, limits the
 * answer's size and nesting, parses it and unwraps the RPC envelope. decodeTransaction reads the
 * result into solanaTransaction, with strict type checks everywhere except instructions. The
 * evidence of a stake is the largest of the wallet's balance decrease in the mint (counted only
 * when there is no treasury) and any single matching parsed transfer, and it must reach the
 * declared amount.
 */
#include "economy/solana.h"

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "economy/amount.h"
#include "economy/economy.h"
#include "protocol/codec.h"

namespace vorl::economy {

namespace {

using Json = nlohmann::ordered_json;  // keeps key order when an error value is printed

// Passed as the HTTP body limit, so the answer and everything built from it stay within 4 MiB.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// Applied only when no httpClient is injected; an injected client receives the options without
// this timeout.
constexpr std::chrono::milliseconds kDefaultTimeout{15000};
constexpr std::string_view kTokenProgramId = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

struct solanaTokenBalance {
  // Index of the token account within the transaction; the balance tables pair pre and post
  // records by this index.
  std::uint64_t accountIndex = 0;
  std::string mint;
  std::string owner;
  std::string amount;  // uiTokenAmount.amount
};

struct solanaInstruction {
  std::string program;
  std::string programId;
  std::string type;  // parsed.type
  // Read leniently later with getString, so a field of the wrong type simply fails to match.
  Json info;         // parsed.info, always an object
};

struct solanaTransaction {
  std::uint64_t slot = 0;
  bool hasMeta = false;  // the status record; without it success is unknown
  Json err;              // null when the transaction succeeded
  std::vector<solanaTokenBalance> preTokenBalances;
  std::vector<solanaTokenBalance> postTokenBalances;
  // Top-level instructions first, then every inner group in order.
  std::vector<solanaInstruction> instructions;
};

// ---- typed reading of the answer ----
// null or a missing key reads as the zero value; any other type mismatch
// fails the decoding, except inside an instruction (see readInstruction).

struct DecodeError {
  // Thrown by the typed readers below and caught only in decodeTransaction, which turns it into a
  // failed Result.
  std::string message;
};

// Names the full path of the bad value, such as meta.preTokenBalances[2].owner, and the JSON type
// found there.
std::string typeMismatch(std::string_view path, std::string_view expected, const Json& got) {
  return fmt::format("cannot decode solana transaction: {} must be {}, got {}", path, expected, got.type_name());
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A null that is present is treated exactly like a missing key, which lets the readers return
  // zero values for both.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// nullptr for null/absent; throws DecodeError when not an object.
const Json* objectAt(const Json& obj, const char* key, const std::string& path) {
  const Json* v = member(obj, key);
  if (v && !v->is_object()) throw DecodeError{typeMismatch(path, "an object", *v)};
  return v;
}

const Json* arrayAt(const Json& obj, const char* key, const std::string& path) {
  const Json* v = member(obj, key);
  if (v && !v->is_array()) throw DecodeError{typeMismatch(path, "a list", *v)};
  return v;
}

std::string stringAt(const Json& obj, const char* key, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) throw DecodeError{typeMismatch(path, "a string", *v)};
  return v->get<std::string>();
}

std::uint64_t unsignedAt(const Json& obj, const char* key, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return 0;
  // Rejects negative numbers and floats, so a slot of -1 or 3.0 fails the decoding instead of
  // being converted.
  if (!v->is_number_unsigned()) throw DecodeError{typeMismatch(path, "an unsigned integer", *v)};
  return v->get<std::uint64_t>();
}

std::vector<solanaTokenBalance> readTokenBalances(const Json& meta, const char* key) {
  std::vector<solanaTokenBalance> out;
  const std::string path = fmt::format("meta.{}", key);
  const Json* list = arrayAt(meta, key, path);
  if (!list) return out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& b = (*list)[i];
    const std::string at = fmt::format("{}[{}]", path, i);
    if (b.is_null()) continue;  // a zero record matches no wallet
    if (!b.is_object()) throw DecodeError{typeMismatch(at, "an object", b)};
    solanaTokenBalance tb;
    tb.accountIndex = unsignedAt(b, "accountIndex", at + ".accountIndex");
    tb.mint = stringAt(b, "mint", at + ".mint");
    tb.owner = stringAt(b, "owner", at + ".owner");
    if (const Json* ui = objectAt(b, "uiTokenAmount", at + ".uiTokenAmount")) {
      // The amount stays text here; an empty or unparsable one reads as 0 when the balance tables
      // are built.
      tb.amount = stringAt(*ui, "amount", at + ".uiTokenAmount.amount");
    }
    out.push_back(std::move(tb));
  }
  return out;
}

// Instructions come in many shapes (a memo's `parsed` is a text, an
// unparsed one has only `data`); one of another shape simply never counts.
std::optional<solanaInstruction> readInstruction(const Json& ins) {
  if (!ins.is_object()) return std::nullopt;
  solanaInstruction out;
  // A program or programId that is not a string drops the whole instruction rather than failing
  // the transaction.
  for (auto [key, field] : {std::pair{"program", &out.program}, std::pair{"programId", &out.programId}}) {
    const Json* v = member(ins, key);
    if (!v) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  const Json* parsed = member(ins, "parsed");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* type = member(*parsed, "type");
  const Json* info = member(*parsed, "info");
  // An instruction counts only if it has a string type and an object info.
  if (!type || !type->is_string() || !info || !info->is_object()) return std::nullopt;
  out.type = type->get<std::string>();
  out.info = *info;
  return out;
}

void readInstructions(const Json& list, std::vector<solanaInstruction>& out) {
  for (const Json& ins : list) {
    if (auto parsed = readInstruction(ins)) out.push_back(std::move(*parsed));
  }
}

Result<solanaTransaction> decodeTransaction(const Json& result) {
  // A result that is not an object fails here directly; every later type error is thrown as
  // DecodeError and converted at the catch.
  if (!result.is_object()) {
    return fail(typeMismatch("result", "an object", result));
  }
  try {
    solanaTransaction tx;
    tx.slot = unsignedAt(result, "slot", "slot");
    const Json* meta = objectAt(result, "meta", "meta");
    // Top-level instructions are read before the inner groups, which gives the order that
    // solanaTransaction documents.
    if (const Json* tr = objectAt(result, "transaction", "transaction")) {
      if (const Json* msg = objectAt(*tr, "message", "transaction.message")) {
        if (const Json* list = arrayAt(*msg, "instructions", "transaction.message.instructions")) {
          readInstructions(*list, tx.instructions);
        }
      }
    }
    // Without meta, hasMeta stays false and both balance lists stay empty, and
    // VerifyStakeTransaction refuses such a transaction.
    if (meta) {
      tx.hasMeta = true;
      // member returns nullptr for a null err, so tx.err keeps its default null value, which marks
      // success.
      if (const Json* err = member(*meta, "err")) tx.err = *err;
      tx.preTokenBalances = readTokenBalances(*meta, "preTokenBalances");
      tx.postTokenBalances = readTokenBalances(*meta, "postTokenBalances");
      if (const Json* groups = arrayAt(*meta, "innerInstructions", "meta.innerInstructions")) {
        for (std::size_t i = 0; i < groups->size(); ++i) {
          const Json& g = (*groups)[i];
          const std::string at = fmt::format("meta.innerInstructions[{}]", i);
          if (g.is_null()) continue;
          if (!g.is_object()) throw DecodeError{typeMismatch(at, "an object", g)};
          if (const Json* list = arrayAt(g, "instructions", at + ".instructions")) {
            readInstructions(*list, tx.instructions);
          }
        }
      }
    }
    return tx;
  } catch (const DecodeError& e) {
    return fail(e.message);
  }
}

// ---- the RPC call ----

// The parser quotes the whole token it failed in, which for a cut answer is
// megabytes; the excerpt is shortened so the error stays a readable line.
std::string decoderMessage(const Json::exception& e) {
  constexpr std::string_view kMarker = "last read: '";
  constexpr std::size_t kExcerpt = 64;
  std::string message = e.what();
  const std::size_t at = message.find(kMarker);
  if (at == std::string::npos) return message;
  // Keeps 64 bytes of the quoted excerpt, and a message no longer than that plus one byte is
  // returned unchanged. Otherwise the cut steps back over UTF-8 continuation bytes so it never
  // splits a character, and an ellipsis and the closing quote are appended.
  std::size_t cut = at + kMarker.size() + kExcerpt;
  if (cut + 1 >= message.size()) return message;
  while (cut > at && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += "...'";
  return message;
}

// Values of the answer are copied and printed recursively, so an answer nested
// as deep as the size cap allows would exhaust the stack; real answers stay
// within a dozen levels.
constexpr std::size_t kMaxAnswerDepth = 128;

// Counts bracket depth on the raw bytes before parsing and skips string contents, so brackets
// inside text do not count. A backslash skips the byte after it, and a closer at depth zero is
// ignored. Reaching the 129th open level returns true; whether the text is valid JSON is left to
// the parser.
bool nestedTooDeep(std::string_view body) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxAnswerDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Result<solanaTransaction> getTransaction(const SolanaVerifier& v, const Context& ctx, std::string_view signature) {
  http::Request request;
  request.method = "POST";
  request.url = v.rpcURL;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = getTransactionRequestBody(signature);
  http::Options options;
  options.maxBody = kMaxAnswerBytes;

  Result<http::Response> sent = [&] {
    if (v.httpClient) return v.httpClient(ctx, request, options);
    options.timeout = kDefaultTimeout;
    return http::send(ctx, request, options);
  }();
  if (!sent) return fail(sent.error());
  const http::Response& response = *sent;

  if (response.status < 200 || response.status > 299) {
    // Uses the status line when there is one and the bare status code otherwise, and the body is
    // trimmed of surrounding white space.
    const std::string status = response.statusLine.empty() ? std::to_string(response.status) : response.statusLine;
    return fail(fmt::format("solana rpc returned {}: {}", status, trimSpace(response.body)));
  }

  // Runs before Json::parse, so an answer nested too deeply is refused before any of its values
  // are built.
  if (nestedTooDeep(response.body)) {
    return fail(fmt::format("cannot decode solana rpc answer: nested deeper than {} levels", kMaxAnswerDepth));
  }
  Json envelope;
  try {
    envelope = Json::parse(response.body);
  } catch (const Json::exception& e) {
    return fail(decoderMessage(e));
  }
  if (!envelope.is_object()) {
    return fail(fmt::format("cannot decode solana rpc answer: must be an object, got {}", envelope.type_name()));
  }
  // An error object always fails the call, even when a result is also present; its code and
  // message are optional and default to 0 and empty.
  if (const Json* error = member(envelope, "error")) {
    if (!error->is_object()) {
      return fail(fmt::format("cannot decode solana rpc answer: error must be an object, got {}", error->type_name()));
    }
    std::int64_t code = 0;
    if (const Json* c = member(*error, "code")) {
      // Accepts any signed integer, and unsigned ones only up to INT64_MAX: -32602 passes, while
      // 2^63 and 1.5 are refused.
      const bool fits = c->is_number_integer() && (!c->is_number_unsigned() || c->get<std::uint64_t>() <= INT64_MAX);
      if (!fits) {
        return fail(
            fmt::format("cannot decode solana rpc answer: error.code must be an integer, got {}", c->type_name()));
      }
      code = c->get<std::int64_t>();
    }
    std::string message;
    if (const Json* m = member(*error, "message")) {
      if (!m->is_string()) {
        return fail(
            fmt::format("cannot decode solana rpc answer: error.message must be a string, got {}", m->type_name()));
      }
      message = m->get<std::string>();
    }
    return fail(fmt::format("solana rpc error {}: {}", code, message));
  }
  const Json* result = member(envelope, "result");
  // A null result reads as missing, so both cases report the transaction as not found.
  if (!result) return fail("stake transaction not found at finalized commitment");
  return decodeTransaction(*result);
}

// ---- evidence ----

std::string getString(const Json& obj, const char* key) {
  // Lenient, unlike stringAt: a missing value or one that is not a string reads as empty instead
  // of failing.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string firstString(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string s = getString(obj, key);
    if (!s.empty()) return s;
  }
  return {};
}

std::optional<Amount> parsedStakeTransferAmount(const solanaInstruction& ins, std::string_view wallet,
                                                std::string_view mint, std::string_view treasury) {
  // The token program is recognised either by its parsed program name or by its program id.
  if (ins.program != "spl-token" && ins.programId != kTokenProgramId) return std::nullopt;
  if (ins.type != "transfer" && ins.type != "transferChecked") return std::nullopt;
  const Json& info = ins.info;
  // A plain transfer names no mint, so it cannot prove which token moved.
  if (getString(info, "mint") != mint) return std::nullopt;
  // The signer is taken from authority, or from owner when authority is absent or empty, and it
  // must equal the staking wallet.
  if (firstString(info, {"authority", "owner"}) != wallet) return std::nullopt;
  // An empty treasury accepts a transfer to any destination.
  if (!treasury.empty() && getString(info, "destination") != treasury) return std::nullopt;
  std::string amount = firstString(info, {"amount"});
  // The amount comes from info.amount, or else from info.tokenAmount.amount; if neither is
  // present, parseAmount refuses the empty text and the instruction proves nothing.
  if (amount.empty()) {
    auto it = info.find("tokenAmount");
    if (it != info.end() && it->is_object()) amount = firstString(*it, {"amount"});
  }
  return parseAmount(amount);
}

std::map<std::uint64_t, Amount> tokenBalancesByAccount(const std::vector<solanaTokenBalance>& balances,
                                                       std::string_view wallet, std::string_view mint) {
  std::map<std::uint64_t, Amount> table;
  for (const auto& b : balances) {
    if (b.owner != wallet || b.mint != mint) continue;
    // A repeated account index keeps its last record, and an unparsable amount reads as 0.
    table[b.accountIndex] = parseAmount(b.amount).value_or(Amount(0));
  }
  return table;
}

// An account present before and gone after was closed: its tokens left it,
// so it counts with a post amount of zero.
std::optional<Amount> tokenBalanceDecrease(const std::vector<solanaTokenBalance>& pre,
                                           const std::vector<solanaTokenBalance>& post, std::string_view wallet,
                                           std::string_view mint) {
  // Sums only decreases, account by account, and increases elsewhere do not offset them: before
  // {3: 100, 5: 40} and after {3: 30, 5: 60} give 70. An account that appears only in post is
  // ignored.
  const auto before = tokenBalancesByAccount(pre, wallet, mint);
  const auto after = tokenBalancesByAccount(post, wallet, mint);
  Amount sum = 0;
  for (const auto& [account, amount] : before) {
    auto it = after.find(account);
    const Amount postAmount = it == after.end() ? Amount(0) : it->second;
    if (amount > postAmount) sum += amount - postAmount;
  }
  // No decrease at all is reported as no evidence rather than as zero.
  if (sum.is_zero()) return std::nullopt;
  return sum;
}

// A string error is printed bare; any other value is dumped as JSON, with ordered_json keeping its
// key order.
std::string renderError(const Json& err) { return err.is_string() ? err.get<std::string>() : err.dump(); }

}  // namespace

std::string getTransactionRequestBody(std::string_view signature) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getTransaction","params":[)";
  // The signature becomes the first param; the second asks for finalized commitment and jsonParsed
  // encoding, which produce the parsed instructions read above.
  protocol::appendQuoted(body, signature);
  body += R"(,{"commitment":"finalized","encoding":"jsonParsed","maxSupportedTransactionVersion":0}]})";
  return body;
}

Result<StakeVerification> SolanaVerifier::VerifyStakeTransaction(const Context& ctx, std::string_view signature,
                                                                 std::string_view wallet, std::string_view mint,
                                                                 std::string_view amountRaw) const {
  // With no RPC URL, or one of only white space, the stake is returned as declared with no amount
  // and slot 0, and none of the other arguments is checked.
  if (trimSpace(rpcURL).empty()) return StakeVerification{kStakeDeclared, {}, 0};
  if (signature.empty()) return fail("stakeTxSignature is required for on-chain verification");
  if (auto ok = ValidateSolanaAddress(wallet); !ok) return fail(ok.error());
  if (auto ok = ValidateSolanaAddress(mint); !ok) return fail(ok.error());
  const auto declared = parseAmount(amountRaw);
  if (!declared || declared->is_zero()) {
    return fail("amountRaw must be a positive raw token amount for on-chain verification");
  }

  auto tx = getTransaction(*this, ctx, signature);
  if (!tx) return fail(tx.error());
  if (!tx->hasMeta) return fail("stake transaction status is not available");
  if (!tx->err.is_null()) return fail(fmt::format("stake transaction failed on-chain: {}", renderError(tx->err)));

  // With a treasury only transfers into it prove a stake; a balance decrease
  // could have gone anywhere.
  Amount evidence = 0;
  if (stakeTreasury.empty()) {
    if (auto decrease = tokenBalanceDecrease(tx->preTokenBalances, tx->postTokenBalances, wallet, mint)) {
      evidence = std::move(*decrease);
    }
  }
  // Evidence is the largest single source, not a sum: transfers of 60 and 50 against a declared
  // 100 leave 60, and the check fails.
  for (const auto& ins : tx->instructions) {
    auto amount = parsedStakeTransferAmount(ins, wallet, mint, stakeTreasury);
    if (amount && *amount > evidence) evidence = std::move(*amount);
  }
  if (evidence < *declared) {
    return fail(fmt::format("no finalized SPL token transfer found for wallet={} mint={} amountRaw>={}", wallet, mint,
                            amountRaw));
  }
  // The verified amount is the evidence found, which may exceed the declared amount; it is printed
  // canonically and returned with the transaction's slot.
  return StakeVerification{kStakeVerified, canonicalAmount(evidence), tx->slot};
}

}  // namespace vorl::economy
