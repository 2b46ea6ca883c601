/*
 * Tests who may read or write a resource and how the records behind those rights are stored,
 * moved, removed and looked up. The decision tests build a Permission in place and ask it about
 * the four callers below. Those on PermissionTest work on the fixture's data directory with the
 * users bob and ann, because a record's owner must be a stored user, and compare what Get returns
 * with the text in the store. The last of them run lookups on several threads while one thread
 * changes the records.
 */
#include "permission/permission.h"

#include "data/datastore.h"
#include "setting/data_dir_fixture.h"
#include "setting/setting.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::permission {
namespace {

namespace json = boost::json;

// A resource that is nothing but its ID.
class Res final : public Permitter {
 public:
  explicit Res(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  // Looks the record up by ID on each call. The type is written with its namespace because this
  // method's name hides it inside the class.
  Result<permission::Permission> Permission() override { return Get(*this); }

 private:
  std::string id_;
};

// An empty optional stands for a caller who is not signed in. In the others, the second member
// marks an administrator.
const std::optional<Requester> kPublic;
const std::optional<Requester> kBob = Requester{"bob", false};
const std::optional<Requester> kAnn = Requester{"ann", false};
const std::optional<Requester> kAdmin = Requester{"root", true};

class PermissionTest : public testing::DataDirTest {
 protected:
  // The base class sets up first; the users are written to the store after that. Without them,
  // each record owned by bob or ann would be refused.
  void SetUp() override {
    DataDirTest::SetUp();
    addUser("bob");
    addUser("ann");
  }
  static void addUser(const std::string& name) {
    auto users = data::OpenCoreDS(data::kUserDS);
    ASSERT_TRUE(users.has_value());
    ASSERT_TRUE(users->Put(name, json::object{{"name", name}}).has_value());
  }
  // Reads the raw text past Get, so a lookup that changes the store can be noticed. An error comes
  // back in angle brackets, such as "<Value not found>", which cannot be mistaken for a JSON
  // record.
  static std::string stored(const std::string& id) {
    auto ds = data::OpenCoreDS(data::kPermissionDS);
    EXPECT_TRUE(ds.has_value());
    auto text = ds->GetText(id);
    return text ? *text : "<" + text.error().Text() + ">";
  }
};

// Rights do not add up. An anonymous caller gets Public, the owner Private and any other user
// Friend; an administrator gets the admin right where one is set, and Friend on bob's file, which
// has none.
TEST(PermissionDecision, EachCallerIsJudgedOnExactlyOneRight) {
  struct Case {
    const char* what;
    Permission prm;
    std::optional<Requester> who;
    bool read, write;
  };
  // Rights not named are blank. So bob, owning a record with Public and Friend "rw" but no
  // Private, can do nothing. In the case without an owner, the caller's empty name equals the
  // empty Owner and still does not count as ownership.
  const Case cases[] = {
      {"public read, anonymous", {.Owner = "bob", .Public = "r"}, kPublic, true, false},
      {"public read does not reach a signed-in user", {.Owner = "bob", .Public = "r"}, kAnn, false, false},
      {"friend rights for another user", {.Owner = "bob", .Friend = "rw"}, kAnn, true, true},
      {"friend rights are not the public's", {.Owner = "bob", .Friend = "rw"}, kPublic, false, false},
      {"owner on private", {.Owner = "bob", .Friend = "rw", .Private = "r"}, kBob, true, false},
      {"owner with empty private has nothing",
       {.Owner = "bob", .Public = "rw", .Friend = "rw"},
       kBob,
       false,
       false},
      {"administrator on a user's file is a friend",
       {.Owner = "bob", .Friend = "r", .Private = "rw"},
       kAdmin,
       true,
       false},
      {"administrator right of a fixed record", {.Friend = "r", .admin = "w"}, kAdmin, false, true},
      {"administrator right does not reach other users", {.Friend = "r", .admin = "rw"}, kAnn, true, false},
      {"no owner: nobody is the owner", {.Friend = "", .Private = "rw"}, Requester{"", false}, false, false},
      {"write only", {.Owner = "bob", .Private = "w"}, kBob, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.prm.CanRead(c.who), c.read) << c.what;
    EXPECT_EQ(c.prm.CanWrite(c.who), c.write) << c.what;
  }
}

TEST(PermissionDecision, ValidRights) {
  for (const char* ok : {"", "r", "w", "rw"}) EXPECT_TRUE(Valid(ok)) << ok;
  // The test is exact: order, case and spaces matter. Set accepts "R" because it turns rights into
  // lower case before checking them.
  for (const char* bad : {"wr", "R", "rwx", "x", " r", "rr"}) EXPECT_FALSE(Valid(bad)) << bad;
}

TEST_F(PermissionTest, SetLowerCasesValidatesAndStoresWithoutTheAdministratorRight) {
  Res res("file/a.txt");
  ASSERT_TRUE(Set(res, {.Owner = "bob", .Public = "R", .Private = "RW", .admin = "rw"}).has_value());
  // Comparing the text also fixes the order of the names, and that blank rights and the
  // administrator right are left out of the stored record.
  EXPECT_EQ(stored("file/a.txt"), R"({"owner":"bob","public":"r","private":"rw"})");
  auto got = Get(res);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Permission{.Owner = "bob", .Public = "r", .Private = "rw"}));

