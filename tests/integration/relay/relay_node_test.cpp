// `vorl node run` end to end beside `vorl control run`, with targets of the
// test's own on loopback: the handshake byte for byte, every refusal, the
// data path (first bytes, half-close, large transfers), receipts on disk and
// on the control plane, registration, heartbeats and the bounds.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "accounting/receipt.h"
#include "identity/identity.h"
#include "integration/relay/harness.h"
#include "protocol/codec.h"
#include "protocol/records.h"
#include "support/loopback_server.h"

namespace vorl::relay::testing {
namespace {

using control::testing::call;
using vorl::testing::LoopbackServer;
using vorl::testing::ReceivedRequest;
using namespace std::chrono_literals;

// Parses relay.key from the node's state folder and returns its public key as text; a key that
// does not parse throws, so the test fails with the reason.
std::string relayKeyText(const fs::path& state) {
  auto keys = identity::parsePrivateKey(readFile(state / "relay.key"));
  if (!keys) throw std::runtime_error("relay key: " + keys.error().message());
  return identity::PublicKeyString(keys->publicKey);
}

// Waits for the receipt folder to hold one file and decodes it; if the folder stays empty, a
// default receipt is returned so the checks that follow fail instead of reading past the list.
accounting::SessionReceipt onlyReceipt(const fs::path& dir) {
  EXPECT_TRUE(waitForReceipts(dir, 1));
  auto files = receiptFiles(dir);
  EXPECT_EQ(files.size(), 1u);
  accounting::SessionReceipt r;
  if (!files.empty()) {
    EXPECT_TRUE(protocol::decode(readFile(files[0]), r));
  }
  return r;
}

// What the control plane on `port` lists, once it lists any receipt (or after kPatience).
std::vector<accounting::SessionReceipt> controlReceipts(int port) {
  std::vector<accounting::SessionReceipt> all;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  // Polls every 20ms until the list is not empty or kPatience runs out; a body that does not
  // decode fails the test and ends the loop.
  while (all.empty() && std::chrono::steady_clock::now() < end) {
    if (!protocol::decode(call(port, "GET", "/api/accounting/receipts").body, all)) {
      ADD_FAILURE() << "the receipt list does not decode";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return all;
}

// Each test gets a fresh folder and control plane; receipts() is the folder nodeRunArgs passes as
// --receipt-dir.
class RelayNodeTest : public ::testing::Test {
 protected:
  TempDir dir;
  ControlServer control;
  fs::path receipts() const { return dir.path / "receipts"; }
};

TEST_F(RelayNodeTest, ARelayedConnectionEndsInOneSignedReceiptOnDiskAndOnTheControlPlane) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  Target target(echo);
  int c = dial(relay.port());
  // The handshake uses the default client key "client-key" and version "vorl-alpha-1", which the
  // receipt must carry.
  sendAll(c, handshake(target.address()));
  EXPECT_EQ(readLine(c), kConnected);
  sendAll(c, "hello world");
  EXPECT_EQ(readExactly(c, 11), "hello world");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(readToEnd(c), "");  // closed once the receipt is submitted
  ::close(c);

  accounting::SessionReceipt r = onlyReceipt(receipts());
  const fs::path file = receiptFiles(receipts())[0];
  // A session id is 32 lowercase hex characters, and the file is named after it.
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("[0-9a-f]{32}\\.json")));
  EXPECT_EQ(file.filename().string(), r.sessionId + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(receipts().c_str(), &st), 0);
  // The receipt folder is open to its owner alone, 0700, and the file inside is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(r.relayId, "relay-local-1");
  EXPECT_EQ(r.clientPubKey, "client-key");
  EXPECT_EQ(r.target, target.address());
  // bytesIn counts what the client sent to the target and bytesOut what came back: 11 bytes each
  // way through the echo.
  EXPECT_EQ(r.bytesIn, 11u);
  EXPECT_EQ(r.bytesOut, 11u);
  EXPECT_LE(r.startedAtUnix, r.endedAtUnix);
  EXPECT_EQ(r.relayPubKey, relayKeyText(dir.path));
  // Verify checks the signature against the relay public key that the receipt carries.
  EXPECT_TRUE(accounting::Verify(r));
  // The file has a fixed form: two-space indent, this field order and a closing line feed. The
  // doubled braces are fmt's escapes for literal braces.
  const std::string want = fmt::format(
      "{{\n  \"sessionId\": \"{}\",\n  \"relayId\": \"relay-local-1\",\n  \"clientPubKey\": \"client-key\",\n"
      "  \"target\": \"{}\",\n  \"startedAtUnix\": {},\n  \"endedAtUnix\": {},\n  \"bytesIn\": 11,\n"
      "  \"bytesOut\": 11,\n  \"relayPubKey\": \"{}\",\n  \"signature\": \"{}\"\n}}\n",
      r.sessionId, target.address(), r.startedAtUnix, r.endedAtUnix, r.relayPubKey, r.signature);
  EXPECT_EQ(readFile(file), want);

