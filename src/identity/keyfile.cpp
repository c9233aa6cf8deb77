// The key file: one PEM block holding the 64 private-key bytes, created once
// and never replaced.

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/files.h"
#include "identity/identity.h"

namespace vorl::identity {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::size_t kLineWidth = 64;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

struct PemBlock {
  std::string_view type;
  std::vector<std::uint8_t> body;
};

// One line without its line break (LF or CRLF) and trailing blanks, and the rest.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t next;
  if (i == std::string_view::npos) {
    i = next = data.size();
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

// The first well-formed block; a block that looks like one but is malformed
// (no end line, wrong end label, bad Base64) is passed over.
std::optional<PemBlock> firstBlock(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (std::size_t at = rest.find(std::string("\n").append(kBegin)); at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    // Header lines ("Key: value") are skipped, not examined.
    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = getLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }

    std::size_t endIndex;
    std::size_t trailerIndex;
    if (!headers && rest.starts_with(kEnd)) {
      endIndex = 0;
      trailerIndex = kEnd.size();
    } else {
      endIndex = rest.find(std::string("\n").append(kEnd));
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + 1 + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    const std::size_t trailerSize = type.size() + kDashes.size();
    if (trailer.size() < trailerSize) continue;
    std::string_view endRest = trailer.substr(trailerSize);
    trailer = trailer.substr(0, trailerSize);
    if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(endRest).first.empty()) continue;

    std::string text;
    text.reserve(endIndex);
    for (char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t') text.push_back(c);
    }
    auto body = decodeBase64(text);
    if (!body) continue;
    return PemBlock{type, std::move(*body)};
  }
}

Result<KeyPair> loadFile(const std::string& path) {
  auto bytes = files::readFile(path);
  if (!bytes) return fail(bytes.error());
  auto pair = parsePrivateKey(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return pair;
}

// Puts a complete file at `path` only if nothing is there yet: the content is
// written to a temporary file beside it first and then hard-linked (or, on
// file systems without hard links, renamed without replacing) into place, so
// a racing reader sees either no file or the whole key. Returns false when
// another file already holds the place.
Result<bool> placeExclusive(const std::string& path, const fs::path& dir, std::string_view data) {
  std::string tmp = (dir / ("." + fs::path(path).filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  auto abandon = [&](Error e) -> tl::unexpected<Error> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, kFileMode) != 0) return abandon(Error::fromErrno(errno, "chmod " + path));
  if (auto s = files::writeAll(fd, data, path); !s) return abandon(s.error());
  if (::fsync(fd) != 0) return abandon(Error::fromErrno(errno, "sync " + path));
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return abandon(Error::fromErrno(errno, "close " + path));

  int rc = ::link(tmp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc == 0) {
    ::unlink(tmp.c_str());
  } else if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    if (err == EEXIST) return false;
    return fail(Error::fromErrno(err, "create " + path));
  }

  // Make the new name durable; the content already is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

Result<KeyPair> create(const std::string& path) {
  if (::sodium_init() < 0) return fail("cannot initialise the random source");
  KeyPair pair;
  ::crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data());

  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (auto s = files::makeDirs(dir, kDirMode); !s) return fail(s.error());

  std::string pem = encodePrivateKey(pair.privateKey);
  auto placed = placeExclusive(path, dir, pem);
  sodium_memzero(pem.data(), pem.size());
  if (!placed) return fail(placed.error());
  if (*placed) return pair;
  // Lost a race with another creator: its key is the identity now.
  sodium_memzero(pair.privateKey.data(), pair.privateKey.size());
  return loadFile(path);
}

}  // namespace

std::string encodePrivateKey(const PrivateKey& privateKey) {
  std::string body = encodeBase64(privateKey.data(), privateKey.size());
  std::string out;
  out.reserve(2 * (kBegin.size() + PEMType.size() + kDashes.size() + 1) + body.size() + 2);
  out.append(kBegin).append(PEMType).append(kDashes).push_back('\n');
  for (std::size_t i = 0; i < body.size(); i += kLineWidth) {
    out.append(std::string_view(body).substr(i, kLineWidth)).push_back('\n');
  }
  out.append(kEnd).append(PEMType).append(kDashes).push_back('\n');
  sodium_memzero(body.data(), body.size());
  return out;
}

Result<KeyPair> parsePrivateKey(std::string_view bytes) {
  auto block = firstBlock(bytes);
  if (!block || block->type != PEMType) return fail("invalid relay identity file");
  KeyPair pair;
  Status status;
  if (block->body.size() != pair.privateKey.size()) {
    status = fail("invalid relay private key size");
  } else {
    std::copy(block->body.begin(), block->body.end(), pair.privateKey.begin());
    // Taken as written, not derived from the seed.
    std::copy(block->body.end() - 32, block->body.end(), pair.publicKey.begin());
  }
  sodium_memzero(block->body.data(), block->body.size());
  if (!status) return fail(status.error());
  return pair;
}

Result<KeyPair> LoadOrCreate(const std::string& path) {
  if (path.empty()) return fail("identity path is required");
  auto pair = loadFile(path);
  if (pair || !pair.error().is(std::errc::no_such_file_or_directory)) return pair;
  // Only a read error tells that the file is missing; a parse error never does.
  return create(path);
}

}  // namespace vorl::identity
