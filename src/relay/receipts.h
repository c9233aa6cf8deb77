#pragma once
// Receipt files: one signed SessionReceipt per relayed connection, named by
// its session id, in the node's receipt directory.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "accounting/receipt.h"
#include "common/error.h"

namespace vorl::relay {

// 32 lowercase hexadecimal digits from the system's random source.
Result<std::string> newSessionID();

// The file's bytes: the ten keys in record order, two-space indent, a blank
// after each colon, one line feed after the closing brace.
std::string receiptFileText(const accounting::SessionReceipt& receipt);

// Creates the directory (0700, with its ancestors) and writes
// DIR/SESSIONID.json with mode 0600, atomically: a reader never sees a
// half-written receipt, and it is on disk before the call returns.
Status writeReceipt(const std::string& dir, const accounting::SessionReceipt& receipt);

// The same for many threads writing into one directory: each file is still
// flushed before its rename, but writers that meet share one flush of the
// directory (the file system does those one at a time).
class ReceiptWriter {
 public:
  explicit ReceiptWriter(std::string dir) : dir_(std::move(dir)) {}
  Status write(const accounting::SessionReceipt& receipt);

 private:
  void syncDir();

  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t requested_ = 0;  // renames waiting for a directory flush
  std::uint64_t synced_ = 0;     // renames a finished flush covered
  bool syncing_ = false;
};

}  // namespace vorl::relay