  struct Case {
    Permission prm;
    const char* message;
  };
  // Only the first fault is reported, in the order Private, Friend, Public, owner. The first case
  // has three bad rights and names Private; the second has two and names Friend. A blank owner is
  // refused just like an unknown one.
  const Case failures[] = {
      {{.Owner = "bob", .Public = "x", .Friend = "x", .Private = "wr"},
       "Invalid Private permission. Value must be blank, r, w, or rw"},
      {{.Owner = "bob", .Public = "x", .Friend = "rwx"},
       "Invalid Friend permission. Value must be blank, r, w, or rw"},
      {{.Owner = "bob", .Public = "wr"}, "Invalid Public permission. Value must be blank, r, w, or rw"},
      {{.Owner = "nobody", .Private = "rw"}, "Set permission failed because owner isn't a valid user."},
      {{.Private = "rw"}, "Set permission failed because owner isn't a valid user."},
  };
  for (const auto& c : failures) {
    auto st = Set(res, c.prm);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_TRUE(IsFail(st.error()));
    EXPECT_EQ(st.error().Text(), c.message);
    // The error carries the refused record. A blank owner is left out of it, so the pointer is
    // null in the last case and is compared as an empty string.
    const auto* owner = st.error().Data().as_object().if_contains("owner");
    EXPECT_EQ(owner ? std::string(owner->as_string()) : "", c.prm.Owner) << "the record is the data";
  }
  EXPECT_EQ(stored("file/a.txt"), R"({"owner":"bob","public":"r","private":"rw"})")
      << "failures store nothing";
}

TEST_F(PermissionTest, SetAllStoresEveryRecordOrNone) {
  ASSERT_TRUE(SetAll({"application/x/a", "application/x/b"}, {.Owner = "bob", .Friend = "R", .Private = "rw"})
                  .has_value());
  EXPECT_EQ(stored("application/x/a"), R"({"owner":"bob","friend":"r","private":"rw"})");
  EXPECT_EQ(stored("application/x/b"), R"({"owner":"bob","friend":"r","private":"rw"})");
  auto unknownOwner = SetAll({"application/x/a", "application/x/c"}, {.Owner = "nobody", .Private = "rw"});
  ASSERT_FALSE(unknownOwner.has_value());
  EXPECT_EQ(unknownOwner.error().Text(), "Set permission failed because owner isn't a valid user.");
  // The first ID is good and only the second is refused. The final check on application/x/c shows
  // that neither this call nor the one before stored its good half.
  auto emptyID = SetAll({"application/x/c", ""}, {.Owner = "ann", .Private = "rw"});
  ASSERT_FALSE(emptyID.has_value());
  EXPECT_EQ(emptyID.error().Text(), "Invalid resource id");
  EXPECT_EQ(stored("application/x/a"), R"({"owner":"bob","friend":"r","private":"rw"})");
  EXPECT_EQ(stored("application/x/c"), "<Value not found>");
}