  EXPECT_TRUE(relay.waitForLog("proxied 11 bytes\n"));
  // The file is written before the receipt is posted.
  const std::vector<accounting::SessionReceipt> all = controlReceipts(control.port());
  ASSERT_EQ(all.size(), 1u);
  // The control plane holds the same receipt as the file, compared field by field.
  EXPECT_EQ(all[0], r);
}

TEST_F(RelayNodeTest, EveryRefusalIsOneLineThenTheConnectionClosesWithoutAReceipt) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  // Nothing listens on this port, so the relay's dial to it is refused and the error text names
  // it.
  const int closed = unusedPort();
  struct Case {
    std::string sent;
    std::string answer;
  } cases[] = {
      {handshake("example.com:80", "k", "vorl-alpha-2"), refusal("unsupported protocol version")},
      {handshake("example.com:80", ""), refusal("client public key is required")},
      {handshake("example.com"), refusal("target must be host:port")},
      {handshake(":80"), refusal("target must be host:port")},
      {handshake("example.com:"), refusal("target must be host:port")},
      {handshake("   :80"), refusal("target must be host:port")},
      {handshake("2001:db8::1:80"), refusal("target must be host:port")},
      {handshake("127.0.0.1:" + std::to_string(closed)),
       refusal("dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused")},
      {"{\"version\":\"vorl-alpha-1\"} x\n", ""},  // a decoding error: checked by its prefix
  };
  // readToEnd returns only because the relay closes the connection after its one line.
  for (const auto& c : cases) {
    int fd = dial(relay.port());
    sendAll(fd, c.sent);
    std::string got = readToEnd(fd);
    ::close(fd);
    if (c.answer.empty()) {
      // The last case is a JSON object followed by " x" on the same line, so only the start and
      // end of the decoder's message are fixed.
      EXPECT_TRUE(got.starts_with("{\"ok\":false,\"message\":\"bad handshake: ")) << got;
      EXPECT_TRUE(got.ends_with("\"}\n")) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.sent;
    }
  }
  // End of input before a line feed.
  int fd = dial(relay.port());
  sendAll(fd, "{\"version\":\"vorl-alpha-1\"}");
  ::shutdown(fd, SHUT_WR);
  // The line ends at end of input without a line feed, which is refused as "EOF".
  EXPECT_EQ(readToEnd(fd), refusal("bad handshake: EOF"));
  ::close(fd);
  // No refused connection leaves a receipt.
  EXPECT_TRUE(receiptFiles(receipts()).empty());
}

// The node's handshake refusals by reason, from its metrics page.
std::string refusalsCounted(int metricsPort, std::string_view reason) {
  // Reads /metrics and returns the text after the counter's name up to the line end, e.g. "3" from
  // a line "…{reason="bad_target"} 3"; "absent" when no such counter is listed.
  control::testing::Conn c(metricsPort);
  c.send(vorl::testing::requestText("GET", "/metrics"));
  const std::string body = c.read().body;
  // The doubled braces are fmt escapes; the trailing space separates the name from its value.
  const std::string name = fmt::format("vorl_relay_handshake_refusals_total{{reason=\"{}\"}} ", reason);
  const auto at = body.find(name);
  if (at == std::string::npos) return "absent";
  return body.substr(at + name.size(), body.find('\n', at) - at - name.size());
}

