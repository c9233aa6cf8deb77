// `vorl node init` and the start and failure paths of `vorl node run`.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <unistd.h>

#include "config/config.h"
#include "integration/relay/harness.h"

namespace vorl::relay::testing {
namespace {

using control::testing::Env;

// Runs init with every flag set, then checks the exact next-step text it prints, each field read
// back through config::LoadNode, the fields no flag touched, and the file's permission bits.
TEST(NodeInit, WritesTheFileFromDefaultsAndFlagsAndSaysHowToRun) {
  TempDir dir;
  // The "sub" folder does not exist yet, so init has to create the parent folders before it
  // writes.
  const std::string path = (dir.path / "sub" / "node.json").string();
  Outcome o = runVorl({"node",
                       "init",
                       "--config",
                       path,
                       "--id",
                       "relay-7",
                       "--name",
                       "Seven",
                       "--region",
                       "eu",
                       "--control",
                       "http://cp.example:8080",
                       "--public-url",
                       "relay7.example:9000",
                       "--wg-endpoint",
                       "198.51.100.7:51820",
                       "--wg-interface",
                       "",
                       "--nat-interface",
                       "eth0",
                       "--generate-wireguard=false"});
  // On failure the child's stderr is streamed so the cause shows beside the exit code.
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "Node config written to " + path + "\nRun the node with:\n  vorl node run --config " + path + "\n");
  auto cfg = config::LoadNode(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->id, "relay-7");
  EXPECT_EQ(cfg->name, "Seven");
  EXPECT_EQ(cfg->region, "eu");
  EXPECT_EQ(cfg->controlUrl, "http://cp.example:8080");
  EXPECT_EQ(cfg->publicUrl, "relay7.example:9000");
  EXPECT_EQ(cfg->wireGuardEndpoint, "198.51.100.7:51820");
  EXPECT_EQ(cfg->wireGuardInterface, "vorl-relay0");  // an empty flag means the default
  EXPECT_EQ(cfg->wireGuardAddress, "10.66.0.1/24");
  EXPECT_EQ(cfg->natInterface, "eth0");
  // Listen address and capacity were set by no flag, so these are the defaults init writes.
  EXPECT_EQ(cfg->listen, ":9000");
  EXPECT_EQ(cfg->capacity, "dev");
  // With --generate-wireguard=false no key is made, so the private key stays empty.
  EXPECT_EQ(cfg->wireGuardPrivateKey, "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits: the file is readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run writes the defaults again: earlier edits are gone.
  Outcome again = runVorl({"node", "init", "--config", path, "--generate-wireguard=false", "--wg-endpoint", "x:1"});
  EXPECT_EQ(again.exit, 0);
  cfg = config::LoadNode(path);
  ASSERT_TRUE(cfg);
  // The id and NAT interface given in the first run are back to their defaults, because this run
  // passed neither flag.
  EXPECT_EQ(cfg->id, "relay-local-1");
  EXPECT_EQ(cfg->natInterface, "");
}

// A stand-in `wg` that makes a new private key on every genkey: priv1, priv2...
void fakeWg(const fs::path& bin) {
  // The folder is made first so the script can be written into it.
  fs::create_directories(bin);
  // The script keeps its counter in the file named by WG_COUNT; a missing file counts as 0, so the
  // first genkey prints priv1. pubkey reads one line and prints it after "pub-".
  std::ofstream(bin / "wg") << "#!/bin/sh\n"
                               "case \"$1\" in\n"
                               "genkey) n=$(cat \"$WG_COUNT\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "
                               "\"$WG_COUNT\"; echo \"priv$n\";;\n"
                               "pubkey) read k; echo \"pub-$k\";;\n"
                               "esac\n";
  // Owner read, write and execute, so the script can be run when it is found on PATH.
  fs::permissions(bin / "wg", fs::perms::owner_all);
}

TEST(NodeInit, ASecondInitKeepsTheKeysAndPathsAndRotatesOnlyOnRequest) {
  TempDir dir;
  fakeWg(dir.path / "bin");
  const Env env{{"PATH", (dir.path / "bin").string() + ":/usr/bin:/bin"},
                {"WG_COUNT", (dir.path / "count").string()},
                {"HOME", (dir.path / "home").string()}};
  const std::string path = (dir.path / "relay2.json").string();
  const std::string written =
      "Node config written to " + path + "\nRun the node with:\n  vorl node run --config " + path + "\n";
  struct Step {
    std::vector<std::string> flags;
    const char* privateKey;
    bool kept;
  };
  // Traced: step 0 has no file, so genkey gives priv1 and nothing is kept; steps 1 and 2 keep
  // priv1 even with generation off; step 3 asks for new keys, so genkey runs again and gives
  // priv2; step 4 keeps priv2.
  const Step steps[] = {
      {{}, "priv1", false},
      {{"--id", "relay-9"}, "priv1", true},
      {{"--generate-wireguard=false"}, "priv1", true},
      {{"--new-wireguard-keys"}, "priv2", false},
      {{}, "priv2", true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    std::vector<std::string> args{"node", "init", "--config", path, "--wg-endpoint", "198.51.100.7:51820"};
    args.insert(args.end(), step.flags.begin(), step.flags.end());
    Outcome o = runVorl(args, env);
    ASSERT_EQ(o.exit, 0) << i << o.err;
    // "kept existing keys" comes before the usual two lines only on the steps that kept a key.
    EXPECT_EQ(o.out, (step.kept ? "kept existing keys\n" : "") + written) << i;
    auto cfg = config::LoadNode(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->wireGuardPrivateKey, step.privateKey) << i;
    // The public key is the fake pubkey's answer for the stored private key, e.g. priv2 gives
    // pub-priv2.
    EXPECT_EQ(cfg->wireGuardPublicKey, std::string("pub-") + step.privateKey) << i;
    // The first run's file is edited and saved so that later runs can show which edits survive.
    if (i == 0) {
      // A file outside the default folder keeps its key and receipts beside it.
      EXPECT_EQ(cfg->identityPath, (dir.path / "relay2.key").string());
      EXPECT_EQ(cfg->receiptDir, (dir.path / "relay2-receipts").string());
      // Paths the operator chose later win over the defaults; other edits do not.
      cfg->identityPath = (dir.path / "keys" / "mine.key").string();
      cfg->receiptDir = (dir.path / "bills").string();
      cfg->natInterface = "eth5";
      ASSERT_TRUE(config::SaveNode(path, *cfg));
    } else {
      EXPECT_EQ(cfg->identityPath, (dir.path / "keys" / "mine.key").string()) << i;
      EXPECT_EQ(cfg->receiptDir, (dir.path / "bills").string()) << i;
      // The NAT interface edit is dropped, and the id is relay-9 only on the step that passed
      // --id; the other steps fall back to the default.
      EXPECT_EQ(cfg->natInterface, "") << i;
      EXPECT_EQ(cfg->id, i == 1 ? "relay-9" : "relay-local-1") << i;
    }
  }

  // A file that is there but cannot be read is left alone: it may hold the keys.
  std::ofstream(path, std::ios::trunc) << "{\"wireGuardPrivateKey\": ";
  // The file is cut off inside a JSON object, so loading it fails.
  Outcome broken = runVorl({"node", "init", "--config", path}, env);
  EXPECT_EQ(broken.exit, 1);
  EXPECT_TRUE(broken.err.starts_with("load node config: ")) << broken.err;
  EXPECT_TRUE(broken.err.ends_with("; fix or remove it first\n")) << broken.err;
  // The half-written text is byte for byte what was there before.
  EXPECT_EQ(readFile(path), "{\"wireGuardPrivateKey\": ");
}

TEST(NodeInit, EachConfigFileOutsideTheDefaultFolderHasItsOwnKeyAndReceipts) {
  TempDir dir;
  const fs::path home = dir.path / "home";
  const fs::path state = home / ".vorl";
  struct Case {
    fs::path config;
    fs::path identity;
    fs::path receipts;
  };
  // Inside HOME/.vorl, also when reached through "..", every config shares relay.key and receipts;
  // elsewhere the key and receipt folder are named after the config file, e.g. relay2.json gives
  // relay2.key and relay2-receipts beside it.
  const Case cases[] = {
      {state / "node.json", state / "relay.key", state / "receipts"},
      {state / ".." / ".vorl" / "node.json", state / "relay.key", state / "receipts"},
      {dir.path / "a" / "relay2.json", dir.path / "a" / "relay2.key", dir.path / "a" / "relay2-receipts"},
      {dir.path / "a" / "relay3.json", dir.path / "a" / "relay3.key", dir.path / "a" / "relay3-receipts"},
      {state / "second.json", state / "relay.key", state / "receipts"},
  };
  for (const auto& c : cases) {
    // HOME is set for each run so the default folder is the one these cases name.
    Outcome o =
        runVorl({"node", "init", "--config", c.config.string(), "--generate-wireguard=false", "--wg-endpoint", "x:1"},
                Env{{"HOME", home.string()}});
    ASSERT_EQ(o.exit, 0) << c.config << o.err;
    auto cfg = config::LoadNode(c.config.string());
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->identityPath, c.identity.string()) << c.config;
    EXPECT_EQ(cfg->receiptDir, c.receipts.string()) << c.config;
  }
}

// "plain" is a regular file, so no folder can be made under it and the save fails.
TEST(NodeInit, AFileThatCannotBeSavedIsFatal) {
  TempDir dir;
  std::ofstream(dir.path / "plain") << "x";
  Outcome o = runVorl({"node", "init", "--config", (dir.path / "plain" / "node.json").string(),
                       "--generate-wireguard=false", "--wg-endpoint", "x:1"});
  EXPECT_EQ(o.exit, 1);
  EXPECT_NE(o.err.find("not a directory"), std::string::npos) << o.err;
}

// Exit code 2 marks a usage error, unlike the 1 of a failed run.
TEST(NodeRun, ABadFlagIsAUsageError) {
  Outcome o = runVorl({"node", "run", "--bogus"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -bogus\nUsage of node run:\n")) << o.err;
  // The usage text lists the flags; one of them is checked to show the list is printed.
  EXPECT_NE(o.err.find("  -allow-private-targets\n"), std::string::npos) << o.err;
}

TEST(NodeRun, WithoutAConfigurationFileItRunsOnTheRelayDefaults) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The previous working directory is restored on every path below, including when the relay fails
  // to start.
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);  // the defaults are relative to the working directory
  ControlServer control;
  std::optional<RelayNode> relay;
  try {
    // No file at the default place: receipts go to the node's default folder under HOME.
    SpawnOptions opts;
    opts.env = {{"HOME", dir.path.string()}};
    // The empty --identity= and --receipt-dir= values fall back to the defaults, and a 100ms sync
    // interval makes the peer-sync failure show soon.
    relay.emplace(dir.path, control.port(),
                  std::vector<std::string>{"--config", (dir.path / ".vorl" / "node.json").string(),
                                           "--identity=", "--receipt-dir=", "--sync-peers", "--sync-interval=100ms"},
                  opts);
  } catch (...) {
    ::chdir(old);
    // The exception is passed on after the working directory is put back.
    throw;
  }
  ::chdir(old);
  // This line carries the configured address with its port 0, not the port the kernel picked.
  EXPECT_TRUE(relay->waitForLog("relay relay-local-1 listening on 127.0.0.1:0\n"));
  // Peer sync runs beside the relay and cannot load the absent file.
  EXPECT_TRUE(relay->waitForLog("peer sync failed: ")) << relay->log();
  EXPECT_TRUE(fs::exists(dir.path / ".vorl" / "relay.key"));
  // The receipt outbox's pending folder exists from the start, before any connection.
  EXPECT_TRUE(fs::exists(dir.path / ".vorl" / "receipts" / "outbox" / "pending"));
  auto relays = control::testing::call(control.port(), "GET", "/api/relays");
  // The registration used the default name, since no file gave another.
  EXPECT_NE(relays.body.find("\"name\":\"Local Relay\""), std::string::npos) << relays.body;
}

// Holds a loopback port with a listening socket so the relay's own bind on it has to fail.
TEST(NodeRun, AListenAddressInUseIsFatalAfterRegistering) {
  TempDir dir;
  ControlServer control;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // runVorl waits for the node to exit, which only happens because its bind fails.
  Outcome o =
      runVorl({"node", "run", "--sync-peers=false", "--listen", taken, "--control",
               "http://127.0.0.1:" + std::to_string(control.port()), "--config", (dir.path / "absent.json").string(),
               "--identity", (dir.path / "k").string(), "--receipt-dir", (dir.path / "receipts").string()});
  ::close(fd);
  EXPECT_EQ(o.exit, 1);
  // The registration line comes before the bind error, showing the node registers first and then
  // fails to listen.
  EXPECT_EQ(o.err, fmt::format("registered with http://127.0.0.1:{} as relay-local-1\nlisten tcp {}: bind: address "
                               "already in use\n",
                               control.port(), taken));
  // The control plane still lists the relay after the node has exited.
  EXPECT_NE(control::testing::call(control.port(), "GET", "/api/relays").body.find("relay-local-1"), std::string::npos);
}

}  // namespace
}  // namespace vorl::relay::testing
