// `vorl control run` as a process: its options and log lines, the operator
// token, on-chain stake checks against a local JSON-RPC stand-in, and how the
// server holds up when slow work or a full descriptor table gets in the way.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/loopback_server.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

using vorl::testing::LoopbackServer;
using vorl::testing::ReceivedRequest;

const std::string kUsage =
    "Usage of control run:\n"
    "  -addr string\n"
    "    \tHTTP listen address (default \":8080\")\n"
    "  -admin-token string\n"
    "    \tbearer token required to create reward epochs (default from VORL_ADMIN_TOKEN)\n"
    "  -allocation-timeout duration\n"
    "    \tclose sessions no relay activated this long after creation (0: never) (default 5m0s)\n"
    "  -epoch-grace duration\n"
    "    \trefuse reward epochs whose window ended less than this ago, so relays' receipts can arrive (0: no wait) "
    "(default 1h0m0s)\n"
    "  -max-body-memory uint\n"
    "    \tbytes of request bodies buffered at once; a body that finds no room waits, then gets 503 (default "
    "268435456)\n"
    "  -max-clock-skew duration\n"
    "    \tlargest difference between a signed request's timestamp and this server's clock (0: no check) (default "
    "5m0s)\n"
    "  -max-receipt-age duration\n"
    "    \trefuse new receipts that ended longer ago than this (0: no limit) (default 720h0m0s)\n"
    "  -max-receipt-rate uint\n"
    "    \tbits per second each way a receipt may claim over its duration plus one second (0: no limit) (default "
    "10000000000)\n"
    "  -max-sessions-per-client uint\n"
    "    \tunclosed sessions one client key may hold (0: no limit) (default 4)\n"
    "  -postgres-dsn string\n"
    "    \tPostgres DSN for persistent state\n"
    "  -session-burst uint\n"
    "    \tsession creations one client address may make at once (default 10)\n"
    "  -session-rate uint\n"
    "    \tsession creations per minute from one client address (0: no limit) (default 30)\n"
    "  -solana-rpc string\n"
    "    \tSolana JSON-RPC URL for stake transaction verification\n"
    "  -stake-treasury string\n"
    "    \toptional destination token account required for stake transfer verification\n"
    "  -trusted-proxies string\n"
    "    \tCIDR,... of proxies whose X-Forwarded-For names the client address\n";

const std::string kNoTokenWarning =
    "warning: no admin token set; reward epochs can be created by anyone who can reach this server\n";

const Env kSecrets = {{"VORL_POSTGRES_DSN", "postgres://u:secret@db/x"},
                      {"VORL_SOLANA_RPC_URL", "http://secret-rpc.invalid"},
                      {"VORL_STAKE_TREASURY", "secretTreasury"},
                      {"VORL_ADMIN_TOKEN", "secret-token"}};

// With -h the usage goes to stderr and the exit status is 0. An unknown option gets exit status 2,
// its own error line, then the same usage. Both runs get kSecrets, so any environment value copied
// into a default would change the compared text.
TEST(ControlRunCommand, OptionListNeverShowsEnvironmentValues) {
  Outcome help = runVorl({"control", "run", "-h"}, kSecrets);
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(help.err, kUsage);
  EXPECT_EQ(help.out, "");

  Outcome bad = runVorl({"control", "run", "--bogus"}, kSecrets);
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + kUsage);
  // Looks for the shared word from kSecrets directly, so a leaked value is named on its own and
  // not only as a mismatch of the whole text.
  EXPECT_EQ(bad.err.find("secret"), std::string::npos);
}

TEST(ControlRunCommand, NegativeDurationsAreUsageErrors) {
  // Each duration option is given a parseable but negative value. It is refused with a message
  // naming that option, then the usage, and exit status 2.
  for (const std::string flag : {"max-clock-skew", "allocation-timeout", "epoch-grace", "max-receipt-age"}) {
    Outcome bad = runVorl({"control", "run", "--" + flag, "-1s"}, kSecrets);
    EXPECT_EQ(bad.exit, 2) << flag;
    EXPECT_EQ(bad.err, "-" + flag + " must not be negative\n" + kUsage);
  }
  // The rate is a plain number of bits per second.
  for (const std::string rate : {"10G", "-1", "1.5", "18446744073709551616"}) {
    Outcome bad = runVorl({"control", "run", "--max-receipt-rate", rate}, kSecrets);
    EXPECT_EQ(bad.exit, 2) << rate;
    // Only the prefix is compared, because the parser's own reason follows the colon.
    EXPECT_TRUE(bad.err.starts_with("invalid value \"" + rate + "\" for flag -max-receipt-rate: ")) << bad.err;
  }
}