// A client key or target that the control plane would refuse in a receipt
// is refused at the handshake, before any dial: nothing is relayed unpaid.
// Texts within the bounds are relayed and their receipt is accepted.
TEST_F(RelayNodeTest, KeysAndTargetsNoReceiptCouldCarryAreRefusedBeforeAnyDial) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets", "--metrics-addr", "127.0.0.1:0"});
  const std::string marker = "metrics bound to 127.0.0.1:";
  ASSERT_TRUE(relay.waitForLog(marker)) << relay.log();
  // The metrics port is read from the log the same way BoundProcess reads the relay port.
  const int metricsPort = std::stoi(relay.log().substr(relay.log().find(marker) + marker.size()));
  // Counts the connections the target accepts; staying at 0 shows that none of the refused
  // handshakes was dialled.
  std::atomic<int> dialled{0};
  Target target([&](int fd) {
    ++dialled;
    echo(fd);
  });
  const std::string port = std::to_string(target.port());
  // 127.0.0.1 and a port padded with zeros to `size` bytes in all.
  auto padded = [&](std::size_t size) { return "127.0.0.1:" + std::string(size - 10 - port.size(), '0') + port; };
  const std::string keyInvalid = refusal("client public key is invalid");
  const std::string tooLong = refusal("target is too long");
  const std::string badTarget = refusal("target must be host:port");
  // Keys and targets as JSON texts: "\\n" is a line feed.
  struct Case {
    std::string target, key, answer;
  } cases[] = {
      {target.address(), std::string(129, 'k'), keyInvalid},
      {target.address(), "k\\nk", keyInvalid},
      {target.address(), "k\\r", keyInvalid},
      {target.address(), "\\u0000k", keyInvalid},
      {target.address(), "\\u001b[31mk", keyInvalid},
      {target.address(), "k\\u007f", keyInvalid},
      {target.address(), "k\\u0085", keyInvalid},
      {target.address(), "k\xc2\x9f", keyInvalid},  // U+009F as raw UTF-8
      {padded(1025), "k", tooLong},
      {padded(60000), "k", tooLong},
      {target.address() + "\\n", "k", badTarget},
      {"127.0.0.1\\u0085:" + port, "k", badTarget},
      {"127.0.0.1:\\u001b" + port, "k", badTarget},
  };
  // Only the first 40 characters are printed on failure, since the long targets would flood the
  // output.
  for (const auto& c : cases) {
    int fd = dial(relay.port());
    sendAll(fd, handshake(c.target, c.key));
    EXPECT_EQ(readToEnd(fd), c.answer) << c.target.substr(0, 40) << " " << c.key.substr(0, 40);
    ::close(fd);
  }
  EXPECT_EQ(dialled, 0);
  // The counts match the table: 8 bad keys, 2 targets over 1024 bytes and 3 targets carrying
  // control characters.
  EXPECT_EQ(refusalsCounted(metricsPort, "client_key_invalid"), "8");
  EXPECT_EQ(refusalsCounted(metricsPort, "target_too_long"), "2");
  EXPECT_EQ(refusalsCounted(metricsPort, "bad_target"), "3");
  EXPECT_TRUE(receiptFiles(receipts()).empty());

  // At the bounds: relayed, billed, and the receipt paid.
  const std::string key(128, 'k');
  int c = dial(relay.port());
  // "ping" follows the handshake line in the same write and reaches the target once the connection
  // is up.
  sendAll(c, handshake(padded(1024), key) + "ping");
  ASSERT_EQ(readLine(c), kConnected);
  EXPECT_EQ(readExactly(c, 4), "ping");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  accounting::SessionReceipt r = onlyReceipt(receipts());
  EXPECT_EQ(r.clientPubKey, key);
  EXPECT_EQ(r.target, padded(1024));
  const std::vector<accounting::SessionReceipt> all = controlReceipts(control.port());
  ASSERT_EQ(all.size(), 1u) << relay.log();
  EXPECT_EQ(all[0], r);
}

TEST_F(RelayNodeTest, PrivateTargetsAreRefusedWithoutTheFlag) {
  RelayNode relay(dir.path, control.port());
  Target target(echo);
  const std::string port = std::to_string(target.port());
  // Loopback by IPv4, by name, by IPv6 and as an IPv4-mapped IPv6 address, a 10/8 address, a
  // link-local address, the unspecified address and an fd00::/8 address: all refused.
  for (std::string t : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, "[::ffff:127.0.0.1]:" + port,
                        std::string("10.0.0.1:80"), std::string("169.254.169.254:80"), std::string("0.0.0.0:") + port,
                        std::string("[fd00::1]:80")}) {
    int fd = dial(relay.port());
    sendAll(fd, handshake(t));
    EXPECT_EQ(readToEnd(fd), refusal("target address not allowed")) << t;
    ::close(fd);
  }
  EXPECT_TRUE(receiptFiles(receipts()).empty());
  // The relay was started without the flag, so its log has no line saying private targets are
  // allowed.
  EXPECT_EQ(relay.log().find("private targets allowed"), std::string::npos);
}

TEST_F(RelayNodeTest, BytesBehindTheHandshakeLineGoFirstAndAreCounted) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  std::promise<std::string> sunk;
  // The sink reads everything until the client's end of input, passes it to the promise, then ends
  // its own side so the relay can finish the session.
  Target sink([&](int fd) {
    sunk.set_value(readToEnd(fd));
    ::shutdown(fd, SHUT_WR);
  });
  int c = dial(relay.port());
  sendAll(c, handshake(sink.address()) + "first");  // one segment
  EXPECT_EQ(readLine(c), kConnected);
  sendAll(c, "+second");
  ::shutdown(c, SHUT_WR);
  auto f = sunk.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  // The bytes behind the handshake line reach the target before anything the client sends after
  // "connected".
  EXPECT_EQ(f.get(), "first+second");
  accounting::SessionReceipt r = onlyReceipt(receipts());
  // 12 = 5 bytes of "first" + 7 of "+second"; the sink sends nothing back, so bytesOut is 0.
  EXPECT_EQ(r.bytesIn, 12u);
  EXPECT_EQ(r.bytesOut, 0u);
  ::close(c);
}

