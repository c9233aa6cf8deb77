// The relay handshake: JSON lines read from a connection that delivers its
// bytes in pieces of any size. The first input byte shapes the connection
// (piece size, line cap, how it ends); the rest is what the peer sent.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/framing.h"
#include "protocol/records.h"

namespace {

using namespace vorl;

// Whatever decoded must read back the same through the writer and a reader.
void echo(const protocol::ConnectRequest& got) {
  std::string wire;
  protocol::WriteFn write = [&](std::string_view bytes) -> Status {
    wire.append(bytes);
    return {};
  };
  fuzz::require(protocol::WriteJSONLine(write, got).has_value(), "writing a line failed");
  fuzz::require(wire.size() >= 2 && wire.back() == '\n' && wire.find('\n') == wire.size() - 1,
                "a written record is not exactly one line", wire);
  std::size_t pos = 0;
  protocol::LineReader reader([&](char* buf, std::size_t n) -> Result<std::size_t> {
    const std::size_t k = std::min(n, wire.size() - pos);
    std::memcpy(buf, wire.data() + pos, k);
    pos += k;
    return k;
  });
  protocol::ConnectRequest back;
  auto st = protocol::ReadJSONLine(reader, back);
  fuzz::require(st.has_value(), "a written line does not read back", wire);
  fuzz::require(back == got, "a record changed through a written line", wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t piece = 1 + (shape & 0x1F) * 97;
  const std::size_t maxLine = (shape & 0x20) ? 48 : protocol::kMaxLineBytes;
  const bool endsWithError = (shape & 0x40) != 0;

  std::size_t pos = 0;
  protocol::LineReader reader(
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        fuzz::require(n > 0, "the reader asked for zero bytes");
        if (pos == sent.size() && endsWithError) return fail("connection reset by peer");
        const std::size_t k = std::min({n, piece, sent.size() - pos});
        std::memcpy(buf, sent.data() + pos, k);
        pos += k;
        return k;
      },
      maxLine);

  // Each line ends at the first line feed after the previous one, so the
  // bytes consumed (all read so far, less what is buffered) always stop just
  // after a line feed; that holds while no overlong line made the reader skip.
  std::size_t consumed = 0;
  bool inStep = true;
  for (std::size_t round = 0; round <= sent.size() + 1; ++round) {
    protocol::ConnectRequest request;
    auto st = protocol::ReadJSONLine(reader, request);
    const std::size_t now = pos - reader.buffered().size();
    fuzz::require(sent.substr(now).starts_with(reader.buffered()), "buffered bytes are not the next ones sent");
    if (st) {
      echo(request);
    } else {
      const std::string& why = st.error().message();
      if (why.starts_with("json line longer than")) {
        inStep = false;
        continue;
      }
      if (why == protocol::kEndOfInput || why == "connection reset by peer") break;
    }
    // A line was taken, whether or not its record decoded.
    if (inStep) {
      const std::string_view line = sent.substr(consumed, now - consumed);
      fuzz::require(now > consumed && line.find('\n') == line.size() - 1, "a line does not end at its first line feed",
                    line);
      fuzz::require(line.size() <= maxLine, "a line is longer than the cap", line);
    }
    consumed = now;
  }
  return 0;
}
