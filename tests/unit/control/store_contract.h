#pragma once
// The behaviour every Store must show, written once and run against each
// implementation. A test executable adds store_contract.cpp to its sources and
// instantiates the suite with its factory:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, StoreContract,
//       ::testing::Values(StoreTraits{"Memory", [] { return ...; }}), storeName);
//
// The factory must return an empty store each time it is called.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "control/store.h"
#include "support/signing.h"

namespace vorl::control::testing {

using namespace vorl::testing;

struct StoreTraits {
  std::string name;
  std::function<std::unique_ptr<Store>()> make;
  // Replaces the store's clock.
  std::function<void(Store&, std::function<std::chrono::system_clock::time_point()>)> setClock;

  // Where the stores are allowed to differ.
  // ListReceipts takes the last accepted receipts (true) or the latest-ending ones of all (false).
  bool receiptLimitByAcceptance = true;
  // The refusal of a repeated epoch id; empty when it is the database's own text.
  std::string duplicateEpochError = "reward epoch already exists";
  // Activation refuses a closed session before looking at the signature.
  bool closedCheckedBeforeSignature = false;
};

inline void PrintTo(const StoreTraits& t, std::ostream* os) { *os << t.name; }

inline std::string storeName(const ::testing::TestParamInfo<StoreTraits>& info) { return info.param.name; }

class StoreContract : public ::testing::TestWithParam<StoreTraits> {
 protected:
  void SetUp() override { store_ = GetParam().make(); }

  Store& store() { return *store_; }
  const StoreTraits& traits() const { return GetParam(); }

  Relay mustRegister(const protocol::RegisterRelayRequest& req) {
    auto r = store().RegisterRelay(ctx, req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Relay{};
  }
  Session mustCreate(const protocol::CreateSessionRequest& req) {
    auto s = store().CreateSession(ctx, req);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Session{};
  }
  // A stake verifier that sends its RPC calls to `client` instead of the network.
  void useVerifier(economy::HttpClient client) {
    store().SetStakeVerifier(economy::SolanaVerifier{"http://127.0.0.1:9/rpc", "", std::move(client)});
  }

  Context ctx = Context::background();
  TestKey relayKey = TestKey::make();
  TestKey clientKey = TestKey::make();
  TestKey otherKey = TestKey::make();

 private:
  std::unique_ptr<Store> store_;
};

}  // namespace vorl::control::testing
