// Node and client configuration files as LoadNode / LoadClient decode them:
// what loads must save (indented, with its final line feed) to bytes that load
// to the same configuration and save identically again, in memory and through
// SaveNode/SaveClient and LoadNode/LoadClient on a real file.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

using namespace vorl;

// One private folder per process, in memory when the system has one, so the
// real save and load cost little; removed at exit.
const std::string& scratchFile() {
  static const std::string path = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                           ? std::string("/dev/shm")
                           : fs::temp_directory_path().string();
    std::string dir = base + "/vorl-fuzz-config-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) fuzz::broken("cannot make a scratch folder", dir);
    static const std::string removeAtExit = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return dir + "/config.json";
  }();
  return path;
}

template <class T>
Result<T> loadFile(const std::string& path);
template <>
Result<config::NodeConfig> loadFile(const std::string& path) {
  return config::LoadNode(path);
}
template <>
Result<config::ClientConfig> loadFile(const std::string& path) {
  return config::LoadClient(path);
}
Status saveFile(const std::string& path, const config::NodeConfig& c) { return config::SaveNode(path, c); }
Status saveFile(const std::string& path, const config::ClientConfig& c) { return config::SaveClient(path, c); }

template <class T>
void saveLoad(std::string_view file) {
  T loaded{};
  if (!protocol::decode(file, loaded, protocol::Trailing::Reject)) return;
  const std::string saved = protocol::encodeIndented(loaded) + "\n";
  T again{};
  auto st = protocol::decode(saved, again, protocol::Trailing::Reject);
  fuzz::require(st.has_value(), "a saved configuration does not load", saved);
  fuzz::require(again == loaded, "a configuration changed through save and load", saved);
  fuzz::require(protocol::encodeIndented(again) + "\n" == saved, "a configuration is not saved the same twice", saved);
  // The compact form that other records use must agree as well.
  T compact{};
  fuzz::require(protocol::decode(protocol::encode(loaded), compact).has_value() && compact == loaded,
                "the compact form of a configuration does not load back");

  // And through a real file, as `node init` then `node run` would.
  const std::string& path = scratchFile();
  auto written = saveFile(path, loaded);
  if (!written) fuzz::broken("saving a configuration failed", written.error().message());
  auto reloaded = loadFile<T>(path);
  if (!reloaded) fuzz::broken("a saved configuration file does not load", reloaded.error().message());
  fuzz::require(*reloaded == loaded, "a configuration changed through its file", saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  saveLoad<config::NodeConfig>(file);
  saveLoad<config::ClientConfig>(file);
  return 0;
}
