// Debian's Prometheus server scrapes a control plane and a relay node every
// second while the test sends traffic through both; its HTTP API must show
// both targets up and the counters matching what was sent, and promtool must
// accept both endpoints' text.

#include <gtest/gtest.h>
#include <spawn.h>

#include <fstream>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "integration/relay/harness.h"

extern char** environ;

namespace vorl::relay::testing {
namespace {

using control::testing::call;
using control::testing::requestText;
using namespace std::chrono_literals;

// Runs a program with its output in `log`; returns its exit status, or -1.
int runTool(std::vector<std::string> argv, const fs::path& in, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `prometheus` on loopback with a data folder of its own, stopped by its pid.
class Prometheus {
 public:
  Prometheus(const fs::path& dir, const std::vector<std::pair<std::string, int>>& targets) : port_(unusedPort()) {
    std::string config = "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n";
    for (const auto& [job, port] : targets) {
      config += fmt::format("  - job_name: {}\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n", job, port);
    }
    std::ofstream(dir / "prometheus.yml") << config;
    fs::create_directories(dir / "data");
    std::vector<std::string> argv{"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                                  "--storage.tsdb.path=" + (dir / "data").string(),
                                  fmt::format("--web.listen-address=127.0.0.1:{}", port_), "--log.level=warn"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "prometheus", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start prometheus (is Debian's prometheus package installed?)");
  }
  ~Prometheus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // The vector result of an instant query, or nullopt while the server cannot answer.
  std::optional<nlohmann::json> query(const std::string& promql) const {
    std::string target = "/api/v1/query?query=";
    for (unsigned char c : promql) {
      if (std::isalnum(c) || c == '_')
        target.push_back(static_cast<char>(c));
      else
        target += fmt::format("%{:02X}", c);
    }
    try {
      control::testing::Conn c(port_);
      c.send(requestText("GET", target));
      auto r = c.read();
      if (r.status != 200) return std::nullopt;
      auto j = nlohmann::json::parse(r.body);
      if (j.value("status", "") != "success") return std::nullopt;
      return j["data"]["result"];
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The single value of `promql`, once it equals `want` (polled, as scrapes come every second).
  double waitForValue(const std::string& promql, double want) const {
    double last = -1;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (auto r = query(promql); r && r->size() == 1) {
        last = std::stod((*r)[0]["value"][1].get<std::string>());
        if (last == want) return last;
      }
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::string fetchMetrics(int port) {
  control::testing::Conn c(port);
  c.send(requestText("GET", "/metrics"));
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

// Relays `size` bytes to the echo target and reads them back, then ends.
void relayThrough(int relayPort, const Target& target, std::size_t size) {
  int c = dial(relayPort);
  sendAll(c, handshake(target.address()));
  ASSERT_EQ(readLine(c), kConnected);
  std::string data(size, 'x');
  std::thread writer([&] { sendAll(c, data); });
  EXPECT_EQ(readExactly(c, size).size(), size);
  writer.join();
  // Ends its side only after the echo: the relay closes both sides once the
  // receipt of the first finished direction is submitted.
  ::shutdown(c, SHUT_WR);
  readToEnd(c);
  ::close(c);
}

TEST(PrometheusScrape, BothTargetsUpAndTheirCountersMatchTheTrafficSent) {
  TempDir dir;
  ControlServer control;
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets", "--metrics-addr", "127.0.0.1:0"});
  const std::string marker = "metrics bound to 127.0.0.1:";
  ASSERT_TRUE(relay.waitForLog(marker)) << relay.log();
  const std::string log = relay.log();
  const int metricsPort = std::stoi(log.substr(log.find(marker) + marker.size()));

  Target target(echo);
  const std::size_t sizes[] = {1, 4096, 300000};
  std::size_t sent = 0;
  for (std::size_t n : sizes) {
    relayThrough(relay.port(), target, n);
    sent += n;
  }
  // Refused handshakes: counted by reason, and no relayed bytes.
  for (int i = 0; i < 2; ++i) {
    int c = dial(relay.port());
    sendAll(c, handshake(target.address(), "k", "vorl-alpha-0"));
    readToEnd(c);
    ::close(c);
  }
  ASSERT_TRUE(waitForReceipts(dir.path / "receipts", std::size(sizes)));

  constexpr int kHealth = 7;
  for (int i = 0; i < kHealth; ++i) EXPECT_EQ(call(control.port(), "GET", "/api/health").status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(control.port(), "GET", "/no-such-page").status, 404);
  {
    control::testing::Conn c(control.port());
    c.send("POST /api/sessions HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
    EXPECT_EQ(c.read().status, 413);
  }

  Prometheus prom(dir.path, {{"control", control.port()}, {"relay", metricsPort}});
  EXPECT_EQ(prom.waitForValue(R"(up{job="control"})", 1), 1);
  EXPECT_EQ(prom.waitForValue(R"(up{job="relay"})", 1), 1);
  EXPECT_EQ(prom.waitForValue("vorl_relay_bytes_in_total", static_cast<double>(sent)), static_cast<double>(sent));
  EXPECT_EQ(prom.waitForValue("vorl_relay_bytes_out_total", static_cast<double>(sent)), static_cast<double>(sent));
  EXPECT_EQ(prom.waitForValue(R"(vorl_relay_handshake_refusals_total{reason="unsupported_version"})", 2), 2);
  EXPECT_EQ(prom.waitForValue("vorl_relay_receipts_submitted_total", std::size(sizes)), std::size(sizes));
  EXPECT_EQ(prom.waitForValue(R"(sum(vorl_relay_data_path_bytes_total))", 2.0 * static_cast<double>(sent)),
            2.0 * static_cast<double>(sent));
  EXPECT_EQ(prom.waitForValue(R"(vorl_control_requests_total{method="GET",route="/api/health",code="200"})", kHealth),
            kHealth);
  EXPECT_EQ(prom.waitForValue(R"(vorl_control_requests_total{route="/",code="404"})", 3), 3);
  // The node's outbox sends its receipts through the batch route, and never
  // one by one (a route never asked shows a count of 0).
  EXPECT_EQ(
      prom.waitForValue(
          R"(clamp_max(vorl_control_requests_total{method="POST",route="/api/accounting/receipts/batch",code="200"}, 1))",
          1),
      1);
  EXPECT_EQ(prom.waitForValue(
                R"(vorl_control_request_duration_seconds_count{method="POST",route="/api/accounting/receipts"})", 0),
            0);
  EXPECT_EQ(prom.waitForValue(R"(vorl_control_request_duration_seconds_count{route="/api/health"})", kHealth), kHealth);
  EXPECT_EQ(prom.waitForValue(R"(vorl_control_refused_requests_total{reason="body_too_large"})", 1), 1);
  EXPECT_EQ(prom.waitForValue("vorl_control_relays", 1), 1);
  EXPECT_EQ(prom.waitForValue("vorl_control_receipts", std::size(sizes)), std::size(sizes));
  EXPECT_EQ(prom.waitForValue("vorl_control_relays_seen_last_minute", 1), 1);
  EXPECT_EQ(prom.waitForValue("vorl_control_pool_free_addresses", 253), 253);

  for (auto [name, port] : {std::pair{"control", control.port()}, std::pair{"relay", metricsPort}}) {
    const fs::path text = dir.path / (std::string(name) + ".metrics");
    std::ofstream(text) << fetchMetrics(port);
    const fs::path out = dir.path / (std::string(name) + ".promtool");
    EXPECT_EQ(runTool({"promtool", "check", "metrics"}, text, out), 0) << name << ":\n" << readFile(out);
    EXPECT_EQ(readFile(out), "") << name;
  }
}

}  // namespace
}  // namespace vorl::relay::testing
