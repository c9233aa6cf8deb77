/*
 * Turns an InterfaceConfig into the text wg-quick reads and parses prefixes and keys from text.
 * RenderInterfaceConfig checks every free-text value for line breaks before it writes anything,
 * writes the [Interface] section, then one [Peer] section per peer. Addresses and allowed IPs
 * always go through toString, so parsed prefixes come back out in one canonical form.
 * parsePrefixes runs parsePrefix over a comma list and stops at the first bad piece.
 */
#include "wireguard/config.h"

#include <arpa/inet.h>

#include <fmt/core.h>

#include "common/text.h"

namespace vorl::wireguard {

namespace {

// A value of only whitespace counts as missing, just like an empty one.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// The explicit length of 3 keeps the NUL byte in the set; built from the literal alone, the view
// would end at the NUL.
constexpr std::string_view kLineBreaks{"\n\r\0", 3};

// A value with a line break would add its own lines to the file, and wg-quick
// runs some of them (PostUp) as commands; values may come from the control plane.
Status oneLine(std::string_view what, std::string_view value) {
  if (value.find_first_of(kLineBreaks) == std::string_view::npos) return {};
  return fail(fmt::format("{} holds a line break: {}", what, text::quote(value)));
}

// Joins the prefixes with ", ", as wg-quick's list settings take them; an empty vector writes
// nothing.
void writePrefixes(std::string& out, const std::vector<Prefix>& prefixes) {
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ", ";
    out += toString(prefixes[i]);
  }
}

// Example: groups 2001 db8 0 0 1 0 0 1 have two zero runs of length 2; the strict ">" keeps the
// one at index 2, giving "2001:db8::1:0:0:1".
std::string ipv6Text(const std::array<std::uint8_t, 16>& a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // First 80 bits zero and the next 16 all ones: the last four bytes print as dotted IPv4.
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  // The longest run of two or more zero groups, the leftmost on a tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0" and never as "::".
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the next group then sees a trailing ':' and adds no second
      // colon, so a run at index 0 gives "::1" and a run at the end gives "fe80::".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string toString(const Prefix& p) {
  if (p.v4) return fmt::format("{}.{}.{}.{}/{}", p.addr[0], p.addr[1], p.addr[2], p.addr[3], p.bits);
  return fmt::format("{}/{}", ipv6Text(p.addr), p.bits);
}

// rfind takes the last '/', so an address part that still holds a '/' fails in inet_pton.
Result<Prefix> parsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string addr(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (addr.find('%') != std::string::npos)
    return fail(fmt::format("{}: IPv6 zones cannot be present in a prefix", text::quote(addr)));
  Prefix p;
  // A ':' anywhere picks IPv6. The IPv4 branch fills only addr[0..3], and the zero-initialised
  // rest keeps operator== exact.
  if (addr.find(':') != std::string::npos) {
    p.v4 = false;
    if (::inet_pton(AF_INET6, addr.c_str(), p.addr.data()) != 1) {
      return fail(fmt::format("{}: not an IPv6 address", text::quote(addr)));
    }
  } else if (::inet_pton(AF_INET, addr.c_str(), p.addr.data()) != 1) {
    return fail(fmt::format("{}: not an IPv4 address", text::quote(addr)));
  }
  int max = p.v4 ? 32 : 128;
  // One to three digits with no leading zero: "0" and "24" pass, "024" and "" fail. Three digits
  // cap bits at 999, so the sum cannot overflow, and a non-digit in the loop only clears `digits`.
  bool digits = !len.empty() && len.size() <= 3 && !(len.size() > 1 && len[0] == '0');
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') digits = false;
    bits = bits * 10 + (c - '0');
  }
  if (!digits || bits > max) return fail(fmt::format("bad bits after slash: {}", text::quote(len)));
  p.bits = bits;
  return p;
}

bool validKey(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 43 characters carry 258 bits: the last one may only hold 4 of its 6.
  constexpr std::string_view kLast = "AEIMQUYcgkosw048";
  // Exactly 44 characters, with '=' at index 43 and index 42 from kLast; the first 42 may be any
  // Base64 letter.
  if (text.size() != 44 || text[43] != '=' || kLast.find(text[42]) == std::string_view::npos) return false;
  return text.substr(0, 42).find_first_not_of(kAlphabet) == std::string_view::npos;
}

Result<std::vector<Prefix>> parsePrefixes(std::string_view text) {
  std::vector<Prefix> out;
  for (const auto& piece : text::splitCommas(text)) {
    auto p = parsePrefix(piece);
    if (!p) return fail(Error::wrap(fmt::format("parse prefix {}", text::quote(piece)), p.error()));
    out.push_back(*p);
  }
  return out;
}

// The private key and every DNS entry are checked before any text is built. Addresses come from
// toString and cannot hold a line break.
Result<std::string> RenderInterfaceConfig(const InterfaceConfig& cfg) {
  if (blank(cfg.privateKey)) return fail("private key is required");
  if (cfg.privateKey.find_first_of(kLineBreaks) != std::string::npos) {
    return fail("private key holds a line break");
  }
  for (const auto& server : cfg.dns) {
    if (auto ok = oneLine("DNS server", server); !ok) return fail(ok.error());
  }
  std::string out = "[Interface]\nPrivateKey = ";
  out += cfg.privateKey;
  out += '\n';
  if (!cfg.addresses.empty()) {
    out += "Address = ";
    writePrefixes(out, cfg.addresses);
    out += '\n';
  }
  if (cfg.listenPort > 0) out += fmt::format("ListenPort = {}\n", cfg.listenPort);
  if (!cfg.dns.empty()) {
    out += "DNS = ";
    for (size_t i = 0; i < cfg.dns.size(); ++i) {
      if (i > 0) out += ", ";
      out += cfg.dns[i];
    }
    out += '\n';
  }
  // Peers are checked one at a time as they are written; on a bad peer the text built so far is
  // dropped, along with the sections before it.
  for (const auto& peer : cfg.peers) {
    if (blank(peer.publicKey)) return fail("peer public key is required");
    if (auto ok = oneLine("peer public key", peer.publicKey); !ok) return fail(ok.error());
    if (auto ok = oneLine("peer endpoint", peer.endpoint); !ok) return fail(ok.error());
    // Each peer section starts after a blank line, e.g. "...ListenPort =
    // 51820\n\n[Peer]\nPublicKey = K\n".
    out += "\n[Peer]\nPublicKey = ";
    out += peer.publicKey;
    out += '\n';
    if (!peer.allowedIPs.empty()) {
      out += "AllowedIPs = ";
      writePrefixes(out, peer.allowedIPs);
      out += '\n';
    }
    if (!peer.endpoint.empty()) {
      out += "Endpoint = ";
      out += peer.endpoint;
      out += '\n';
    }
  }
  return out;
}

}  // namespace vorl::wireguard
