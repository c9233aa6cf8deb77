#pragma once
// The PostgreSQL server of a benchmark: VORL_BENCH_POSTGRES_DSN when set,
// else a throw-away cluster started with scripts/test-postgres (the target
// defines VORL_TEST_POSTGRES_SCRIPT) and stopped when the benchmark is done.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorl::bench {

// What `cmd` prints, without its last line feeds; "" when it fails.
inline std::string runCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) out.clear();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct PostgresServer {
  std::string dsn;  // empty: the server did not start
  std::string dir;  // the cluster's folder; empty for a server given

  // `name` tells the cluster's folder from other benchmarks' ones.
  static PostgresServer start(std::string_view name) {
    PostgresServer s;
    if (const char* given = std::getenv("VORL_BENCH_POSTGRES_DSN"); given != nullptr && *given != '\0') {
      s.dsn = given;
      return s;
    }
    s.dir = "/tmp/vorl-bench-" + std::string(name) + "-" + std::to_string(getpid());
    s.dsn = runCommand(std::string("'") + VORL_TEST_POSTGRES_SCRIPT + "' start '" + s.dir + "'");
    if (s.dsn.empty()) std::fprintf(stderr, "the PostgreSQL server for the benchmark did not start\n");
    return s;
  }

  // Stops a cluster this benchmark started.
  void stop() const {
    if (!dir.empty()) runCommand(std::string("'") + VORL_TEST_POSTGRES_SCRIPT + "' stop '" + dir + "'");
  }

  bool createSchema(const std::string& schema) const {
    return runCommand("psql -X -q -v ON_ERROR_STOP=1 -c 'CREATE SCHEMA " + schema + "' \"" + dsn + "\" && echo ok") ==
           "ok";
  }
};

}  // namespace vorl::bench
