#include "control/server_routes.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <exception>
#include <limits>

#include <fmt/core.h>

#include "common/text.h"
#include "protocol/codec.h"
#include "protocol/records.h"

namespace vorl::control {

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// An exception from below; store refusals are values with texts of their own.
constexpr const char* kInternalError = "internal server error";
constexpr const char* kUnauthorized = "unauthorized";

template <class T>
Result<std::string> asJSON(Result<T> result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  return protocol::encode(*result);
}

// The JSON text as a success reply, or the error with the route's status.
HttpReply jsonOr(Result<std::string> json, int failStatus) {
  if (!json) return errorReply(failStatus, json.error().message());
  HttpReply reply;
  writeJSON(reply, *json);
  return reply;
}

// Runs `work` on `lane`; whatever escapes it still answers, so a connection never hangs.
void runOn(const Post& lane, Done done, std::function<HttpReply()> work) {
  lane([done = std::move(done), work = std::move(work)] {
    HttpReply reply;
    try {
      reply = work();
    } catch (const std::exception&) {
      reply = errorReply(500, kInternalError);
    }
    done(std::move(reply));
  });
}

// A route that decodes one `Rec` from the body (400 when it cannot) and hands
// it to the store; a store refusal answers `failStatus`.
template <class Rec, class Call>
Handler bodyRoute(std::shared_ptr<Store> store, Post lane, int failStatus, Call call) {
  return [store, lane, failStatus, call](HttpRequest req, Done done) {
    runOn(lane, std::move(done), [store, call, failStatus, req = std::move(req)] {
      Rec rec;
      if (auto st = protocol::decode(req.body, rec, protocol::Trailing::Ignore); !st) {
        return errorReply(400, st.error().message());
      }
      return jsonOr(call(*store, req.ctx, std::move(rec)), failStatus);
    });
  };
}

// A list route: query parameters in, a JSON array out, 500 on a store error.
template <class Call>
Handler listRoute(std::shared_ptr<Store> store, Post lane, Call call) {
  return [store, lane, call](HttpRequest req, Done done) {
    runOn(lane, std::move(done), [store, call, req = std::move(req)] { return jsonOr(call(*store, req), 500); });
  };
}

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

}  // namespace

