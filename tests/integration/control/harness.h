#pragma once
// The control plane's functional tests: a `vorl control run` to talk to, and
// calls that check what every one of its replies carries.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "support/control_server.h"
#include "support/http_conn.h"
#include "support/process.h"
#include "support/signing.h"

namespace vorl::control::testing {

using namespace vorl::testing;

// Receipts end a few minutes ago, as a relay's newest do: the control plane
// refuses ends far in the past or beyond the clock skew ahead.
inline const std::int64_t kRecentEnd = kTimestamp - 180;
// Receipts that an epoch pays end before its window, which closed longer
// than the epoch grace (an hour by default) ago.
inline const std::int64_t kPaidEnd = kTimestamp - 3 * 3600;

// One request on a fresh connection. Every reply of the control plane, from
// any route or the page handler, must carry the cross-origin headers.
inline HttpResult call(int port, std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view extraHeaders = {}) {
  Conn c(port);
  c.send(requestText(method, target, body, extraHeaders));
  HttpResult r = c.read(method == "HEAD");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*") << method << " " << target;
  EXPECT_EQ(r.header("access-control-allow-headers"), "content-type") << method << " " << target;
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS") << method << " " << target;
  return r;
}

}  // namespace vorl::control::testing