TEST_F(PermissionTest, EveryOperationNeedsAnID) {
  Res none("");
  EXPECT_EQ(Get(none).error().Text(), "Invalid resource id");
  EXPECT_EQ(Set(none, {.Owner = "bob"}).error().Text(), "Invalid resource id");
  EXPECT_EQ(Delete(none).error().Text(), "Invalid resource id");
  EXPECT_FALSE(IsFail(Get(none).error())) << "a server error, not a client failure";
}

TEST_F(PermissionTest, OrphansAreInvisibleOrAdoptedByTheConfiguredOwner) {
  Res orphan("file/copied-by-hand.txt");
  auto got = Get(orphan);
  ASSERT_TRUE(got.has_value());
  // With no owner configured, a missing record is not an error: Get gives a blank Permission,
  // which grants nothing, and writes nothing to the store.
  EXPECT_EQ(*got, Permission{});
  EXPECT_FALSE(got->CanRead(kBob));
  EXPECT_FALSE(got->CanRead(kPublic));
  EXPECT_EQ(stored(orphan.ID()), "<Value not found>");

  // From here on a lookup can write: Get gives the orphan a record owned by ann and stores it.
  ASSERT_TRUE(setting::Set("OrphanedPermissionOwner", json::value("ann")).has_value());
  got = Get(orphan);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Permission{.Owner = "ann", .Private = "rw"}));
  EXPECT_EQ(stored(orphan.ID()), R"({"owner":"ann","private":"rw"})");

  // Adoption goes through the same owner check as Set, so a configured name that is no user makes
  // Get fail. It takes a second resource to see this, as the first one now has a record.
  ASSERT_TRUE(setting::Set("OrphanedPermissionOwner", json::value("ghost")).has_value());
  Res other("file/other.txt");
  EXPECT_EQ(Get(other).error().Text(), "Set permission failed because owner isn't a valid user.");
}

TEST_F(PermissionTest, DeleteAndMove) {
  Res from("file/a"), to("file/b");
  ASSERT_TRUE(Set(from, {.Owner = "bob", .Friend = "r", .Private = "rw"}).has_value());
  // The record moves unchanged: it is stored under the new ID and gone from the old one.
  ASSERT_TRUE(Move(from, to).has_value());
  EXPECT_EQ(stored("file/a"), "<Value not found>");
  EXPECT_EQ(stored("file/b"), R"({"owner":"bob","friend":"r","private":"rw"})");

  ASSERT_TRUE(Delete(to).has_value());
  EXPECT_EQ(stored("file/b"), "<Value not found>");
  EXPECT_TRUE(Delete(to).has_value()) << "deleting an absent record is not an error";

  // Moving an orphan stores the orphan record, which names no user.
  EXPECT_EQ(Move(Res("file/none"), to).error().Text(),
            "Set permission failed because owner isn't a valid user.");
}