TEST_F(RelayNodeTest, AfterTheClientStopsSendingTheAnswerStillComesWholeAndIsBilled) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  std::promise<void> release;
  // The shared future lets the target thread wait until the test lets it send, bounded by
  // kPatience.
  auto released = release.get_future().share();
  Target target([&](int fd) {
    sendAll(fd, "early");
    readToEnd(fd);  // the client's end of input, passed on by the relay
    released.wait_for(kPatience);
    sendAll(fd, std::string(1 << 20, 'L'));
    ::shutdown(fd, SHUT_WR);
  });
  int c = dial(relay.port());
  sendAll(c, handshake(target.address()) + "ask");
  EXPECT_EQ(readLine(c), kConnected);
  EXPECT_EQ(readExactly(c, 5), "early");
  ::shutdown(c, SHUT_WR);
  // The target's side is still open: nothing is billed or closed yet.
  EXPECT_FALSE(waitForReceipts(receipts(), 1, 300ms));
  release.set_value();
  EXPECT_EQ(readToEnd(c), std::string(1 << 20, 'L'));
  ::close(c);
  accounting::SessionReceipt r = onlyReceipt(receipts());
  EXPECT_EQ(r.bytesIn, 3u);
  // bytesIn is the 3 bytes of "ask"; bytesOut is "early" plus the 1 MiB sent after the release.
  EXPECT_EQ(r.bytesOut, 5u + (1u << 20));
}

// `size` bytes of a stream fixed by `seed`, handed out a chunk at a time.
void seededStream(std::uint64_t seed, size_t size, const std::function<void(std::string_view)>& take) {
  // Fills 1 MiB chunks with the ChaCha20 keystream, keyed by the seed's bytes with the rest of the
  // key zero and given the chunk index as nonce, so the same seed and size always give the same
  // bytes; the last chunk is cut to what remains. The tests that use it call sodium_init first.
  std::vector<unsigned char> chunk(1 << 20);
  unsigned char key[crypto_stream_chacha20_KEYBYTES] = {};
  std::memcpy(key, &seed, sizeof seed);
  for (size_t sent = 0, i = 0; sent < size; ++i) {
    unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
    std::memcpy(nonce, &i, sizeof i);
    crypto_stream_chacha20(chunk.data(), chunk.size(), nonce, key);
    const size_t n = std::min(chunk.size(), size - sent);
    take(std::string_view(reinterpret_cast<char*>(chunk.data()), n));
    sent += n;
  }
}

