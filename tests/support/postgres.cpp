/*
 * Finds one PostgreSQL server for the test process and hands out a separate schema on it to each
 * caller. findDSN tries an explicit connection string, then a file holding one, then a server it
 * starts itself through the test script, and testServerDSN caches whichever answer comes first.
 * freshSchemaDSN creates a uniquely named schema and returns the server DSN with search_path set
 * to it; execSQL and querySQL each open their own connection and run without an explicit
 * transaction.
 */
#include "support/postgres.h"

#include <pqxx/pqxx>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vorl::testing {
namespace {

// Drops trailing newlines and spaces, such as those ending script output or a file's last line.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Started only when the tests run outside CTest; stopped when the process ends.
struct OwnServer {
  std::string dir;
  std::string dsn;

  OwnServer() {
    char tmpl[] = "/tmp/vorl-pg-XXXXXX";
    // If no temporary directory can be made, dir and dsn stay empty and the destructor does
    // nothing.
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    rmdir(tmpl);  // the script makes it, with its marker
    std::string cmd = fmt::format("'{}' start '{}'", VORL_TEST_POSTGRES_SCRIPT, dir);
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p) != nullptr) dsn += buf;
      // The script's standard output is the DSN; a non-zero exit throws away whatever it printed.
      if (pclose(p) != 0) dsn.clear();
    }
    dsn = trim(dsn);
  }
  ~OwnServer() {
    if (dir.empty()) return;
    std::string cmd = fmt::format("'{}' stop '{}'", VORL_TEST_POSTGRES_SCRIPT, dir);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "stopping the test server in %s failed\n", dir.c_str());
  }
};

std::string findDSN() {
  if (const char* dsn = std::getenv("VORL_TEST_POSTGRES_DSN"); dsn != nullptr && *dsn != '\0') return dsn;
  if (const char* file = std::getenv("VORL_TEST_POSTGRES_DSN_FILE"); file != nullptr && *file != '\0') {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return trim(text.str());
  }
  // A function-local static: the server is started at most once, on first need, and stopped by its
  // destructor at process exit.
  static OwnServer own;
  return own.dsn;
}

}  // namespace

const std::string& testServerDSN() {
  // Computed on the first call only, while the emptiness check repeats on each call.
  static const std::string dsn = findDSN();
  // A missing server fails every test that needs it; it is never a skip.
  if (dsn.empty()) ADD_FAILURE() << "no PostgreSQL test server: see scripts/test-postgres";
  return dsn;
}

std::string freshSchemaDSN(std::string_view settings) {
  static std::atomic<int> counter{0};
  // The pid and the counter make names unique across processes sharing the server and across calls
  // within one, e.g. test_4242_1 then test_4242_2.
  const std::string schema = fmt::format("test_{}_{}", getpid(), ++counter);
  const std::string& base = testServerDSN();
  execSQL(base, "CREATE SCHEMA " + schema);
  // With settings "-c TimeZone=UTC" this yields "<base> options='-c search_path=test_4242_1 -c
  // TimeZone=UTC'"; the appended pair parses only if base is in key=value form.
  return fmt::format("{} options='-c search_path={}{}{}'", base, schema, settings.empty() ? "" : " ", settings);
}

void execSQL(const std::string& dsn, const std::string& statements) {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  tx.exec(statements);
}

std::string querySQL(const std::string& dsn, const std::string& query) {
  pqxx::connection c(dsn);
  pqxx::nontransaction tx(c);
  auto r = tx.exec(query);
  // A NULL in the first cell also yields "", so it cannot be told apart from an empty value or no
  // row.
  if (r.empty() || r[0][0].is_null()) return "";
  return r[0][0].as<std::string>();
}

}  // namespace vorl::testing