TEST_F(PermissionTest, GetUnderReadsTheRecordsOfAFoldersChildrenInOneWalk) {
  // Neighbours that share the folder's name as a prefix, entries deeper down, names the JSON writer
  // escapes, and a child without a record must each come out right.
  const Permission ann{.Owner = "ann", .Private = "rw"};
  // "file/a/" is 7 characters long, so id[7] is the first letter of a child's name. Only
  // file/a/x.txt has an x there and gets Friend "r", which tells its record from its neighbours'.
  for (const char* id : {"file/a/x.txt", "file/a/<b>&\"q\".txt", "file/a/sub", "file/a/sub/deep.txt",
                         "file/ab/x.txt", "file/a.txt", "file/a0"})
    ASSERT_TRUE(
        Set(Res(id), {.Owner = "bob", .Friend = id[7] == 'x' ? "r" : "", .Private = "rw"}).has_value())
        << id;
  // Gives the subfolder another owner than the entry below it, so an answer taken from
  // file/a/sub/deep.txt would show.
  ASSERT_TRUE(Set(Res("file/a/sub"), ann).has_value());

  // The same ID asked twice is answered for each.
  std::vector<std::string> ids{"file/a/x.txt", "file/a/<b>&\"q\".txt", "file/a/sub", "file/a/orphan",
                               "file/a/x.txt"};
  // GetUnder reports by index into ids and says nothing about IDs it found no record for. Those
  // slots stay empty, which keeps them apart from a record with blank rights.
  auto under = [&](std::string_view folder, std::size_t maxWalk) {
    std::vector<std::optional<Permission>> got(ids.size());
    Status walked = GetUnder(folder, ids, maxWalk, [&](std::size_t i, Permission prm) {
      EXPECT_FALSE(got[i].has_value()) << "each record once";
      got[i] = std::move(prm);
    });
    EXPECT_TRUE(walked.has_value()) << walked.error().Text();
    return got;
  };
  auto got = under("file/a", 100);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // A lookup of its own is the yardstick. It succeeds for the orphan too, with a blank
    // Permission, while the walk leaves that slot empty.
    auto single = Get(Res(ids[i]));
    ASSERT_TRUE(single.has_value());
    if (ids[i] == "file/a/orphan") {
      EXPECT_FALSE(got[i].has_value()) << "an orphan is left to Get";
    } else {
      ASSERT_TRUE(got[i].has_value());
      EXPECT_EQ(*got[i], *single) << "the same record as a lookup of its own";
    }
  }
  EXPECT_EQ(*got[2], ann);

  // A walk that gives up early leaves the rest to single lookups rather than guessing.
  auto partial = under("file/a", 1);
  // With a limit of 1, one of the five slots is filled. Running into the limit is no error, since
  // under() expects success each time.
  EXPECT_EQ(std::count_if(partial.begin(), partial.end(), [](const auto& r) { return r.has_value(); }), 1);
  EXPECT_FALSE(under("file/none", 100)[0].has_value());
}

// Lookups are answered from each thread's copies of the records it read. Readers racing a writer
// (records changed, removed and stored again) must all end on the writer's last record.
TEST_F(PermissionTest, ReadersRacingAWriterEndOnItsLastRecord) {
  Res res("file/race.txt");
  constexpr int kReaders = 4;
  const Permission last{.Owner = "bob", .Public = "r", .Friend = "rw", .Private = "rw"};
  std::atomic<bool> written{false};
  std::barrier started(kReaders + 1);
  // Each reader writes only its own slot and the slots are read after the join, so no lock is
  // needed.
  std::array<Permission, kReaders> seenLast;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // The barrier counts the four readers and the writer, so no record changes before all the
      // readers are running.
      started.arrive_and_wait();
      while (!written.load()) (void)Get(res);
      // written is set after the last Set, so this lookup starts when the final record is already
      // stored; an older one here means a stale copy was used. If Get fails, the slot stays blank
      // and the comparison fails too.
      auto got = Get(res);
      if (got) seenLast[static_cast<std::size_t>(i)] = *got;
    });
  }
  started.arrive_and_wait();
  const char* rights[] = {"", "r", "w", "rw"};
  for (int round = 0; round < 24; ++round) {
    // Rounds 4, 9, 14 and 19 remove the record and the others store it with changing Friend
    // rights, so readers meet both a missing record and a replaced one.
    if (round % 5 == 4) {
      ASSERT_TRUE(Delete(res).has_value());
    } else {
      ASSERT_TRUE(Set(res, {.Owner = "bob", .Friend = rights[round % 4], .Private = "rw"}).has_value());
    }
  }
  // The last record is the only one with a Public right, so no record from the rounds can pass for
  // it.
  ASSERT_TRUE(Set(res, last).has_value());
  written = true;
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(seenLast[static_cast<std::size_t>(i)], last) << "reader " << i;
}

