#pragma once
// Receipt files: one signed SessionReceipt per file, RECEIPT_DIR/<id>.json,
// written by the relay for each connection and by the tunnel books for each
// bill. One writer for both, so the files read alike.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/receipt.h"
#include "common/error.h"

namespace vorl::accounting {

// Letters, digits, '-' and '_' (and '.' where allowed, never first), at most
// 128 bytes: the names from outside (flags, the control plane) that may
// become file names.
bool plainName(std::string_view name, bool dotsAllowed = false);

// The file's bytes: the ten keys in record order, two-space indent, a blank
// after each colon, one line feed after the closing brace.
std::string ReceiptFileText(const SessionReceipt& receipt);

// Flushes one folder's entries for many threads: a caller returns after a
// flush that began after its own change; writers that meet share one flush
// (the file system does those one at a time).
class FolderFlush {
 public:
  explicit FolderFlush(std::string dir) : dir_(std::move(dir)) {}
  void sync();

 private:
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t requested_ = 0;  // changes waiting for a flush
  std::uint64_t synced_ = 0;     // changes a finished flush covered
  bool syncing_ = false;
};

// Writes DIR/<sessionId>.json with mode 0600, creating the directory (0700,
// with its ancestors), atomically: a reader never sees a half-written
// receipt, and it is on disk before the call returns. A receipt id that is
// not a plain name is refused. Many threads may write into one directory:
// each file is flushed before its rename, and writers that meet share one
// flush of the directory (the file system does those one at a time).
class ReceiptWriter {
 public:
  explicit ReceiptWriter(std::string dir) : dir_(dir), flush_(std::move(dir)) {}
  Status write(const SessionReceipt& receipt);

  // Many receipts at once, with shared flushes where write flushes each
  // file: the bytes of all files with one flush of the file system, then
  // their names with one flush of the folder. One status per receipt, in
  // order; a receipt that failed leaves no file. `named`, when given, runs
  // for each file whose bytes are durable once it has its name, before the
  // folder flush (the outbox links its pending entry there); its failure is
  // that receipt's status, and its file stays.
  using Named = std::function<Status(std::size_t index)>;
  std::vector<Status> writeMany(std::span<const SessionReceipt> receipts, const Named& named = {});

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  FolderFlush flush_;
};

// The receipt of DIR/<receiptId>.json.
Result<SessionReceipt> ReadReceiptFile(const std::string& receiptDir, const std::string& receiptId);
// The receipt a file at `path` holds, whatever its name (an outbox entry).
Result<SessionReceipt> ReadReceiptAt(const std::string& path);

// One receipt, with a writer of its own.
Status WriteReceiptFile(const std::string& receiptDir, const SessionReceipt& receipt);

}  // namespace vorl::accounting
