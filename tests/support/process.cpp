/*
 * Launches the vorl binary as a child process: spawnVorl builds argv and an environment filtered
 * by childEnvironment, forks, connects the child's stdout and stderr to pipes, and applies the
 * optional file limit and user change before execve. runVorl drives one spawn to completion,
 * polling both pipes until each reaches EOF or the run goes silent, then reaps the child for its
 * exit code.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vorl::testing {

std::string vorlBinary() {
  const char* bin = std::getenv("VORL_BIN");
  // An empty VORL_BIN counts the same as an unset one.
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("VORL_BIN is not set");
  return bin;
}

// The test's environment without any VORL_ variable, plus `extra`.
std::vector<std::string> childEnvironment(const Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Inherited VORL_ variables are dropped so the child sees only those the test passes in extra;
    // an inherited entry whose name appears in extra is dropped too, and extra entries are
    // appended in their given order.
    if (entry.substr(0, 5) == "VORL_") continue;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : extra) replaced = replaced || kv.first == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs vorl with `args`; the child's stdout and stderr go to the
// returned pipe ends (the parent's copies of the write ends are closed).
pid_t spawnVorl(const std::vector<std::string>& args, const SpawnOptions& opts, int& outFd, int& errFd) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends from surviving execve in the child; dup2 onto descriptors 1 and 2
  // creates copies without the flag, so only those reach vorl.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argvStore{opts.binary.empty() ? vorlBinary() : opts.binary};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp point into argvStore and envStore, which must stay alive until execve; building
  // them before fork leaves the child with only dup2, open, setrlimit, the id calls and execve.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(opts.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // A child that reads stdin gets end of file at once.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (opts.maxOpenFiles) {
      rlimit lim{*opts.maxOpenFiles, *opts.maxOpenFiles};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (opts.uid &&
        (setgroups(0, nullptr) != 0 || setgid(opts.gid.value_or(*opts.uid)) != 0 || setuid(*opts.uid) != 0)) {
      _exit(126);
    }
    execve(argvStore[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Closing the parent's write ends lets each pipe report EOF once the child side closes its own.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) throw std::runtime_error("fork");
  outFd = outPipe[0];
  errFd = errPipe[0];
  return pid;
}

// Runs vorl to its end; a run silent for kPatience is killed and reported.
Outcome runVorl(const std::vector<std::string>& args, const SpawnOptions& opts) {
  int outFd = -1, errFd = -1;
  pid_t pid = spawnVorl(args, opts, outFd, errFd);
  Outcome o;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    // The timeout restarts after every event, so only a run with no output on either pipe for
    // kPatience is killed; a run that keeps printing is not.
    if (poll(fds, 2, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      ADD_FAILURE() << "vorl printed nothing for " << kPatience.count() << " s";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // A read of 0 is EOF; any error other than EINTR also closes that pipe, while EINTR leaves
      // it for the next poll.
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
  // A child ended by a signal, including the kill above, reports exit -1.
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Wraps env into SpawnOptions, leaving the file limit, user and binary at their defaults.
Outcome runVorl(const std::vector<std::string>& args, const Env& env) { return runVorl(args, SpawnOptions{env}); }

}  // namespace vorl::testing
