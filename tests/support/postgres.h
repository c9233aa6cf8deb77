#pragma once
// The throw-away PostgreSQL server of the tests, and a fresh schema on it for
// each test so that tests never see each other's rows.

#include <string>
#include <string_view>

namespace vorl::testing {

// The server's connection text (key=value form): VORL_TEST_POSTGRES_DSN, else
// the file named by VORL_TEST_POSTGRES_DSN_FILE (written by the CTest
// fixture), else a server this process starts itself and stops at exit.
// Fails the test when there is none.
const std::string& testServerDSN();

// A connection text for a new, empty schema on the server. `settings` are
// further run-time settings for every session ("-c TimeZone=Asia/Kathmandu").
std::string freshSchemaDSN(std::string_view settings = {});

// Runs statements with a connection of its own, outside any store.
void execSQL(const std::string& dsn, const std::string& statements);
// The first column of the first row, or "" when there is no row.
std::string querySQL(const std::string& dsn, const std::string& query);

}  // namespace vorl::testing