TEST(ControlRunCommand, AnAddressInUseEndsWithItsErrorAndStatus1) {
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. The socket keeps listening until runVorl returns, so the server's bind to that address
  // must fail.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Outcome o = runVorl({"control", "run", "-addr=" + taken});
  close(fd);
  EXPECT_EQ(o.exit, 1);
  // No environment is passed, so the warning and the store line come first. The listening line is
  // logged before the bind fails, and the bind error ends the log.
  EXPECT_EQ(o.err, kNoTokenWarning + "using in-memory control store\n" + "control plane listening on http://localhost" +
                       taken + "\n" + "listen tcp " + taken + ": bind: address already in use\n");
}

TEST(ControlRunCommand, AdminTokenGuardsEpochCreationOnly) {
  // The environment supplies the token, and the second SpawnOptions field (a descriptor limit at
  // 292) is left unset.
  ControlServer server({}, SpawnOptions{{{"VORL_ADMIN_TOKEN", "tok-123"}}, std::nullopt});
  // Neither the token's value nor the no-token warning may appear in the log.
  EXPECT_EQ(server.log().find("tok-123"), std::string::npos);
  EXPECT_EQ(server.log().find("warning: no admin token"), std::string::npos);

  const std::string body = protocol::encode(protocol::CreateRewardEpochRequest{"e1", 1, 2, "", "1000", "0"});
  // Every header here must be refused: none, a wrong token, the token plus an extra character, a
  // prefix of the token (so the match is not a prefix match), the Basic scheme, and a missing
  // scheme.
  for (const char* header :
       {"", "Authorization: Bearer wrong\r\n", "Authorization: Bearer tok-1234\r\n", "Authorization: Bearer tok-12\r\n",
        "Authorization: Basic tok-123\r\n", "Authorization: tok-123\r\n"}) {
    HttpResult r = call(server.port(), "POST", "/api/rewards/epochs", body, header);
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.body, "unauthorized\n") << header;
  }
  // None of the refused requests created an epoch.
  EXPECT_EQ(call(server.port(), "GET", "/api/rewards/epochs").body, "[]\n");
  HttpResult ok = call(server.port(), "POST", "/api/rewards/epochs", body, "Authorization: Bearer tok-123\r\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Other routes never ask for it.
  EXPECT_EQ(call(server.port(), "GET", "/api/rewards/epochs").status, 200);

  // An explicit option wins over the environment.
  ControlServer flagged({"--admin-token", "from-flag"}, SpawnOptions{{{"VORL_ADMIN_TOKEN", "tok-123"}}, std::nullopt});
  EXPECT_EQ(call(flagged.port(), "POST", "/api/rewards/epochs", body, "Authorization: Bearer tok-123\r\n").status, 401);
  EXPECT_EQ(call(flagged.port(), "POST", "/api/rewards/epochs", body, "Authorization: Bearer from-flag\r\n").status,
            200);
}

