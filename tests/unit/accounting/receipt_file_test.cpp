// Receipt files: their exact bytes, name, modes and atomic replacement.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "accounting/receipt_file.h"
#include "support/test_key.h"

namespace vorl::accounting {
namespace {

namespace fs = std::filesystem;

// Builds a fixed receipt: a client key with angle brackets, a bracketed target, 12 bytes in and 34
// out, and the test key's public half as relay key. The end time is set before signing, so the
// signature covers it. Other tests compare a file with a fresh sample, so every call must yield
// the same text.
SessionReceipt sample() {
  auto r = NewSessionReceipt("0123456789abcdef0123456789abcdef", "relay-1", "client<key>", "[::1]:80", 1700000000, 12,
                             34, identity::PublicKeyString(publicHalf(testKey())));
  r.endedAtUnix = 1700000009;
  return Sign(testKey(), r);
}

// The name is made unique by the process id and this object's address. The directory is not
// created here. On destruction it is removed with everything under it.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~TempDir() { fs::remove_all(path); }
};

TEST(Receipts, FileTextHasTheTenKeysInOrderIndentedWithOneFinalLineFeed) {
  auto r = sample();
  const std::string want =
      "{\n"
      "  \"sessionId\": \"0123456789abcdef0123456789abcdef\",\n"
      "  \"relayId\": \"relay-1\",\n"
      "  \"clientPubKey\": \"client\\u003ckey\\u003e\",\n"
      "  \"target\": \"[::1]:80\",\n"
      "  \"startedAtUnix\": 1700000000,\n"
      "  \"endedAtUnix\": 1700000009,\n"
      "  \"bytesIn\": 12,\n"
      "  \"bytesOut\": 34,\n"
      "  \"relayPubKey\": \"" +
      r.relayPubKey +
      "\",\n"
      "  \"signature\": \"" +
      r.signature +
      "\"\n"
      "}\n";
  EXPECT_EQ(ReceiptFileText(r), want);
}

TEST(Receipts, WrittenWithPrivateModesAndReplacedWhole) {
  TempDir tmp;
  const fs::path dir = tmp.path / "a" / "receipts";
  auto r = sample();
  // The writer creates both missing directory levels itself.
  ASSERT_TRUE(WriteReceiptFile(dir.string(), r));
  r.bytesIn = 99;
  // Writing again under the same id must leave exactly the second text, with bytesIn 99, and no
  // trace of the first.
  ASSERT_TRUE(WriteReceiptFile(dir.string(), r));  // same id: replaced, not appended

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Both the receipts directory and its parent "a", which the writer created, must be private to
  // the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path file = dir / (r.sessionId + ".json");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), ReceiptFileText(r));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The target path runs through a regular file, so creating the directory fails. The error must say
// "not a directory".
TEST(Receipts, AnUnwritableDirectoryIsAnError) {
  TempDir tmp;
  fs::create_directories(tmp.path);
  std::ofstream(tmp.path / "file") << "x";
  auto st = WriteReceiptFile((tmp.path / "file" / "receipts").string(), sample());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
}

// Receipt ids become file names: only plain names are taken.
TEST(Receipts, OnlyPlainNamesBecomeFiles) {
  // plain is the verdict without dots allowed, and plainWithDots the verdict with them. The table
  // accepts up to 128 letters, digits, dashes and underscores. 129 characters fail, as do empty
  // names, separators, spaces and an embedded NUL. "wg.0" passes only with dots, while ".hidden"
  // and ".." fail even then.
  struct Case {
    std::string name;
    bool plain, plainWithDots;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true, true},
      {"s1-2", true, true},
      {"Relay_7", true, true},
      {std::string(128, 'a'), true, true},
      {std::string(129, 'a'), false, false},
      {"", false, false},
      {"wg.0", false, true},
      {".hidden", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/b", false, false},
      {"a b", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainName(c.name), c.plain) << c.name;
    EXPECT_EQ(plainName(c.name, true), c.plainWithDots) << c.name;
  }
  TempDir tmp;
  auto r = sample();
  // A traversal id is refused before anything is written. The exact message is checked, and no
  // file appears in the parent.
  r.sessionId = "../outside";
  auto st = WriteReceiptFile((tmp.path / "receipts").string(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid receipt id \"../outside\"");
  EXPECT_FALSE(fs::exists(tmp.path / "outside.json"));
}

// Writers that meet share a directory flush; each still returns with its own
// file complete.
TEST(Receipts, ManyWritersIntoOneDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path / "receipts";
  ReceiptWriter writer(dir.string());
  // Eight threads each write 20 receipts with distinct ids "s<t>-<i>", so 160 files are expected.
  // failed is atomic because every thread updates it.
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = sample();
        r.sessionId = "s" + std::to_string(t) + "-" + std::to_string(i);
        if (!writer.write(r)) failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), kThreads * kEach);
  // A fresh sample with the same id must match the written bytes exactly, so no concurrent write
  // mixed into another file.
  auto r = sample();
  r.sessionId = "s3-7";
  std::ifstream in(dir / "s3-7.json");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), ReceiptFileText(r));
}