// Recomputes the 32-byte BLAKE2b hash of the same stream without keeping it in memory, so an
// answer can be checked by comparing hashes.
std::string digest(std::uint64_t seed, size_t size) {
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  seededStream(seed, size, [&](std::string_view chunk) {
    crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  });
  unsigned char out[32];
  crypto_generichash_final(&h, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Reads to the end of input and gives the digest and count of what came.
std::pair<std::string, size_t> digestToEnd(int fd) {
  // Stops at end of input or on a receive error and returns the hash with the byte count, so a
  // short answer shows as a count below what was sent.
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<unsigned char> buf(1 << 16);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    crypto_generichash_update(&h, buf.data(), static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  unsigned char out[32];
  crypto_generichash_final(&h, out, sizeof out);
  return {std::string(reinterpret_cast<char*>(out), sizeof out), got};
}

// Sends `size` bytes of a seeded stream through the relay to the echo target
// and checks what comes back by digest. The client stops sending only after
// the whole echo is back.
void echoRoundTrip(int relayPort, const std::string& target, std::uint64_t seed, size_t size) {
  // The writer runs on its own thread while this one reads: with 64 MiB through an echo, a client
  // that only wrote would stall once the socket buffers filled.
  int c = dial(relayPort);
  sendAll(c, handshake(target));
  ASSERT_EQ(readLine(c), kConnected);
  crypto_generichash_state sentHash, gotHash;
  crypto_generichash_init(&sentHash, nullptr, 0, 32);
  crypto_generichash_init(&gotHash, nullptr, 0, 32);
  auto writer = std::async(std::launch::async, [&] {
    seededStream(seed, size, [&](std::string_view chunk) {
      crypto_generichash_update(&sentHash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
      sendAll(c, chunk);
    });
  });
  std::vector<unsigned char> buf(1 << 16);
  size_t got = 0;
  while (got < size) {
    // Reads no more than the bytes still due, so what comes after the echo is left for the
    // end-of-stream check.
    ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), size - got), 0);
    if (n <= 0) break;
    crypto_generichash_update(&gotHash, buf.data(), static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  // get() waits for the writer and passes on any send failure.
  writer.get();
  ::shutdown(c, SHUT_WR);
  // After the client's half-close the relay sends nothing more and ends the connection.
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  unsigned char a[32], b[32];
  crypto_generichash_final(&sentHash, a, sizeof a);
  crypto_generichash_final(&gotHash, b, sizeof b);
  EXPECT_EQ(got, size);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "the echo differs from what was sent";
}

// One 64 MiB round trip alone, then 16 at once with distinct seeds 100 to 115, so each echo
// carries different bytes.
TEST_F(RelayNodeTest, LargeTransfersArriveIntactAloneAndSixteenAtOnce) {
  ASSERT_GE(sodium_init(), 0);
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  Target target(echo);
  constexpr size_t k64MiB = 64u << 20;
  echoRoundTrip(relay.port(), target.address(), 1, k64MiB);
  std::vector<std::future<void>> all;
  for (std::uint64_t i = 0; i < 16; ++i) {
    all.push_back(
        std::async(std::launch::async, [&, i] { echoRoundTrip(relay.port(), target.address(), 100 + i, k64MiB); }));
  }
  for (auto& f : all) f.get();
  // 17 receipts = 1 for the single transfer + 16 for the concurrent ones, each billing 64 MiB in
  // each direction.
  ASSERT_TRUE(waitForReceipts(receipts(), 17));
  for (const auto& file : receiptFiles(receipts())) {
    accounting::SessionReceipt r;
    ASSERT_TRUE(protocol::decode(readFile(file), r));
    EXPECT_EQ(r.bytesIn, k64MiB);
    EXPECT_EQ(r.bytesOut, k64MiB);
  }
}

// A client that half-closes after its request gets the whole answer, even
// one that starts a second after the half-close, and the receipt bills both.
TEST_F(RelayNodeTest, AnAnswerAfterTheClientsHalfCloseArrivesWholeAndIsBilled) {
  ASSERT_GE(sodium_init(), 0);
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  constexpr size_t k64MiB = 64u << 20;
  // The target waits for the client's end of input, pauses a second, then sends 64 MiB of the
  // seed-7 stream.
  Target target([&](int fd) {
    readToEnd(fd);
    std::this_thread::sleep_for(1s);
    seededStream(7, k64MiB, [&](std::string_view chunk) { sendAll(fd, chunk); });
    ::shutdown(fd, SHUT_WR);
  });
  int c = dial(relay.port());
  // "GET /big" is the 8 bytes billed as bytesIn.
  sendAll(c, handshake(target.address()) + "GET /big");
  ASSERT_EQ(readLine(c), kConnected);
  ::shutdown(c, SHUT_WR);
  auto [got, count] = digestToEnd(c);
  ::close(c);
  EXPECT_EQ(count, k64MiB);
  // The hash is recomputed from seed 7, so the 64 MiB answer is never held in memory.
  EXPECT_TRUE(got == digest(7, k64MiB)) << "the answer differs from what the target sent";
  accounting::SessionReceipt r = onlyReceipt(receipts());
  EXPECT_EQ(r.bytesIn, 8u);
  EXPECT_EQ(r.bytesOut, k64MiB);
}

TEST_F(RelayNodeTest, AnIdleConnectionIsClosedAndBilledAfterTheIdleTimeout) {
  // With a 400ms idle limit the relay ends the connection once no bytes move in either direction,
  // and the log gives the limit in seconds as 0.4s.
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets", "--idle-timeout", "400ms"});
  Target target(echo);
  int c = dial(relay.port());
  sendAll(c, handshake(target.address()) + "ping");
  ASSERT_EQ(readLine(c), kConnected);
  EXPECT_EQ(readExactly(c, 4), "ping");
  // Neither side ends; the relay does, once nothing moved for the time-out.
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  accounting::SessionReceipt r = onlyReceipt(receipts());
  EXPECT_EQ(r.bytesIn, 4u);
  EXPECT_EQ(r.bytesOut, 4u);
  EXPECT_TRUE(relay.waitForLog(" idle for 0.4s; closing it\n")) << relay.log();
}

// Increments of a long connection are "<id>", "<id>-2", ... and sum to its bytes.
TEST_F(RelayNodeTest, ALongConnectionIsBilledInIncrementsThatSumToItsBytes) {
  // 8 pieces, each echoed and then followed by 150ms of sleep, span about 1.2s, so a 300ms interim
  // interval yields several increments.
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets", "--interim-receipt-interval", "300ms"});
  Target target(echo);
  int c = dial(relay.port());
  sendAll(c, handshake(target.address()));
  ASSERT_EQ(readLine(c), kConnected);
  size_t sent = 0;
  for (int i = 0; i < 8; ++i) {
    // Piece i is 1000 + i copies of one letter, so the total sent is 8000 + 28 = 8028 bytes.
    const std::string piece(1000 + i, 'a' + i);
    sendAll(c, piece);
    EXPECT_EQ(readExactly(c, piece.size()), piece);
    sent += piece.size();
    std::this_thread::sleep_for(150ms);
  }
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  // An increment made just before the end may still be on its way to disk.
  std::uint64_t in = 0, out = 0;
  std::set<std::string> ids;
  std::string base;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  // The files are read again until their bytes add up to what was sent or kPatience ends.
  do {
    in = out = 0;
    ids.clear();
    for (const auto& file : receiptFiles(receipts())) {
      accounting::SessionReceipt r;
      ASSERT_TRUE(protocol::decode(readFile(file), r));
      EXPECT_TRUE(accounting::Verify(r));
      in += r.bytesIn;
      out += r.bytesOut;
      ids.insert(r.sessionId);
      // Only the first increment's id has no suffix, so its 32 characters are the base of the
      // others.
      if (r.sessionId.size() == 32) base = r.sessionId;
    }
  } while ((in != sent || out != sent) && std::chrono::steady_clock::now() < end &&
           (std::this_thread::sleep_for(20ms), true));
  ASSERT_EQ(base.size(), 32u);
  ASSERT_GE(ids.size(), 2u);
  // With three ids, for example, they must be base, base-2 and base-3.
  for (size_t n = 2; n <= ids.size(); ++n) EXPECT_TRUE(ids.count(fmt::format("{}-{}", base, n))) << n;
  EXPECT_EQ(in, sent);
  EXPECT_EQ(out, sent);
}

// Polls the control plane on `port` until `ready` holds for its answer to `target`.
template <class Ready>
bool waitForAnswer(int port, const std::string& target, Ready ready) {
  // Polls every 100ms; only a 200 answer whose body satisfies `ready` counts.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    auto answer = call(port, "GET", target);
    if (answer.status == 200 && ready(answer.body)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A relay started before its control plane, whose in-memory control plane
// then restarts empty: it registers again each time, and the receipt of a
// connection that ended in between is accepted afterwards.
TEST(RelayRegistration, ARelayRegistersUntilAcceptedAndAgainAfterTheControlPlaneForgotIt) {
  TempDir dir;
  // Nothing listens on this port yet, so the relay's first registrations fail.
  const int port = unusedPort();
  // Both control planes bind the port the relay was told to use.
  const std::vector<std::string> samePort{"--addr", "127.0.0.1:" + std::to_string(port)};
  RelayNode relay(dir.path, port, {"--allow-private-targets"});
  EXPECT_TRUE(relay.waitForLog("register failed: "));
  Target target(echo);
  auto relayed = [&](const std::string& text) {
    int c = dial(relay.port());
    sendAll(c, handshake(target.address()) + text);
    EXPECT_EQ(readLine(c), kConnected);
    EXPECT_EQ(readExactly(c, text.size()), text);
    ::shutdown(c, SHUT_WR);
    EXPECT_EQ(readToEnd(c), "");
    ::close(c);
  };
  auto listed = [](const std::string& body) { return body.find("relay-local-1") != std::string::npos; };
  {
    // This control plane is destroyed at the end of the block, so the next one on the same port
    // starts empty.
    ControlServer first(samePort);
    EXPECT_TRUE(waitForAnswer(port, "/api/relays", listed));
    relayed("one");
    EXPECT_TRUE(waitForAnswer(port, "/api/accounting/receipts", [](const std::string& b) { return b != "[]\n"; }));
  }
  relayed("two");  // while no control plane answers
  ControlServer second(samePort);
  EXPECT_TRUE(waitForAnswer(port, "/api/relays", listed));
  // The second control plane starts empty, so what it lists arrived after it came up: exactly one
  // receipt of 3 bytes.
  EXPECT_TRUE(waitForAnswer(port, "/api/accounting/receipts", [](const std::string& b) {
    std::vector<accounting::SessionReceipt> all;
    return protocol::decode(b, all) && all.size() == 1 && all[0].bytesIn == 3;
  })) << relay.log();
  // The log shows the relay registered again with the control plane on the same port.
  EXPECT_TRUE(relay.waitForLog(fmt::format("registered with http://127.0.0.1:{} as relay-local-1\n", port)));
}

TEST_F(RelayNodeTest, RegistersWithItsKeysAndSendsCumulativeHeartbeats) {
  RelayNode relay(dir.path, control.port(),
                  {"--id", "relay-hb", "--name", "HB", "--region", "eu", "--public-url", "198.51.100.9:9000",
                   "--capacity", "1g", "--wg-public-key", "wgPublicKeyText=", "--wg-endpoint", "203.0.113.7:51820"});
  int fd = dial(relay.port());
  // An unsupported version is refused; the heartbeat below counts this refused connection as one
  // session with no bytes.
  sendAll(fd, handshake("example.com:80", "k", "v0"));
  EXPECT_EQ(readToEnd(fd), refusal("unsupported protocol version"));
  ::close(fd);

  // The first heartbeat leaves 5 seconds after the start.
  protocol::Relay seen;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<protocol::Relay> relays;
    ASSERT_TRUE(protocol::decode(call(control.port(), "GET", "/api/relays").body, relays));
    // Polls every 200ms until the heartbeat has brought the session count to 1.
    if (relays.size() == 1 && relays[0].sessions == 1) {
      seen = relays[0];
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen.id, "relay-hb");
  EXPECT_EQ(seen.name, "HB");
  EXPECT_EQ(seen.region, "eu");
  EXPECT_EQ(seen.publicUrl, "198.51.100.9:9000");
  EXPECT_EQ(seen.capacity, "1g");
  // The registration carries the public key from the relay's own key file.
  EXPECT_EQ(seen.publicKey, relayKeyText(dir.path));
  EXPECT_EQ(seen.wireGuardPublicKey, "wgPublicKeyText=");
  EXPECT_EQ(seen.wireGuardEndpoint, "203.0.113.7:51820");
  EXPECT_EQ(seen.sessions, 1u);
  EXPECT_EQ(seen.bytesIn, 0u);
  EXPECT_EQ(seen.bytesOut, 0u);
  // No registration or heartbeat failed during the run.
  EXPECT_EQ(relay.log().find("failed"), std::string::npos) << relay.log();
}

TEST_F(RelayNodeTest, WithTheControlPlaneDownTheReceiptFileIsStillWritten) {
  // The control port has no listener, so registering and submitting both fail.
  RelayNode relay(dir.path, unusedPort(), {"--allow-private-targets"});
  EXPECT_TRUE(relay.waitForLog("register failed: "));
  Target target(echo);
  int c = dial(relay.port());
  sendAll(c, handshake(target.address()) + "x");
  EXPECT_EQ(readLine(c), kConnected);
  EXPECT_EQ(readExactly(c, 1), "x");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  accounting::SessionReceipt r = onlyReceipt(receipts());
  EXPECT_EQ(r.bytesIn, 1u);
  // The file was written even though the submission was refused.
  EXPECT_TRUE(relay.waitForLog("receipt submit failed: ")) << relay.log();
}

TEST_F(RelayNodeTest, AControlPlaneThatNeverAnswersReceiptsHoldsNoConnectionLong) {
  // Registration and heartbeats are answered; every receipt waits for good.
  LoopbackServer silent([](const ReceivedRequest& r) {
    // Receipt posts go unanswered; every other request is answered 200 with an empty object.
    if (r.target == "/api/accounting/receipts") return vorl::testing::Reply{"", true};
    return vorl::testing::Reply{vorl::testing::answer("200 OK", "{}")};
  });
  RelayNode relay(dir.path, silent.port(), {"--allow-private-targets"});
  // Reads to the end, then ends its own side.
  Target target([](int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::shutdown(fd, SHUT_WR);
  });
  // More ended connections than receipts can be under way at once.
  constexpr int kConnections = 20;
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    int c = dial(relay.port());
    sendAll(c, handshake(target.address()));
    ASSERT_EQ(readLine(c), kConnected);
    ::shutdown(c, SHUT_WR);
    clients.push_back(c);
  }
  const auto ended = std::chrono::steady_clock::now();
  for (int c : clients) {
    EXPECT_EQ(readToEnd(c), "");
    ::close(c);
  }
  // A connection waits for its receipt file, never for the control plane.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 18s);
  // The receipts are not dropped.
  EXPECT_TRUE(waitForReceipts(receipts(), kConnections));
}

// Connections that end together are billed together: each gets one signed
// receipt file and one pending entry, whatever the control plane says.
TEST_F(RelayNodeTest, ConnectionsEndingTogetherEachGetOneReceiptFileAndPendingEntry) {
  // Receipt requests always get 503, so the receipts stay in the outbox; registration and
  // heartbeats get 200.
  LoopbackServer busy([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/accounting/receipts")) {
      return vorl::testing::Reply{vorl::testing::answer("503 Service Unavailable", "{\"error\":\"busy\"}")};
    }
    return vorl::testing::Reply{vorl::testing::answer("200 OK", "{}")};
  });
  RelayNode relay(dir.path, busy.port(), {"--allow-private-targets"});
  Target target(echo);
  constexpr std::size_t kConnections = 48;
  std::vector<int> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    int c = dial(relay.port());
    // Connection i sends i + 1 bytes, so each receipt is known by its size, from 1 to 48.
    sendAll(c, handshake(target.address()) + std::string(i + 1, 'x'));
    ASSERT_EQ(readLine(c), kConnected);
    ASSERT_EQ(readExactly(c, i + 1), std::string(i + 1, 'x'));
    clients.push_back(c);
  }
  // All half-close first and are read afterwards, so the sessions end close together.
  for (int c : clients) ::shutdown(c, SHUT_WR);
  for (int c : clients) {
    EXPECT_EQ(readToEnd(c), "");
    ::close(c);
  }
  const fs::path pendingDir = receipts() / "outbox" / "pending";
  auto pendingIds = [&] {
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pendingDir, ec)) {
      const std::string name = e.path().filename().string();
      // The id is taken as the part of the entry name after its first '-'.
      out.insert(name.substr(name.find('-') + 1));
    }
    return out;
  };
  const auto end = std::chrono::steady_clock::now() + kPatience;
  // Waits up to kPatience for all 48 pending entries.
  while (pendingIds().size() < kConnections && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  const auto files = receiptFiles(receipts());
  ASSERT_EQ(files.size(), kConnections) << relay.log();
  std::set<std::uint64_t> sizes;
  std::multiset<std::string> ids;
  for (const auto& file : files) {
    accounting::SessionReceipt r;
    ASSERT_TRUE(protocol::decode(readFile(file), r));
    EXPECT_TRUE(accounting::Verify(r));
    EXPECT_EQ(r.bytesIn, r.bytesOut);
    sizes.insert(r.bytesIn);
    ids.insert(r.sessionId);
  }
  // Every connection's bytes, once each.
  EXPECT_EQ(sizes.size(), kConnections);
  EXPECT_EQ(*sizes.begin(), 1u);
  EXPECT_EQ(*sizes.rbegin(), kConnections);
  // Each receipt id has exactly one pending entry, and no entry is left over.
  EXPECT_EQ(pendingIds(), ids);
}

TEST_F(RelayNodeTest, WithAnUnwritableReceiptDirectoryTheReceiptIsStillSubmitted) {
  std::ofstream(dir.path / "plain-file") << "x";
  // The receipt folder lies under a regular file, so it cannot be created and each receipt write
  // fails.
  RelayNode relay(dir.path, control.port(),
                  {"--allow-private-targets", "--receipt-dir", (dir.path / "plain-file" / "receipts").string()});
  Target target(echo);
  int c = dial(relay.port());
  sendAll(c, handshake(target.address()) + "abc");
  EXPECT_EQ(readLine(c), kConnected);
  EXPECT_EQ(readExactly(c, 3), "abc");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  EXPECT_TRUE(relay.waitForLog("receipt write failed: ")) << relay.log();
  // The control plane still gets the receipt, with the 3 bytes of "abc" and a valid signature.
  const std::vector<accounting::SessionReceipt> all = controlReceipts(control.port());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].bytesIn, 3u);
  EXPECT_TRUE(accounting::Verify(all[0]));
}

