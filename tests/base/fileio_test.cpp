/*
 * Checks whole-file reads and writes, folder syncs, and FlushGroup, which lets concurrent callers
 * share one flush per key. The FlushGroup tests pass in a fake flush that records or blocks, then
 * compare what callers got with the flushes that ran. The rule under test is that a caller may
 * only take the result of a flush that began after its call.
 */
#include "base/fileio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(FileIO, WritesAndReadsWholeFiles) {
  // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // real path.
  char name[] = "/tmp/tw-fileio-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string big(300000, 'x');
  ASSERT_TRUE(WriteAll(fd, big));
  // Writes over bytes 1 and 2 and does not insert, so the file starts with "xabx" and keeps its
  // length.
  ASSERT_TRUE(PwriteAll(fd, "ab", 1));
  auto whole = ReadWholeFile(name);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), big.size());
  EXPECT_EQ(whole->substr(0, 4), "xabx");
  ::close(fd);
  ::unlink(name);
  auto gone = ReadWholeFile(name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(gone.error().Text(), std::string("open ") + name + ": No such file or directory");
  EXPECT_FALSE(WriteAll(-1, "x", "write nowhere"));
}

TEST(FileIO, SyncsFoldersAndNamesTheOneThatFails) {
  EXPECT_TRUE(SyncFolder("/tmp"));
  EXPECT_TRUE(SyncFolder("")) << "the current folder";
  auto missing = SyncFolder("/tmp/tw-fileio-no-such-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open /tmp/tw-fileio-no-such-folder: No such file or directory");
  char name[] = "/tmp/tw-fileio-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The path exists but is a regular file, so the sync must fail when it opens it as a folder.
  auto notFolder = SyncFolder(name);
  ::unlink(name);
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().Text(), std::string("open ") + name + ": Not a directory");
}

// One flush as the fake flush saw it, on a clock that every step of the test ticks.
struct FlushSeen {
  std::string key;
  std::uint64_t begin, end;
  bool failed;
  std::string text;
};

// Twelve threads make 40 calls each on two keys while a shared clock orders the events. Afterwards
// each call must be matched by a flush of its key that lies wholly between its call and its return
// and ended the same way.
TEST(FlushGroup, EveryCallerWaitsForAFlushThatBeganAfterItAndGetsItsResult) {
  std::atomic<std::uint64_t> clock{0};
  std::mutex mu;
  std::vector<FlushSeen> flushes;
  std::atomic<int> running[2] = {0, 0};
  std::atomic<bool> overlapped{false};
  FlushGroup group([&](const std::string& key) -> Status {
    std::atomic<int>& here = running[key == "a" ? 0 : 1];
    // A count that was not zero means that another flush of this key is still running.
    if (here.fetch_add(1) != 0) overlapped = true;
    std::uint64_t begin = ++clock;
    // Yielding stretches the flush, so that other threads get a chance to call in the middle of
    // it.
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    std::uint64_t end = ++clock;
    here.fetch_sub(1);
    // Guards the list, since flushes of the two keys may run at the same time. The index read
    // under the lock makes each text unique, such as "a 4".
    std::lock_guard lock(mu);
    std::size_t n = flushes.size();
    // Most flushes fail, each with its own text, so a caller's result names the flush it came from.
    bool failed = n % 3 != 0;
    std::string text = key + " " + std::to_string(n);
    flushes.push_back({key, begin, end, failed, text});
    if (failed) return Error(text);
    return Ok();
  });

  struct Call {
    std::string key;
    std::uint64_t called, returned;
    Status result;
  };
  constexpr int kThreads = 12, kCalls = 40;
  std::vector<std::vector<Call>> calls(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Call c;
        // About a third of the calls go to "b": thread 1 makes two calls to "a", then one to "b".
        c.key = (t + i) % 3 == 0 ? "b" : "a";
        // Each tick is a distinct number, taken before the call and again after it returns, so the
        // strict comparisons below have no ties.
        c.called = ++clock;
        c.result = group.Flush(c.key);
        c.returned = ++clock;
        // Each thread appends only to its own list, and the outer vector is already at full size,
        // so no lock is needed.
        calls[t].push_back(std::move(c));
      }
    });
  }
  // After the joins, flushes and calls can be read without the lock.
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped) << "two flushes of one key ran at once";
  std::size_t total = 0;
  for (const auto& perThread : calls) {
    for (const Call& c : perThread) {
      ++total;
      auto covers = [&](const FlushSeen& f) {
        return f.key == c.key && c.called < f.begin && f.end < c.returned;
      };
      bool found = false;
      for (const FlushSeen& f : flushes) {
        if (!covers(f)) continue;
        // A success needs a covering flush that succeeded; a failure needs one with the very same
        // text.
        if (c.result ? !f.failed : (f.failed && f.text == c.result.error().Text())) found = true;
      }
      EXPECT_TRUE(found) << "a call to " << c.key << " returned "
                         << (c.result ? std::string("ok") : c.result.error().Text())
                         << " without a flush that began after it and ended so";
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kCalls));
  // Sharing can only lower the number of flushes, never raise it above one per call.
  EXPECT_LE(flushes.size(), total);
  EXPECT_EQ(group.Callers("a") + group.Callers("b"), 0u);
}

TEST(FlushGroup, CallersWhoArriveDuringAFlushShareTheNextAndItsError) {
  const Error diskGone("fsync: input/output error");
  // The first latch tells the test that the first flush is running; the second keeps it running
  // until the late callers have arrived.
  std::latch firstBegan(1), releaseFirst(1);
  std::atomic<int> flushesOfA{0};
  FlushGroup group([&](const std::string& key) -> Status {
    if (key != "a") return Ok();
    int n = ++flushesOfA;
    if (n == 1) {
      firstBegan.count_down();
      releaseFirst.wait();
      return Ok();
    }
    return diskGone;
  });

  Status first;
  std::thread firstCaller([&] { first = group.Flush("a"); });
  firstBegan.wait();
  // Another key is not held up by this one's flush.
  EXPECT_TRUE(group.Flush("b"));

  constexpr int kLate = 8;
  std::vector<Status> late(kLate);
  std::vector<std::thread> lateCallers;
  for (int i = 0; i < kLate; ++i) lateCallers.emplace_back([&, i] { late[i] = group.Flush("a"); });
  while (group.Callers("a") != kLate + 1) std::this_thread::yield();
  // Released only once the group counts nine callers of "a", the first and eight late ones. A
  // thread that came later could miss the second flush and cause a third.
  releaseFirst.count_down();
  firstCaller.join();
  for (auto& th : lateCallers) th.join();

  EXPECT_TRUE(first) << "the first flush succeeded";
  EXPECT_EQ(flushesOfA.load(), 2) << "everyone who arrived during the first flush shares the second";
  for (const Status& s : late) {
    ASSERT_FALSE(s) << "the second flush's error reaches every caller it covered";
    EXPECT_TRUE(IsEqual(s.error(), diskGone));
  }
}

TEST(FlushGroup, AFlushThatThrowsStillEndsSoTheNextCallerIsNotStuck) {
  // A plain int is enough, as the calls follow one another on one thread.
  int calls = 0;
  FlushGroup group([&](const std::string&) -> Status {
    if (++calls == 1) throw std::runtime_error("fault");
    return Ok();
  });
  EXPECT_THROW((void)group.Flush("a"), std::runtime_error);
  // The exception must not leave the caller counted or the flush marked as running, or the next
  // call would wait forever.
  EXPECT_EQ(group.Callers("a"), 0u);
  EXPECT_TRUE(group.Flush("a"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarnwick
