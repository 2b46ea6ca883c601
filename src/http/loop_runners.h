// Network threads that run handlers themselves, with a hand-off when a handler blocks.
//
// Each io_context has one thread of its own. A handler runs on the thread that read its request;
// a watchdog looks every kTick at every context, and when all of a context's runners have been
// inside handlers for a whole tick with none finishing (a password hash, a slow disk, a timed
// wait), it lends the context a spare thread that runs it too, with no ceiling: however many
// handlers block, each loop keeps a free runner. A lent thread leaves once another runner of its
// context is free again, and parks for reuse (at most `keep_parked` stay parked; the rest end).
// A handler that knows it is about to wait (`WillBlock`, base/blocking.h) gets its loop a spare at
// once, so that short waits (a durable commit) do not hold up the loop's other connections either.
// Connections are serialised by strands, since a context may then have several runners.
#pragma once

#include <signal.h>

#include "base/blocking.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarnwick::http::detail {

// Blocks SIGPIPE in the calling thread: connections write with sendfile(2), which has no
// MSG_NOSIGNAL, and a peer that went away must give EPIPE, not end the process.
inline void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

class LoopRunners;

// One io_context and the counts the watchdog reads (written by the context's runners).
struct Loop {
  boost::asio::io_context context;  // the default concurrency hint: it may get several runners
  std::atomic<int> runners{0};      // threads inside context.run / run_one
  std::atomic<int> in_handler{0};   // of those, the ones inside a handler
  std::atomic<std::uint64_t> finished{0};
  std::atomic<LoopRunners*> owner{nullptr};  // set while a LoopRunners serves this loop
  // Watchdog only.
  std::uint64_t seen_finished = 0;
  bool busy_last_tick = false;
};

// The loop the calling thread runs now; null off the network threads.
inline thread_local Loop* t_loop = nullptr;

class LoopRunners {
 public:
  static constexpr std::chrono::milliseconds kTick{1};

  using Log = std::function<void(std::string_view)>;

  // `loops` outlive this object. `log` receives what escapes a context's handlers.
  LoopRunners(std::vector<Loop*> loops, int keep_parked, Log log)
      : loops_(std::move(loops)), keep_parked_(std::max(0, keep_parked)), log_(std::move(log)) {
    for (Loop* loop : loops_) loop->owner.store(this);
    watchdog_ = std::thread([this] { Watch(); });
  }
  LoopRunners(const LoopRunners&) = delete;
  LoopRunners& operator=(const LoopRunners&) = delete;
  // The contexts must be stopped first: lent threads leave when their context stops.
  ~LoopRunners() {
    for (Loop* loop : loops_) loop->owner.store(nullptr);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    spare_cv_.notify_all();
    watchdog_.join();
    // Joined, not merely counted out: a thread's own exit (the thread-local state of the
    // libraries it used) must finish before the process may end.
    std::unordered_map<std::thread::id, std::thread> spares;
    {
      std::lock_guard lock(mutex_);
      spares.swap(spares_);
      ended_.clear();
    }
    for (auto& [id, thread] : spares) thread.join();
  }

  // Runs `loop` on the calling thread until its context stops (the loop's own thread). An
  // exception that escapes a handler of the context is logged and the loop goes on.
  static void RunOwn(Loop& loop, const Log& log) {
    BlockSigpipe();
    t_loop = &loop;
    t_blockingHook = &LendForBlocked;
    loop.runners.fetch_add(1);
    for (;;) {
      try {
        loop.context.run();
        break;
      } catch (...) {
        LogEscaped(log);
      }
    }
    loop.runners.fetch_sub(1);
    t_blockingHook = nullptr;
    t_loop = nullptr;
  }

  // Brackets a handler run inline on a loop's thread. Thread-safe; cheap (two atomic updates
  // and a load).
  void HandlerStarted(Loop& loop) {
    loop.in_handler.fetch_add(1);
    if (watchdog_parked_.load()) {
      std::lock_guard lock(mutex_);
      watchdog_parked_.store(false);
      cv_.notify_one();
    }
  }
  static void HandlerFinished(Loop& loop) {
    loop.finished.fetch_add(1, std::memory_order_relaxed);
    loop.in_handler.fetch_sub(1);
  }

 private:
  // The blocking hook of the network threads: when the calling handler's wait would leave its loop
  // with no free runner, lends the loop a spare now rather than at the watchdog's next ticks.
  static void LendForBlocked() {
    Loop* loop = t_loop;
    if (loop == nullptr || loop->in_handler.load() < loop->runners.load()) return;
    LoopRunners* self = loop->owner.load();
    if (self == nullptr) return;
    std::lock_guard lock(self->mutex_);
    if (!self->stopping_) self->Lend(*loop);
  }

