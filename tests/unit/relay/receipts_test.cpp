// Session ids of relayed connections.

#include <gtest/gtest.h>

#include <set>

#include "relay/receipts.h"

namespace vorl::relay {
namespace {

// Draws 100 ids; a failed draw stops the loop before it is dereferenced.
TEST(Receipts, SessionIdsAre32LowercaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newSessionID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // The set keeps each distinct id once, so 100 entries means none of the 100 draws repeated.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vorl::relay