TEST(ControlRunCommand, WithoutATokenEpochsAreOpenAndTheLogSaysSo) {
  ControlServer server;
  // The warning must be the very first log line.
  EXPECT_EQ(server.log().substr(0, kNoTokenWarning.size()), kNoTokenWarning);
  EXPECT_NE(server.log().find("using in-memory control store\n"), std::string::npos);
  // The address is logged as it was given, with port 0, not as the port the kernel chose.
  EXPECT_NE(server.log().find("control plane listening on http://localhost127.0.0.1:0\n"), std::string::npos);
  const std::string body = protocol::encode(protocol::CreateRewardEpochRequest{"e1", 1, 2, "", "1000", "0"});
  EXPECT_EQ(call(server.port(), "POST", "/api/rewards/epochs", body).status, 200);
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which the
// ASSERT at 163 turns into a failure.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ControlStake, VerifiedStakeEarnsForAReplayedReceiptOnce) {
  // A finalized transfer of 250000000 raw units from kWallet in the default mint.
  const std::string tx = readFile(STAKE_TX_FIXTURE);
  ASSERT_FALSE(tx.empty());
  // Every RPC request gets the fixture transaction as its answer, whatever method it names.
  LoopbackServer rpc([&](const ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("200 OK", tx, "Content-Type: application/json\r\n")};
  });
  ControlServer server({"--solana-rpc", rpc.url("/")});
  TestKey key = TestKey::make();
  const int port = server.port();

  // A stake declaration needs the relay to be registered first.
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(registerRequest(key, "r1"))).status, 200);
  HttpResult declared = call(port, "POST", "/api/staking/declarations",
                             protocol::encode(stakeDeclaration(key, "r1", "250000000", "sig1")));
  ASSERT_EQ(declared.status, 200) << declared.body;
  EXPECT_NE(declared.body.find("\"status\":\"verified\""), std::string::npos) << declared.body;

  // The same receipt is sent twice. Both sends get "accepted", yet the epoch below counts its
  // bytes once.
  const std::string once = protocol::encode(receipt(key, "r1", "sess-1", kPaidEnd, 1 << 30, 0));
  for (int i = 0; i < 2; ++i) {
    HttpResult r = call(port, "POST", "/api/accounting/receipts", once);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"accepted\"}\n");
  }
  // The window, kPaidEnd ± 100 s, holds the receipt's end. Its close is about three hours back,
  // past the default one-hour epoch grace.
  protocol::CreateRewardEpochRequest req{"e1", kPaidEnd - 100, kPaidEnd + 100, "", "1000", "1"};
  HttpResult epoch = call(port, "POST", "/api/rewards/epochs", protocol::encode(req));
  ASSERT_EQ(epoch.status, 200) << epoch.body;
  protocol::RewardEpoch e;
  ASSERT_TRUE(protocol::decode(epoch.body, e));
  ASSERT_EQ(e.allocations.size(), 1u);
  // The count is 1 << 30 (1073741824), not twice that, so the replayed receipt added nothing.
  EXPECT_EQ(e.allocations[0].billableBytes, 1u << 30);
  EXPECT_EQ(e.totalRewardRaw, "1000");
}

// A JSON-RPC endpoint that holds every answer until released.
class HeldRpc {
 public:
  // Each request's handler thread blocks on cv_ until release() or kPatience runs out, then
  // answers with a null result. The server turns that answer into the "not found" 400 at 254.
  HeldRpc()
      : server_([this](const ReceivedRequest&) {
          std::unique_lock lock(mu_);
          // The predicate form returns at once if release came before the wait, and it ignores
          // spurious wakeups.
          cv_.wait_for(lock, kPatience, [&] { return released_; });
          return vorl::testing::Reply{vorl::testing::answer("200 OK", R"({"jsonrpc":"2.0","result":null,"id":1})",
                                                            "Content-Type: application/json\r\n")};
        }) {}
  // Releasing here lets held handlers finish; server_ is destroyed first, while mu_ and cv_ still
  // exist.
  ~HeldRpc() { release(); }

