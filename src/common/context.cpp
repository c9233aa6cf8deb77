/*
 * Implements Context as a chain of shared State nodes, each holding its parent. A child stores the
 * earliest deadline when it is made, so deadline checks read one node, while cancellation is a
 * flag per node that done() and err() find by walking up the chain; canceling a child therefore
 * never reaches its parent.
 */
#include "common/context.h"

#include <atomic>

namespace vorl {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest along the chain
  std::atomic<bool> canceled{false};
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  auto pd = parent.deadline();
  // A child never outlives its parent's deadline: a parent ending at 10s and a requested 30s give
  // 10s.
  s->deadline = (pd && *pd < deadline) ? *pd : deadline;
  return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.deadline();
  return Context(std::move(s));
}

void Context::cancel() const { state_->canceled.store(true, std::memory_order_release); }

bool Context::done() const {
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return true;
  }
  return false;
}

Error Context::err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Cancellation anywhere up the chain is reported ahead of an expired deadline when both hold.
    if (s->canceled.load(std::memory_order_acquire)) return Error(kContextCanceled);
  }
  return Error(kDeadlineExceeded);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

}  // namespace vorl
