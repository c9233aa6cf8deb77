// A flood of session creations with fresh keys, from one address and from
// many addresses of one IPv6 /64, leaves the address pool to a well-behaved
// client elsewhere: the control plane runs with its default limits in a
// namespace whose loopback holds every address the test speaks from.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/lab.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/http_conn.h"
#include "support/signing.h"

namespace vorl::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorl::testing::Conn;
using vorl::testing::HttpResult;
using vorl::testing::requestText;
using vorl::testing::TestKey;

constexpr int kFloodSize = 10000;
constexpr int kSubnetAddresses = 100;  // the /64's addresses the second flood rotates through
constexpr const char* kServer = "127.0.0.1";
constexpr const char* kFlooder = "127.0.0.2";
constexpr const char* kWellBehaved = "127.0.0.3";
std::string subnetAddress(int i) { return fmt::format("2001:db8:7:7::{:x}", i + 1); }
constexpr const char* kOtherSubnet = "2001:db8:8:8::1";
// The server's loopback address of the source's family.
std::string serverFor(const std::string& from) { return from.find(':') == std::string::npos ? kServer : "::1"; }

struct Tally {
  int granted = 0;
  int refused = 0;
  std::string retryAfter;  // of the last refusal
};

class SessionFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the flood test needs root";
      GTEST_SKIP() << "the flood test needs root (network namespaces)";
    }
    lab_ = std::make_unique<Lab>("flood", std::vector<std::string>{"ctl"});
    work_ = fs::temp_directory_path() / ("vorl-e2e-flood-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);

    // The /64 and one address of another, on the namespace's loopback.
    fs::path batch = work_ / "addresses";
    {
      std::ofstream out(batch);
      for (int i = 0; i < kSubnetAddresses; ++i) out << "addr add " << subnetAddress(i) << "/128 dev lo\n";
      out << "addr add " << kOtherSubnet << "/128 dev lo\n";
    }
    auto added = run({"ip", "-n", lab_->ns("ctl"), "-batch", batch.string()});
    ASSERT_TRUE(added.ok) << added.error << added.output;

    // Every interface, IPv6 and IPv4 alike, and the default limits but for the per-client one made explicit.
    control_ = std::make_unique<Background>(
        lab_->in("ctl", {vorlBinary(), "control", "run", "--addr", ":0", "--max-sessions-per-client", "4"}),
        (work_ / "control.log").string());
    port_ = loggedPort(*control_, "control plane bound to [::]:");
    ASSERT_NE(port_, 0) << control_->log();

    TestKey relay = TestKey::make();
    auto r = post(kServer, protocol::encode(vorl::testing::registerRequest(relay, "r")));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  void TearDown() override {
    control_.reset();
    lab_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // One POST /api/sessions... from `from` to the server, inside the namespace.
  HttpResult post(const std::string& from, const std::string& body, const std::string& path = "/api/relays/register") {
    return inNamespace(lab_->ns("ctl"), [&] {
      Conn c(serverFor(from), port_, from);
      c.send(requestText("POST", path, body));
      return c.read();
    });
  }
  HttpResult createSession(const std::string& from, const TestKey& key) {
    return post(from, protocol::encode(vorl::testing::sessionRequest(key)), "/api/sessions");
  }

  // `count` creations with fresh keys, over kept-alive connections, each from `sources(i)`.
  Tally flood(int count, const std::function<std::string(int)>& sources) {
    return inNamespace(lab_->ns("ctl"), [&] {
      Tally t;
      std::map<std::string, std::unique_ptr<Conn>> conns;
      for (int i = 0; i < count; ++i) {
        std::string from = sources(i);
        auto& c = conns[from];
        if (!c) c = std::make_unique<Conn>(serverFor(from), port_, from);
        c->send(requestText("POST", "/api/sessions", protocol::encode(vorl::testing::sessionRequest(TestKey::make())),
                            {}, true));
        HttpResult r = c->read();
        if (r.status == 200) {
          ++t.granted;
        } else {
          EXPECT_EQ(r.status, 429) << r.body;
          EXPECT_EQ(r.body, "too many session requests\n");
          ++t.refused;
          t.retryAfter = r.header("retry-after");
        }
      }
      return t;
    });
  }

  std::unique_ptr<Lab> lab_;
  fs::path work_;
  std::unique_ptr<Background> control_;
  int port_ = 0;
};

TEST_F(SessionFlood, FloodsFromOneAddressAndOneSubnetLeaveThePoolToOthers) {
  const auto began = std::chrono::steady_clock::now();
  Tally one = flood(kFloodSize, [](int) { return std::string(kFlooder); });
  Tally subnet = flood(kFloodSize, [](int i) { return subnetAddress(i % kSubnetAddresses); });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();

  // Each source got its burst of 10 and half a token for every second the floods took.
  const auto most = 10 + (seconds + 1) / 2;
  EXPECT_GE(one.granted, 10);
  EXPECT_LE(one.granted, most) << seconds << " s";
  EXPECT_GE(subnet.granted, 10);
  EXPECT_LE(subnet.granted, most) << seconds << " s";
  EXPECT_FALSE(one.retryAfter.empty());
  EXPECT_FALSE(subnet.retryAfter.empty());
  EXPECT_EQ(one.granted + one.refused + subnet.granted + subnet.refused, 2 * kFloodSize);

  // A client elsewhere is served: its key up to the per-client limit, and another /64 as well.
  TestKey good = TestKey::make();
  for (int i = 0; i < 4; ++i) {
    auto r = createSession(kWellBehaved, good);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto fifth = createSession(kWellBehaved, good);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, "too many open sessions for this client\n");
  auto other = createSession(kOtherSubnet, TestKey::make());
  EXPECT_EQ(other.status, 200) << other.body;
}

}  // namespace
}  // namespace vorl::e2e
