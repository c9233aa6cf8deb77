/*
 * Tests the connection-text helpers of the postgres store. parseConnectionText splits key=value or
 * URL text into libpq conninfo plus the store's own pool size and a connect-timeout flag. Its
 * errors, and those of OpenPostgres, must mask the password. redact, oneLine and shortenQuoted
 * shape messages before they are shown. Each test feeds a table of inputs through one helper and
 * compares exact strings, so any change to a message's wording breaks these tests.
 */
#include "control/postgres/conninfo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "control/postgres/postgres_store.h"

namespace vorl::control::postgres {
namespace {

using namespace std::chrono_literals;

// Both forms strip vorl_pool_size from the conninfo they pass on, and fall back to
// kDefaultPoolSize without it. Output keys come in the parser's order, not the input's (host
// before dbname becomes dbname before host). Every value is single-quoted, with backslash escapes.
TEST(ConnectionTextTest, PoolSizeIsTakenOutOfBothForms) {
  struct {
    std::string text;
    std::size_t pool;
    std::string conninfo;
  } cases[] = {
      {"host=/tmp/s dbname=vorl", kDefaultPoolSize, "dbname='vorl' host='/tmp/s'"},
      {"host=/tmp/s vorl_pool_size=3 dbname=vorl", 3, "dbname='vorl' host='/tmp/s'"},
      {"vorl_pool_size = 12 password='it\\'s'", 12, "password='it\\'s'"},
      {"postgres://u:pw@db.example:5433/vorl?vorl_pool_size=4&sslmode=disable", 4,
       "user='u' password='pw' dbname='vorl' host='db.example' port='5433' sslmode='disable'"},
      {"postgresql://db.example/vorl?sslmode=disable&vorl_pool_size=2", 2,
       "dbname='vorl' host='db.example' sslmode='disable'"},
      {"postgresql:///vorl?vorl_pool_size=5", 5, "dbname='vorl'"},
  };
  for (const auto& c : cases) {
    auto s = parseConnectionText(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->poolSize, c.pool) << c.text;
    EXPECT_EQ(s->conninfo, c.conninfo) << c.text;
    // None of the cases names connect_timeout, so the flag must stay clear; the line below shows
    // that naming it sets the flag.
    EXPECT_FALSE(s->hasConnectTimeout) << c.text;
  }
  EXPECT_TRUE(parseConnectionText("host=h connect_timeout=3")->hasConnectTimeout);
}

// Each case is text that libpq rejects after a password has been read. The expected message shows
// every copy of the password as xxxxx, including the copy libpq echoes from a bad URL, a bad
// percent-encoded token and the stray second word of an unquoted password.
TEST(ConnectionTextTest, ErrorsNeverShowThePassword) {
  struct {
    std::string text;
    std::string want;  // the error with the password masked
  } cases[] = {
      // libpq repeats a URL it cannot read, password included.
      {"postgres://user:s3cret@[::1/db",
       R"(end of string reached when looking for matching "]" in IPv6 host address in URI: "postgres://user:xxxxx@[::1/db")"},
      {"postgres://u:s%zzcret@h/db", R"(invalid percent-encoded token: "xxxxx")"},
      {"postgres://u:p%40ss@h/db?password=s3cret&x%zz=1", R"(invalid percent-encoded token: "x%zz")"},
      // A password with a blank that should have been quoted: libpq names the second word.
      {"host=h password=s3cret word", R"(missing "=" after "xxxxx" in connection info string)"},
      {"host=h password='s3cret", "unterminated quoted string in connection info string"},
      {"host=h bogus=1 password=s3cret", R"(invalid connection option "bogus")"},
      {"host=h password=s3cret vorl_pool_size=0", R"(invalid vorl_pool_size "0": want a whole number from 1 to 1000)"},
      {"postgres://h/db?vorl_pool_size=many", R"(invalid vorl_pool_size "many": want a whole number from 1 to 1000)"},
  };
  for (const auto& c : cases) {
    auto s = parseConnectionText(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.want) << c.text;
  }
}

// For both text forms, the open must report which socket it tried. libpq's multi-line message must
// be folded to one line, with no trace of the password.
TEST(ConnectionTextTest, FailedOpenNamesTheServerButNotThePassword) {
  // Nothing listens on this socket folder: the connection is refused at once.
  const char* texts[] = {
      "host=/nonexistent-vorl-test password=s3cret user=vorl dbname=vorl",
      "postgresql://vorl:s3cret@%2Fnonexistent-vorl-test/vorl",
  };
  for (const char* text : texts) {
    auto store = OpenPostgres(Context::withTimeout(Context::background(), 10s), text);
    ASSERT_FALSE(store) << text;
    const std::string& m = store.error().message();
    EXPECT_NE(m.find(R"(connection to server on socket "/nonexistent-vorl-test/.s.PGSQL.5432" failed)"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
}

// Longer secrets are replaced first, so "password" is not masked by "pass" into xxxxxword. In the
// last case each of the two x's becomes one five-x mask, giving ten, because the mask is not
// scanned again.
TEST(ConnectionTextTest, RedactMasksEveryOccurrenceLongestFirst) {
  EXPECT_EQ(redact("a pass and password, password", {"pass", "password"}), "a xxxxx and xxxxx, xxxxx");
  EXPECT_EQ(redact("nothing to hide", {}), "nothing to hide");
  EXPECT_EQ(redact("xx", {"x"}), "xxxxxxxxxx");  // a mask that contains the secret does not loop
}

// oneLine drops a leading ERROR: or FATAL: with its padding and the trailing newline. It joins the
// remaining lines with "; " after removing the tab that starts the hint line.
TEST(ConnectionTextTest, OneLineDropsSeverityAndJoinsLines) {
  struct {
    std::string in, want;
  } cases[] = {
      {"ERROR:  duplicate key value violates unique constraint \"reward_epochs_pkey\"\n",
       "duplicate key value violates unique constraint \"reward_epochs_pkey\""},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running?\n",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused; Is the server running?"},
      {"FATAL:  database \"x\" does not exist\n", "database \"x\" does not exist"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want);
}

// A long quoted value keeps its first 64 characters plus "...". Short quotes and an unmatched
// quote are left alone. Even long unquoted text comes out no longer than 1024 characters plus the
// three-dot ellipsis.
TEST(ConnectionTextTest, QuotedValuesInMessagesAreCutToAnExcerpt) {
  const std::string value(5000, '7');
  const std::string cut = std::string(64, '7') + "...";
  EXPECT_EQ(shortenQuoted("invalid input syntax for type bigint: \"" + value + "\""),
            "invalid input syntax for type bigint: \"" + cut + "\"");
  EXPECT_EQ(shortenQuoted("a \"short\" b \"" + value + "\" c"), "a \"short\" b \"" + cut + "\" c");
  EXPECT_EQ(shortenQuoted("unbalanced \"quote"), "unbalanced \"quote");
  EXPECT_LE(shortenQuoted(std::string(5000, 'x')).size(), 1024u + 3u);
}

}  // namespace
}  // namespace vorl::control::postgres
