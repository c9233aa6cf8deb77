// The relay's side of the handshake: the bytes a client sent, read as the
// relay reads them (the line decided as bytes arrive, then ReadJSONLine, the
// ConnectRequest checks in order, the host:port rule) and the address rule
// for whatever the target names as a literal address.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/hostport.h"
#include "fuzz_check.h"
#include "protocol/framing.h"
#include "protocol/handshake.h"
#include "protocol/records.h"
#include "relay/handshake.h"

namespace {

using namespace vorl;

// The reference: ReadJSONLine over the same bytes, then end of input.
Status reference(std::string_view bytes, protocol::ConnectRequest& out, std::size_t& rest) {
  std::size_t pos = 0;
  protocol::LineReader reader(
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        const std::size_t k = std::min(n, bytes.size() - pos);
        std::memcpy(buf, bytes.data() + pos, k);
        pos += k;
        return k;
      },
      relay::kMaxHandshakeLine);
  auto st = protocol::ReadJSONLine(reader, out);
  rest = bytes.size() - pos + reader.buffered().size();
  return st;
}

void checkAddressRule(const std::string& host) {
  std::array<std::uint8_t, 16> v6{};
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    // The IPv4-mapped form of an address is judged as the address itself.
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, v4.data(), 4);
    fuzz::require(relay::publicAddress(v4) == relay::publicAddress(mapped), "mapped form judged differently", host);
  } else if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    (void)relay::publicAddress(v6);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  relay::Handshake h = relay::readHandshake(bytes);

  protocol::ConnectRequest ref;
  std::size_t rest = 0;
  Status st = reference(bytes, ref, rest);
  if (!st) {
    fuzz::require(h.refusal == "bad handshake: " + st.error().message(), "refusal differs from ReadJSONLine",
                  h.refusal);
    fuzz::require(h.kind == protocol::HandshakeRefusal::BadHandshake, "bad handshake kind", h.refusal);
    // Bytes that do not decide the line can only end as a cut-off line.
    if (!protocol::lineDecided(bytes))
      fuzz::require(st.error().message() == "EOF", "undecided line not EOF", h.refusal);
    return 0;
  }
  fuzz::require(protocol::lineDecided(bytes), "a line read from undecided bytes");
  fuzz::require(h.request == ref, "request differs from ReadJSONLine");
  fuzz::require(h.consumed + rest == size && h.consumed <= relay::kMaxHandshakeLine && h.consumed > 0 &&
                    bytes[h.consumed - 1] == '\n',
                "consumed bytes are not the line");

  const bool valid = protocol::validTarget(ref.target);
  if (ref.version != protocol::ProtocolVersion) {
    fuzz::require(
        h.refusal == protocol::kUnsupportedVersion && h.kind == protocol::HandshakeRefusal::UnsupportedVersion,
        "version refusal", h.refusal);
  } else if (ref.clientPublicKey.empty()) {
    fuzz::require(h.refusal == protocol::kClientKeyRequired && h.kind == protocol::HandshakeRefusal::ClientKeyRequired,
                  "client key refusal", h.refusal);
  } else {
    fuzz::require(h.refusal == (valid ? "" : std::string(protocol::kBadTarget)) &&
                      (valid || h.kind == protocol::HandshakeRefusal::BadTarget),
                  "target refusal", h.refusal);
  }
  auto hp = splitHostPort(ref.target);
  if (valid) {
    fuzz::require(hp.has_value(), "a valid target does not split", ref.target);
    checkAddressRule(hp->host);
  }
  return 0;
}
