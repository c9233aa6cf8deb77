/*
 * POSIX file helpers: reading a whole file, making folder chains, writing every byte and replacing
 * a file in one rename. replaceFile uses the others: makeDirs creates the target's folder,
 * writeAll fills a temporary file there, and after fsync and rename syncFolder can make the rename
 * durable. Errors keep errno and name the operation with its path, as in "rename PATH".
 */
#include "common/files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vorl::files {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  std::string out;
  char buf[8192];
  Status status;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried; any other error stops the loop but still reaches the
      // cleanup below.
      if (errno == EINTR) continue;
      status = fail(Error::fromErrno(errno, "read " + path));
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(fd);
  // By here the stack buffer has been wiped and the descriptor closed, whichever result is
  // returned.
  if (!status) return fail(status.error());
  return out;
}

Status makeDirs(const std::filesystem::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir " + dir.string()));
  }
  std::filesystem::path parent = dir.parent_path();
  // Parents are made first; the comparison stops at "/", whose parent is itself, and a relative
  // path stops when its parent is empty.
  if (!parent.empty() && parent != dir) {
    if (auto s = makeDirs(parent, mode); !s) return fail(s.error());
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // errno is saved because the stat below can overwrite it.
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno(err, "mkdir " + dir.string()));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write " + path));
    }
    // A short write leaves the remaining bytes in the view for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes to a temporary file beside the target and renames it over the
// target, so a reader or a crash never sees a half-written file.
Status syncFolder(const std::filesystem::path& dir) {
  // Syncing the folder's own descriptor flushes its entries, including a rename just made in it.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(Error::fromErrno(errno, "open " + dir.string()));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return fail(Error::fromErrno(err, "sync " + dir.string()));
  return {};
}

Status replaceFile(const std::string& path, std::string_view data, mode_t perm, mode_t dirMode, ModeRule rule,
                   Sync sync) {
  // A symlinked configuration (dotfile managers) keeps its link: the file it
  // points to is the one replaced.
  std::filesystem::path target = std::filesystem::path(path).lexically_normal();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(target, ec);
    if (!ec) target = real;
  }
  // Space-joined words for display only; no word is quoted, so a word holding a space cannot be
  // told apart from two.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = makeDirs(dir, dirMode); !s) return fail(s.error());

  mode_t mode = perm;
  bool existing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // An existing regular file can keep its permission bits: KeepExisting keeps all of them,
  // KeepExistingPrivate drops the bits for others, so 0644 becomes 0640; otherwise perm applies.
  if (existing && rule == ModeRule::KeepExisting) mode = st.st_mode & 0777;
  if (existing && rule == ModeRule::KeepExistingPrivate) mode = st.st_mode & 0770;

  // The temporary file sits in the target's folder so the rename stays within one file system;
  // mkostemp fills in the XXXXXX.
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));

  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return abandon(Error::fromErrno(errno, "chmod " + path));
  if (existing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: only a privileged process may hand the file back to its owner.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto s = writeAll(fd, data, path); !s) return abandon(s.error());
  if (::fsync(fd) != 0) return abandon(Error::fromErrno(errno, "sync " + path));
  int closing = fd;
  // fd is cleared before close so a failure here does not make abandon close the descriptor again.
  fd = -1;
  if (::close(closing) != 0) return abandon(Error::fromErrno(errno, "close " + path));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(Error::fromErrno(errno, "rename " + path));

  // Make the rename itself durable; the content is already safe either way.
  if (sync == Sync::FileAndFolder) (void)syncFolder(dir);
  return {};
}

}  // namespace vorl::files
