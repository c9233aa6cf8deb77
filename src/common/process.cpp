/*
 * Finds programs on PATH and runs them with posix_spawn in their own process group, with standard
 * input on a socket pair and output on pipes. run polls those ends in short slices, feeding input
 * and keeping up to maxOutput bytes per stream, checks the context between slices and reaps the
 * child without blocking. When the context ends first, the group is killed, and any exit other
 * than status 0 becomes the outcome's error. runCommand wraps a failed run with toolError, which
 * names the command, the cause and the captured output.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace vorl::process {

namespace {

using Clock = std::chrono::steady_clock;

// Cancellation has no wake-up of its own: the wait checks it this often.
constexpr int kPollSliceMs = 50;

// Owns one descriptor and closes it on reset or destruction; copying is deleted so no descriptor
// is closed twice, and every early return in run closes whatever was opened.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Exit 3 reads "exit status 3"; SIGKILL reads "signal: killed"; other signals use strsignal's text
// with its first letter lowered.
std::string describeWait(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* text = sig == SIGKILL ? "killed" : ::strsignal(sig);
    std::string name = text != nullptr ? text : std::to_string(sig);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return fmt::format("signal: {}", name);
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

// A name with a slash is checked only for execute permission; a bare name must be a regular
// executable file in a PATH folder. With PATH "/usr/bin::/bin" it tries "/usr/bin/x", "./x" and
// "/bin/x", and an empty string means nothing was found.
std::string lookPath(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }
  // Without PATH, the places the C library searches then.
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "/bin:/usr/bin";
  while (true) {
    size_t sep = list.find(':');
    std::string_view dir = list.substr(0, sep);
    // An empty entry means the working directory, as shells treat it.
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 1);
  }
  return {};
}

// Reads "NAME ARGS: CAUSE: OUTPUT", for example "tool a b: exit status 2: usage text", with the
// cause kept for the chain.
Error toolError(std::string_view name, const std::vector<std::string>& args, const Error& cause,
                std::string_view output) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return Error::withCause(fmt::format("{} {}: {}: {}", name, joined, cause.message(), text::trim(output)), cause);
}

Outcome run(const Context& ctx, const std::string& name, const std::vector<std::string>& args, const Options& options) {
  Outcome out;
  if (ctx.done()) {
    out.status = fail(ctx.err());
    return out;
  }
  // errno is read when the lambda is called, so it must be called directly after the failing call.
  auto sysFail = [&](const char* what) {
    out.status = fail(Error::fromErrno(errno, fmt::format("{} {}", what, name)));
    return std::move(out);
  };

  // A socket pair for standard input lets us write with MSG_NOSIGNAL, so a
  // program that exits early cannot end us with SIGPIPE.
  int inPair[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of other children; dup2 in the child clears that flag on
  // descriptors 0, 1 and 2.
  Fd inParent, inChild, outParent, outChild, errParent, errChild;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return sysFail("socketpair");
  inParent.fd = inPair[0];
  inChild.fd = inPair[1];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return sysFail("pipe");
  outParent.fd = outPipe[0];
  outChild.fd = outPipe[1];
  if (!options.mergeStderr) {
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return sysFail("pipe");
    errParent.fd = errPipe[0];
    errChild.fd = errPipe[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inChild.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outChild.fd, 1);
  // With mergeStderr both streams share the output pipe, so output interleaves them and errors
  // stays empty.
  posix_spawn_file_actions_adddup2(&actions, options.mergeStderr ? outChild.fd : errChild.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask and SIGPIPE at its default keep this process's blocked or ignored signals from
  // carrying over to the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so ending a run also ends what the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // argv[0] is the name as given; argvStore owns the strings, so the argv pointers stay valid
  // through the spawn.
  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(name);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name; a name with a slash is run as given.
  int rc = name.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ)
               : ::posix_spawn(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT && name.find('/') == std::string::npos) {
      out.status = fail(Error(fmt::format("exec: {}: executable file not found in $PATH", text::quote(name)),
                              std::make_error_code(std::errc::no_such_file_or_directory)));
    } else {
      out.status = fail(Error::fromErrno(rc, fmt::format("fork/exec {}", name)));
    }
    return out;
  }
  // The parent's copies of the child ends must close, or reads would never reach end of file after
  // the child exits.
  inChild.reset();
  outChild.reset();
  errChild.reset();
  std::string_view input = options.input;
  // With no input, standard input closes at once and the child reads end of file.
  if (input.empty()) inParent.reset();
  for (Fd* fd : {&inParent, &outParent, &errParent}) {
    // Non-blocking ends let drain stop at EAGAIN instead of waiting for more.
    if (fd->fd >= 0) ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
  }

  auto keep = [&](std::string& sink, const char* data, size_t n) {
    // Bytes beyond maxOutput are read and discarded, so a chatty child never blocks on a full
    // pipe. With a limit of 100, 90 kept and 30 read, 10 are kept.
    size_t room = options.maxOutput > sink.size() ? options.maxOutput - sink.size() : 0;
    sink.append(data, std::min(n, room));
  };
  auto drain = [&](Fd& fd, std::string& sink) {
    char buf[16384];
    for (;;) {
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        keep(sink, buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      // End of file or a read error closes the end, which drops it from later polls and final
      // drains.
      fd.reset();
      return;
    }
  };

  int status = 0;
  bool exited = false;
  bool ended = false;  // the context ended first
  while (!exited) {
    if (ctx.done()) {
      ended = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (inParent.fd >= 0) fds[inIdx = static_cast<int>(n++)] = {inParent.fd, POLLOUT, 0};
    if (outParent.fd >= 0) fds[outIdx = static_cast<int>(n++)] = {outParent.fd, POLLIN, 0};
    if (errParent.fd >= 0) fds[errIdx = static_cast<int>(n++)] = {errParent.fd, POLLIN, 0};
    // The slice is capped by the time left plus 1 ms: with 12.4 ms left it waits 13 ms.
    int wait = kPollSliceMs;
    if (auto left = ctx.remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      wait = static_cast<int>(std::min<long long>(wait, ms));
    }
    // With every end closed, poll only sleeps for the slice before the next exit check.
    int ready = n > 0 ? ::poll(fds, n, wait) : ::poll(nullptr, 0, wait);
    // A poll error other than EINTR leaves the loop with the child still running, so it is killed
    // below.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        // Only what the socket accepts is sent; a hard error or the last byte sent closes standard
        // input.
        ssize_t w = ::send(inParent.fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) inParent.reset();
      }
      if (outIdx >= 0 && fds[outIdx].revents != 0) drain(outParent, out.output);
      if (errIdx >= 0 && fds[errIdx].revents != 0) drain(errParent, out.errors);
    }
    // A program may leave a daemon holding our pipes: its own exit ends the run.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) exited = true;
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // What is already in the pipes belongs to the run.
  for (Fd* fd : {&outParent, &errParent}) {
    if (fd->fd < 0) continue;
    // The ends are non-blocking, so a daemon still holding a pipe cannot stall this final read.
    drain(*fd, fd == &outParent ? out.output : out.errors);
  }
  // The context's end takes precedence over whatever status the killed child reports.
  if (ended) {
    out.status = fail(ctx.err());
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.status = fail(describeWait(status));
  }
  return out;
}

// On success the output is discarded; on failure the error carries the captured standard output.
Status runCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  auto ran = run(ctx, name, args);
  if (!ran.status) return fail(toolError(name, args, ran.status.error(), ran.output));
  return {};
}

}  // namespace vorl::process
