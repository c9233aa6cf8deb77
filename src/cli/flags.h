#pragma once
// The command option parser. Each command owns one FlagSet named after its
// group and command ("control run"). Options take one dash or two, their value
// as the next argument or after '='; parsing stops at the first argument that
// is not an option, and a lone "--" is consumed as the end of the options.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::cli {

struct FlagOptions {
  // The default is never shown in the option list (tokens, values that came
  // from the environment).
  bool secret = false;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  // For Help: the option list; for Error: the message line and the option list.
  std::string output;
};

class FlagSet {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Options bound to the caller's variables, which get the default at once.
  void stringVar(std::string* p, std::string name, std::string def, std::string help, FlagOptions o = {});
  void boolVar(bool* p, std::string name, bool def, std::string help, FlagOptions o = {});
  void intVar(std::int64_t* p, std::string name, std::int64_t def, std::string help, FlagOptions o = {});
  void uintVar(std::uint64_t* p, std::string name, std::uint64_t def, std::string help, FlagOptions o = {});
  void durationVar(Duration* p, std::string name, Duration def, std::string help, FlagOptions o = {});

  // The same with storage kept by the set; references stay valid for its lifetime.
  std::string& string(std::string name, std::string def, std::string help, FlagOptions o = {});
  bool& boolean(std::string name, bool def, std::string help, FlagOptions o = {});
  std::int64_t& int64(std::string name, std::int64_t def, std::string help, FlagOptions o = {});
  std::uint64_t& uint64(std::string name, std::uint64_t def, std::string help, FlagOptions o = {});
  Duration& duration(std::string name, Duration def, std::string help, FlagOptions o = {});

  ParseResult parse(std::span<const std::string> args);

  // The arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }
  // True when the option was given on the command line.
  bool isSet(std::string_view name) const;
  const std::string& name() const { return name_; }
  // "Usage of NAME:\n" and every option sorted by name.
  std::string usage() const;

 private:
  enum class Kind { String, Bool, Int, Uint, Duration };
  struct Flag {
    std::string name;
    std::string help;
    Kind kind;
    void* target;
    std::string defText;  // the default in its printed form
    bool secret;
    bool set = false;
  };
  struct Storage {
    std::string s;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    Duration d{};
  };

  void add(Flag f);
  Flag* find(std::string_view name);
  ParseResult failure(const std::string& message) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::deque<Storage> storage_;  // a deque never moves what it holds
  std::vector<std::string> rest_;
};

// Helpers shared with the tests: the usual text forms of option values.
bool parseBool(std::string_view s, bool& out);
// Integers in decimal, or with a 0x, 0o, 0b or leading 0 prefix; false with
// `range` set when the number does not fit.
bool parseInt(std::string_view s, std::int64_t& out, bool& range);
bool parseUint(std::string_view s, std::uint64_t& out, bool& range);
// "300ms", "1.5h", "2h45m", "-1s": units ns, us (or µs), ms, s, m, h.
bool parseDuration(std::string_view s, FlagSet::Duration& out);
std::string formatDuration(FlagSet::Duration d);

}  // namespace vorl::cli
