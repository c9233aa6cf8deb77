/*
 * Tests line framing of JSON records. `WriteJSONLine` encodes a record, adds a line feed and
 * passes it to a `WriteFn` in a single call. `ReadJSONLine` pulls bytes through a `LineReader`
 * built on a `ReadFn` until it finds a line feed, then decodes that line. `Source` returns at most
 * `piece` bytes per read, so a line arrives split across several calls. Bytes read past the line
 * stay in the reader and are exposed by `buffered()`.
 */
#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "protocol/records.h"

namespace vorl::protocol {
namespace {

// A source that hands out its bytes in small pieces, as a socket would.
struct Source {
  std::string data;
  std::size_t pos = 0;
  std::size_t piece = 7;
  // The lambda captures `this`, so the `Source` must outlive the reader. Once the data is used up
  // it returns 0, which the reader reports as EOF.
  ReadFn fn() {
    return [this](char* buf, std::size_t n) -> Result<std::size_t> {
      // `k` is the smallest of the caller's room, the piece size and the bytes left; with `n` 16,
      // `piece` 7 and 30 bytes left, `k` is 7.
      const std::size_t k = std::min({n, piece, data.size() - pos});
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    };
  }
};

TEST(Framing, WritesOneLineInOneWrite) {
  std::vector<std::string> writes;
  WriteFn w = [&](std::string_view b) -> Status {
    writes.emplace_back(b);
    return {};
  };
  ASSERT_TRUE(WriteJSONLine(w, ConnectResponse{.ok = true, .message = "connected"}));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "{\"ok\":true,\"message\":\"connected\"}\n");

  // An error from the `WriteFn` comes back unchanged as the status.
  WriteFn broken = [](std::string_view) -> Status { return fail("broken pipe"); };
  auto st = WriteJSONLine(broken, ConnectResponse{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
}

TEST(Framing, ReadsALineAndKeepsWhatFollows) {
  // The CR before the line feed does not stop the line from decoding.
  Source src{"{\"version\":\"vorl-alpha-1\",\"target\":\"h:1\"}\r\nRAW BYTES"};
  LineReader r(src.fn());
  ConnectRequest req;
  ASSERT_TRUE(ReadJSONLine(r, req));
  EXPECT_EQ(req.version, ProtocolVersion);
  EXPECT_EQ(req.target, "h:1");
  // Whatever the reader took past the line is still there for the relay.
  std::string rest(r.buffered());
  // The rest is what the reader buffered plus what `Source` had not yet handed out, so where the
  // 7-byte pieces split the input does not matter.
  while (src.pos < src.data.size()) {
    char buf[16];
    rest.append(buf, *src.fn()(buf, sizeof buf));
  }
  EXPECT_EQ(rest, "RAW BYTES");
}

TEST(Framing, ReadFailures) {
  struct Case {
    std::string input;
    std::string error;  // a part of the expected text
  };
  // A complete object with no line feed fails as EOF, not as a decode. A bare line feed reaches
  // the decoder as empty input. Two objects on one line fail as trailing data, and an overlong
  // line is refused by its length.
  const Case cases[] = {
      {"{\"version\":\"x\"}", "EOF"},  // complete object, but no line feed
      {"", "EOF"},
      {"\n", "unexpected end of JSON input"},
      {"{\"a\":1}{\"a\":2}\n", "parse error"},
      {"{\"version\":1}\n", "cannot decode number 1"},
      {std::string(kMaxLineBytes + 10, ' ') + "\n", "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    Source src{c.input};
    LineReader r(src.fn());
    ConnectRequest req;
    auto st = ReadJSONLine(r, req);
    ASSERT_FALSE(st) << c.input.substr(0, 40);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
}

TEST(Framing, LineAtTheCapIsAccepted) {
  // The fixed text adds up to 14 bytes: 11 for the opening, 2 for the closing quote and brace, and
  // 1 for the line feed. That makes the line exactly `kMaxLineBytes`, line feed included.
  std::string line = "{\"target\":\"" + std::string(kMaxLineBytes - 14, 'x') + "\"}\n";
  ASSERT_EQ(line.size(), kMaxLineBytes);
  // `pos` starts at 0 and `piece` is 4096, so the line arrives in 16 reads of 4096 bytes.
  Source src{line + "{}\n", 0, 4096};
  LineReader r(src.fn());
  ConnectRequest req;
  ASSERT_TRUE(ReadJSONLine(r, req));
  EXPECT_EQ(req.target.size(), kMaxLineBytes - 14);
  ASSERT_TRUE(ReadJSONLine(r, req));  // the next line reads normally
}

TEST(Framing, SourceErrorPassesThrough) {
  // An error from the `ReadFn` ends the read with that error's own message.
  LineReader r([](char*, std::size_t) -> Result<std::size_t> { return fail("connection reset by peer"); });
  ConnectRequest req;
  auto st = ReadJSONLine(r, req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection reset by peer");
}

}  // namespace
}  // namespace vorl::protocol
