/*
 * Splits a byte stream from a read callback into lines ending in a line feed. Unread bytes stay in
 * buf_ from pos_ onward, and each line is capped at maxLine_.
 */
#include "protocol/framing.h"

#include <fmt/core.h>

namespace vorl::protocol {

LineReader::LineReader(ReadFn read, std::size_t maxLine) : read_(std::move(read)), maxLine_(maxLine) {}

Result<std::string_view> LineReader::readLine() {
  // Drops the previous line first, so the view it returned no longer holds.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
      if (nl + 1 > maxLine_) break;
      pos_ = nl + 1;
      return std::string_view(buf_.data(), pos_);
    }
    if (buf_.size() >= maxLine_) break;
    scanned = buf_.size();
    // Reads never grow the buffer past maxLine_ + 1 bytes.
    const std::size_t chunk = std::min<std::size_t>(4096, maxLine_ + 1 - buf_.size());
    buf_.resize(scanned + chunk);
    auto n = read_(buf_.data() + scanned, chunk);
    buf_.resize(scanned + (n ? *n : 0));
    if (!n) {
      pos_ = buf_.size();
      return fail(n.error());
    }
    if (*n == 0) {
      pos_ = buf_.size();
      return fail(kEndOfInput);
    }
  }
  // The next call discards at most maxLine_ bytes of the oversized line.
  pos_ = std::min(buf_.size(), maxLine_);
  return fail(fmt::format("json line longer than {} bytes", maxLine_));
}

}  // namespace vorl::protocol