  void Watch() {
    std::unique_lock lock(mutex_);
    int quiet_ticks = 0;
    while (!stopping_) {
      bool any_busy = false;
      for (Loop* loop : loops_) {
        int busy = loop->in_handler.load();
        if (busy > 0) any_busy = true;
        std::uint64_t finished = loop->finished.load(std::memory_order_relaxed);
        // Fewer handlers finished in the tick than there are runners: at least one of them stayed
        // inside a handler all along (with one runner: none finished).
        const int runners = loop->runners.load();
        bool stuck = busy > 0 && busy >= runners &&
                     finished - loop->seen_finished < static_cast<std::uint64_t>(runners);
        if (stuck && loop->busy_last_tick) {
          Lend(*loop);
          stuck = false;
        }
        loop->busy_last_tick = stuck;
        loop->seen_finished = finished;
      }
      quiet_ticks = any_busy ? 0 : quiet_ticks + 1;
      if (quiet_ticks > 100) {  // nothing in a handler for a while: sleep until one starts
        watchdog_parked_.store(true);
        bool busy_now = false;
        for (Loop* loop : loops_) busy_now = busy_now || loop->in_handler.load() > 0;
        if (!busy_now) cv_.wait(lock, [&] { return stopping_ || !watchdog_parked_.load(); });
        watchdog_parked_.store(false);
        quiet_ticks = 0;
        continue;
      }
      cv_.wait_for(lock, kTick);
    }
  }

  static void LogEscaped(const Log& log) {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (log) log("http: exception on a network thread: " + what);
  }

  // Under mutex_: gives `loop` one more runner, from a parked spare thread or a new one.
  void Lend(Loop& loop) {
    loop.runners.fetch_add(1);  // counted now, so that the next tick does not lend again
    assignments_.push_back(&loop);
    if (static_cast<std::size_t>(parked_) >= assignments_.size()) {  // a parked thread per assignment
      // One wake per assignment, not a wake of every parked thread: a woken thread that finds the
      // assignment taken (by a spare coming back from its loop) parks again.
      spare_cv_.notify_one();
      return;
    }
    JoinEnded();
    std::thread spare([this] { Spare(); });  // waits for mutex_, so it is listed before it can end
    auto id = spare.get_id();
    spares_.emplace(id, std::move(spare));
  }

  // Under mutex_: joins the spares that have left Spare() (each needs only its thread exit).
  void JoinEnded() {
    for (auto id : ended_) {
      auto it = spares_.find(id);
      if (it == spares_.end()) continue;
      it->second.join();
      spares_.erase(it);
    }
    ended_.clear();
  }

  void Spare() {
    BlockSigpipe();
    std::unique_lock lock(mutex_);
    for (;;) {
      if (assignments_.empty()) {
        if (stopping_ || parked_ >= keep_parked_) break;
        ++parked_;
        spare_cv_.wait(lock, [&] { return stopping_ || !assignments_.empty(); });
        --parked_;
        if (assignments_.empty()) break;
      }
      Loop* loop = assignments_.front();
      assignments_.pop_front();
      lock.unlock();
      Help(*loop);
      lock.lock();
    }
    ended_.push_back(std::this_thread::get_id());
  }

  // Runs `loop` beside its blocked runners until another of them is free or the context stops.
  void Help(Loop& loop) {
    t_loop = &loop;
    t_blockingHook = &LendForBlocked;
    while (!loop.context.stopped()) {
      try {
        loop.context.run_one_for(std::chrono::milliseconds(20));
      } catch (...) {
        LogEscaped(log_);
      }
      if (loop.runners.load() - loop.in_handler.load() >= 2) break;  // another runner is free
    }
    loop.runners.fetch_sub(1);
    t_blockingHook = nullptr;
    t_loop = nullptr;
  }

  std::vector<Loop*> loops_;
  int keep_parked_;
  Log log_;
  std::mutex mutex_;
  std::condition_variable cv_;        // the watchdog's
  std::condition_variable spare_cv_;  // parked spare threads'
  std::atomic<bool> watchdog_parked_{false};
  std::deque<Loop*> assignments_;
  int parked_ = 0;
  std::unordered_map<std::thread::id, std::thread> spares_;  // every spare not yet joined
  std::vector<std::thread::id> ended_;                       // spares that left Spare()
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace tarnwick::http::detail
