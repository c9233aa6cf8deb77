/*
 * Tests Context, a handle for deadlines and cancellation. background never ends. withDeadline and
 * withTimeout add a deadline that is never later than the parent's, and withCancel adds a cancel
 * call. Cancelling reaches a context's descendants and copies but not its parent or siblings. An
 * ended context reports done, gives an error naming deadline exceeded or canceled, and has zero
 * time remaining.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorl {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Deadlines far from now, so no test depends on how fast it runs.
const auto kPast = Clock::now() - 1h;
const auto kSoon = Clock::now() + 1h;
const auto kLater = Clock::now() + 2h;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.deadline());
  // With no deadline, remaining is empty rather than some very large duration.
  EXPECT_FALSE(ctx.remaining());
}

TEST(ContextTest, APassedDeadlineEndsWithItsError) {
  // A zero or negative timeout is already past, and the time remaining is clamped at zero instead
  // of going negative.
  for (Context ctx :
       {Context::withDeadline(Context::background(), kPast), Context::withTimeout(Context::background(), 0s),
        Context::withTimeout(Context::background(), -5s)}) {
    EXPECT_TRUE(ctx.done());
    EXPECT_EQ(ctx.err().message(), kDeadlineExceeded);
    ASSERT_TRUE(ctx.remaining());
    EXPECT_EQ(*ctx.remaining(), Clock::duration::zero());
  }
}

TEST(ContextTest, AChildKeepsTheEarlierDeadline) {
  const Context parent = Context::withDeadline(Context::background(), kSoon);
  // A child's deadline is the earlier of its own and its parent's; withCancel and grandchildren
  // inherit the nearest deadline above them.
  struct Case {
    const char* name;
    Context child;
    Clock::time_point want;
  } cases[] = {
      {"later child", Context::withDeadline(parent, kLater), kSoon},
      {"earlier child", Context::withDeadline(parent, kSoon - 1min), kSoon - 1min},
      {"longer timeout", Context::withTimeout(parent, 3h), kSoon},
      {"cancel only", Context::withCancel(parent), kSoon},
      {"grandchild", Context::withCancel(Context::withDeadline(parent, kLater)), kSoon},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.child.deadline()) << c.name;
    EXPECT_EQ(*c.child.deadline(), c.want) << c.name;
    EXPECT_FALSE(c.child.done()) << c.name;
    ASSERT_TRUE(c.child.remaining()) << c.name;
    EXPECT_GT(*c.child.remaining(), 0s) << c.name;
    // The time remaining is bounded by the time left until the expected deadline, plus one second
    // of slack.
    EXPECT_LE(*c.child.remaining(), c.want - Clock::now() + 1s) << c.name;
  }
  EXPECT_TRUE(Context::withTimeout(Context::withDeadline(Context::background(), kPast), 1h).done())
      << "a child of an ended parent has ended too";
}

TEST(ContextTest, CancellationReachesChildrenButNotParents) {
  const Context root = Context::background();
  const Context parent = Context::withCancel(root);
  const Context child = Context::withTimeout(parent, 1h);
  const Context grandchild = Context::withCancel(child);
  const Context sibling = Context::withCancel(root);

  // Cancelling the grandchild leaves its ancestors running.
  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());

  // After the parent is cancelled every descendant reports canceled, even child, which also has a
  // deadline of its own.
  parent.cancel();
  parent.cancel();  // a second call changes nothing
  for (const Context* ctx : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(ctx->done());
    EXPECT_EQ(ctx->err().message(), kContextCanceled);
  }
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
}

// A copy shares the same cancellation state, so cancelling through either one ends both.
TEST(ContextTest, CopiesShareOneCancellation) {
  const Context ctx = Context::withCancel(Context::background());
  const Context copy = ctx;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  copy.cancel();
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace vorl