void HttpReply::set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (text::equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void writeJSON(HttpReply& reply, std::string_view json) {
  reply.status = 200;
  reply.set("Content-Type", "application/json");
  reply.body.assign(json);
  reply.body.push_back('\n');
}

HttpReply errorReply(int status, std::string_view text) {
  HttpReply reply;
  reply.status = status;
  reply.set("Content-Type", kTextPlain);
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body.assign(text);
  reply.body.push_back('\n');
  return reply;
}

void addCORSHeaders(HttpReply& reply) {
  reply.set("Access-Control-Allow-Origin", "*");
  reply.set("Access-Control-Allow-Headers", "content-type");
  reply.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

Handler withCORS(Handler next) {
  return [next = std::move(next)](HttpRequest req, Done done) {
    if (req.method == "OPTIONS") {
      HttpReply reply;
      reply.status = 204;
      addCORSHeaders(reply);
      done(std::move(reply));
      return;
    }
    next(std::move(req), [done = std::move(done)](HttpReply reply) {
      addCORSHeaders(reply);
      done(std::move(reply));
    });
  };
}

std::int64_t parseLimit(std::string_view text) {
  constexpr std::int64_t kDefault = 100;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefault;
  std::uint64_t value = 0;
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return kDefault;
    value = value * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a space, "%XX" a byte; false on a bad escape.
bool unescapeQuery(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  std::string k, v;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!unescapeQuery(rawKey, k) || k != key) continue;
    if (!unescapeQuery(rawValue, v)) continue;
    return v;
  }
  return {};
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || !text::equalFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  // Equal-length digests, so neither the token's length nor its bytes show in the timing.
  std::array<unsigned char, crypto_generichash_BYTES> a{}, b{};
  crypto_generichash(a.data(), a.size(), reinterpret_cast<const unsigned char*>(given.data()), given.size(), nullptr,
                     0);
  crypto_generichash(b.data(), b.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Handler makeRouter(std::shared_ptr<Store> store, Lanes lanes, std::string adminToken, PageHandler page) {
  const Post& quick = lanes.store;
  std::vector<Route> routes;
  routes.push_back({"GET", "/api/health", [](HttpRequest, Done done) {
                      HttpReply reply;
                      writeJSON(reply, fmt::format(R"({{"status":"ok","version":"{}"}})", protocol::ProtocolVersion));
                      done(std::move(reply));
                    }});
  // The store keeps the encoded list; it goes out as it is.
  routes.push_back({"GET", "/api/relays", [store, quick](HttpRequest req, Done done) {
                      runOn(quick, std::move(done), [store, req = std::move(req)] {
                        auto list = store->ListRelaysJSON(req.ctx);
                        if (!list) return errorReply(500, list.error().message());
                        HttpReply reply;
                        reply.set("Content-Type", "application/json");
                        reply.shared = std::move(*list);
                        reply.body = "\n";
                        return reply;
                      });
                    }});
  routes.push_back({"POST", "/api/relays/register",
                    bodyRoute<RegisterRelayRequest>(store, quick, 400, [](Store& s, const Context& c, auto r) {
                      return asJSON(s.RegisterRelay(c, std::move(r)));
                    })});
  routes.push_back({"POST", "/api/relays/heartbeat",
                    bodyRoute<HeartbeatRequest>(store, quick, 404, [](Store& s, const Context& c, auto r) {
                      return asJSON(s.Heartbeat(c, std::move(r)));
                    })});
  routes.push_back({"GET", "/api/accounting/receipts", listRoute(store, lanes.pool, [](Store& s, const HttpRequest& req) {
                      return asJSON(s.ListReceipts(req.ctx, parseLimit(queryValue(req.target, "limit"))));
                    })});
  routes.push_back(
      {"POST", "/api/accounting/receipts",
       bodyRoute<SessionReceipt>(store, quick, 400, [](Store& s, const Context& c, auto r) -> Result<std::string> {
         if (auto st = s.SaveReceipt(c, std::move(r)); !st) {
           return tl::unexpected(std::move(st.error()));
         }
         return std::string(R"({"status":"accepted"})");
       })});
  routes.push_back({"GET", "/api/staking/declarations", listRoute(store, lanes.pool, [](Store& s, const HttpRequest& req) {
                      return asJSON(s.ListStakeDeclarations(req.ctx));
                    })});
  routes.push_back({"POST", "/api/staking/declarations",
                    bodyRoute<StakeDeclaration>(store, lanes.verifier, 400, [](Store& s, const Context& c, auto r) {
                      return asJSON(s.SaveStakeDeclaration(c, std::move(r)));
                    })});
  routes.push_back({"GET", "/api/rewards/epochs", listRoute(store, lanes.pool, [](Store& s, const HttpRequest& req) {
                      return asJSON(s.ListRewardEpochs(req.ctx, parseLimit(queryValue(req.target, "limit"))));
                    })});
  Handler createEpoch = bodyRoute<CreateRewardEpochRequest>(store, lanes.pool, 400, [](Store& s, const Context& c, auto r) {
    return asJSON(s.CreateRewardEpoch(c, std::move(r)));
  });
  if (!adminToken.empty()) {
    createEpoch = [token = std::move(adminToken), next = std::move(createEpoch)](HttpRequest req, Done done) {
      if (!bearerMatches(req.authorization, token)) {
        HttpReply reply = errorReply(401, kUnauthorized);
        reply.set("WWW-Authenticate", "Bearer");
        done(std::move(reply));
        return;
      }
      next(std::move(req), std::move(done));
    };
  }
  routes.push_back({"POST", "/api/rewards/epochs", std::move(createEpoch)});
  routes.push_back({"POST", "/api/sessions",
                    bodyRoute<CreateSessionRequest>(store, quick, 400, [](Store& s, const Context& c, auto r) {
                      return asJSON(s.CreateSession(c, std::move(r)));
                    })});
  routes.push_back({"GET", "/api/sessions", listRoute(store, lanes.pool, [](Store& s, const HttpRequest& req) {
                      return asJSON(s.ListRelaySessions(req.ctx, queryValue(req.target, "relayId"),
                                                        queryValue(req.target, "status")));
                    })});
  routes.push_back({"POST", "/api/sessions/close",
                    bodyRoute<CloseSessionRequest>(store, quick, 400, [](Store& s, const Context& c, auto r) {
                      return asJSON(s.CloseSession(c, std::move(r)));
                    })});
  routes.push_back({"POST", "/api/sessions/activate",
                    bodyRoute<ActivateSessionRequest>(store, quick, 400, [](Store& s, const Context& c, auto r) {
                      return asJSON(s.ActivateSession(c, std::move(r)));
                    })});

  Handler pageHandler = [page = std::move(page)](HttpRequest req, Done done) {
    PageReply p;
    try {
      p = page(req.method, req.target);
    } catch (const std::exception&) {
      p = PageReply{500, kTextPlain, std::string(kInternalError) + "\n", {}};
    }
    HttpReply reply;
    reply.status = p.status;
    if (!p.contentType.empty()) reply.set("Content-Type", std::move(p.contentType));
    if (p.status >= 400) reply.set("X-Content-Type-Options", "nosniff");
    for (auto& [name, value] : p.headers) reply.set(name, std::move(value));
    reply.body = std::move(p.body);
    done(std::move(reply));
  };

  return [routes = std::move(routes), pageHandler = std::move(pageHandler)](HttpRequest req, Done done) {
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    // HEAD is a GET whose body the connection leaves out.
    std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    for (const auto& route : routes) {
      if (route.method == method && route.path == path) {
        route.handler(std::move(req), std::move(done));
        return;
      }
    }
    pageHandler(std::move(req), std::move(done));
  };
}

PageReply notFoundPage(std::string_view, std::string_view) {
  return PageReply{404, kTextPlain, "404 page not found\n", {}};
}

}  // namespace vorl::control
