// A fixed set of threads that run posted jobs in order of posting.
//
// Only about `awake_target` threads are kept awake while jobs keep coming: a thread that finishes a
// job takes the next one without sleeping, so a busy server does not pay a wake-up per job, and the
// thread woken is the one that slept last (its stack and caches are warm). When jobs wait while no
// job finishes for kStallAfter (every awake thread is inside a job that blocks: a password hash, a
// slow disk, a timed wait), or wait longer than kLongWait, a watchdog wakes one more thread, up to
// all of them, so that a blocking job never stalls the others.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::http::detail {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kStallAfter{2};
  static constexpr std::chrono::milliseconds kLongWait{20};

  explicit WorkerPool(int threads, int awake_target = 4) {
    if (threads < 1) threads = 1;
    awake_target_ = std::max(1, std::min(awake_target, threads));
    // The threads write to connections themselves: a peer that went away must give EPIPE, not a
    // SIGPIPE that ends the process (sendfile(2) has no MSG_NOSIGNAL).
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    for (int i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
    awake_ = threads;  // each thread counts itself asleep when it first waits
    for (auto& slot : slots_) slot->thread = std::thread([this, s = slot.get()] { Run(*s); });
    watchdog_ = std::thread([this] { Watch(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto& slot : slots_) slot->woken = true;
    }
    for (auto& slot : slots_) slot->cv.notify_one();
    watch_cv_.notify_all();
    for (auto& slot : slots_) slot->thread.join();
    watchdog_.join();
  }

  // Thread-safe.
  void Post(std::function<void()> job) {
    Slot* wake = nullptr;
    bool wake_watchdog = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({std::move(job), Clock::now()});
      // Awake threads between jobs will take it; wake a sleeper only when there are too few.
      if (awake_ - running_ < static_cast<int>(jobs_.size()) && awake_ < awake_target_)
        wake = WakeOneLocked();
      if (watchdog_idle_) {
        watchdog_idle_ = false;
        wake_watchdog = true;
      }
    }
    if (wake) wake->cv.notify_one();
    if (wake_watchdog) watch_cv_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> run;
    Clock::time_point posted;
  };
  struct Slot {
    std::condition_variable cv;
    bool woken = false;
    std::thread thread;
  };

  // The thread that went to sleep last, marked awake; null when all are awake.
  Slot* WakeOneLocked() {
    if (idle_.empty()) return nullptr;
    Slot* s = idle_.back();
    idle_.pop_back();
    s->woken = true;
    ++awake_;
    return s;
  }

  void Run(Slot& self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        --awake_;
        self.woken = false;
        idle_.push_back(&self);
        self.cv.wait(lock, [&] { return self.woken; });  // whoever woke it counted it awake
      }
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job.run();
      job.run = nullptr;  // destroy what the job holds outside the lock
      lock.lock();
      --running_;
      ++finished_;
    }
  }

  void Watch() {
    std::unique_lock lock(mutex_);
    std::uint64_t finished_before = finished_;
    while (!stopping_) {
      if (jobs_.empty() && running_ == 0) {
        watchdog_idle_ = true;
        watch_cv_.wait(lock, [&] { return stopping_ || !watchdog_idle_; });
        finished_before = finished_;
        continue;
      }
      watch_cv_.wait_for(lock, kStallAfter);
      if (jobs_.empty()) continue;
      auto waited = Clock::now() - jobs_.front().posted;
      bool stalled = finished_ == finished_before && waited >= kStallAfter;
      finished_before = finished_;
      if (stalled || waited >= kLongWait) {
        if (Slot* s = WakeOneLocked()) s->cv.notify_one();
      }
    }
  }

  int awake_target_ = 1;
  std::mutex mutex_;
  std::condition_variable watch_cv_;
  std::deque<Job> jobs_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;  // sleeping threads, the last to sleep at the back
  int awake_ = 0;            // threads not asleep, or woken and about to run
  int running_ = 0;          // threads inside a job
  std::uint64_t finished_ = 0;
  bool watchdog_idle_ = false;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace tarnwick::http::detail
