// GET /api/sessions of `vorl control run` with updatedSince, afterId and
// limit: pages of changes in (last change, id) order; without them the
// answer stays the whole list in creation order.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/signing.h"

namespace vorl::control::testing {
namespace {

// Parses a "YYYY-MM-DDTHH:MM:SSZ" stamp and converts it as UTC with timegm. For example,
// "1970-01-01T00:00:10Z" gives 10.
std::int64_t unixOf(const std::string& stamp) {
  std::tm tm{};
  std::istringstream in(stamp);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return static_cast<std::int64_t>(timegm(&tm));
}

TEST(SessionPages, ChangesInOrderWithinBoundsAndTheWholeListUnchanged) {
  ControlServer server(kNoSessionLimits);
  const int port = server.port();
  TestKey relay = TestKey::make(), client = TestKey::make();
  ASSERT_EQ(call(port, "POST", "/api/relays/register", protocol::encode(registerRequest(relay, "r"))).status, 200);
  std::vector<protocol::Session> made;
  for (int i = 0; i < 4; ++i) {
    auto r = call(port, "POST", "/api/sessions", protocol::encode(sessionRequest(client)));
    ASSERT_EQ(r.status, 200) << r.body;
    // Each reply is decoded straight into a new element of made, ignoring trailing content.
    ASSERT_TRUE(protocol::decode(r.body, made.emplace_back(), protocol::Trailing::Ignore));
  }
  // Closes session i and returns its updatedAt, which is the key that paging sorts on.
  auto close = [&](std::size_t i) {
    auto r = call(port, "POST", "/api/sessions/close", protocol::encode(closeRequest(client, made[i].id)));
    protocol::Session s;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(protocol::decode(r.body, s, protocol::Trailing::Ignore));
    return s.updatedAt;
  };
  // made[3] closes first; made[0] and [1] in a later second, where their ids decide.
  const std::string first = close(3);
  // Polls for up to 600 × 5 ms = 3 s until the clock passes the second of the first close. The
  // later closes then get a larger updatedAt.
  for (int i = 0; i < 600 && std::time(nullptr) <= unixOf(first); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string second = close(0);
  ASSERT_EQ(close(1), second);
  // made[0] and made[1] share a second, so their order in pages follows their ids.
  const auto [lo, hi] = std::minmax(made[0].id, made[1].id);
  const std::int64_t s1 = unixOf(first), s2 = unixOf(second);

  auto ids = [&](const std::string& body) {
    std::vector<protocol::Session> list;
    EXPECT_TRUE(protocol::decode(body, list, protocol::Trailing::Ignore)) << body;
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  struct {
    std::string query;
    std::vector<std::string> want;
  } pages[] = {
      {"relayId=r&status=closed", {made[0].id, made[1].id, made[3].id}},  // no paging: creation order
      {"relayId=r&status=closed&updatedSince=0", {made[3].id, lo, hi}},
      {"relayId=r&status=closed&limit=2", {made[3].id, lo}},
      {"relayId=r&status=closed&limit=1000", {made[3].id, lo, hi}},
      {fmt::format("relayId=r&status=closed&updatedSince={}&afterId={}", s1, made[3].id), {lo, hi}},
      {fmt::format("relayId=r&status=closed&updatedSince={}&afterId={}&limit=1", s2, lo), {hi}},
      {fmt::format("relayId=r&status=closed&updatedSince={}", s2 + 1), {}},
      {"relayId=r&status=allocated&afterId=0", {made[2].id}},
  };
  for (const auto& p : pages) {
    auto r = call(port, "GET", "/api/sessions?" + p.query);
    ASSERT_EQ(r.status, 200) << p.query << ": " << r.body;
    EXPECT_EQ(ids(r.body), p.want) << p.query;
  }

  // limit must be 1 to 1000. updatedSince must be an integer that fits, and 99999999999999999999
  // exceeds the signed 64-bit range. %00 decodes to a NUL byte.
  const std::pair<std::string, std::string> refused[] = {
      {"limit=0", "limit must be 1 to 1000"},
      {"limit=1001", "limit must be 1 to 1000"},
      {"limit=-1", "limit must be 1 to 1000"},
      {"limit=ten", "limit must be 1 to 1000"},
      {"updatedSince=12x", "updatedSince must be whole Unix seconds"},
      {"updatedSince=1.5", "updatedSince must be whole Unix seconds"},
      {"updatedSince=99999999999999999999", "updatedSince must be whole Unix seconds"},
      {"afterId=%00", "afterId holds a NUL byte"},
  };
  for (const auto& [query, text] : refused) {
    auto r = call(port, "GET", "/api/sessions?relayId=r&" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, text + "\n") << query;
  }
}

}  // namespace
}  // namespace vorl::control::testing
