#include "data/store/timer_queue.h"

#include <time.h>

namespace tarnwick::data::store {

namespace {

// The steady clock as the kernel's last tick saw it: a few nanoseconds to read where the exact clock
// takes tens, and behind it by at most one tick (a few milliseconds), so a deadline set from it comes
// at most that much early.
std::int64_t coarseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

bool Timer::Reset(Duration after) {
  std::int64_t next = coarseNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  if (next <= kIdle) next = kIdle + 1;
  // Within one tick of the coarse clock every re-arm asks for the same deadline: reading it leaves
  // the timer's cache line shared between the threads of a busy file, where writing it would not.
  if (deadline_.load(std::memory_order_relaxed) == next) return true;
  const std::int64_t old = deadline_.exchange(next);
  // A pending timer already has a queue entry at or before its old deadline; the queue's thread moves
  // that entry on when it finds the deadline later. Only an earlier deadline needs a new entry.
  if (old == kIdle || next < old) queue_.Schedule(shared_from_this(), next);
  return old != kIdle;
}

bool Timer::Stop() {
  return deadline_.exchange(kIdle) != kIdle;
}

TimerQueue::TimerQueue() : thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::shared_ptr<Timer> TimerQueue::NewTimer(std::function<void()> callback) {
  return std::shared_ptr<Timer>(new Timer(*this, std::move(callback)));
}

TimerQueue& TimerQueue::Shared() {
  // Never destroyed: timers of process-wide objects may still be armed while the process exits.
  static TimerQueue* const queue = new TimerQueue();
  return *queue;
}

std::int64_t TimerQueue::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TimerQueue::Schedule(const std::shared_ptr<Timer>& timer, std::int64_t deadline) {
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    if (timer->queued_ != Timer::kIdle && timer->queued_ <= deadline) return;
    earliest = entries_.empty() || deadline < entries_.top().deadline;
    entries_.push({deadline, timer});
    timer->queued_ = deadline;  // an entry with another deadline is now stale
  }
  if (earliest) wake_.notify_one();
}

void TimerQueue::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const std::int64_t now = Now();
    if (entries_.top().deadline > now) {
      wake_.wait_until(
          lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(entries_.top().deadline)));
      continue;
    }
    Entry entry = entries_.top();
    entries_.pop();
    Timer& timer = *entry.timer;
    if (entry.deadline != timer.queued_) continue;
    timer.queued_ = Timer::kIdle;
    std::int64_t deadline = timer.deadline_.load();
    bool fire = false;
    while (deadline != Timer::kIdle) {
      if (deadline > now) {  // re-armed since this entry was made
        entries_.push({deadline, entry.timer});
        timer.queued_ = deadline;
        break;
      }
      if (timer.deadline_.compare_exchange_weak(deadline, Timer::kIdle)) {
        fire = true;
        break;
      }
    }
    if (fire) {
      lock.unlock();
      timer.callback_();
      entry.timer.reset();
      lock.lock();
    }
  }
}

}  // namespace tarnwick::data::store
