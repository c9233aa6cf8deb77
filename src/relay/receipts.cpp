#include "relay/receipts.h"

#include <sodium.h>

#include <array>
#include <filesystem>

#include "common/files.h"

namespace vorl::relay {

Result<std::string> newSessionID() {
  if (::sodium_init() < 0) return fail("session id: cannot initialise the random source");
  std::array<unsigned char, 16> raw{};
  ::randombytes_buf(raw.data(), raw.size());
  std::string id(32, '0');
  ::sodium_bin2hex(id.data(), id.size() + 1, raw.data(), raw.size());
  return id;
}

std::string receiptFileText(const accounting::SessionReceipt& receipt) {
  std::string text = protocol::encodeIndented(receipt);
  text.push_back('\n');
  return text;
}

Status writeReceipt(const std::string& dir, const accounting::SessionReceipt& receipt) {
  const std::string path = (std::filesystem::path(dir) / (receipt.sessionId + ".json")).string();
  return files::replaceFile(path, receiptFileText(receipt), 0600, 0700, files::ModeRule::Always);
}

}  // namespace vorl::relay
