// One-shot timers served by a single thread.
//
// A `Timer` fires its callback once, on the queue's thread, when its deadline passes. Re-arming a
// pending timer with a later deadline is one atomic exchange and takes no lock, so a timer can be
// re-armed on every operation of a busy caller. Callbacks run one after the other on the queue's
// thread: they should be short, and must not destroy the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tarnwick::data::store {

class TimerQueue;

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Arms the timer to fire `after` from now (read from the coarse clock, so up to one kernel tick
  // early). True when it was pending (so it will now fire at the new
  // time instead), false when it had fired, been stopped or never been armed. Thread-safe.
  bool Reset(Duration after);
  // Disarms the timer; true when it was pending. A callback already running is not waited for.
  bool Stop();
  bool Pending() const noexcept { return deadline_.load() != kIdle; }

 private:
  friend class TimerQueue;
  static constexpr std::int64_t kIdle = 0;

  Timer(TimerQueue& queue, std::function<void()> callback) : queue_(queue), callback_(std::move(callback)) {}

  TimerQueue& queue_;
  const std::function<void()> callback_;
  // Nanoseconds of the steady clock at which the timer fires; kIdle when not pending.
  std::atomic<std::int64_t> deadline_{kIdle};
  // The deadline of this timer's one live queue entry, or kIdle; guarded by the queue's mutex.
  std::int64_t queued_ = kIdle;
};

class TimerQueue {
 public:
  TimerQueue();
  // Stops the thread; pending timers never fire. Timers must not be re-armed afterwards.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // A new timer, not armed. The timer must not outlive the queue.
  std::shared_ptr<Timer> NewTimer(std::function<void()> callback);

  // The process-wide queue (created on first use, never destroyed).
  static TimerQueue& Shared();

 private:
  friend class Timer;
  struct Entry {
    std::int64_t deadline;
    std::shared_ptr<Timer> timer;
    bool operator>(const Entry& other) const { return deadline > other.deadline; }
  };

  static std::int64_t Now();
  // Makes sure the timer has a queue entry at or before `deadline`.
  void Schedule(const std::shared_ptr<Timer>& timer, std::int64_t deadline);
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::data::store
