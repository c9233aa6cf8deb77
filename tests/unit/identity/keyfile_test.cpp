/*
 * Tests the key file layer: LoadOrCreate creating, reading and refusing files, parsePrivateKey,
 * and the exact PEM layout written. Each test works in a fresh mkdtemp directory removed in
 * TearDown. entries() counts directory entries to prove no temporary or replacement file is left
 * behind. pem() builds blocks of any label and body, with base64 lines of 64 characters and a
 * chosen line ending, to feed the parser both good and malformed files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "identity/identity.h"

namespace vorl::identity {
namespace {

namespace fs = std::filesystem;

// These are the exact first and last lines LoadOrCreate writes, each ending in a line feed.
const std::string kBeginLine = "-----BEGIN VORL RELAY ED25519 PRIVATE KEY-----\n";
const std::string kEndLine = "-----END VORL RELAY ED25519 PRIVATE KEY-----\n";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Only permission bits are compared, not the file type bits.
  return st.st_mode & 0777;
}

// A PEM block of any label and body.
std::string pem(const std::string& label, const std::string& body, const std::string& eol = "\n") {
  std::string text = encodeBase64(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  std::string out = "-----BEGIN " + label + "-----" + eol;
  // Base64 text is cut into lines of at most 64 characters, each followed by eol.
  for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + eol;
  return out + "-----END " + label + "-----" + eol;
}

// 64 bytes is the size accepted; the tests show 32 and 65 rejected.
std::string keyBytes(char fill = 'k') { return std::string(64, fill); }

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "identity-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the created directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::size_t entries(const fs::path& d) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(KeyFile, CreatesFoldersAndFileThenLoadsTheSamePair) {
  const fs::path path = dir_ / "state" / "nested" / "relay.key";
  auto created = LoadOrCreate(path.string());
  ASSERT_TRUE(created) << created.error().message();

  EXPECT_EQ(modeOf(dir_ / "state"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "state" / "nested"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // New folders are 0700 and the key file 0600. A single entry means any temporary file was
  // renamed into place or removed.
  EXPECT_EQ(entries(path.parent_path()), 1u) << "no temporary file is left behind";

  // The file byte for byte: label, one line of 64 and one of 24, each ended by a line feed.
  const std::string body = encodeBase64(created->privateKey.data(), created->privateKey.size());
  // 64 key bytes encode to 88 characters: one line of 64 and one of 24.
  ASSERT_EQ(body.size(), 88u);
  EXPECT_EQ(readAll(path), kBeginLine + body.substr(0, 64) + "\n" + body.substr(64) + "\n" + kEndLine);
  // The public key equals the last 32 bytes of the private key.
  EXPECT_TRUE(std::equal(created->publicKey.begin(), created->publicKey.end(), created->privateKey.begin() + 32));

  auto again = LoadOrCreate(path.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *created);
  const std::string text = PublicKeyString(again->publicKey);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text, PublicKeyString(created->publicKey));
  EXPECT_TRUE(Verify(text, "m", Sign(again->privateKey, "m")));
}

TEST_F(KeyFile, LeavesExistingFoldersAlone) {
  fs::create_directory(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0755);
  auto created = LoadOrCreate((dir_ / "open" / "client.key").string());
  ASSERT_TRUE(created) << created.error().message();
  // A folder that already exists keeps its mode; only the new file is set to 0600.
  EXPECT_EQ(modeOf(dir_ / "open"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "open" / "client.key"), 0600u);
}

TEST_F(KeyFile, ReportsBadFilesAndNeverReplacesThem) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // A block with another label ends the search even when a proper block follows, unlike a
  // malformed block of the right label, which is skipped.
  const Case cases[] = {
      {"empty", "", "invalid relay identity file"},
      {"no block", "just some text\n", "invalid relay identity file"},
      {"other label", pem("PRIVATE KEY", keyBytes()), "invalid relay identity file"},
      {"other label first", pem("CERTIFICATE", "c") + pem(std::string(PEMType), keyBytes()),
       "invalid relay identity file"},
      {"no end line", kBeginLine + "a2trazE=\n", "invalid relay identity file"},
      {"32-byte body", pem(std::string(PEMType), std::string(32, 'k')), "invalid relay private key size"},
      {"65-byte body", pem(std::string(PEMType), std::string(65, 'k')), "invalid relay private key size"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "bad.key";
    writeAll(path, c.content);
    auto got = LoadOrCreate(path.string());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // A failed load leaves the file byte for byte as it was, and the directory still holds one
    // entry.
    EXPECT_EQ(readAll(path), c.content) << c.name << ": the file must stay as it was";
    EXPECT_EQ(entries(dir_), 1u) << c.name;
  }
}

TEST_F(KeyFile, ParsesTheFirstWellFormedBlock) {
  const std::string key = keyBytes('s');
  const std::string block = pem(std::string(PEMType), key);
  struct Case {
    const char* name;
    std::string content;
  };
  // Text around the block, PEM header lines, CRLF endings, a missing final line feed and an
  // earlier malformed block of the same label are all accepted.
  const Case cases[] = {
      {"text around the block", "# relay identity\nkept: here\n" + block + "trailing words"},
      {"header lines", kBeginLine + "Proc-Type: 4,ENCRYPTED\nDEK-Info: x\n\n" + block.substr(kBeginLine.size())},
      {"CRLF lines", pem(std::string(PEMType), key, "\r\n")},
      {"no final line feed", block.substr(0, block.size() - 1)},
      {"malformed block before", kBeginLine + "not base64 !\n" + kEndLine + block},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "relay.key";
    writeAll(path, c.content);
    auto got = LoadOrCreate(path.string());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(readAll(path), c.content) << c.name;
    EXPECT_EQ(std::string(got->privateKey.begin(), got->privateKey.end()), key) << c.name;
  }
}

// The public half is read from the file, not derived from the seed.
TEST_F(KeyFile, TakesPublicKeyFromTheFile) {
  // 32 'a' then 32 'b': the public half parsed is the 32 'b', the tail of the file's bytes.
  std::string key = std::string(32, 'a') + std::string(32, 'b');
  auto got = parsePrivateKey(pem(std::string(PEMType), key));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->publicKey.begin(), got->publicKey.end()), std::string(32, 'b'));
}

TEST_F(KeyFile, PassesReadErrorsThroughAndCreatesNothing) {
  // An empty path fails before any file access.
  EXPECT_EQ(LoadOrCreate("").error().message(), "identity path is required");

  fs::create_directory(dir_ / "folder.key");
  auto dirErr = LoadOrCreate((dir_ / "folder.key").string());
  ASSERT_FALSE(dirErr);
  EXPECT_EQ(dirErr.error().message(), "read " + (dir_ / "folder.key").string() + ": is a directory");

  writeAll(dir_ / "plain", "x");
  const std::string under = (dir_ / "plain" / "relay.key").string();
  auto notDir = LoadOrCreate(under);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "open " + under + ": not a directory");
  EXPECT_EQ(readAll(dir_ / "plain"), "x");
  // Two entries, folder.key and plain, show nothing was created beside them, and folder.key stays
  // empty.
  EXPECT_EQ(entries(dir_), 2u);
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.key"));
}

// Creators racing on one path all end up with the key that was written.
TEST_F(KeyFile, RacingCreatorsAgreeOnOneKey) {
  // Eight threads on ten fresh paths. The latch releases them together so they race on creating
  // the same file.
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    const fs::path path = dir_ / ("round" + std::to_string(round)) / "relay.key";
    std::vector<Result<KeyPair>> results(kThreads, fail("not run"));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        results[t] = LoadOrCreate(path.string());
      });
    }
    for (auto& th : threads) th.join();
    auto onDisk = parsePrivateKey(readAll(path));
    ASSERT_TRUE(onDisk);
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *onDisk) << "round " << round;
    }
    // One entry afterwards means the losers left no temporary file, and every thread's result
    // matched the key finally on disk.
    EXPECT_EQ(entries(path.parent_path()), 1u);
  }
}

}  // namespace
}  // namespace vorl::identity