  // Calling this again changes nothing. notify_all wakes every held handler at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url() const { return server_.url("/"); }
  bool waitForRequests(size_t n) { return server_.waitForRequests(n, kPatience); }
  // True once a request whose body holds `needle` arrived.
  bool waitForBodyWith(const std::string& needle) {
    // Each pass scans a snapshot of the requests, then waits for one more than it saw, within the
    // time left. For example, with 3 seen and none matching, it waits for a 4th.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto seen = server_.requests();
      for (const auto& r : seen) {
        if (r.body.find(needle) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Returns false when the deadline has passed or no new request came in time.
      if (left.count() <= 0 || !server_.waitForRequests(seen.size() + 1, left)) return false;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  LoopbackServer server_;  // last: its handler threads end before the rest goes away
};

TEST(ControlStake, ASlowStakeCheckHoldsUpNoOtherRequest) {
  HeldRpc rpc;
  ControlServer server({"--solana-rpc", rpc.url()});
  const int port = server.port();
  TestKey key = TestKey::make();
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(registerRequest(key, "r1"))).status, 200);

  // The declaration runs on another thread. waitForRequests(1) makes sure its check is already
  // waiting on the endpoint before the other calls.
  auto declaration = std::async(std::launch::async, [&] {
    return call(port, "POST", "/api/staking/declarations", protocol::encode(stakeDeclaration(key, "r1", "5", "sig")));
  });
  ASSERT_TRUE(rpc.waitForRequests(1));
  // The check is now waiting on the endpoint; everything else answers.
  EXPECT_EQ(call(port, "GET", "/api/health").status, 200);
  EXPECT_EQ(call(port, "GET", "/api/relays").status, 200);
  EXPECT_EQ(call(port, "GET", "/api/staking/declarations").body, "[]\n");
  EXPECT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(registerRequest(key, "r2"))).status, 200);
  EXPECT_EQ(call(port, "POST", "/api/sessions", protocol::encode(sessionRequest(TestKey::make()))).status, 200);
  // A zero wait reporting timeout shows the declaration is still pending after every other call
  // was answered.
  EXPECT_EQ(declaration.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  rpc.release();
  HttpResult r = declaration.get();
  // A null transaction result fails the check, and the listing shows that nothing was stored.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "stake transaction not found at finalized commitment\n");
  EXPECT_EQ(call(port, "GET", "/api/staking/declarations").body, "[]\n");
}

TEST(ControlStake, AClientThatHangsUpCancelsItsStakeCheck) {
  HeldRpc rpc;
  ControlServer server({"--solana-rpc", rpc.url()});
  const int port = server.port();
  TestKey key = TestKey::make();
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(registerRequest(key, "r1"))).status, 200);

  {
    // More checks than the server runs at once (four), all waiting on the endpoint...
    const std::string abandoned = protocol::encode(stakeDeclaration(key, "r1", "5", "abandoned-sig"));
    std::vector<std::unique_ptr<Conn>> clients;
    // Eight connections each send a declaration. Four RPC requests arriving shows the concurrent
    // checks are all taken.
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<Conn>(port));
      clients.back()->send(requestText("POST", "/api/staking/declarations", abandoned));
    }
    ASSERT_TRUE(rpc.waitForRequests(4));
    for (auto& c : clients) c->reset();
  }  // ...and then their clients hang up.

  // A new check reaches the endpoint while the abandoned answers are still
  // held back, so the abandoned checks gave their places up.
  auto fresh = std::async(std::launch::async, [&] {
    return call(port, "POST", "/api/staking/declarations",
                protocol::encode(stakeDeclaration(key, "r1", "5", "fresh-sig")));
  });
  // If the four abandoned checks still held their places, fresh-sig would queue behind them and
  // never reach the endpoint while answers are held.
  EXPECT_TRUE(rpc.waitForBodyWith("fresh-sig"));
  rpc.release();
  // The fresh check also gets the null result, so it is refused once released.
  EXPECT_EQ(fresh.get().status, 400);
}

TEST(ControlAccept, MoreClientsThanDescriptorsAreAllServedInTurn) {
  // Far more clients at once than the server may hold descriptors: those it
  // cannot take yet wait in the backlog and are served as others leave.
  constexpr int kClients = 120;
  // The server process may hold at most 64 descriptors, far fewer than 120 clients.
  ControlServer server({}, SpawnOptions{{}, rlim_t{64}});
  std::vector<std::unique_ptr<Conn>> clients;
  // All requests are sent before any reply is read, so all 120 connections are open at once.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Conn>(server.port()));
    clients.back()->send(requestText("GET", "/api/health", {}, {}, true));
  }
  // Makes sure the limit was actually reached, not just approached.
  ASSERT_TRUE(server.waitForLog("connection limit reached ("));
  // Reading each reply in turn and then dropping that client frees a descriptor for a connection
  // waiting in the backlog.
  for (int i = 0; i < kClients; ++i) {
    HttpResult r = clients[i]->read();
    ASSERT_EQ(r.status, 200) << i;
    clients[i].reset();
  }
  // After the flood, a fresh connection is still accepted.
  EXPECT_EQ(call(server.port(), "GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace vorl::control::testing
