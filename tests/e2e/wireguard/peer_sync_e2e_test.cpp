// Peer sync on a real interface (wireguard-go under wg-quick, in a test-made
// namespace) against a control plane that lists hostile client addresses:
// `wg show IFACE dump` then holds only the valid sessions' peers, each with
// exactly its /32, and the peer that held an address before keeps it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "e2e/lab.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/loopback_server.h"

namespace vorl::e2e {
namespace {

namespace fs = std::filesystem;
using vorl::testing::answer;
using vorl::testing::LoopbackServer;
using vorl::testing::ReceivedRequest;
using vorl::testing::Reply;

// Relay id written into both the node config and each session's relayId, so the sync command sees
// every session as its own.
constexpr const char* kRelayId = "relay-sync";

TEST(PeerSyncOnARealInterface, OnlyTheValidSessionsGetPeersWithExactlyTheirAddress) {
  // Under CI a missing root fails the test instead of turning it into a skip that would pass
  // unnoticed.
  if (::geteuid() != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "the tunnel test needs root";
    GTEST_SKIP() << "the tunnel test needs root (network namespaces)";
  }
  Lab lab("sync", {"relay"});
  // The folder name carries the pid, and remove_all clears anything a previous process with the
  // same pid left behind.
  const fs::path work = fs::temp_directory_path() / ("vorl-e2e-sync-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  // The destructor removes the folder even when an ASSERT returns from the test early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
  const std::string iface = lab.unique("wgs");
  auto in = [&](std::vector<std::string> argv) { return run(lab.in("relay", std::move(argv))); };

  // One session per address, each with a key of its own; "" marks the valid ones.
  auto key = [](const char* what) {
    // Only the public half (second) is used; a failure names the address it was for.
    auto pair = config::GenerateWireGuardKeyPair();
    if (!pair) throw std::runtime_error(std::string("wg genkey for ") + what + ": " + pair.error().message());
    return pair->second;
  };
  const std::string other = key("the peer at 10.66.0.2");
  const std::pair<const char*, bool> addresses[] = {
      {"10.66.0.3/32", true},
      {"0.0.0.0/0", false},
      {"10.66.0.2/32", false},  // the other peer's
      {"10.66.0.1/32", false},  // the relay's own
      {"10.66.0.9/32, ::/0, 192.168.0.0/16", false},
      {"10.66.0.7/32 x", false},
      {"10.66.1.7/32", false},
      {"10.66.0.07/32", false},
      {"10.66.0.5/32,::/0", false},
      {"10.66.0.4/32", true},
  };
  std::vector<protocol::Session> allocated;
  // The peer added by hand must keep its /32, so it is expected from the start; each valid session
  // then adds key to address.
  std::map<std::string, std::string> want{{other, "10.66.0.2/32"}};
  for (const auto& [address, valid] : addresses) {
    protocol::Session s;
    // Ids are the 1-based index in 32 hex digits, e.g. the first is thirty-one zeros then "1".
    s.id = fmt::format("{:032x}", allocated.size() + 1);
    s.relayId = kRelayId;
    s.clientWireGuardPublicKey = key(address);
    s.clientAddress = address;
    s.status = "allocated";
    s.createdAt = s.updatedAt = "2025-03-04T05:06:07Z";
    if (valid) want[s.clientWireGuardPublicKey] = address;
    allocated.push_back(s);
  }

  // The control plane stand-in listens on the namespace's loopback.
  auto control = inNamespace(lab.ns("relay"), [&] {
    // POST gets the first session back; a listing filtered on status=allocated gets all ten; any
    // other query gets an empty list.
    return std::make_unique<LoopbackServer>([&](const ReceivedRequest& req) {
      if (req.method == "POST") return Reply{answer("200 OK", protocol::encode(allocated[0]))};
      if (req.target.find("&status=allocated") != std::string::npos) {
        return Reply{answer("200 OK", protocol::encode(allocated))};
      }
      return Reply{answer("200 OK", "[]")};
    });
  });

  auto wg = config::GenerateWireGuardKeyPair();
  ASSERT_TRUE(wg) << wg.error().message();
  config::NodeConfig cfg;
  cfg.id = kRelayId;
  cfg.controlUrl = control->url();
  cfg.identityPath = (work / "relay.pem").string();
  cfg.receiptDir = (work / "receipts").string();
  cfg.wireGuardPrivateKey = wg->first;
  cfg.wireGuardAddress = "10.66.0.1/24";
  cfg.wireGuardEndpoint = lab.address("relay") + ":51820";
  cfg.wireGuardInterface = iface;
  const std::string nodeFile = (work / "node.json").string();
  ASSERT_TRUE(config::SaveNode(nodeFile, cfg));
  auto vorl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "HOME=" + work.string(), vorlBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return in(argv);
  };
  auto up =
      vorl({"node", "wireguard-init", "--config", nodeFile, "--state-dir", (work / "wireguard").string(), "--up"});
  ASSERT_TRUE(up.ok) << up.error << up.output;
  // The existing peer is installed before sync runs, so sync has to leave it and its address
  // alone.
  auto set = in({"wg", "set", iface, "peer", other, "allowed-ips", "10.66.0.2/32"});
  ASSERT_TRUE(set.ok) << set.error;

  auto sync = vorl({"node", "sync-peers", "--config", nodeFile, "--interface", iface});
  ASSERT_TRUE(sync.ok) << sync.error << sync.output;
  for (const auto& s : allocated) {
    // Each invalid session must be reported with this prefix and no valid one may be.
    const bool skipped = sync.output.find("session " + s.id + " skipped: ") != std::string::npos;
    EXPECT_EQ(skipped, !want.count(s.clientWireGuardPublicKey)) << s.clientAddress << "\n" << sync.output;
  }

  auto dump = in({"wg", "show", iface, "dump"});
  ASSERT_TRUE(dump.ok) << dump.error;
  std::map<std::string, std::string> peers;
  std::istringstream lines(dump.output);
  std::string line;
  // After the interface line, each peer line has the public key in field 0 and allowed IPs in
  // field 3; shorter lines are ignored.
  std::getline(lines, line);  // the interface itself
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() >= 8) peers[f[0]] = f[3];
  }
  // Map equality means no extra peers and exactly one /32 each, not just the presence of the valid
  // ones.
  EXPECT_EQ(peers, want) << dump.output;
}

}  // namespace
}  // namespace vorl::e2e