TEST_F(RelayNodeTest, TheHandshakeLineIsBoundedInSizeAndTime) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  Target target(echo);
  {
    // 65536 bytes with the line feed: still a line.
    std::string line = handshake(target.address());
    // Drops the closing "}\n", pads with spaces and puts it back, so the line with its line feed
    // is exactly 65536 bytes.
    line.resize(line.size() - 2);
    line += std::string(65536 - line.size() - 2, ' ') + "}\n";
    ASSERT_EQ(line.size(), 65536u);
    int c = dial(relay.port());
    sendAll(c, line);
    EXPECT_EQ(readLine(c), kConnected);
    ::close(c);
  }
  {
    int c = dial(relay.port());
    // 65537 bytes with no line feed is one byte over the limit.
    sendAll(c, std::string(65537, ' '));
    EXPECT_EQ(readToEnd(c), refusal("bad handshake: json line longer than 65536 bytes"));
    ::close(c);
  }
  {
    int c = dial(relay.port());
    // A line that never ends is refused after 10s; the check allows a second of slack on timing.
    sendAll(c, "{\"version\":");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readToEnd(c), refusal("bad handshake: no complete line within 10s"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    ::close(c);
  }
}

TEST_F(RelayNodeTest, AThousandIdleHandshakesDoNotHoldUpARelayedConnection) {
  RelayNode relay(dir.path, control.port(), {"--allow-private-targets"});
  Target target(echo);
  std::vector<int> idle;
  // Half of the 1000 sockets send part of a line and the rest send nothing, so both kinds wait on
  // the handshake time limit.
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(dial(relay.port()));
    if (i % 2 == 0) sendAll(idle.back(), "{\"version\":");  // half of them start a line
  }
  // The relayed connection has to succeed within dial's time limits while the idle ones are still
  // open.
  int c = dial(relay.port());
  sendAll(c, handshake(target.address()) + "ping");
  EXPECT_EQ(readLine(c), kConnected);
  EXPECT_EQ(readExactly(c, 4), "ping");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(readToEnd(c), "");
  ::close(c);
  // The idle sockets are closed only at the end, so they stay open for the whole check.
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace vorl::relay::testing
