// The peer-sync task of `node run`: a sync pass every interval and an
// accounting pass every account interval, each with its books read afresh.

#include <algorithm>
#include <memory>
#include <thread>

#include "common/log.h"
#include "outbox/outbox.h"
#include "tunnel/tunnel.h"

namespace vorl::tunnel {

namespace {

// The node file as the task sees it: the command line's paths win.
Result<config::NodeConfig> nodeFile(const PeerSyncTask& task) {
  auto file = config::LoadNode(task.configPath);
  if (!file) return fail(file.error());
  if (!task.receiptDir.empty()) file->receiptDir = task.receiptDir;
  if (!task.identityPath.empty()) file->identityPath = task.identityPath;
  return file;
}

// The node file is read once per pass: its receipt directory and its key.
Result<Books> booksOf(const PeerSyncTask& task, outbox::Outbox* outbox) {
  auto file = nodeFile(task);
  if (!file) return fail(file.error());
  auto books =
      openBooks(*file, task.controlURL, task.relayId, task.iface.empty() ? config::kDefaultRelayInterface : task.iface);
  if (!books) return fail(books.error());
  books->stats = task.stats;
  books->outbox = outbox;
  books->reRegister = task.reRegister;
  return books;
}

// The receipt directory's outbox with its sender running until ctx ends;
// without it each pass opens the outbox and submits within the pass.
std::unique_ptr<outbox::Outbox> openOutbox(const Context& ctx, const PeerSyncTask& task) {
  auto file = nodeFile(task);
  if (!file || file->receiptDir.empty()) return nullptr;
  outbox::Options opt;
  opt.peerSync = task.stats;
  auto opened = outbox::Outbox::open(file->receiptDir, task.controlURL, nullptr, {}, opt);
  if (!opened) {
    log::printf("receipt submit failed: {}", opened.error().message());
    return nullptr;
  }
  (*opened)->start(ctx);
  return std::move(*opened);
}

// One pass of the peer-sync task, its books read afresh from the node file.
Status syncAllocatedPeers(const Context& ctx, const PeerSyncTask& task, outbox::Outbox* outbox) {
  auto books = booksOf(task, outbox);
  if (!books) return fail(books.error());
  SyncOptions opt;
  opt.peerIdleSeconds = std::chrono::duration_cast<std::chrono::seconds>(task.peerIdleTimeout).count();
  if (auto st = syncPass(ctx, *books, opt); !st) return fail(st.error());
  return {};
}

}  // namespace

void syncPeerLoop(const Context& ctx, const PeerSyncTask& task) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<outbox::Outbox> own;
  outbox::Outbox* box = task.outbox != nullptr ? task.outbox : (own = openOutbox(ctx, task)).get();
  auto interval = task.interval > std::chrono::nanoseconds::zero() ? task.interval : std::chrono::seconds(10);
  bool accounting = task.accountInterval > std::chrono::nanoseconds::zero();
  auto nextSync = Clock::now() + interval;
  auto nextAccount = accounting ? Clock::now() + task.accountInterval : Clock::time_point::max();
  while (!ctx.done()) {
    auto due = std::min(nextSync, nextAccount);
    if (Clock::now() < due) {
      std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(200)));
      continue;
    }
    if (Clock::now() >= nextSync) {
      if (auto s = syncAllocatedPeers(ctx, task, box); !s) {
        log::printf("peer sync failed: {}", s.error().message());
      }
      // Ticks missed during a long pass are not queued.
      nextSync = std::max(nextSync + interval, Clock::now());
    }
    if (accounting && Clock::now() >= nextAccount) {
      auto books = booksOf(task, box);
      Status s = books ? accountingPass(ctx, *books, AccountingOptions{}) : Status(fail(books.error()));
      if (!s) log::printf("accounting failed: {}", s.error().message());
      nextAccount = std::max(nextAccount + task.accountInterval, Clock::now());
    }
  }
}

}  // namespace vorl::tunnel
