// `vorl crypto ...` against a real control plane on loopback, with a Solana
// JSON-RPC stand-in where a stake must be verified.

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "identity/identity.h"
#include "integration/client/scratch.h"
#include "support/loopback_server.h"
#include "support/signing.h"

namespace vorl::client::testing {
namespace {

using control::testing::call;
using control::testing::ControlServer;
using control::testing::TestKey;

// Drives the `vorl crypto` subcommands through `Scratch::run` and checks their exact stdout,
// stderr and exit codes. Most tests start a real `ControlServer` on loopback, register a relay
// through `registeredRelay`, then run commands that read node.json or client.json from the scratch
// home. Where a stake must be verified, the control plane is pointed at a loopback server that
// replays a fixture transaction. Other tests replace the control plane with a `LoopbackServer`
// that records requests, to check which URL each command reached and how fixed answers are
// printed.
const std::string kMint(economy::DefaultTokenMint);
const std::string kWallet = control::testing::kWallet;

// A relay's node.json and identity key in the scratch home, registered with
// the control plane under `id`.
struct Relay {
  // Path of the node.json written for this relay; `declare-stake` reads it through `--config`.
  std::string configPath;
  // Signing key pair plus its public-key string, used both to register the relay and to sign
  // receipts for it.
  TestKey key;
};

// Writes a node config with `id`, `controlUrl` and a key path, then creates or loads the identity
// key there. It then registers that key under `id` with a signed request and expects status 200.
// Every step only records failures with EXPECT, so a failing setup still returns a partly filled
// `Relay`.
Relay registeredRelay(const Scratch& s, int port, const std::string& id, const std::string& controlUrl) {
  Relay r;
  r.configPath = s.path("node.json");
  config::NodeConfig cfg;
  cfg.id = id;
  cfg.controlUrl = controlUrl;
  cfg.identityPath = s.path("relay.key");
  EXPECT_TRUE(config::SaveNode(r.configPath, cfg));
  auto keys = identity::LoadOrCreate(cfg.identityPath);
  EXPECT_TRUE(keys);
  r.key.pk = keys->publicKey;
  r.key.sk = keys->privateKey;
  r.key.pub = identity::PublicKeyString(keys->publicKey);
  auto req = control::testing::registerRequest(r.key, id);
  // The timestamp is set before `signWith`, so the signature is computed over the request as it is
  // sent.
  req.timestamp = nowUnix();
  control::testing::signWith(r.key, req);
  EXPECT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(req)).status, 200);
  return r;
}

// Always points at loopback with no trailing slash; callers append slashes or paths themselves.
std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A bare `crypto` and an unknown subcommand both print the usage line on stdout and exit 2.
// `token` prints the default mint and its explorer link.
TEST(CryptoCommands, UsageAndToken) {
  Scratch s;
  const std::string usage = "Usage: vorl crypto <token|declare-stake|stakes|create-reward-epoch|rewards> [flags]\n";
  for (auto args : {std::vector<std::string>{"crypto"}, {"crypto", "mint"}}) {
    Outcome o = s.run(args);
    EXPECT_EQ(o.out, usage);
    EXPECT_EQ(o.exit, 2);
  }
  Outcome o = s.run({"crypto", "token"});
  EXPECT_EQ(o.out, "VORL token mint: " + kMint + "\nSolscan: https://solscan.io/token/" + kMint + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);
}

