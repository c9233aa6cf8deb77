// Runs the built vorl binary and checks what it prints and how it exits.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Outcome {
  std::string out, err;
  int exit = -1;
};

Outcome runVorl(const std::vector<std::string>& args) {
  const char* bin = std::getenv("VORL_BIN");
  if (bin == nullptr || *bin == '\0') {
    ADD_FAILURE() << "VORL_BIN is not set";
    return {};
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  std::vector<std::string> argvStore{bin};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(bin, argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  // Each pass either reads bytes or sees an end; 60 s without a word is a hang.
  while (open > 0) {
    int n = poll(fds, 2, 60'000);
    if (n <= 0) {
      ADD_FAILURE() << "vorl printed nothing for 60 s";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

const std::string kUsage =
    "Usage: vorl <client|node|control|crypto|setup|doctor> <command> [flags]\n"
    "\n"
    "Setup and diagnostics:\n"
    "  vorl doctor\n"
    "  vorl setup linux\n"
    "  vorl setup windows\n"
    "\n"
    "Client commands:\n"
    "  vorl client init\n"
    "  vorl client relays\n"
    "  vorl client connect\n"
    "  vorl client disconnect\n"
    "  vorl client status\n"
    "  vorl client proxy\n"
    "\n"
    "Node commands:\n"
    "  vorl node init\n"
    "  vorl node wireguard-init\n"
    "  vorl node run\n"
    "  vorl node sync-peers\n"
    "  vorl node submit-accounting\n"
    "\n"
    "Control plane commands:\n"
    "  vorl control run\n"
    "\n"
    "Crypto commands:\n"
    "  vorl crypto token\n"
    "  vorl crypto declare-stake\n"
    "  vorl crypto stakes\n"
    "  vorl crypto create-reward-epoch\n"
    "  vorl crypto rewards\n";

const std::string kClientUsage = "Usage: vorl client <init|relays|connect|disconnect|status|proxy> [flags]\n";

TEST(VorlCommandLine, RoutingAndUsageTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exit;
  } cases[] = {
      {{}, kUsage, 2},
      {{"help"}, kUsage, 0},
      {{"--help"}, kUsage, 0},
      {{"-h"}, kUsage, 0},
      {{"Client"}, kUsage, 2},
      {{"--client"}, kUsage, 2},
      {{"client"}, kClientUsage, 2},
      {{"client", "bogus"}, kClientUsage, 2},
      {{"client", "Init"}, kClientUsage, 2},
      {{"control"}, "Usage: vorl control run [flags]\n", 2},
      {{"control", "start"}, "Usage: vorl control run [flags]\n", 2},
      {{"node"}, "Usage: vorl node <init|wireguard-init|run|sync-peers|submit-accounting> [flags]\n", 2},
      {{"crypto", "x"}, "Usage: vorl crypto <token|declare-stake|stakes|create-reward-epoch|rewards> [flags]\n", 2},
      {{"setup"}, "Usage: vorl setup <linux|windows> [flags]\n", 2},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Outcome o = runVorl(c.args);
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, "") << label;
    EXPECT_EQ(o.exit, c.exit) << label;
  }
}

TEST(VorlCommandLine, VersionLine) {
  const std::regex line(R"(vorl v0\.1\.9 \([^,]+, [^)]+\)\n)");
  for (const char* word : {"--version", "version"}) {
    Outcome o = runVorl({word});
    EXPECT_TRUE(std::regex_match(o.out, line)) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit, 0);
  }
}

}  // namespace
