// Chooses the store the server runs on. Kept apart from the HTTP code so the
// PostgreSQL store can be added here alone.

#include <chrono>
#include <cstdlib>

#include "common/log.h"
#include "control/memory_store.h"
#include "control/postgres/postgres_store.h"
#include "control/server.h"

namespace vorl::control {

ServerStore openServerStore(const std::string& postgresDsn, const economy::SolanaVerifier& verifier) {
  if (!postgresDsn.empty()) {
    // The connection text may hold a password: it is never logged, and the
    // store's errors never show it.
    auto opened = OpenPostgres(Context::withTimeout(Context::background(), std::chrono::seconds(10)), postgresDsn);
    if (!opened) {
      log::printf("open postgres store: {}", opened.error().message());
      std::exit(1);
    }
    std::shared_ptr<PostgresStore> postgres = std::move(*opened);
    postgres->SetStakeVerifier(verifier);
    log::line("using postgres control store");
    return ServerStore{postgres, [postgres] {
                         if (auto closed = postgres->Close(); !closed) {
                           log::printf("close postgres store: {}", closed.error().message());
                         }
                       }};
  }
  log::line("using in-memory control store");
  std::shared_ptr<Store> store = NewMemoryStore();
  store->SetStakeVerifier(verifier);
  return ServerStore{std::move(store), [] {}};
}

}  // namespace vorl::control