// Threads that keep running between changes, as the server's do: every change made on one thread,
// through any of the writes (a record stored, made private, removed with its file, several stored at
// once, a snapshot put back, the whole file replaced by a restore) is seen by the next lookup of
// every other thread, including a thread that had found no record.
TEST_F(PermissionTest, EveryChangeIsSeenAtOnceOnEveryThread) {
  constexpr int kThreads = 3;
  Res file("file/shared.txt"), other("file/other.txt");
  struct Seen {
    Permission file, other;
  };
  // Plain memory shared without a lock. The barrier orders the access: threads write between its
  // two passes, and the main thread reads after the second.
  std::array<Seen, kThreads> seen;
  std::function<void()> step;  // set by the main thread between the phases
  std::atomic<bool> done{false};
  std::barrier phase(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        phase.arrive_and_wait();  // the change is made
        // Tested right after the first pass, so the main thread can end the loop by setting done
        // and arriving once more.
        if (done.load()) return;
        auto f = Get(file);
        auto o = Get(other);
        // A failed lookup is given an owner that no record has, so it cannot pass for the blank
        // Permission of a missing record.
        seen[static_cast<std::size_t>(i)] = {f ? *f : Permission{.Owner = "<error>"},
                                             o ? *o : Permission{.Owner = "<error>"}};
        phase.arrive_and_wait();  // looked up
      }
    });
  }
  // Makes a change here, then checks what each thread's next lookup gives.
  auto expectEverywhere = [&](const char* what, const Permission& fileWant, const Permission& otherWant) {
    // The first arrival lets the threads look up the change just made; the second waits until all
    // of them have filled their slots.
    phase.arrive_and_wait();
    phase.arrive_and_wait();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(seen[static_cast<std::size_t>(i)].file, fileWant) << what << ", thread " << i;
      EXPECT_EQ(seen[static_cast<std::size_t>(i)].other, otherWant) << what << ", thread " << i;
    }
  };
  const Permission open{.Owner = "bob", .Public = "r", .Private = "rw"};
  const Permission closed{.Owner = "bob", .Private = "rw"};
  const Permission ann{.Owner = "ann", .Friend = "r", .Private = "rw"};

  // Makes each thread look up both IDs while no record exists, so the next step shows that a
  // remembered miss gives way to a new record.
  expectEverywhere("no records yet", {}, {});
  ASSERT_TRUE(Set(file, open).has_value());
  expectEverywhere("a record stored", open, {});
  ASSERT_TRUE(Set(file, closed).has_value());
  expectEverywhere("the file made private", closed, {});

  // Two copies of the same state, in which the file is closed and the other has no record. This
  // one covers the two IDs and is used by PutBack; the saved file holds the whole store and is
  // used by Replace.
  auto snapshot = Stored({file.ID(), other.ID()});
  ASSERT_TRUE(snapshot.has_value());
  const std::string saved = (dir_ / "saved.ds").string();
  ASSERT_TRUE(data::CopySnapshot(data::kPermissionDS, saved, 0600).has_value());

  ASSERT_TRUE(SetAll({file.ID(), other.ID()}, ann).has_value());
  expectEverywhere("both stored at once", ann, ann);
  EXPECT_TRUE(PutBack(*snapshot).empty());
  // Putting back undoes both kinds of change made by SetAll: the file gets its old record again,
  // and the other loses the one it did not have before.
  expectEverywhere("the snapshot put back", closed, {});
  EXPECT_EQ(stored(other.ID()), "<Value not found>") << "a record absent in the snapshot is removed";

  ASSERT_TRUE(Delete(file).has_value());
  expectEverywhere("the record removed with its file", {}, {});

  // The threads have just found no record for the file. Replacing the whole store writes no single
  // record, yet the next lookup must find the restored one.
  ASSERT_TRUE(data::Replace(data::kPermissionDS, saved).has_value());
  expectEverywhere("the file replaced by a restore", closed, {});

  // Must be set before arriving: the threads read it as soon as the barrier opens, and would
  // otherwise wait at the second pass for good.
  done = true;
  phase.arrive_and_wait();
  for (auto& t : threads) t.join();
}

