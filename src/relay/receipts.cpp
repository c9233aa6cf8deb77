#include "relay/receipts.h"

#include <filesystem>

#include "common/files.h"
#include "common/random.h"

namespace vorl::relay {

Result<std::string> newSessionID() { return random::newID(); }

std::string receiptFileText(const accounting::SessionReceipt& receipt) {
  std::string text = protocol::encodeIndented(receipt);
  text.push_back('\n');
  return text;
}

namespace {

std::string receiptPath(const std::string& dir, const accounting::SessionReceipt& receipt) {
  return (std::filesystem::path(dir) / (receipt.sessionId + ".json")).string();
}

}  // namespace

Status writeReceipt(const std::string& dir, const accounting::SessionReceipt& receipt) {
  return files::replaceFile(receiptPath(dir, receipt), receiptFileText(receipt), 0600, 0700, files::ModeRule::Always);
}

Status ReceiptWriter::write(const accounting::SessionReceipt& receipt) {
  if (auto st = files::replaceFile(receiptPath(dir_, receipt), receiptFileText(receipt), 0600, 0700,
                                   files::ModeRule::Always, files::Sync::FileOnly);
      !st) {
    return st;
  }
  syncDir();
  return {};
}

// Group commit: a writer returns after a directory flush that began after
// its rename; one writer flushes for all that are waiting.
// The content is safe either way: like a single write, a failed directory
// flush is not an error.
void ReceiptWriter::syncDir() {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = ++requested_;
  while (synced_ < mine) {
    if (syncing_) {
      cv_.wait(lock);
      continue;
    }
    syncing_ = true;
    const std::uint64_t covers = requested_;
    lock.unlock();
    (void)files::syncFolder(dir_);
    lock.lock();
    syncing_ = false;
    synced_ = covers;
    cv_.notify_all();
  }
}

}  // namespace vorl::relay
