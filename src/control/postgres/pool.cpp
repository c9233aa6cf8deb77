#include "control/postgres/pool.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace vorl::control::postgres {
namespace {

using namespace std::chrono_literals;

// How often a waiting caller and the cancel watcher look at their Contexts,
// which offer no notification of their own.
constexpr auto kPollInterval = 10ms;
// A connection attempt of a caller without a deadline still ends.
constexpr int kDefaultConnectTimeoutSeconds = 10;

}  // namespace

Lease::~Lease() {
  if (pool_ != nullptr && c_) pool_->giveBack(std::move(c_), !bad_);
}

Pool::Pool(ConnectionSettings settings, Prepare prepare) : settings_(std::move(settings)), prepare_(prepare) {}

Pool::~Pool() { close(); }

Result<std::unique_ptr<Connection>> Pool::connect(const Context& ctx) {
  std::string conninfo = settings_.conninfo;
  if (!settings_.hasConnectTimeout) {
    // libpq bounds each connection attempt by whole seconds, 2 at least.
    int seconds = kDefaultConnectTimeoutSeconds;
    if (auto left = ctx.remaining()) {
      seconds = static_cast<int>(std::ceil(std::chrono::duration<double>(*left).count()));
    }
    fmt::format_to(std::back_inserter(conninfo), "{}connect_timeout={}", conninfo.empty() ? "" : " ",
                   std::max(seconds, 2));
  }
  try {
    auto c = std::make_unique<Connection>(conninfo);
    prepare_(c->conn);
    return c;
  } catch (const std::exception& e) {
    return fail(clean(e.what()));
  }
}

Result<Lease> Pool::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return fail("postgres store is closed");
    if (ctx.done()) return fail(ctx.err());
    if (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < settings_.poolSize) {
      ++open_;
      lock.unlock();
      auto c = connect(ctx);
      if (!c) {
        lock.lock();
        --open_;
        cv_.notify_one();
        return fail(c.error());
      }
      return Lease(this, std::move(*c));
    }
    cv_.wait_for(lock, kPollInterval);
  }
}

void Pool::giveBack(std::unique_ptr<Connection> c, bool reuse) {
  std::unique_lock lock(mu_);
  if (reuse && !closed_ && c->conn.is_open()) {
    idle_.push_back(std::move(c));
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lock.unlock();
  c.reset();  // closing talks to the server; not under the lock
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= idle_.size();
    idle.swap(idle_);
    cv_.notify_all();
  }
}

CancelWatcher::CancelWatcher() : thread_([this] { run(); }) {}

CancelWatcher::~CancelWatcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

CancelWatcher::Watch::Watch(CancelWatcher& w, const Context& ctx, pqxx::connection& conn)
    : w_(w), ctx_(ctx), conn_(&conn) {
  std::lock_guard lock(w_.mu_);
  w_.watches_.push_back(this);
  if (w_.watches_.size() == 1) w_.cv_.notify_all();
}

bool CancelWatcher::Watch::finish() {
  std::lock_guard lock(w_.mu_);
  if (active_) {
    auto& all = w_.watches_;
    all.erase(std::find(all.begin(), all.end(), this));
    active_ = false;
  }
  return fired_;
}

void CancelWatcher::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (watches_.empty()) {
      cv_.wait(lock);
      continue;
    }
    cv_.wait_for(lock, kPollInterval);
    // Under the lock: a watch cannot end, and its connection cannot be
    // reused, while its cancel request is being sent.
    for (Watch* w : watches_) {
      if (w->fired_ || !w->ctx_.done()) continue;
      w->fired_ = true;
      try {
        w->conn_->cancel_query();
      } catch (const std::exception&) {
        // Nothing to do: the statement ends by itself and the connection is dropped.
      }
    }
  }
}

}  // namespace vorl::control::postgres
