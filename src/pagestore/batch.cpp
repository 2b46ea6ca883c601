// Batches: the write functions of concurrent callers run in one writable transaction.
#include "pagestore/internal.h"

#include <fmt/format.h>

#include <exception>

namespace tarnwick::pagestore {

// A batch of concurrent Batch calls, run in one writable transaction by the caller that started it.
struct BatchCall {
  DB::TxFunc fn;
  bool done = false;
  bool solo = false;
  Status result;
  std::exception_ptr raised;
};

struct BatchRun {
  std::vector<BatchCall*> calls;
  bool full = false;
  std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable cv;
};

Status DB::Batch(TxFunc fn) {
  Impl& d = *impl_;
  // A caller that holds a read transaction runs alone: in a batch run by another thread, a commit that
  // grows the mapping would wait for that reader while the caller waits for the batch.
  if (d.holdsReader()) return Update(fn);
  BatchCall call{std::move(fn)};
  std::shared_ptr<BatchRun> run;
  bool leader = false;
  {
    std::unique_lock lock(d.batchMu);
    if (!d.batch || static_cast<int>(d.batch->calls.size()) >= d.options.MaxBatchSize) {
      d.batch = std::make_shared<BatchRun>();
      d.batch->deadline = std::chrono::steady_clock::now() + d.options.MaxBatchDelay;
      leader = true;
    }
    run = d.batch;
    run->calls.push_back(&call);
    if (static_cast<int>(run->calls.size()) >= d.options.MaxBatchSize) {
      run->full = true;
      d.batchFull.notify_all();
    }
    if (leader) {
      // The caller that started the batch runs it when it fills up or its delay has passed.
      d.batchFull.wait_until(lock, run->deadline, [&] { return run->full; });
      if (d.batch == run) d.batch = nullptr;
    }
  }
  if (leader) {
    auto deliver = [&](BatchCall* c, bool solo, Status result, std::exception_ptr raised) {
      std::lock_guard lock(run->mu);
      c->solo = solo;
      c->result = std::move(result);
      c->raised = std::move(raised);
      c->done = true;
      run->cv.notify_all();
    };
    std::vector<BatchCall*> calls;
    {
      std::lock_guard lock(d.batchMu);
      calls = run->calls;  // no call joins a batch once it is no longer the one being filled
    }
    while (!calls.empty()) {
      std::size_t failed = calls.size();
      Status result;
      std::exception_ptr raised;
      try {
        result = Update([&](Tx& tx) -> Status {
          for (std::size_t i = 0; i < calls.size(); ++i) {
            Status r;
            try {
              r = calls[i]->fn(tx);
            } catch (const std::exception& e) {
              r = Error(fmt::format("panic: {}", e.what()));
            } catch (...) {
              r = Error("panic: unknown");
            }
            if (!r) {
              failed = i;
              return r;
            }
          }
          return Ok();
        });
      } catch (...) {
        raised = std::current_exception();
      }
      if (failed < calls.size() && !raised) {
        BatchCall* c = calls[failed];
        calls[failed] = calls.back();
        calls.pop_back();
        deliver(c, true, Ok(), nullptr);
        continue;
      }
      for (BatchCall* c : calls) deliver(c, false, result, raised);
      break;
    }
  }
  {
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return call.done; });
  }
  if (call.raised) std::rethrow_exception(call.raised);
  if (call.solo) return Update(call.fn);
  return call.result;
}

}  // namespace tarnwick::pagestore
