#include "accounting/receipt_file.h"

#include <fmt/core.h>

#include <filesystem>

#include "common/files.h"
#include "common/text.h"

namespace vorl::accounting {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

}  // namespace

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
  if (auto st = files::replaceFile(path, ReceiptFileText(receipt), kFileMode, kDirMode, files::ModeRule::Always,
                                   files::Sync::FileOnly);
      !st) {
    return fail(st.error());
  }
  flush_.sync();
  return {};
}

// Group commit: one caller flushes for all that are waiting. The content is
// safe either way: like a single write, a failed folder flush is not an error.
void FolderFlush::sync() {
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

Result<SessionReceipt> ReadReceiptFile(const std::string& receiptDir, const std::string& receiptId) {
  if (!plainName(receiptId, true)) return fail(fmt::format("invalid receipt id {}", text::quote(receiptId)));
  auto text = files::readFile((std::filesystem::path(receiptDir) / (receiptId + ".json")).string());
  if (!text) return fail(text.error());
  SessionReceipt r;
  if (auto st = protocol::decode(*text, r, protocol::Trailing::Ignore); !st) return fail(st.error());
  return r;
}

Status WriteReceiptFile(const std::string& receiptDir, const SessionReceipt& receipt) {
  return ReceiptWriter(receiptDir).write(receipt);
}

}  // namespace vorl::accounting
