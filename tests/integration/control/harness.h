#pragma once
// The control plane's functional tests: a `vorl control run` to talk to, and
// calls that check what every one of its replies carries.

#include <gtest/gtest.h>

#include <string_view>

#include "support/control_server.h"
#include "support/http_conn.h"
#include "support/process.h"

namespace vorl::control::testing {

using namespace vorl::testing;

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