// The config is loaded before flags are checked: the first run passes an amount but no config file
// and fails on the file. The second has a config but no amount and fails on the flags. Neither run
// starts a server.
TEST(CryptoCommands, DeclareStakeChecksItsInputsInOrder) {
  Scratch s;
  const std::string missing = s.path("nowhere/node.json");
  Outcome o = s.run({"crypto", "declare-stake", "--config", missing, "--amount-raw", "5"});
  EXPECT_EQ(o.err, "load node config: open " + missing + ": no such file or directory; run `vorl node init` first\n");
  EXPECT_EQ(o.exit, 1);

  config::NodeConfig cfg;
  cfg.id = "r1";
  ASSERT_TRUE(config::SaveNode(s.path("node.json"), cfg));
  o = s.run({"crypto", "declare-stake", "--config", s.path("node.json"), "--wallet", kWallet});
  EXPECT_EQ(o.err, "-wallet and -amount-raw are required\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.exit, 1);
}

TEST(CryptoCommands, StakesAreDeclaredToTheFilesControlPlaneAndListed) {
  Scratch s;
  ControlServer server;  // no RPC endpoint: nothing can be verified
  const int port = server.port();
  // The stored control URL ends in two slashes, and the later listing adds one more. Both commands
  // still reach the server.
  Relay relay = registeredRelay(s, port, "r1", url(port) + "//");

  Outcome o = s.run({"crypto", "stakes", "--control", url(port)});
  EXPECT_EQ(o.out, "No stake declarations found.\n");
  EXPECT_EQ(o.exit, 0);

  // No `--control` here, so the declaration goes to the control plane named in node.json. With no
  // RPC endpoint configured, the stake stays `declared` rather than `verified`.
  o = s.run({"crypto", "declare-stake", "--config", relay.configPath, "--wallet", kWallet, "--amount-raw", "250000000",
             "--stake-tx", "5sig"});
  EXPECT_EQ(o.out, "Stake declared for relay r1 wallet=" + kWallet + " amountRaw=250000000 status=declared\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit, 0);

  o = s.run({"crypto", "stakes", "--control", url(port) + "/"});
  // Each declaration is one tab-separated line: relay, status, raw amount, mint, wallet.
  EXPECT_EQ(o.out, "r1\tdeclared\t250000000\t" + kMint + "\t" + kWallet + "\n");

  // The control plane's refusal arrives as its status line and text.
  o = s.run({"crypto", "declare-stake", "--config", relay.configPath, "--wallet", kWallet, "--amount-raw", "12x"});
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("400 Bad Request: ")) << o.err;
  EXPECT_EQ(o.exit, 1);

  // Nobody listening: the transport error names the address tried.
  o = s.run({"crypto", "stakes", "--control", "http://127.0.0.1:1"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("127.0.0.1"), std::string::npos) << o.err;
}

// A finalized transfer of 250000000 raw units from kWallet in the default mint.
vorl::testing::LoopbackServer solanaStandIn() {
  // Every request, whatever its method or body, gets the same fixture JSON. The EXPECT catches a
  // fixture that could not be read.
  const std::string tx =
      slurp(std::string(std::getenv("VORL_SOURCE_DIR")) + "/tests/unit/economy/fixtures/transfer_checked_v0.json");
  EXPECT_FALSE(tx.empty());
  return vorl::testing::LoopbackServer([tx](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("200 OK", tx, "Content-Type: application/json\r\n")};
  });
}

TEST(CryptoCommands, RewardEpochsAreCreatedAndListed) {
  Scratch s;
  auto rpc = solanaStandIn();
  // The control plane is given the RPC URL, so the same declaration that stayed `declared` in the
  // test above becomes `verified` here.
  ControlServer server({"--solana-rpc", rpc.url("/")});
  const int port = server.port();
  const std::string control = url(port);
  Relay relay = registeredRelay(s, port, "r1", control);

  Outcome o = s.run({"crypto", "rewards", "--control", control});
  EXPECT_EQ(o.out, "No reward epochs found.\n");

  // A missing start sends nothing.
  o = s.run({"crypto", "create-reward-epoch", "--control", control, "--end-unix", "20", "--reward-per-gib-raw", "1"});
  EXPECT_EQ(o.err, "-start-unix, -end-unix, and -reward-per-gib-raw are required\n");
  EXPECT_EQ(o.exit, 1);
  // The epoch list is still exactly "[]", which shows the client rejected the missing start before
  // posting anything.
  EXPECT_EQ(call(port, "GET", "/api/rewards/epochs").body, "[]\n");

  o = s.run({"crypto", "declare-stake", "--config", relay.configPath, "--wallet", kWallet, "--amount-raw", "250000000",
             "--stake-tx", "5sig"});
  EXPECT_EQ(o.out, "Stake declared for relay r1 wallet=" + kWallet + " amountRaw=250000000 status=verified\n");

  // Receipts of a window that closed longer than the epoch grace ago; r2
  // has no stake, so the epoch leaves it unpaid and says why.
  const std::int64_t now = nowUnix();
  // Three hours ago is enough for the window to have closed longer than the epoch grace ago.
  const std::int64_t ended = now - 3 * 3600;
  // The two byte counts, 2^30 and 2^29, add up to 1610612736 billable bytes (1.5 GiB). At 1000 raw
  // per GiB that is the 1500 reward expected below.
  auto receipt = control::testing::receipt(relay.key, "r1", "sess-1", ended, 1 << 30, 1 << 29);
  ASSERT_EQ(call(port, "POST", "/api/accounting/receipts", protocol::encode(receipt)).status, 200);
  const TestKey unstaked = TestKey::make();
  ASSERT_EQ(
      call(port, "POST", "/api/relays/register", protocol::encode(control::testing::registerRequest(unstaked, "r2")))
          .status,
      200);
  // 3000 + 45 gives the 3045 bytes reported for r2 on its unpaid line.
  auto unpaidReceipt = control::testing::receipt(unstaked, "r2", "sess-2", ended, 3000, 45);
  ASSERT_EQ(call(port, "POST", "/api/accounting/receipts", protocol::encode(unpaidReceipt)).status, 200);

  // A window of 60 seconds either side of `ended` contains both receipts.
  const std::string start = std::to_string(ended - 60), end = std::to_string(ended + 60);
  o = s.run({"crypto", "create-reward-epoch", "--control", control, "--epoch-id", "paid", "--start-unix", start,
             "--end-unix", end, "--reward-per-gib-raw", "1000", "--minimum-stake-raw", "1"});
  const std::string paid =
      "reward epoch paid totalRaw=1500 allocations=1\n  r1\tbytes=1610612736\tstakeRaw=250000000"
      "\trewardRaw=1500\twallet=" +
      kWallet + "\n";
  EXPECT_EQ(o.out, paid + "  unpaid r2\tbytes=3045\treason=no verified stake in this mint\n");
  EXPECT_EQ(o.err, "");

  // Without an id the epoch is named after the clock; the minimum defaults to "0".
  o = s.run({"crypto", "create-reward-epoch", "--control", control, "--start-unix", "1", "--end-unix", "100",
             "--reward-per-gib-raw", "7"});
  std::smatch m;
  // An epoch created without `--epoch-id` has no receipts in 1..100, so it pays nothing. The
  // number after "epoch-" is captured to check against the clock.
  ASSERT_TRUE(std::regex_match(o.out, m, std::regex("reward epoch epoch-([0-9]+) totalRaw=0 allocations=0\n")))
      << o.out << o.err;
  // `now` was taken before the run and `nowUnix()` after it, so the generated id must lie between
  // the two.
  EXPECT_GE(std::stoll(m[1]), now);
  EXPECT_LE(std::stoll(m[1]), nowUnix());
  EXPECT_NE(call(port, "GET", "/api/rewards/epochs").body.find(R"("rewardPerGiBRaw":"7","minimumStakeRaw":"0")"),
            std::string::npos);

  // Epochs of one mint cover distinct windows.
  for (const auto& [id, startUnix, endUnix] : {std::tuple{"e3", "101", "200"}, std::tuple{"e4", "201", "300"}}) {
    ASSERT_EQ(s.run({"crypto", "create-reward-epoch", "--control", control, "--epoch-id", id, "--start-unix", startUnix,
                     "--end-unix", endUnix, "--reward-per-gib-raw", "7"})
                  .exit,
              0);
  }
  // The list never carries who an epoch left unpaid.
  o = s.run({"crypto", "rewards", "--control", control});
  EXPECT_NE(o.out.find(paid), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("unpaid"), std::string::npos) << o.out;
  // Five lines: two for the paid epoch (header plus its r1 allocation) and one each for the
  // clock-named epoch, e3 and e4.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 5) << o.out;
  o = s.run({"crypto", "rewards", "--control", control, "--limit", "3"});
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
  EXPECT_EQ(o.exit, 0);
  // A recording server that answers the JSON literal `null`. The client prints the empty-list
  // message for it, the same as for "[]".
  vorl::testing::LoopbackServer seen([](const vorl::testing::ReceivedRequest&) {
    return vorl::testing::Reply{vorl::testing::answer("200 OK", "null")};
  });
  o = s.run({"crypto", "rewards", "--control", seen.url("/"), "--limit=3"});
  EXPECT_EQ(o.out, "No reward epochs found.\n");
  ASSERT_EQ(seen.requests().size(), 1u);
  // `--limit=3` in its `=` form is forwarded as a query parameter on the listing path.
  EXPECT_EQ(seen.requests()[0].target, "/api/rewards/epochs?limit=3");

  // An existing id is refused by the control plane.
  o = s.run({"crypto", "create-reward-epoch", "--control", control, "--epoch-id", "e3", "--start-unix", "301",
             "--end-unix", "400", "--reward-per-gib-raw", "7"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_TRUE(o.err.starts_with("409 Conflict: ") || o.err.starts_with("400 Bad Request: ")) << o.err;
}

// Each relay an epoch left unpaid is one line after the allocations, as the
// answer lists them; an answer without any adds nothing.
TEST(CryptoCommands, CreateRewardEpochPrintsTheRelaysLeftUnpaid) {
  Scratch s;
  // One allocation shared by all cases, giving the header printed in each of them.
  const std::string allocation =
      R"({"relayId":"r1","solanaWallet":"w1","billableBytes":2048,"stakeAmountRaw":"9","rewardRaw":"4"})";
  const std::string unpaid = R"([{"relayId":"r2","billableBytes":4096,"reason":"no verified stake in this mint"},)"
                             R"({"relayId":"r3","billableBytes":0,"reason":"reward rounds to zero"}])";
  const std::string header =
      "reward epoch e totalRaw=4 allocations=1\n  r1\tbytes=2048\tstakeRaw=9\trewardRaw=4\twallet=w1\n";
  struct Case {
    std::string answer;
    std::string printed;
  } cases[] = {
      {R"({"epochId":"e","totalRewardRaw":"4","allocations":[)" + allocation + R"(],"unpaid":)" + unpaid + "}",
       header + "  unpaid r2\tbytes=4096\treason=no verified stake in this mint\n"
                "  unpaid r3\tbytes=0\treason=reward rounds to zero\n"},
      {R"({"epochId":"e","totalRewardRaw":"4","allocations":[)" + allocation + "]}", header},
      {R"({"epochId":"e","totalRewardRaw":"4","allocations":[)" + allocation + R"(],"unpaid":[]})", header},
  };
  // Each iteration starts a fresh server that serves only this case's answer. The lambda captures
  // `c` by reference, which is fine because the server lives only within the iteration.
  for (const Case& c : cases) {
    vorl::testing::LoopbackServer standIn([&c](const vorl::testing::ReceivedRequest&) {
      return vorl::testing::Reply{vorl::testing::answer("200 OK", c.answer, "Content-Type: application/json\r\n")};
    });
    Outcome o = s.run({"crypto", "create-reward-epoch", "--control", standIn.url(""), "--epoch-id", "e", "--start-unix",
                       "1", "--end-unix", "2", "--reward-per-gib-raw", "7"});
    EXPECT_EQ(o.out, c.printed) << c.answer;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit, 0);
  }
}

// Three recording servers stand for the `--control` option, client.json and node.json. Each case
// checks that every command reached exactly the expected one.
TEST(CryptoCommands, TheControlPlaneIsTheOptionsElseTheClientFilesElseTheNodeFiles) {
  Scratch s;
  // Each stand-in answers what the listing or the epoch creation expects.
  auto standIn = [] {
    return std::make_unique<vorl::testing::LoopbackServer>([](const vorl::testing::ReceivedRequest& r) {
      return vorl::testing::Reply{vorl::testing::answer("200 OK", r.method == "GET" ? "[]" : R"({"epochId":"e"})")};
    });
  };
  auto option = standIn(), client = standIn(), node = standIn();
  // Both files sit under `.vorl` in the scratch home, where the commands look when no `--config`
  // is given.
  const std::string clientPath = s.home() + "/.vorl/client.json", nodePath = s.home() + "/.vorl/node.json";
  config::NodeConfig nodeCfg;
  nodeCfg.controlUrl = node->url("/");
  ASSERT_TRUE(config::SaveNode(nodePath, nodeCfg));

  struct Case {
    std::string name;
    // The value "none" means no client file is written at all. An empty string writes a client
    // file whose controlUrl is empty, which must fall through to node.json.
    std::string clientUrl;  // the client file's controlUrl; none: no client file
    bool optionGiven;
    vorl::testing::LoopbackServer* reached;
  } cases[] = {
      {"option first", client->url(""), true, option.get()},
      {"client file next", client->url(""), false, client.get()},
      {"client file without a URL", "", false, node.get()},
      {"no client file", "none", false, node.get()},
  };
  const std::vector<std::vector<std::string>> commands{
      {"crypto", "stakes"},
      {"crypto", "rewards"},
      {"crypto", "create-reward-epoch", "--start-unix", "1", "--end-unix", "2", "--reward-per-gib-raw", "7"}};
  for (const auto& c : cases) {
    // The client file is removed before every case so a previous case's file cannot leak into the
    // next.
    std::filesystem::remove(clientPath);
    if (c.clientUrl != "none") {
      config::ClientConfig cfg;
      cfg.controlUrl = c.clientUrl;
      ASSERT_TRUE(config::SaveClient(clientPath, cfg));
    }
    // Request counts accumulate across cases, so each case compares against a snapshot taken
    // before its commands.
    const size_t before = c.reached->requests().size();
    for (auto args : commands) {
      // Inserted right after `crypto <subcommand>`, ahead of any subcommand flags.
      if (c.optionGiven) args.insert(args.begin() + 2, {"--control", option->url("")});
      Outcome o = s.run(args);
      EXPECT_EQ(o.exit, 0) << c.name << " " << args[1] << ": " << o.err;
    }
    EXPECT_EQ(c.reached->requests().size(), before + commands.size()) << c.name;
  }
  // 4 cases times 3 commands is 12 requests in all, which confirms no command reached a second
  // server as well.
  EXPECT_EQ(option->requests().size() + client->requests().size() + node->requests().size(),
            std::size(cases) * commands.size());

  // Nothing answering: the same hint as the client commands give.
  config::NodeConfig signer;
  signer.id = "r1";
  signer.identityPath = s.path("relay.key");
  ASSERT_TRUE(config::SaveNode(nodePath, signer));
  std::vector<std::vector<std::string>> dead = commands;
  dead.push_back({"crypto", "declare-stake", "--wallet", kWallet, "--amount-raw", "5"});
  for (auto args : dead) {
    // Port 1 refuses connections. The hint repeats the URL without its trailing slash.
    args.insert(args.begin() + 2, {"--control", "http://127.0.0.1:1/"});
    Outcome o = s.run(args);
    EXPECT_EQ(o.exit, 1) << args[1];
    EXPECT_TRUE(
        o.err.starts_with("hint: no control plane answered at http://127.0.0.1:1; start one with `vorl "
                          "control run` or pass --control\n"))
        << args[1] << ": " << o.err;
    EXPECT_EQ(o.out, "") << args[1];
  }
}

TEST(CryptoCommands, ARestrictedControlPlaneGetsTheAdminToken) {
  Scratch s;
  const std::string token = "s3cret-admin-token";
  ControlServer server({"--admin-token", token});
  const std::string control = url(server.port());
  const std::vector<std::string> create{
      "crypto", "create-reward-epoch",  "--control", control, "--epoch-id", "e1", "--start-unix", "1", "--end-unix",
      "2",      "--reward-per-gib-raw", "7"};

  // Without a token, the hint line comes before the server's status line and text.
  Outcome o = s.run(create);
  EXPECT_EQ(o.err,
            "hint: this control plane requires its admin token; pass --admin-token or set VORL_ADMIN_TOKEN\n"
            "401 Unauthorized: unauthorized\n");
  EXPECT_EQ(o.exit, 1);

  std::vector<std::string> wrong = create;
  // A wrong token gets a different hint from a missing one.
  wrong.insert(wrong.begin() + 2, {"--admin-token", "nope"});
  o = s.run(wrong);
  EXPECT_TRUE(o.err.starts_with("hint: the control plane refused this admin token")) << o.err;
  EXPECT_EQ(o.exit, 1);

  // The same command succeeds with the token supplied only through the environment.
  o = s.run(create, {{"VORL_ADMIN_TOKEN", token}});
  EXPECT_EQ(o.out, "reward epoch e1 totalRaw=0 allocations=0\n");
  EXPECT_EQ(o.exit, 0);

  // The option list never shows the token taken from the environment.
  o = s.run({"crypto", "create-reward-epoch", "-h"}, {{"VORL_ADMIN_TOKEN", token}});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.err.find(token), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("-admin-token"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace vorl::client::testing
