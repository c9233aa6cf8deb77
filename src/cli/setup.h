#pragma once
// What `setup` and `doctor` need to know about the machine: the platform's
// names, programs on the search path, privileges and WireGuard for Windows.
// Everything is found through the search path and the environment, so each
// step runs (and is tested) on any system.

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vorl::cli {

// The operating system and processor names as the platform spells them
// ("linux", "windows"; "amd64", "arm64").
std::string_view osName();
std::string_view archName();

// True when the program is found on the search path.
bool commandExists(std::string_view name);

// Running as root (administrator) already.
bool runningAsRoot();
// Root, or allowed to configure network interfaces (CAP_NET_ADMIN).
bool canManageNetwork();

// The privilege prefix of install commands: `sudo` when found and needed.
std::vector<std::string> commandPrefix(const Context& ctx);
// The install command lines of the first package tool found.
Result<std::vector<std::vector<std::string>>> linuxInstallCommands(const Context& ctx);
// wireguard.exe on the search path, else under ProgramFiles or
// ProgramFiles(x86), or empty text.
std::string windowsWireGuardPath();

}  // namespace vorl::cli
