/*
 * Reads a client's handshake line from bytes already received and checks it, builds the answer
 * line, and decides which addresses may be dialled. readHandshake feeds those bytes to a
 * LineReader, so parsing works as it would on a socket. It then runs the refusal checks in a fixed
 * order: the first that fails sets refusal and kind, and a request that passes every check leaves
 * refusal empty. publicAddress judges IPv4-mapped and IPv4-compatible IPv6 addresses by the IPv4
 * rules.
 */
#include "relay/handshake.h"

#include <algorithm>

#include <fmt/core.h>

#include "protocol/bounds.h"

namespace vorl::relay {

Handshake readHandshake(std::string_view received, const Error* readError) {
  Handshake h;
  bool served = false;
  protocol::LineReader reader(
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        if (!received.empty()) {
          const std::size_t take = std::min(n, received.size());
          std::copy_n(received.data(), take, buf);
          received.remove_prefix(take);
          return take;
        }
        if (readError != nullptr && !served) {
          served = true;
          return fail(*readError);
        }
        return std::size_t{0};
      },
      kMaxHandshakeLine);
  // The byte count before reading; whatever the reader pulled is the difference from what remains.
  const std::size_t total = received.size();
  if (auto st = protocol::ReadJSONLine(reader, h.request); !st) {
    h.refusal = fmt::format("{}: {}", protocol::kBadHandshake, st.error().message());
    h.kind = protocol::HandshakeRefusal::BadHandshake;
    return h;
  }
  // Bytes pulled less those the reader still holds past the line: with 100 received, all of them
  // pulled and 40 still buffered, consumed is 60, and those 40 reach the target first.
  h.consumed = total - received.size() - reader.buffered().size();
  auto refuse = [&](std::string_view text, protocol::HandshakeRefusal kind) {
    h.refusal = text;
    h.kind = kind;
  };
  // Only the first failing check is reported, so a request with a wrong version and an empty key
  // is refused for its version.
  if (h.request.version != protocol::ProtocolVersion) {
    refuse(protocol::kUnsupportedVersion, protocol::HandshakeRefusal::UnsupportedVersion);
  } else if (h.request.clientPublicKey.empty()) {
    refuse(protocol::kClientKeyRequired, protocol::HandshakeRefusal::ClientKeyRequired);
  } else if (!protocol::validTarget(h.request.target)) {
    refuse(protocol::kBadTarget, protocol::HandshakeRefusal::BadTarget);
  } else if (h.request.clientPublicKey.size() > protocol::kMaxClientKeyBytes ||
             protocol::hasControlCharacter(h.request.clientPublicKey)) {
    // Its receipt would be refused by the control plane: nothing is relayed unpaid.
    refuse(protocol::kClientKeyInvalid, protocol::HandshakeRefusal::ClientKeyInvalid);
  } else if (h.request.target.size() > protocol::kMaxTargetBytes) {
    refuse(protocol::kTargetTooLong, protocol::HandshakeRefusal::TargetTooLong);
  } else if (protocol::hasControlCharacter(h.request.target)) {
    // No host name holds one, so the target is no host:port after all.
    refuse(protocol::kBadTarget, protocol::HandshakeRefusal::BadTarget);
  }
  return h;
}

// Only the encoded ConnectResponse is put on the line, with the line feed appended.
std::string answerLine(bool ok, std::string_view message) {
  protocol::ConnectResponse r{ok, std::string(message)};
  std::string line = protocol::encode(r);
  line.push_back('\n');
  return line;
}

namespace {

bool publicV4(const std::uint8_t* a) {
  const std::uint8_t b0 = a[0], b1 = a[1];
  if (b0 == 0) return false;                                               // unspecified, "this network"
  if (b0 == 127) return false;                                             // loopback
  if (b0 == 10) return false;                                              // private
  // Second byte from 16 to 31: 172.20 gives 20 & 0xf0 = 16 and is refused, while 172.32 gives 32
  // and passes.
  if (b0 == 172 && (b1 & 0xf0) == 16) return false;                        // private
  if (b0 == 192 && b1 == 168) return false;                                // private
  if (b0 == 100 && (b1 & 0xc0) == 64) return false;                        // shared address space
  if (b0 == 169 && b1 == 254) return false;                                // link-local, cloud metadata
  if ((b0 & 0xf0) == 224) return false;                                    // multicast
  if (b0 == 255 && b1 == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

}  // namespace

bool publicAddress(std::span<const std::uint8_t> a) {
  if (a.size() == 4) return publicV4(a.data());
  // An address of any length other than 4 or 16 bytes is never dialled.
  if (a.size() != 16) return false;
  const bool zeroPrefix = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
  // ::ffff:a.b.c.d is judged as a.b.c.d.
  if (zeroPrefix && a[10] == 0xff && a[11] == 0xff) return publicV4(a.data() + 12);  // IPv4-mapped
  if (zeroPrefix && a[10] == 0 && a[11] == 0) {
    // :: and ::1, and the old IPv4-compatible form of an IPv4 address.
    return publicV4(a.data() + 12);
  }
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique-local
  if (a[0] == 0xff) return false;                           // multicast
  return true;
}

}  // namespace vorl::relay
