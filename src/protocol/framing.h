#pragma once
// One JSON record per line, as the relay handshake speaks it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/codec.h"

namespace vorl::protocol {

// A line longer than this (line feed included) is a read error.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr const char* kEndOfInput = "EOF";

// Reads up to n bytes into buf; 0 means end of input.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
// Writes all bytes or fails.
using WriteFn = std::function<Status(std::string_view bytes)>;

// A buffered reader. Bytes read past a line stay here: whoever goes on
// reading the connection after a line must read through buffered() first.
class LineReader {
 public:
  explicit LineReader(ReadFn read, std::size_t maxLine = kMaxLineBytes);

  // The next line, line feed included; valid until the next call. End of
  // input before a line feed fails with "EOF" even if bytes were received.
  Result<std::string_view> readLine();
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  void consume(std::size_t n) { pos_ += n; }

 private:
  ReadFn read_;
  std::size_t maxLine_;
  std::string buf_;
  std::size_t pos_ = 0;
};

template <class T>
Status WriteJSONLine(const WriteFn& write, const T& record) {
  std::string line = encode(record);
  line.push_back('\n');
  return write(line);
}

template <class T>
Status ReadJSONLine(LineReader& reader, T& record) {
  auto line = reader.readLine();
  if (!line) return fail(line.error());
  return decode(*line, record, Trailing::Reject);
}

}  // namespace vorl::protocol
