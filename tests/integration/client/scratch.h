#pragma once
// What the functional tests of the user-side commands share: a scratch folder
// holding a home directory and a search path of recording programs (each logs
// its name and arguments, then plays its part), and runs of the built vorl
// with exactly that home and search path.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/control/harness.h"

namespace vorl::client::testing {

using control::testing::Env;
using control::testing::Outcome;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorl-client-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(bin());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string root() const { return root_.string(); }
  std::string home() const { return (root_ / "home").string(); }
  std::string bin() const { return (root_ / "bin").string(); }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  std::string logPath() const { return (root_ / "tools.log").string(); }

  // A program on the scratch search path: it appends "NAME ARGS..." to the
  // log, then runs `body` (POSIX shell; only built-ins and absolute paths,
  // since the search path holds nothing else).
  void tool(const std::string& name, const std::string& body = "exit 0") const {
    std::string file = (root_ / "bin" / name).string();
    std::ofstream out(file, std::ios::trunc);
    out << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << logPath() << "'\n" << body << "\n";
    out.close();
    chmod(file.c_str(), 0755);
  }
  void removeTool(const std::string& name) const { std::filesystem::remove(root_ / "bin" / name); }

  // The logged calls, one "NAME ARGS..." per entry, and a fresh log.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(logPath()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearCalls() const { std::filesystem::remove(logPath()); }

  Env env(Env extra = {}) const {
    Env e{{"HOME", home()}, {"PATH", bin()}};
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }
  // Runs vorl in this scratch's home with its search path.
  Outcome run(const std::vector<std::string>& args, Env extra = {}) const {
    return control::testing::runVorl(args, env(std::move(extra)));
  }
  // The same as an unprivileged user (from root): the folders become
  // readable and the log writable for everyone, and the program is a copy
  // in the scratch folder: the build may sit where only its owner can enter.
  Outcome runUnprivileged(const std::vector<std::string>& args, Env extra = {}) const {
    for (const auto& dir : {root(), home(), bin()}) chmod(dir.c_str(), 0755);
    std::ofstream(logPath(), std::ios::app).close();
    chmod(logPath().c_str(), 0666);
    const std::filesystem::path copy = root_ / "vorl-unprivileged";
    std::filesystem::copy_file(control::testing::vorlBinary(), copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    control::testing::SpawnOptions opts{env(std::move(extra))};
    opts.binary = copy.string();
    opts.uid = 65534;  // nobody
    opts.gid = 65534;
    return control::testing::runVorl(args, opts);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vorl::client::testing
