#include "relay/receipts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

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
  if (auto s = files::makeDirs(dir, 0700); !s) return s;
  const std::string path = (std::filesystem::path(dir) / (receipt.sessionId + ".json")).string();
  const std::string text = receiptFileText(receipt);
  // The temporary name starts with a dot and does not end in ".json", so
  // whoever lists receipts never takes it for one.
  std::string tmp = (std::filesystem::path(dir) / ("." + receipt.sessionId + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(Error::fromErrno(errno, "chmod " + path));
  if (auto s = files::writeAll(fd, text, path); !s) return abandon(s.error());
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon(Error::fromErrno(errno, "close " + path));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(Error::fromErrno(errno, "rename " + path));
  return {};
}

}  // namespace vorl::relay