// A batch: each receipt its own outcome, a failure of one (a bad id, a
// name taken by a folder) leaves the others written, and `named` sees each
// file under its name before its status is final.
TEST(Receipts, ABatchWritesEachFileOnceAndAFailureLeavesTheOthers) {
  TempDir tmp;
  const fs::path dir = tmp.path / "receipts";
  // A directory already named blocked.json makes the final rename of the "blocked" receipt fail.
  fs::create_directories(dir / "blocked.json");  // rename onto a folder fails
  const struct {
    const char* id;
    bool named;  // `named` accepts it
    const char* error;
  } cases[] = {
      {"a", true, nullptr},           {"../bad", true, "invalid receipt id \"../bad\""},
      {"blocked", true, "rename "},   {"b", true, nullptr},
      {"unlinked", false, "no link"}, {"c", true, nullptr},
  };
  std::vector<SessionReceipt> batch;
  for (const auto& c : cases) {
    batch.push_back(sample());
    batch.back().sessionId = c.id;
  }
  ReceiptWriter writer(dir.string());
  std::vector<std::size_t> named;
  // The callback runs per index after that file is in place. It checks the file exists, records
  // the index, and fails only for "unlinked".
  auto out = writer.writeMany(batch, [&](std::size_t i) -> Status {
    EXPECT_TRUE(fs::exists(dir / (batch[i].sessionId + ".json"))) << batch[i].sessionId;
    named.push_back(i);
    if (!cases[i].named) return fail("no link");
    return {};
  });
  ASSERT_EQ(out.size(), std::size(cases));
  // Indices 1 (bad id) and 2 (rename failed) never reach the callback. Index 4 does reach it, and
  // its refusal becomes that receipt's outcome.
  EXPECT_EQ(named, (std::vector<std::size_t>{0, 3, 4, 5}));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& c = cases[i];
    const fs::path file = dir / (std::string(c.id) + ".json");
    if (c.error == nullptr) {
      ASSERT_TRUE(out[i]) << c.id << ": " << out[i].error().message();
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream in(file);
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), ReceiptFileText(batch[i]));
      continue;
    }
    ASSERT_FALSE(out[i]) << c.id;
    // rfind with position 0 returns 0 only when the message starts with the expected prefix, for
    // example "rename " for the blocked receipt.
    EXPECT_EQ(out[i].error().message().rfind(c.error, 0), 0u) << out[i].error().message();
  }
  // Files for a, b, c and the unlinked one, the folder in the way; no
  // temporary file is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // unlinked.json stays on disk even though its outcome is a failure, so a refusal from the
  // callback does not remove the file.
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json", "blocked.json", "c.json", "unlinked.json"}));
}

}  // namespace
}  // namespace vorl::accounting