TEST(PermissionDerived, RecordsForPropertiesDropAndNewDatastores) {
  Permission open{.Owner = "bob", .Public = "rw", .Friend = "rw", .Private = "", .admin = "r"};
  // Properties can be seen by those who may read the resource as friends, but changed by the owner
  // alone. Public is cleared, Friend "rw" shrinks to "r" and "w" to blank, and Private becomes
  // "rw" even where it was blank.
  EXPECT_EQ(Properties(open),
            (Permission{.Owner = "bob", .Public = "", .Friend = "r", .Private = "rw", .admin = "r"}));
  EXPECT_EQ(Properties({.Owner = "bob", .Friend = "w"}), (Permission{.Owner = "bob", .Private = "rw"}));
  // Works like Properties but keeps the read part of Public as well: "rw" becomes "r", and "w"
  // leaves nothing.
  EXPECT_EQ(DatastoreDrop(open),
            (Permission{.Owner = "bob", .Public = "r", .Friend = "r", .Private = "rw", .admin = "r"}));
  EXPECT_EQ(DatastoreDrop({.Owner = "bob", .Public = "w", .Friend = "w"}),
            (Permission{.Owner = "bob", .Private = "rw"}));
  EXPECT_EQ(DatastoreNewDefault("ann"), (Permission{.Owner = "ann", .Private = "rw"}));
}

TEST(PermissionFixed, TheServersOwnAPIs) {
  struct Case {
    const char* api;
    Permission prm;
    // read/write for: public, a user, an administrator
    bool pubR, pubW, userR, userW, adminR, adminW;
  };
  // bob's tokens are closed to ann and to the administrator alike. The log can be read by an
  // administrator but written by nobody in the table.
  const Case cases[] = {
      {"sessions", SessionAPI(), false, false, true, true, true, true},
      {"tokens of another caller", TokenAPI("bob"), false, false, false, false, false, false},
      {"users", UsersAPI(), false, false, true, false, true, true},
      {"settings", SettingsAPI(), false, false, true, false, true, true},
      {"log", LogAPI(), false, false, false, false, true, false},
      {"backups", BackupsAPI(), false, false, false, false, true, true},
      {"installed applications", InstalledApplicationsAPI(), false, false, true, false, true, true},
      {"available applications", AvailableApplicationsAPI(), false, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.prm.CanRead(kPublic), c.pubR) << c.api;
    EXPECT_EQ(c.prm.CanWrite(kPublic), c.pubW) << c.api;
    EXPECT_EQ(c.prm.CanRead(kAnn), c.userR) << c.api;
    EXPECT_EQ(c.prm.CanWrite(kAnn), c.userW) << c.api;
    EXPECT_EQ(c.prm.CanRead(kAdmin), c.adminR) << c.api;
    EXPECT_EQ(c.prm.CanWrite(kAdmin), c.adminW) << c.api;
  }
  EXPECT_TRUE(TokenAPI("bob").CanWrite(kBob)) << "each caller on their own tokens";
  // Fixed hands out the record it was given. Its ID is empty, which Get, Set and Delete refuse, so
  // its rights do not come from a stored record.
  Fixed api(UsersAPI());
  EXPECT_EQ(api.ID(), "");
  EXPECT_EQ(*api.Permission(), UsersAPI());
}

}  // namespace
}  // namespace tarnwick::permission
