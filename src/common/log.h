#pragma once
// The process-wide logger: each line is the bare message and a line feed on
// standard error, written in one piece so lines from threads never interleave.

#include <string_view>

#include <fmt/core.h>

namespace vorl::log {

void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorl::log
