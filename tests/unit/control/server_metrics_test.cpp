// The control plane's request counting: which route a request counts under,
// status cells per route, and the text a scrape gets.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "control/metrics.h"

namespace vorl::control {
namespace {

using namespace std::chrono_literals;

std::string line(std::string_view method, std::string_view route, std::string_view code, int n) {
  return fmt::format("vorl_control_requests_total{{method=\"{}\",route=\"{}\",code=\"{}\"}} {}\n", method, route, code,
                     n);
}

TEST(ServerMetrics, RequestsCountUnderTheRouteThatAnswersThem) {
  struct Case {
    std::string_view method, target, wantMethod, wantRoute;
  } cases[] = {
      {"GET", "/api/health", "GET", "/api/health"},
      {"HEAD", "/api/relays?x=1", "GET", "/api/relays"},
      {"POST", "/api/sessions", "POST", "/api/sessions"},
      {"GET", "/api/sessions?status=active", "GET", "/api/sessions"},
      {"POST", "/api/health", "any", "/"},  // no such API route: the page answers
      {"GET", "/api/relays/", "any", "/"},  // exact paths only
      {"OPTIONS", "/api/relays", "OPTIONS", "*"},
      {"GET", "/metrics?name=x", "GET", "/metrics"},
      {"POST", "/metrics", "any", "/"},
  };
  for (const auto& c : cases) {
    ServerMetrics m;
    m.observe(m.routeOf(c.method, c.target), 200, 1ms);
    EXPECT_NE(m.text(nullptr).find(line(c.wantMethod, c.wantRoute, "200", 1)), std::string::npos)
        << c.method << " " << c.target;
  }
}

TEST(ServerMetrics, EachStatusHasItsCellAndTooManyCountAsOther) {
  ServerMetrics m;
  const auto route = m.routeOf("GET", "/api/health");
  for (int status = 200; status < 220; ++status) m.observe(route, status, 1ms);
  m.observe(route, 200, 1ms);
  const std::string text = m.text(nullptr);
  EXPECT_NE(text.find(line("GET", "/api/health", "200", 2)), std::string::npos) << text;
  EXPECT_NE(text.find(line("GET", "/api/health", "211", 1)), std::string::npos);
  EXPECT_NE(text.find(line("GET", "/api/health", "other", 8)), std::string::npos);
  EXPECT_NE(text.find("vorl_control_request_duration_seconds_count{method=\"GET\",route=\"/api/health\"} 21\n"),
            std::string::npos);
  // Without store counts their gauges are left out, not shown as zero.
  EXPECT_EQ(text.find("vorl_control_relays "), std::string::npos);
  StoreStats st;
  st.freeAddresses = 253;
  EXPECT_NE(m.text(&st).find("vorl_control_pool_free_addresses 253\n"), std::string::npos);
}

}  // namespace
}  // namespace vorl::control
