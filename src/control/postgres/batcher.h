#pragma once
// Collects the items that arrive while the writers are busy, so that one
// write (one commit) serves them all. An idle writer takes what is queued at
// once: a lone item waits for no one, and batches grow only under load.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorl::control::postgres {

template <class Item>
class Batcher {
 public:
  // Writes one batch and answers every item in it.
  using Write = std::function<void(std::vector<Item>&)>;

  Batcher(Write write, std::size_t maxBatch, unsigned writers) : write_(std::move(write)), max_(maxBatch) {
    for (unsigned i = 0; i < writers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Batcher() { stop(); }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  void add(std::vector<Item> items) {
    if (items.empty()) return;
    std::unique_lock lock(mu_);
    // Stopped: written on the caller's thread, so every item is still answered.
    if (stopping_) {
      lock.unlock();
      return write_(items);
    }
    for (auto& item : items) queue_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_one();
  }

  // Writes what is queued, then ends the writers; later items are written
  // by their callers.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void loop() {
    std::vector<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        const std::size_t n = std::min(max_, queue_.size());
        batch.clear();
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // More waiting: another writer starts on it while this one writes.
        if (!queue_.empty()) cv_.notify_one();
      }
      write_(batch);
    }
  }

  Write write_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vorl::control::postgres
