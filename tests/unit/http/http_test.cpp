/*
 * Tests the HTTP client's send() against an in-process LoopbackServer: how status lines are kept,
 * how requests go out without following redirects, body limits and truncation, skipped success
 * bodies, and how deadlines, cancellation, client timeouts and transport failures are worded. Each
 * test builds a server whose handler maps a ReceivedRequest to a Reply, sends with a context from
 * withTimeout or withCancel, and checks the Result. Some tests also check what the server
 * recorded. promiseThenSilence gives replies that declare far more body than arrives, so a client
 * that waited for the declared length would stall until its deadline.
 */
#include "common/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_server.h"

namespace vorl::http {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::Reply;

// Builds a context that expires d after now. Most tests give 10s or 20s so that only the case
// under test can fail.
Context withTimeout(std::chrono::milliseconds d) { return Context::withTimeout(Context::background(), d); }

// An answer whose headers promise far more body than is ever sent.
Reply promiseThenSilence(std::string_view statusLine, std::string_view firstBytes) {
  // With 2000 first bytes, 98000 declared bytes never come. Any read that ends in time must have
  // stopped on a limit or option, not on Content-Length.
  std::string raw = "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Length: 100000\r\n\r\n";
  raw += firstBytes;
  return Reply{raw, true};
}

// A reason phrase is kept verbatim even when nonstandard. An empty one becomes the standard phrase
// for 503, and for 299, which has none, only the number remains.
TEST(HttpSend, StatusLineIsKeptAsReceived) {
  struct Case {
    std::string sent;  // after "HTTP/1.1 "
    int status;
    std::string statusLine;
  } cases[] = {
      {"200 OK", 200, "200 OK"},
      {"400 Bad Request", 400, "400 Bad Request"},
      {"404 Nicht Gefunden", 404, "404 Nicht Gefunden"},
      {"503 ", 503, "503 Service Unavailable"},  // no reason phrase: the standard one
      {"299 ", 299, "299"},
  };
  // Each case gets a fresh server, so no connection or recorded request carries over.
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&) { return Reply{answer(c.sent, "body")}; });
    auto r = send(withTimeout(10s), Request{"GET", server.url("/x"), {}, {}});
    ASSERT_TRUE(r) << c.sent << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.sent;
    EXPECT_EQ(r->statusLine, c.statusLine) << c.sent;
    EXPECT_EQ(r->body, "body") << c.sent;
    EXPECT_FALSE(r->truncated);
  }
}

// The 302 comes back as the result with its own body "moved". The server records exactly one
// request, so Location was not followed.
TEST(HttpSend, PostCarriesHeadersAndBodyAndFollowsNoRedirect) {
  LoopbackServer server(
      [](const ReceivedRequest&) { return Reply{answer("302 Found", "moved", "Location: /elsewhere\r\n")}; });
  // Larger than the size at which clients like to ask for 100-continue first.
  const std::string body(4000, 'x');
  Request req{"POST", server.url("/api/sessions"), {{"Content-Type", "application/json"}}, body};
  auto r = send(withTimeout(10s), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->statusLine, "302 Found");
  EXPECT_EQ(r->body, "moved");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/sessions");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // An empty Expect header shows the 4000-byte body went out without a 100-continue round trip.
  EXPECT_EQ(got[0].header("Expect"), "");
  EXPECT_EQ(got[0].body, body);
}

// For /long, 2000 bytes arrive under a limit of 1024: the body keeps the first 1024 and truncated
// is set. /exact sends exactly 1024, which is not truncation, so only bytes beyond the limit
// count.
TEST(HttpSend, MaxBodyStopsReadingAndMarksTruncation) {
  // The server sends a little more than the limit, then nothing: the client
  // must not wait for the rest.
  LoopbackServer server([](const ReceivedRequest& r) {
    if (r.target == "/exact") return Reply{answer("400 Bad Request", std::string(1024, 'e'))};
    return promiseThenSilence("400 Bad Request", std::string(2000, 'a'));
  });
  Options opts;
  opts.maxBody = 1024;
  auto cut = send(withTimeout(20s), Request{"GET", server.url("/long"), {}, {}}, opts);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->body, std::string(1024, 'a'));
  EXPECT_TRUE(cut->truncated);

  auto exact = send(withTimeout(20s), Request{"GET", server.url("/exact"), {}, {}}, opts);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 1024u);
  EXPECT_FALSE(exact->truncated);
}

