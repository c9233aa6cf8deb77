/*
 * Tests the WireGuard Manager with a RecordingRunner that logs every tool call. It checks the
 * exact wg and wg-quick command lines, parsing of interface names and peer dumps, config file
 * modes and whole-file replacement, and that input checks fail before any tool runs or any file is
 * written. ExecRunner is then run for real through sh to check combined output, the shape of
 * failure messages, the fault kinds for a missing tool, and killing when the context ends. Each
 * fixture works in a temp directory named by process id and test name, removed before and after.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "wireguard/manager.h"

namespace vorl::wireguard {
namespace {

namespace fs = std::filesystem;

// Records every call and answers with a fixed output and status.
class RecordingRunner : public Runner {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
  };
  // Every Run returns these two unchanged, so a test sets them before the call it wants to shape.
  std::string output;
  vorl::Status status;
  // Run is const yet appends to calls, hence both members are mutable; the mutex serializes the
  // appends.
  mutable std::mutex mu;
  mutable std::vector<Call> calls;

  // The context is ignored; only the tool name and arguments are recorded.
  RunOutput Run(const Context&, const std::string& name, const std::vector<std::string>& args) const override {
    std::lock_guard lock(mu);
    calls.push_back({name, args});
    return {output, status};
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep separate runs and separate tests from sharing files;
    // remove_all clears anything left from an earlier run.
    dir_ = fs::temp_directory_path() / ("vorl-wg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    rec_ = std::make_shared<RecordingRunner>();
    // StateDir lies two levels below dir_, which SetUp has just removed, so WriteConfig must
    // create the missing parent directories itself.
    mgr_.StateDir = (dir_ / "state" / "wg").string();
    mgr_.runner = rec_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The smallest config that renders: a private key and a listen port.
  static InterfaceConfig relay() {
    InterfaceConfig c;
    c.privateKey = "k";
    c.listenPort = 51820;
    return c;
  }

  fs::path dir_;
  std::shared_ptr<RecordingRunner> rec_;
  Manager mgr_;
  Context ctx_ = Context::background();
};

using Args = std::vector<std::string>;

TEST_F(ManagerTest, ExactToolCommandLines) {
  // Each Manager operation runs once, and the recorded command lines are compared in order.
  // wg-quick gets the config path, and wg gets the interface name. The allowed IPs pass as one
  // argument with the comma-space list intact.
  auto path = mgr_.Up(ctx_, "vorl0", relay());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, mgr_.StateDir + "/vorl0.conf");
  ASSERT_TRUE(mgr_.Down(ctx_, "vorl0"));
  ASSERT_TRUE(mgr_.Status(ctx_, "vorl0").status);
  ASSERT_TRUE(mgr_.SetPeer(ctx_, "vorl0", "KEY=", "10.66.0.7/32, 10.66.0.8/32"));
  ASSERT_TRUE(mgr_.RemovePeer(ctx_, "vorl0", "KEY="));
  ASSERT_TRUE(mgr_.DumpPeerStats(ctx_, "vorl0"));
  const std::vector<std::pair<std::string, Args>> want = {
      {"wg-quick", {"up", *path}},
      {"wg-quick", {"down", *path}},
      {"wg", {"show", "vorl0"}},
      {"wg", {"set", "vorl0", "peer", "KEY=", "allowed-ips", "10.66.0.7/32, 10.66.0.8/32"}},
      {"wg", {"set", "vorl0", "peer", "KEY=", "remove"}},
      {"wg", {"show", "vorl0", "dump"}},
  };
  ASSERT_EQ(rec_->calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rec_->calls[i].name, want[i].first) << i;
    EXPECT_EQ(rec_->calls[i].args, want[i].second) << i;
  }
}

// Names may be separated by spaces, tabs, CR or LF, and empty pieces are dropped, e.g. "
// wg0\r\nwg1" gives wg0 and wg1.
TEST_F(ManagerTest, InterfacesAreTheNamesWgShows) {
  struct Case {
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"\n", {}},
      {"vorl0\n", {"vorl0"}},
      {"wg0 vorl-relay0\tvorl0\n", {"wg0", "vorl-relay0", "vorl0"}},
      {"  wg0\r\nwg1", {"wg0", "wg1"}},
  };
  for (const auto& c : cases) {
    rec_->output = c.output;
    auto names = mgr_.Interfaces(ctx_);
    ASSERT_TRUE(names) << c.output;
    EXPECT_EQ(*names, c.names) << c.output;
  }
  EXPECT_EQ(rec_->calls.back().name, "wg");
  EXPECT_EQ(rec_->calls.back().args, (Args{"show", "interfaces"}));

  // A runner failure becomes the Interfaces error with its message unchanged.
  rec_->status = fail("wg show interfaces: exit status 1: Operation not permitted");
  auto failed = mgr_.Interfaces(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "wg show interfaces: exit status 1: Operation not permitted");
}

// WriteConfig runs no tool: it creates the state directory with mode 0700 and writes the file with
// mode 0600.
TEST_F(ManagerTest, WriteConfigModesAndAtomicReplace) {
  auto path = mgr_.WriteConfig("vorl0", relay());
  ASSERT_TRUE(path);
  struct stat st {};
  ASSERT_EQ(::stat(mgr_.StateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A looser older file is tightened; the content is replaced whole.
  ASSERT_EQ(::chmod(path->c_str(), 0644), 0);
  auto again = relay();
  again.listenPort = 0;
  // listenPort 0 drops the ListenPort line, so the body holds only the key. A single directory
  // entry afterwards shows no temporary file remains beside the config.
  ASSERT_TRUE(mgr_.WriteConfig("vorl0", again));
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "[Interface]\nPrivateKey = k\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(mgr_.StateDir), fs::directory_iterator{}), 1);
  EXPECT_TRUE(rec_->calls.empty());
}

// Without a StateDir the path is relative to the working directory. The working directory is
// switched to dir_ and restored straight after the write, before any assertion could return early.
TEST_F(ManagerTest, DefaultStateDirIsRelative) {
  Manager plain;
  EXPECT_EQ(plain.configPath("vorl0"), ".vorl/wireguard/vorl0.conf");
  fs::create_directories(dir_);
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto path = plain.WriteConfig("vorl0", relay());
  fs::current_path(cwd);
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(dir_ / ".vorl" / "wireguard" / "vorl0.conf"));
}

TEST_F(ManagerTest, RefusalsComeBeforeAnyToolOrDisk) {
  InterfaceConfig blank;
  // The calls run while the array is initialized. .map discards the path of a success so every
  // entry is a plain Status. Blank keys, names with '..', slashes or line breaks, and empty
  // interface, key or allowed-IPs arguments are each refused. Afterwards, no recorded call and no
  // dir_ show that every check ran before both tools and disk.
  const std::pair<vorl::Status, const char*> cases[] = {
      {mgr_.Up(ctx_, "vorl0", blank).map([](auto&&) {}), "private key is required"},
      {mgr_.WriteConfig("", relay()).map([](auto&&) {}), "tunnel name is required"},
      {mgr_.Up(ctx_, "../../escape", relay()).map([](auto&&) {}), R"(tunnel name "../../escape" must be a plain name)"},
      {mgr_.WriteConfig("..", relay()).map([](auto&&) {}), R"(tunnel name ".." must be a plain name)"},
      {mgr_.WriteConfig("/tmp/x", relay()).map([](auto&&) {}), R"(tunnel name "/tmp/x" must be a plain name)"},
      {mgr_.WriteConfig("a\nb", relay()).map([](auto&&) {}), R"(tunnel name "a\nb" must be a plain name)"},
      {mgr_.Down(ctx_, "../vorl0"), R"(tunnel name "../vorl0" must be a plain name)"},
      {mgr_.SetPeer(ctx_, "", "", ""), "interface name is required"},
      {mgr_.SetPeer(ctx_, "vorl0", "", ""), "peer public key is required"},
      {mgr_.SetPeer(ctx_, "vorl0", "KEY=", ""), "allowed IPs are required"},
      {mgr_.RemovePeer(ctx_, "vorl0", ""), "peer public key is required"},
  };
  for (const auto& [status, want] : cases) {
    ASSERT_FALSE(status) << want;
    EXPECT_EQ(status.error().message(), want);
  }
  EXPECT_TRUE(rec_->calls.empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(ManagerTest, ToolFailuresPassThrough) {
  rec_->output = "Unable to access interface: No such device\n";
  // The failure mimics a wg error for an interface that does not exist.
  rec_->status = fail("wg show vorl9: exit status 1: Unable to access interface: No such device");
  auto status = mgr_.Status(ctx_, "vorl9");
  EXPECT_EQ(status.output, rec_->output);  // the output also on failure
  ASSERT_FALSE(status.status);
  auto dump = mgr_.DumpPeerStats(ctx_, "vorl9");
  ASSERT_FALSE(dump);
  // DumpPeerStats returns the runner's error with its message unchanged.
  EXPECT_EQ(dump.error().message(), rec_->status.error().message());
  auto up = mgr_.Up(ctx_, "vorl9", relay());
  ASSERT_FALSE(up);
  EXPECT_TRUE(fs::exists(mgr_.configPath("vorl9")));  // a failed Up leaves its file
}

// The first line is the interface header and is always skipped. A row needs 8 tab-separated
// fields: the key, then received and sent bytes from fields 6 and 7, and the handshake time from
// field 5. Unparseable counters become 0, a value of 2^64 overflows to 0 while 2^64-1 is kept, and
// blank lines and 7-field rows are dropped.
TEST(PeerDump, SkippingRules) {
  const std::string dump =
      "privkey\tpubkey\t51820\toff\n"
      "A=\t(none)\t198.51.100.2:4000\t10.66.0.2/32\t1700000000\t100\t200\toff\n"
      "   \n"
      "B=\t(none)\t(none)\t10.66.0.3/32\t0\t5\t6\n"  // 7 fields: skipped
      "C=\t(none)\t(none)\t10.66.0.4/32\t0\tnot-a-number\t 42x\toff\n"
      "A=\t(none)\t(none)\t10.66.0.2/32\t1700000100\t300\t400\toff\n"  // the later row wins
      "D=\t(none)\t(none)\t10.66.0.5/32\t0\t18446744073709551616\t18446744073709551615\toff\n\n";
  auto rows = parsePeerDump(dump);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["A="], (PeerStats{"A=", 300, 400, 1700000100}));
  EXPECT_EQ(rows["C="], (PeerStats{"C=", 0, 42}));
  EXPECT_EQ(rows["D="], (PeerStats{"D=", 0, 18446744073709551615ull}));
  EXPECT_TRUE(parsePeerDump("A=\t(none)\t(none)\t10.66.0.2/32\t0\t1\t2\toff\n").empty());  // first line skipped
  EXPECT_TRUE(parsePeerDump("").empty());
}

// Reads decimal digits after optional spaces and ignores trailing text. A tab, a sign, empty text
// or a value past 2^64-1 gives 0.
TEST(PeerDump, LeadingUint) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0},
      {"  17", 17},
      {"17abc", 17},
      {"-1", 0},
      {"", 0},
      {"\t5", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(leadingUint(in), want) << in;
}

// Stdout and stderr share one pipe, so the order of their lines is kept. A failure message is the
// command line, then the exit status, then the trimmed output, which is empty when nothing was
// printed.
TEST(ExecRunner, OutputAndFailureTexts) {
  ExecRunner exec;
  auto ctx = Context::background();
  auto ok = exec.Run(ctx, "sh", {"-c", "echo one; echo two >&2; echo three"});
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "one\ntwo\nthree\n");  // both streams, in order

  auto quiet = exec.Run(ctx, "sh", {"-c", "exit 1"});
  ASSERT_FALSE(quiet.status);
  EXPECT_EQ(quiet.status.error().message(), "sh -c exit 1: exit status 1: ");

  auto noisy = exec.Run(ctx, "sh", {"-c", "echo '  bad thing  ' >&2; exit 3"});
  ASSERT_FALSE(noisy.status);
  EXPECT_EQ(noisy.status.error().message(), "sh -c echo '  bad thing  ' >&2; exit 3: exit status 3: bad thing");
  EXPECT_EQ(noisy.output, "  bad thing  \n");

  // A program not found on PATH fails at exec, with its name quoted in the message.
  auto missing = exec.Run(ctx, "vorl-no-such-tool", {"x"});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(),
            "vorl-no-such-tool x: exec: \"vorl-no-such-tool\": executable file not found in $PATH: ");
}

// The hint for a missing wg-quick hangs on this kind, not on the text.
TEST(ExecRunner, AMissingToolIsToldApartByKind) {
  // No program is found on this search path; the old one comes back however the test ends.
  struct SearchPath {
    // getenv returns null when PATH is unset; an empty PATH is then set back afterwards.
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    SearchPath() { ::setenv("PATH", "/nonexistent-vorl-dir", 1); }
    ~SearchPath() { ::setenv("PATH", saved.c_str(), 1); }
  };
  // Held in a unique_ptr so reset restores PATH midway, before sh has to be found again below.
  auto emptyPath = std::make_unique<SearchPath>();
  ExecRunner exec;
  auto ctx = Context::background();
  struct Case {
    const char* tool;
    bool quickMissing, wgMissing;
  };
  const Case cases[] = {{"wg-quick", true, false}, {"wg", false, true}, {"vorl-no-such-tool", false, false}};
  for (const Case& c : cases) {
    auto run = exec.Run(ctx, c.tool, {"up", "x"});
    ASSERT_FALSE(run.status) << c.tool;
    const Error& e = run.status.error();
    // The fault kind follows the tool name: wg-quick is marked QuickToolMissing, wg ToolMissing,
    // and any other tool neither.
    EXPECT_EQ(isFault(e, Fault::QuickToolMissing), c.quickMissing) << c.tool;
    EXPECT_EQ(isFault(e, Fault::ToolMissing), c.wgMissing) << c.tool;
    // The runner's own mark stays underneath.
    EXPECT_TRUE(e.is(std::errc::no_such_file_or_directory)) << c.tool;
    EXPECT_EQ(e.message(),
              std::string(c.tool) + " up x: exec: \"" + c.tool + "\": executable file not found in $PATH: ");
  }
  emptyPath.reset();

  // A tool that ran and failed is no missing tool.
  auto failed = exec.Run(ctx, "sh", {"-c", "echo wg-quick: executable file not found; exit 1"});
  ASSERT_FALSE(failed.status);
  EXPECT_FALSE(isFault(failed.status.error(), Fault::QuickToolMissing));
  EXPECT_FALSE(isFault(failed.status.error(), Fault::ToolMissing));
}

// The 200 ms deadline cuts off a sleep of 30 s. The 10 s bound shows that the child and its sleep
// are ended, not waited for, and the message still carries the output printed before the kill.
TEST(ExecRunner, KilledWhenTheContextEnds) {
  ExecRunner exec;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // The child's own child must end too, or it would hold the pipe open.
  auto run = exec.Run(ctx, "sh", {"-c", "echo started; sleep 30 & wait"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "sh -c echo started; sleep 30 & wait: context deadline exceeded: started");
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vorl::wireguard
