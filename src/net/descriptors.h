#pragma once
// The process's open file limit, and the share of it a server leaves to its
// connections: the rest stays free for files, the store, outgoing requests
// and the process itself.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorl::net {

// The soft limit on open files; nullopt when it is unlimited or cannot be read.
std::optional<std::uint64_t> openFileLimit();

// Raises the soft limit on open files to the hard one; gives openFileLimit() after.
std::optional<std::uint64_t> raiseOpenFileLimit();

// The open file limit less a reserve of max(32, limit/8) (at least 1);
// nullopt when the limit is unlimited or cannot be read.
std::optional<std::size_t> connectionDescriptors();

}  // namespace vorl::net
