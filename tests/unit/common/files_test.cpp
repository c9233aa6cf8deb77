/*
 * Exercises replaceFile and readFile against real files in a scratch folder owned by each test,
 * checking content, permission bits, created parent folders, symlink handling and error messages.
 * Small helpers read back a file's mode and bytes, write a file with an exact mode, and count
 * folder entries, so a test can tell that no temporary file was left behind. The Files fixture
 * gives every test its own folder, removed with everything in it when the fixture is destroyed.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "scratch_dir.h"

namespace vorl::files {
namespace {

namespace fs = std::filesystem;

// Masks with 07777 so only permission, setuid, setgid and sticky bits are compared, not the
// file-type bits; a failed stat records a test failure and returns 0 from the zeroed struct.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of its statement, and the mode is then set exactly, so
// the umask cannot narrow it (0664 under umask 022 would otherwise come out as 0644).
void write(const fs::path& p, const std::string& data, mode_t mode) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

std::size_t entries(const fs::path& d) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

class Files : public ::testing::Test {
 protected:
  testing::ScratchDir scratch_{"files"};
  // Binds to the path held by scratch_, which works because scratch_ is declared above and so is
  // built first.
  const fs::path& dir_ = scratch_.path();
};

TEST_F(Files, ReplaceSetsTheModeByItsRule) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the file's mode before, if there is one
    ModeRule rule;
    mode_t want;
  } cases[] = {
      {"new keeps", std::nullopt, ModeRule::KeepExisting, 0600},
      {"new private", std::nullopt, ModeRule::KeepExistingPrivate, 0600},
      {"new always", std::nullopt, ModeRule::Always, 0600},
      {"wider kept", 0644, ModeRule::KeepExisting, 0644},
      {"narrower kept", 0400, ModeRule::KeepExisting, 0400},
      {"others dropped", 0664, ModeRule::KeepExistingPrivate, 0660},
      {"private kept", 0640, ModeRule::KeepExistingPrivate, 0640},
      {"always wins", 0644, ModeRule::Always, 0600},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    // Cases without an earlier mode leave the file absent, so replaceFile creates it and the
    // new-file mode 0600 applies.
    if (c.existing) write(path, "old", *c.existing);
    // The 0600 is the mode for a new file and for the Always rule; the 0700 is the mode given to
    // folders it creates, as the next test shows.
    ASSERT_TRUE(replaceFile(path.string(), "new", 0600, 0700, c.rule)) << c.name;
    EXPECT_EQ(contentOf(path), "new") << c.name;
    EXPECT_EQ(modeOf(path), c.want) << c.name;
  }
  // Each case wrote one distinct name, so a leftover temporary would push the count above the
  // number of cases.
  EXPECT_EQ(entries(dir_), std::size(cases)) << "no temporary file is left behind";
}

TEST_F(Files, ReplaceMakesMissingFoldersAndLeavesExistingOnes) {
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", static_cast<fs::perms>(0755));
  const fs::path path = dir_ / "open" / "a" / "b" / "node.json";
  auto s = replaceFile(path.string(), "{}", 0600, 0700, ModeRule::KeepExisting, Sync::FileOnly);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(contentOf(path), "{}");
  // A folder that already existed keeps its 0755; only the folders made on the way get the 0700
  // passed in.
  EXPECT_EQ(modeOf(dir_ / "open"), 0755u);
  EXPECT_EQ(modeOf(dir_ / "open" / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "open" / "a" / "b"), 0700u);
}

TEST_F(Files, ReplaceThroughASymlinkKeepsTheLink) {
  fs::create_directory(dir_ / "dotfiles");
  write(dir_ / "dotfiles" / "node.json", "old", 0640);
  fs::create_symlink(dir_ / "dotfiles" / "node.json", dir_ / "node.json");
  ASSERT_TRUE(replaceFile((dir_ / "node.json").string(), "new", 0600, 0700));
  EXPECT_TRUE(fs::is_symlink(dir_ / "node.json"));
  EXPECT_EQ(contentOf(dir_ / "dotfiles" / "node.json"), "new");
  // With no rule given, the linked file keeps its 0640, matching KeepExisting.
  EXPECT_EQ(modeOf(dir_ / "dotfiles" / "node.json"), 0640u);
  // Two entries (the link and the dotfiles folder) and one inside show the link was not replaced
  // by a regular file and nothing else was written.
  EXPECT_EQ(entries(dir_), 2u);
  EXPECT_EQ(entries(dir_ / "dotfiles"), 1u);
}

TEST_F(Files, FailuresNameTheOperationAndPathAndKeepTheSystemCode) {
  auto missing = readFile((dir_ / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "absent").string() + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

  // A file where a folder should be.
  write(dir_ / "plain", "x", 0600);
  auto blocked = replaceFile((dir_ / "plain" / "node.json").string(), "{}", 0600, 0700);
  ASSERT_FALSE(blocked);
  // The failing step is the mkdir of the component that is a regular file, so the message names
  // that component, not the target.
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir_ / "plain").string() + ": not a directory");
  EXPECT_TRUE(blocked.error().is(std::errc::not_a_directory));
  EXPECT_EQ(contentOf(dir_ / "plain"), "x");
}

TEST_F(Files, ReadFileReturnsEveryByte) {
  std::string data(100000, '\0');
  // Multiplying by 7 wraps through every byte value, NUL included, so a read that stops at a zero
  // byte or drops bytes fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write(dir_ / "key", data, 0600);
  auto read = readFile((dir_ / "key").string());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, data);
}

}  // namespace
}  // namespace vorl::files
