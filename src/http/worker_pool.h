// A fixed set of threads that run posted jobs in order of posting.
//
// Only about `awake_target` threads are kept awake while jobs keep coming: a thread that finishes a
// job takes the next one without sleeping, so a busy server does not pay a wake-up per job. When
// jobs wait longer than kStallAfter (every awake thread is inside a job that blocks: a password
// hash, a slow disk, a timed wait), a watchdog wakes one more thread, up to all of them, so that a
// blocking job never stalls the others for longer than that.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::http::detail {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kStallAfter{2};

  explicit WorkerPool(int threads, int awake_target = 4)
      : awake_target_(std::max(1, std::min(awake_target, std::max(1, threads)))) {
    if (threads < 1) threads = 1;
    // The threads write to connections themselves: a peer that went away must give EPIPE, not a
    // SIGPIPE that ends the process (sendfile(2) has no MSG_NOSIGNAL).
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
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
    }
    cv_.notify_all();
    watch_cv_.notify_all();
    for (auto& t : threads_) t.join();
    watchdog_.join();
  }

  // Thread-safe.
  void Post(std::function<void()> job) {
    bool wake = false, wake_watchdog = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({std::move(job), Clock::now()});
      // Awake threads between jobs will take it; wake a sleeper only when there are too few.
      if (sleeping_ > tickets_ && awake_ - running_ < static_cast<int>(jobs_.size()) &&
          awake_ < awake_target_) {
        wake = true;
        ++tickets_;
        ++awake_;
      }
      if (watchdog_idle_) {
        watchdog_idle_ = false;
        wake_watchdog = true;
      }
    }
    if (wake) cv_.notify_one();
    if (wake_watchdog) watch_cv_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> run;
    Clock::time_point posted;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    ++awake_;
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        --awake_;
        ++sleeping_;
        cv_.wait(lock);
        --sleeping_;
        if (tickets_ > 0) {
          --tickets_;  // woken by Post or the watchdog, which counted this thread awake
        } else {
          ++awake_;  // a spurious or shutdown wake-up
        }
      }
      if (jobs_.empty()) {
        --awake_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job.run();
      job.run = nullptr;  // destroy what the job holds outside the lock
      lock.lock();
      --running_;
    }
  }

  // Wakes one more thread each kStallAfter while the oldest job has waited that long.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (jobs_.empty() && running_ == 0) {
        watchdog_idle_ = true;
        watch_cv_.wait(lock, [&] { return stopping_ || !watchdog_idle_; });
        continue;
      }
      watch_cv_.wait_for(lock, kStallAfter);
      if (!jobs_.empty() && Clock::now() - jobs_.front().posted >= kStallAfter && sleeping_ > tickets_) {
        ++tickets_;
        ++awake_;
        cv_.notify_one();
      }
    }
  }

  const int awake_target_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Job> jobs_;
  int awake_ = 0;     // threads not asleep (or woken and about to run)
  int running_ = 0;   // threads inside a job
  int sleeping_ = 0;  // threads waiting on cv_
  int tickets_ = 0;   // wake-ups sent and not yet taken
  bool watchdog_idle_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread watchdog_;
};

}  // namespace tarnwick::http::detail