TEST(HttpSend, SkipSuccessBodyReadsNoBodyOnlyOnSuccess) {
  LoopbackServer server([](const ReceivedRequest& r) {
    if (r.target == "/refused") return Reply{answer("500 Internal Server Error", "store down")};
    return promiseThenSilence("201 Created", "partial");
  });
  Options opts;
  // A 2xx answer returns with an empty body instead of waiting for the promised bytes. Other
  // statuses are still read in full.
  opts.skipSuccessBody = true;
  auto ok = send(withTimeout(20s), Request{"POST", server.url("/ok"), {}, "{}"}, opts);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->statusLine, "201 Created");
  EXPECT_EQ(ok->body, "");

  auto refused = send(withTimeout(20s), Request{"POST", server.url("/refused"), {}, "{}"}, opts);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->body, "store down");
  // A refusal built from a received 500 counts as answered, unlike a transport failure.
  EXPECT_FALSE(unanswered(refusal(*refused)));
}

// The handler never answers, so each send ends only through its context.
TEST(HttpSend, DeadlineAndCancellationEndWithTheContextText) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{"", true}; });
  const std::string url = server.url("/api/x");

  // Error text is "Post" or "Get" followed by the quoted URL and the context's reason.
  auto late = send(withTimeout(300ms), Request{"POST", url, {}, "{}"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Post \"" + url + "\": context deadline exceeded");
  // The wrapped cause carries the bare kDeadlineExceeded text, and unanswered() reports that no
  // response came.
  ASSERT_NE(late.error().cause(), nullptr);
  EXPECT_EQ(late.error().cause()->message(), kDeadlineExceeded);
  EXPECT_TRUE(unanswered(late.error()));

  Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    // Two requests means the earlier POST plus this GET. Cancelling only after the server saw the
    // GET makes cancellation hit a request in flight rather than one not yet sent.
    server.waitForRequests(2, 20s);
    ctx.cancel();
  });
  auto canceled = send(ctx, Request{"GET", url, {}, {}});
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "Get \"" + url + "\": context canceled");
}

TEST(HttpSend, ExpiredContextFailsWithoutConnecting) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{answer("200 OK", "")}; });
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto r = send(ctx, Request{"GET", server.url("/"), {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/") + "\": context canceled");
  // Zero connections shows a context already cancelled is checked before dialling.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpSend, ClientTimeoutIsNotTheContextDeadline) {
  LoopbackServer server([](const ReceivedRequest&) { return Reply{"", true}; });
  Options opts;
  // A timeout set in Options, with no context deadline, has its own wording distinct from "context
  // deadline exceeded".
  opts.timeout = 200ms;
  auto r = send(Context::background(), Request{"GET", server.url("/"), {}, {}}, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url("/") + "\": client timeout exceeded");
}

TEST(HttpSend, TransportFailuresNameTheRequest) {
  // A port that was just free: nothing listens there any more.
  std::string url;
  {
    // The server exists only inside this block: the URL names a port that was bound and is now
    // closed, so connecting is refused.
    LoopbackServer gone([](const ReceivedRequest&) { return Reply{}; });
    url = gone.url("/api/relays");
  }
  auto refused = send(withTimeout(10s), Request{"GET", url, {}, {}});
  ASSERT_FALSE(refused);
  const std::string prefix = "Get \"" + url + "\": ";
  // The message must begin with the same method and URL prefix used for context errors.
  ASSERT_EQ(refused.error().message().rfind(prefix, 0), 0u) << refused.error().message();
  const char first = refused.error().message()[prefix.size()];
  // After the prefix comes the transport error text, which starts with a lowercase letter.
  EXPECT_TRUE(first >= 'a' && first <= 'z') << refused.error().message();
  // Told apart by kind: no answer came, so no status either.
  EXPECT_TRUE(unanswered(refused.error()));
  // With no response there is no status, so statusOf gives 0.
  EXPECT_EQ(statusOf(refused.error()), 0);

  // Only web addresses are fetched, never local files.
  auto file = send(withTimeout(10s), Request{"GET", "file:///etc/hostname", {}, {}});
  // A file URL fails with the same prefix instead of being read from disk.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message().rfind("Get \"file:///etc/hostname\": ", 0), 0u) << file.error().message();
}

}  // namespace
}  // namespace vorl::http
