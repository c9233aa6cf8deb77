/*
 * Tests process::run, toolError and lookPath by starting real programs such as sh, cat and head.
 * run takes a Context, a program name, arguments and Options (input, mergeStderr, maxOutput) and
 * returns an Outcome with captured output, errors and a status whose message reads like an exit
 * report. Helpers bound each run with a 20-second deadline and poll /proc to confirm that killed
 * processes have ended. The LookPath fixture builds one folder with an executable tool and one
 * with a non-executable copy, and puts PATH and the working directory back after each test.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace vorl::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every run here is bounded: a fault shows as a failed run, not a hung test.
Context bounded() { return Context::withTimeout(Context::background(), 20s); }

// Runs the script through sh -c under the bounded context.
Outcome sh(const std::string& script, const Options& options = {}) {
  return run(bounded(), "sh", {"-c", script}, options);
}

// Success reads as "ok", so one string comparison covers both success and each kind of failure.
std::string statusText(const Outcome& o) { return o.status ? "ok" : o.status.error().message(); }

// A process ended by the run is gone, or at most waits to be reaped by init.
bool ended(pid_t pid) {
  // Polls up to 100 times at 50 ms, five seconds in all, because a killed process may not
  // disappear at once.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, name, state;
    // The third field of /proc/<pid>/stat is the state; an unreadable file means the pid is gone
    // and Z means it is only waiting to be reaped.
    if (!(stat >> pidField >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProcessRun, CapturesOutputAndTellsHowTheProgramEnded) {
  struct Case {
    std::string script;
    bool merge;
    std::string output, errors, status;
  } cases[] = {
      {"printf out; printf err >&2; printf more", true, "outerrmore", "", "ok"},
      {"printf out; printf err >&2; printf more", false, "outmore", "err", "ok"},
      {"printf partial; exit 3", true, "partial", "", "exit status 3"},
      {"kill -TERM $$", true, "", "", "signal: terminated"},
      {"kill -KILL $$", true, "", "", "signal: killed"},
  };
  // Traced: with merge, the stderr text lands in output in write order ("outerrmore"); without it,
  // errors gets "err". Output written before exit 3 is still returned, and a signal death reports
  // the signal name instead of an exit status.
  for (const auto& c : cases) {
    Options options;
    options.mergeStderr = c.merge;
    Outcome o = sh(c.script, options);
    EXPECT_EQ(statusText(o), c.status) << c.script;
    EXPECT_EQ(o.output, c.output) << c.script;
    EXPECT_EQ(o.errors, c.errors) << c.script;
  }
}

TEST(ProcessRun, FeedsInputWhileReadingOutput) {
  // Far more than a pipe holds both ways: writing all before reading would stall.
  std::string input(4u << 20, 'x');
  // A newline every 4096 bytes; the head -c 3 run below therefore gets a newline and two x.
  for (std::size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  Options options;
  options.input = input;
  Outcome o = run(bounded(), "cat", {}, options);
  EXPECT_EQ(statusText(o), "ok");
  // Compared with == instead of EXPECT_EQ, so a mismatch prints two sizes rather than two 4 MiB
  // strings.
  EXPECT_TRUE(o.output == input) << o.output.size() << " bytes back of " << input.size();

  // A program that stops reading early neither fails the run nor ends us.
  o = sh("head -c 3", options);
  // head exits after three bytes while megabytes of input are still unsent, so the remaining
  // writes meet a closed pipe; the status must still be ok.
  EXPECT_EQ(statusText(o), "ok");
  EXPECT_EQ(o.output, "\nxx");
}

TEST(ProcessRun, KeepsAtMostMaxOutputButReadsToTheEnd) {
  Options options;
  options.maxOutput = 1000;
  options.mergeStderr = false;
  // Both streams exceed maxOutput, 1000000 and 5000 bytes, and each is cut to 1000 on its own; sh
  // reaching exit 4 shows the pipes were drained past the limit.
  Outcome o = sh("head -c 1000000 /dev/zero; head -c 5000 /dev/zero >&2; exit 4", options);
  EXPECT_EQ(statusText(o), "exit status 4");
  EXPECT_EQ(o.output.size(), 1000u);
  EXPECT_EQ(o.errors.size(), 1000u);
}

TEST(ProcessRun, AMissingProgramIsAStartFailure) {
  // A bare name is searched on PATH, while a name with a slash is run directly; the two failures
  // word their messages differently but both keep ENOENT.
  Outcome o = run(bounded(), "vorl-test-no-such-program", {"x"});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), R"(exec: "vorl-test-no-such-program": executable file not found in $PATH)");
  EXPECT_TRUE(o.status.error().is(std::errc::no_such_file_or_directory));

  o = run(bounded(), "/nonexistent/vorl-test", {});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "fork/exec /nonexistent/vorl-test: no such file or directory");
  EXPECT_TRUE(o.status.error().is(std::errc::no_such_file_or_directory));
}

TEST(ProcessRun, AnEndedContextRunsNothing) {
  const testing::ScratchDir dir("process");
  const fs::path marker = dir.path() / "marker";
  // The context is cancelled before run, so the expected status is kContextCanceled, and the
  // missing marker shows touch never ran.
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  Outcome o = run(ctx, "touch", {marker.string()});
  EXPECT_EQ(statusText(o), kContextCanceled);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRun, TheDeadlineKillsTheProgramAndWhatItStarted) {
  // The shell starts a sleeper in its group and waits for it; both must go.
  Outcome o = run(Context::withTimeout(Context::background(), 2s), "sh", {"-c", "sleep 60 & echo $!; wait"});
  // The 2-second deadline ends the shell while it waits for the sleeper.
  EXPECT_EQ(statusText(o), kDeadlineExceeded);
  // The sleeper's pid comes from the echo of $!; atoi yields 0 when nothing was printed, which the
  // next assertion catches.
  const pid_t sleeper = static_cast<pid_t>(std::atoi(o.output.c_str()));
  ASSERT_GT(sleeper, 0) << "printed before the deadline: " << o.output;
  const bool gone = ended(sleeper);
  EXPECT_TRUE(gone);
  // A surviving sleeper is killed here so it does not outlive the test.
  if (!gone) ::kill(sleeper, SIGKILL);
}

TEST(ProcessRun, EndsWhenTheProgramExitsEvenIfItsChildHoldsTheOutput) {
  // The background sleeper inherits the output pipe, so waiting for end of file would last until
  // the 20-second bound; an ok status shows run stops once sh exits.
  Outcome o = sh("sleep 60 & echo $!");
  EXPECT_EQ(statusText(o), "ok") << "the run waited for the background child";
  const pid_t sleeper = static_cast<pid_t>(std::atoi(o.output.c_str()));
  ASSERT_GT(sleeper, 0) << o.output;
  ::kill(sleeper, SIGKILL);  // ours: the test started it
}

TEST(ProcessRun, ToolErrorNamesTheCommandAndKeepsTheCause) {
  const Error cause("exit status 1", std::make_error_code(std::errc::invalid_argument));
  // The argument list is joined with spaces after the tool name, the stderr text is trimmed and
  // added after the cause, and the cause's error code stays reachable through is().
  const Error e = toolError("wg", {"set", "wg0", "peer", "x"}, cause, "  Key is not the correct length\n");
  EXPECT_EQ(e.message(), "wg set wg0 peer x: exit status 1: Key is not the correct length");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "exit status 1");
  EXPECT_TRUE(e.is(std::errc::invalid_argument));
}

class LookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "plain");
    fs::create_directories(dir_ / "bin" / "folder");  // a folder is no program, whatever its mode
    // The same name sits in two folders with different modes, so search order and the executable
    // check can be told apart.
    make(dir_ / "bin" / "tool", 0755);
    make(dir_ / "plain" / "tool", 0644);
    // PATH and the working directory are process-wide; they are saved here and restored in
    // TearDown so later tests see the originals.
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    savedDir_ = fs::current_path();
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    fs::current_path(savedDir_);
  }
  static void make(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, static_cast<fs::perms>(mode));
  }
  testing::ScratchDir scratch_{"lookpath"};
  const fs::path& dir_ = scratch_.path();
  fs::path savedDir_;
  std::string savedPath_;
};

TEST_F(LookPath, FindsTheFirstExecutableFileOnThePath) {
  const std::string bin = (dir_ / "bin").string(), plain = (dir_ / "plain").string();
  struct Case {
    // want is what lookPath returns, empty when nothing matches: a non-executable file, a folder,
    // an empty name, or a slash name pointing at a non-executable file. A nonexistent PATH entry
    // is simply skipped.
    std::string path, name, want;
  } cases[] = {
      {plain + ":" + bin, "tool", bin + "/tool"},  // a file that is not executable is passed over
      {bin + ":" + plain, "tool", bin + "/tool"},
      {plain, "tool", ""},
      {bin, "folder", ""},
      {bin, "", ""},
      {"/nonexistent:" + bin, "tool", bin + "/tool"},
      {plain, bin + "/tool", bin + "/tool"},  // a name with a slash is not searched
      {bin, plain + "/tool", ""},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(lookPath(c.name), c.want) << c.path << " " << c.name;
  }
}

TEST_F(LookPath, AnEmptyEntryIsTheWorkingDirectory) {
  // An empty PATH entry, whether leading, trailing or between two colons, stands for this folder,
  // and a match there comes back as ./tool.
  fs::current_path(dir_ / "bin");
  for (const char* path : {":/nonexistent", "/nonexistent:", "/nonexistent::/nonexistent2"}) {
    ::setenv("PATH", path, 1);
    EXPECT_EQ(lookPath("tool"), "./tool") << path;
  }
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(lookPath("tool"), "");
}

}  // namespace
}  // namespace vorl::process
