#pragma once
// File helpers shared by the modules that keep state in files (keys,
// configuration). Errors carry the system's text and code, prefixed with the
// operation and the path ("open PATH: no such file or directory").

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorl::files {

// The whole file. The read buffer is wiped afterwards: the bytes may be a key.
Result<std::string> readFile(const std::string& path);
// Creates `dir` and every missing ancestor with `mode`; existing folders are
// left as they are, whatever their mode.
Status makeDirs(const std::filesystem::path& dir, mode_t mode);
// Writes all of `data` to `fd`, retrying short and interrupted writes.
Status writeAll(int fd, std::string_view data, const std::string& path);

// Replaces `path` atomically (temporary file beside it, flushed, renamed), so
// a reader or a crash never sees half a file. A new file gets `perm`, an
// existing one keeps its mode unless the rule says `perm` always (or, for a
// file holding a secret, drop what others may do); missing folders are made
// with `dirMode`.
// With `Sync::FileOnly` the caller makes the rename durable itself
// (syncFolder), so many files in one folder can share that step.
enum class ModeRule { KeepExisting, KeepExistingPrivate, Always };
enum class Sync { FileAndFolder, FileOnly };
Status replaceFile(const std::string& path, std::string_view data, mode_t perm, mode_t dirMode,
                   ModeRule rule = ModeRule::KeepExisting, Sync sync = Sync::FileAndFolder);
// Flushes the folder's entries (renames, new names) to disk.
Status syncFolder(const std::filesystem::path& dir);

}  // namespace vorl::files
