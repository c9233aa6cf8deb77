/*
 * Writes and reads receipt files, each one JSON receipt named after its session id. A single write
 * replaces the file with a flush of that file only. A batch writes every receipt under a hidden
 * temporary name, flushes the whole file system once (falling back to per-file fsync), renames
 * each file into place and runs the caller's hook. Both paths then make the names durable with one
 * shared FolderFlush. FolderFlush keeps request and completion counters under a mutex, so
 * concurrent writers wait on one flush begun after their own change.
 */
#include "accounting/receipt_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/files.h"
#include "common/text.h"

namespace vorl::accounting {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// A receipt file under a temporary name beside its own, written, not yet flushed.
struct Staged {
  std::size_t index;
  std::string path;
  std::string tmp;
};

// Closes the descriptor before returning, and removes the temporary file on any failure, so a
// failed receipt leaves nothing behind.
Result<Staged> stage(const std::string& dir, const SessionReceipt& receipt, std::size_t index) {
  if (!plainName(receipt.sessionId, true)) {
    return fail(fmt::format("invalid receipt id {}", text::quote(receipt.sessionId)));
  }
  Staged s{index, (std::filesystem::path(dir) / (receipt.sessionId + ".json")).string(), {}};
  // The leading '.' can never start a plain name, so no receipt id's file can share this name.
  s.tmp = (std::filesystem::path(dir) / ("." + receipt.sessionId + ".json.tmp-XXXXXX")).string();
  // mkostemp rewrites the XXXXXX in the buffer itself, so `s.tmp` then holds the real name.
  int fd = ::mkostemp(s.tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + s.path));
  Status st;
  if (::fchmod(fd, kFileMode) != 0) {
    st = fail(Error::fromErrno(errno, "chmod " + s.path));
  } else if (auto w = files::writeAll(fd, ReceiptFileText(receipt), s.path); !w) {
    st = fail(w.error());
  }
  // A close error is kept only when nothing earlier failed, so the first error is the one
  // reported.
  if (::close(fd) != 0 && st) st = fail(Error::fromErrno(errno, "close " + s.path));
  if (!st) {
    ::unlink(s.tmp.c_str());
    return fail(st.error());
  }
  return s;
}

// One file's own flush: what a batch falls back to when the flush of the
// whole file system reports a failure it cannot pin on a file.
Status syncFile(const std::string& tmp, const std::string& path) {
  // Reopens by the temporary name because stage already closed its descriptor. errno is saved
  // before close can overwrite it.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::fromErrno(err, "sync " + path));
  return {};
}

}  // namespace

// For example, "a.b" passes only with dots allowed. ".x" and any name longer than 128 bytes always
// fail.
bool plainName(std::string_view name, bool dotsAllowed) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              (dotsAllowed && c == '.');
    if (!ok) return false;
  }
  return true;
}

std::string ReceiptFileText(const SessionReceipt& receipt) {
  std::string text = protocol::encodeIndented(receipt);
  text.push_back('\n');
  return text;
}

Status ReceiptWriter::write(const SessionReceipt& receipt) {
  if (!plainName(receipt.sessionId, true)) {
    return fail(fmt::format("invalid receipt id {}", text::quote(receipt.sessionId)));
  }
  const auto path = (std::filesystem::path(dir_) / (receipt.sessionId + ".json")).string();
  // Flushes only the file itself. Its new name becomes durable through the shared folder flush
  // below, whose failure is ignored.
  if (auto st = files::replaceFile(path, ReceiptFileText(receipt), kFileMode, kDirMode, files::ModeRule::Always,
                                   files::Sync::FileOnly);
      !st) {
    return fail(st.error());
  }
  flush_.sync();
  return {};
}

std::vector<Status> ReceiptWriter::writeMany(std::span<const SessionReceipt> receipts, const Named& named) {
  std::vector<Status> out(receipts.size());
  // Runs `named` only after a successful write.
  if (receipts.size() == 1) {
    // A file's own flush costs no more than the file system's.
    out[0] = write(receipts[0]);
    if (out[0] && named) out[0] = named(0);
    return out;
  }
  if (receipts.empty()) return out;
  // Without the directory nothing can be staged, so every receipt gets the same error.
  if (auto st = files::makeDirs(dir_, kDirMode); !st) {
    for (auto& o : out) o = fail(st.error());
    return out;
  }
  // Opened before the writes, so that the flush reports a failure of any of them.
  const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<Staged> staged;
  staged.reserve(receipts.size());
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (auto s = stage(dir_, receipts[i], i)) {
      staged.push_back(std::move(*s));
    } else {
      out[i] = fail(s.error());
    }
  }
  // When the directory could not be opened or syncfs fails, `flushed` stays false and each staged
  // file gets its own fsync before the rename.
  const bool flushed = dirFd >= 0 && ::syncfs(dirFd) == 0;
  if (dirFd >= 0) ::close(dirFd);
  for (const Staged& s : staged) {
    Status st;
    if (!flushed) st = syncFile(s.tmp, s.path);
    if (st && ::rename(s.tmp.c_str(), s.path.c_str()) != 0) st = fail(Error::fromErrno(errno, "rename " + s.path));
    if (!st) {
      ::unlink(s.tmp.c_str());
      out[s.index] = fail(st.error());
      continue;
    }
    // Runs after the rename. Its failure becomes the receipt's status, but the file stays in
    // place.
    if (named) out[s.index] = named(s.index);
  }
  // Runs when anything was staged, even if some renames failed.
  if (!staged.empty()) flush_.sync();
  return out;
}

// Group commit: one caller flushes for all that are waiting. The content is
// safe either way: like a single write, a failed folder flush is not an error.
void FolderFlush::sync() {
  // Trace: A takes number 1 and flushes. B and C take 2 and 3 and wait. When A finishes, synced_
  // is 1, and one of B and C flushes covering 3 while the other waits until synced_ reaches 3.
  std::unique_lock lock(mu_);
  const std::uint64_t mine = ++requested_;
  while (synced_ < mine) {
    if (syncing_) {
      cv_.wait(lock);
      continue;
    }
    syncing_ = true;
    // Snapshotted before unlocking, so a request made during this flush waits for a later one.
    const std::uint64_t covers = requested_;
    lock.unlock();
    (void)files::syncFolder(dir_);
    lock.lock();
    syncing_ = false;
    synced_ = covers;
    cv_.notify_all();
  }
}

Result<SessionReceipt> ReadReceiptFile(const std::string& receiptDir, const std::string& receiptId) {
  if (!plainName(receiptId, true)) return fail(fmt::format("invalid receipt id {}", text::quote(receiptId)));
  return ReadReceiptAt((std::filesystem::path(receiptDir) / (receiptId + ".json")).string());
}

Result<SessionReceipt> ReadReceiptAt(const std::string& path) {
  auto text = files::readFile(path);
  if (!text) return fail(text.error());
  SessionReceipt r;
  if (auto st = protocol::decode(*text, r, protocol::Trailing::Ignore); !st) return fail(st.error());
  return r;
}

Status WriteReceiptFile(const std::string& receiptDir, const SessionReceipt& receipt) {
  // A fresh writer each call, so its folder flush is shared with no other writer.
  return ReceiptWriter(receiptDir).write(receipt);
}

}  // namespace vorl::accounting
