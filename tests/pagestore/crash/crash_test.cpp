// Kills a writing child process at random points, hundreds of times, and checks after each kill that
// the file opens, passes the check, and holds exactly the last commit the child reported (or the one
// after it, finished but not yet reported).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "pagestore/crash/store_model.h"
#include "pagestore/db.h"

namespace tarnwick::pagestore::crash {
namespace {

constexpr std::string_view kControl = "ctl";  // holds the number of the last commit
constexpr std::string_view kCommitKey = "commit";
constexpr std::uint64_t kSeed = 20261222;

[[noreturn]] void ChildFail(const std::string& what) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(3);
}

Status ApplyCommit(Tx& tx, const std::vector<Op>& ops, std::uint64_t n) {
  for (const Op& op : ops) {
    Status s = Apply(tx, op);
    if (!s) return s;
  }
  auto ctl = tx.CreateBucketIfNotExists(kControl);
  if (!ctl) return ctl.error();
  return (*ctl)->Put(kCommitKey, std::to_string(n));
}

// The child: commits forever from commit `done` + 1 on, reporting each number on `report_fd` once the
// commit has returned. Every fourth commit is preceded by a transaction of other writes that is
// rolled back, so a crash may also land in a rollback.
[[noreturn]] void RunChild(const std::string& path, Model model, std::uint64_t done, bool no_sync,
                           int report_fd) {
  try {
    Options options;
    options.NoSync = no_sync;
    auto db = DB::Open(path, 0600, options);
    if (!db) ChildFail("open: " + db.error().Text());
    for (std::uint64_t n = done + 1;; ++n) {
      if (n % 4 == 0) {
        Model scratch = model;
        auto junk = NextCommit(kSeed + 1, n, scratch);
        auto tx = (*db)->Begin(true);
        if (!tx) ChildFail("begin: " + tx.error().Text());
        Status s = ApplyCommit(**tx, junk, 0);
        if (!s) ChildFail("junk: " + s.error().Text());
        Status r = (*tx)->Rollback();
        if (!r) ChildFail("rollback: " + r.error().Text());
      }
      auto ops = NextCommit(kSeed, n, model);
      Status s = (*db)->Update([&](Tx& tx) { return ApplyCommit(tx, ops, n); });
      if (!s) ChildFail("commit " + std::to_string(n) + ": " + s.error().Text());
      if (write(report_fd, &n, sizeof n) != sizeof n) ChildFail("report");
    }
  } catch (const std::exception& e) {
    ChildFail(std::string("raised: ") + e.what());
  }
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pagestore-crash-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CrashTest, EveryReportedCommitSurvivesAKill) {
  const std::string path = dir_ + "/store";
  constexpr int kRounds = 300;
  std::mt19937_64 rng(kSeed);
  Model model;  // the contents after commit `committed`
  std::uint64_t committed = 0;
  int kills_mid_commit = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " after commit " + std::to_string(committed));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool no_sync = round % 2 == 1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(path, model, committed, no_sync, fds[1]);
    }
    close(fds[1]);

    // Mostly kill some time after the first report; now and then early, during open or the first commit.
    bool early = rng() % 8 == 0;
    if (!early) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 60'000), 1) << "the child reported nothing";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(early ? rng() % 3000 : rng() % 25000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped by itself (status " << status << "); see its message above";

    std::uint64_t reported = committed, n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    close(fds[0]);

    auto db = DB::Open(path, 0600);
    ASSERT_TRUE(db) << db.error().Text();
    std::uint64_t found = 0;
    Model got;
    std::vector<Error> problems;
    Status s = (*db)->View([&](Tx& tx) -> Status {
      if (Bucket* ctl = tx.Bucket(kControl); ctl != nullptr)
        found = std::stoull(std::string(ctl->Get(kCommitKey)));
      auto read = ReadModel(tx, kControl);
      if (!read) return read.error();
      got = std::move(*read);
      problems = tx.Check();
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
    for (const Error& e : problems) ADD_FAILURE() << "check: " << e.Text();
    ASSERT_TRUE(found == reported || found == reported + 1)
        << "the file holds commit " << found << " but the child reported " << reported;
    if (found == reported + 1) ++kills_mid_commit;
    for (std::uint64_t c = committed + 1; c <= found; ++c) NextCommit(kSeed, c, model);
    committed = found;
    // Empty buckets read back as empty maps; the model keeps them too.
    ASSERT_EQ(Difference(model, got), "");
    ASSERT_TRUE((*db)->Close());
    if (HasFailure()) return;
  }
  // The kills must have landed all over the run, not only between commits.
  EXPECT_GT(committed, static_cast<std::uint64_t>(kRounds));
  RecordProperty("commits", static_cast<int>(committed));
  RecordProperty("kills_between_commit_and_report", kills_mid_commit);
}

}  // namespace
}  // namespace tarnwick::pagestore::crash
