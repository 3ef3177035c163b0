/*
 * Checks the usage ledger against real SQLite files in temporary folders: figures must read back
 * after a reopen, survive a killed writer, and start from nothing when a file is damaged. Most
 * tests share two helpers, one opening a store and collecting what it says, the other summing an
 * application's figures over a span of days. Some go around the store with raw SQLite calls or
 * byte writes, to inspect a file or spoil it. A store has one owner at a time, so each is let go
 * before its path is opened again or handed to the service.
 */
#include "platform/linux/usage/usage_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"
#include "platform/linux/usage/usage_service.h"

namespace tey {
namespace {

using testing::TempDir;

// Returns null after recording a test failure, since ASSERT macros cannot be used in a function
// that returns a value; callers therefore assert the pointer before using it. Without said, the
// store's lines are dropped.
std::unique_ptr<UsageStore> openStore(const std::string& path,
                                      std::vector<std::string>* said = nullptr) {
  auto opened = UsageStore::open(path, [said](const std::string& line) {
    if (said) said->push_back(line);
  });
  if (auto* failure = std::get_if<Failure>(&opened)) {
    ADD_FAILURE() << failure->text();
    return nullptr;
  }
  return std::move(std::get<0>(opened));
}

// Both ends of the span count, so first equal to last asks for a single day. No user is given in
// the query, so the sum runs over the rows of all users; the defaults reach from day 0 to day
// 1048576. A failed query is recorded and gives zero figures.
UsageFigures figuresOf(UsageStore& store, const std::string& app, LocalDay first = 0,
                       LocalDay last = 1 << 20) {
  auto rows = store.rows({first, last, std::nullopt, app});
  if (auto* failure = std::get_if<Failure>(&rows)) {
    ADD_FAILURE() << failure->text();
    return {};
  }
  UsageFigures sum;
  for (const auto& row : std::get<0>(rows)) sum += row.figures;
  return sum;
}

TEST(UsageStore, AddsBatchesToTheDaysAndReadsThemBack) {
  TempDir dir;
  const auto path = (dir.path() / "usage.sqlite").string();
  {
    auto store = openStore(path);
    ASSERT_TRUE(store);
    // A key is application, user, day. The two batches meet on org.a, user 1000, day 100, so that
    // row must grow rather than be replaced: 10+5, 1+1, 2+1, 3+1 and 4+1 give 15, 2, 3, 4, 5.
    ASSERT_FALSE(store->add(
        {{{"org.a", 1000, 100}, {10, 1, 2, 3, 4}}, {{"org.a", 1001, 100}, {1, 0, 0, 0, 0}}}));
    ASSERT_FALSE(store->add(
        {{{"org.a", 1000, 100}, {5, 1, 1, 1, 1}}, {{"org.b", 1000, 101}, {60, 9, 9, 9, 9}}}));
  }
  auto store = openStore(path);
  ASSERT_TRUE(store);
  const auto rows = std::get<0>(store->rows({100, 101, 1000u, std::nullopt}));
  // User 1001 is filtered out, and org.b comes first because its 60 seconds exceed the 15 of
  // org.a.
  EXPECT_EQ(rows, (std::vector<UsageRow>{{"org.b", 1000, {60, 9, 9, 9, 9}},
                                         {"org.a", 1000, {15, 2, 3, 4, 5}}}));
  // With no user filter the one second of user 1001 joins in, making 16. The query for org.b below
  // finds nothing, because its only row is on day 101.
  EXPECT_EQ(figuresOf(*store, "org.a", 100, 100), (UsageFigures{16, 2, 3, 4, 5}));
  EXPECT_EQ(figuresOf(*store, "org.b", 100, 100), UsageFigures{});
  // The file is in WAL mode, at this build's schema.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode;", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), UsageStore::kSchemaVersion);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// A writer killed at a random moment of its writes: the file opens whole, with every batch
// it had committed and at most the one under way lost.
TEST(UsageStore, AWriterKilledDuringAWriteLosesAtMostTheBatchUnderWay) {
  TempDir dir;
  const auto path = (dir.path() / "usage.sqlite").string();
  // The rounds share one file, so each writer after the first opens what a killed one left behind,
  // and the figures keep growing from round to round.
  for (int round = 0; round < 5; ++round) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      auto opened = UsageStore::open(path, {});
      // The child leaves by _exit, so it runs none of the exit handlers or test reporting it
      // inherited by the fork. The codes 2, 3 and 4 tell a failed open, add and pipe write apart
      // in the status the parent prints.
      if (!std::holds_alternative<std::unique_ptr<UsageStore>>(opened)) ::_exit(2);
      auto& store = *std::get<0>(opened);
      // Batches as the filter writes them: many applications, each a second more.
      UsageBatch batch;
      for (int app = 0; app < 200; ++app)
        batch[{"org.app" + std::to_string(app), 1000, 7}] = {1, 1, 1, 0, 0};
      for (std::uint32_t n = 1;; ++n) {
        if (store.add(batch)) ::_exit(3);
        // The number is sent only after add has returned, so each number the parent reads stands
        // for a finished commit.
        if (::write(pipeFds[1], &n, sizeof(n)) != sizeof(n)) ::_exit(4);
      }
    }
    ::close(pipeFds[1]);
    std::uint32_t committed = 0;
    // Killed after a few commits, at a moment that falls anywhere within a write.
    const int wanted = 3 + round * 7;
    // Waits for 3, 10, 17, 24 and 31 commits in the five rounds. The sleep after it, 0 to 1200
    // microseconds, shifts the kill to another point of the writer's loop.
    for (int i = 0; i < wanted; ++i)
      ASSERT_EQ(::read(pipeFds[0], &committed, sizeof(committed)), 4);
    ::usleep(static_cast<useconds_t>(round * 300));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    // Numbers the child sent before it died are still in the pipe. The loop ends at end of file,
    // which comes only because the parent closed its own write end and the child has been reaped.
    std::uint32_t more = 0;
    while (::read(pipeFds[0], &more, sizeof(more)) == 4) committed = more;
    ::close(pipeFds[0]);

    std::vector<std::string> said;
    auto store = openStore(path, &said);
    ASSERT_TRUE(store);
    // An unfinished write is ordinary recovery, not damage, so nothing may be said or set aside.
    // The streamed said.front() is evaluated only when the check fails, so an empty list is not
    // read.
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_TRUE(store->setAside().empty());
    const auto figures = figuresOf(*store, "org.app0");
    static std::uint64_t before = 0;
    // The upper bound is one higher because the kill can fall between a commit and its number:
    // with 5 read in the first round, the file may hold 5 or 6 seconds.
    EXPECT_GE(figures.seconds, before + committed) << "round " << round;
    EXPECT_LE(figures.seconds, before + committed + 1) << "round " << round;
    // Every application's figure moved with the same transactions.
    EXPECT_EQ(figuresOf(*store, "org.app199").seconds, figures.seconds);
    before = figures.seconds;
  }
}

// Writes over bytes in place, behind SQLite's back. The file is opened without truncation, so what
// lies around the span stays as it was.
void overwrite(const std::string& path, std::size_t at, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A file with many pages, checkpointed into the file itself.
void fillStore(const std::string& path) {
  auto store = openStore(path);
  ASSERT_TRUE(store);
  UsageBatch batch;
  for (int app = 0; app < 2000; ++app)
    batch[{"org.app" + std::to_string(app), 1000, 7}] = {1, 1, 1, 0, 0};
  ASSERT_FALSE(store->add(batch));
  // The store is closed before the raw connection checkpoints. Pages still in the write-ahead log
  // would be read in place of those in the main file and hide the damage done there.
  store.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

struct DamageCase {
  const char* name;
  std::function<void(const std::string& path)> damage;
  const char* said;  // what the line says of the file
};

TEST(UsageStore, ADamagedFileIsSetAsideSaidAndAFreshOneStarted) {
  const std::vector<DamageCase> cases = {
      {"not a database at all",
       [](const std::string& path) { std::ofstream(path) << std::string(8192, 'x'); }, "damaged"},
      {"its header overwritten",
       [](const std::string& path) {
         fillStore(path);
         // These are 16 bytes, exactly the length of the signature that begins every SQLite
         // database file.
         overwrite(path, 0, "garbage garbage!");
       },
       "damaged"},
      {"a page of its table overwritten",
       [](const std::string& path) {
         fillStore(path);
         // With pages of 4096 bytes this starts at 12388, 100 bytes into the fourth page, and ends
         // at 15388, before the fifth. The file header stays valid, so the damage must be found by
         // looking past it while opening.
         overwrite(path, 4096 * 3 + 100, std::string(3000, '\xff'));
       },
       "damaged"},
      {"written by a newer release",
       [](const std::string& path) {
         fillStore(path);
         sqlite3* db = nullptr;
         sqlite3_open(path.c_str(), &db);
         // Any version above kSchemaVersion would do. The file itself is sound, which is why the
         // expected line names a newer release and not damage.
         sqlite3_exec(db, "PRAGMA user_version=99;", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "from a newer release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = (dir.path() / "usage.sqlite").string();
    c.damage(path);
    const auto damagedSize = std::filesystem::file_size(path);
    std::vector<std::string> said;
    auto store = openStore(path, &said);
    ASSERT_TRUE(store);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(path + " is " + c.said), std::string::npos) << said[0];
    ASSERT_EQ(store->setAside().size(), 1u);
    const auto& aside = store->setAside()[0];
    EXPECT_NE(said[0].find("set aside as " + aside), std::string::npos) << said[0];
    // Kept as it was, for whoever wants to look.
    EXPECT_EQ(std::filesystem::file_size(aside), damagedSize);
    // The fresh file counts from nothing, and is whole the next time.
    EXPECT_EQ(figuresOf(*store, "org.app0"), UsageFigures{});
    ASSERT_FALSE(store->add({{{"org.a", 1000, 7}, {1, 0, 0, 0, 0}}}));
    // Released first, because assigning straight away would open the second store while the first
    // still held the file.
    store.reset();
    said.clear();
    store = openStore(path, &said);
    ASSERT_TRUE(store);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(figuresOf(*store, "org.a").seconds, 1u);
  }
}

TEST(UsageStore, AFileThatCannotBeHadIsAFailure) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so starting afresh cannot help either
  // and open has to return the failure.
  auto opened = UsageStore::open((dir.path() / "no-such-folder" / "usage.sqlite").string(), {});
  ASSERT_TRUE(std::holds_alternative<Failure>(opened));
  EXPECT_NE(std::get<Failure>(opened).text().find("cannot open"), std::string::npos);
}

TEST(UsageStore, AFileOfNoSchemaIsBroughtToThisOne) {
  TempDir dir;
  const auto path = (dir.path() / "usage.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // A database made outside the store has user_version 0. It must be migrated in place, its
  // foreign table being no sign of damage, so nothing is said.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::vector<std::string> said;
  auto store = openStore(path, &said);
  ASSERT_TRUE(store);
  EXPECT_TRUE(said.empty());
  ASSERT_FALSE(store->add({{{"org.a", 1000, 7}, {1, 0, 0, 0, 0}}}));
  EXPECT_EQ(figuresOf(*store, "org.a").seconds, 1u);
}

// Retention: the service forgets the days past it as it starts (and as each day begins).
TEST(UsageService, ForgetsTheDaysPastItsRetention) {
  for (const int retention : {90, 30, 365}) {
    SCOPED_TRACE(retention);
    TempDir dir;
    const auto path = (dir.path() / "usage.sqlite").string();
    // The test and the service get the same fixed zone, so both place the day boundary at the same
    // moment.
    const auto zones = std::make_shared<FixedZone>(std::chrono::seconds(0));
    const LocalDay today =
        DayClock(bootTimeNow(), RealTimeSource().now(), zones).dayOf(0, bootTimeNow());
    {
      auto store = openStore(path);
      ASSERT_TRUE(store);
      UsageBatch batch;
      for (const int ago : {0, 29, 30, 89, 90, 200, 364, 365}) {
        // The figure is the age plus one, so that today's row holds 1 and can be told from a
        // forgotten row, which reads as 0.
        batch[{"org.a", 1000, today - ago}] = {static_cast<std::uint64_t>(ago) + 1, 0, 0, 0, 0};
      }
      ASSERT_FALSE(store->add(batch));
    }
    UsageServiceOptions options;
    options.path = path;
    options.retentionDays = retention;
    options.zones = zones;
    auto service = UsageService::start(options);
    service->stop();
    auto store = openStore(path);
    ASSERT_TRUE(store);
    for (const int ago : {0, 29, 30, 89, 90, 200, 364, 365}) {
      // Today counts as one of the days kept: a retention of 30 keeps the ages 0 to 29 and forgets
      // 30.
      const bool kept = ago < retention;
      EXPECT_EQ(figuresOf(*store, "org.a", today - ago, today - ago).seconds, kept ? ago + 1u : 0u)
          << ago << " days ago";
    }
  }
}

// What the deciding threads tell reaches the store by the stop, and is seen before it.
TEST(UsageService, CountsWhatTheThreadsTellAndWritesItAtTheStop) {
  TempDir dir;
  const auto path = (dir.path() / "usage.sqlite").string();
  UsageServiceOptions options;
  options.path = path;
  options.writeEvery = std::chrono::hours(1);  // only at the stop
  options.sampleEvery = std::chrono::milliseconds(20);
  auto service = UsageService::start(options);
  {
    // The local handle goes at the end of this block, so the counts have to be reachable without
    // it.
    auto tally = service->tallyForThread();
    tally->opened("org.a", 1000, 0);
    tally->opened("org.a", 1000, 0);
    tally->refused("org.b", 1001, 4);
    tally->second();
  }
  const auto today = service->today(1000);
  // Polls up to 200 times, 10 ms apart, about two seconds in all. Running out is no failure in
  // itself; the check after the loop decides.
  for (int i = 0; i < 200; ++i) {
    const auto rows = std::get<0>(service->rows({today, today, std::nullopt, std::nullopt}));
    if (rows.size() == 2) break;
    ::usleep(10'000);
  }
  // Nothing is due on disk for an hour, so these figures come from what the service still holds.
  // Two opened calls make the fourth figure 2, and user 1001's row is filtered out.
  EXPECT_EQ(std::get<0>(service->rows({today, today, 1000u, std::nullopt})),
            (std::vector<UsageRow>{{"org.a", 1000, {0, 0, 0, 2, 0}}}));
  service->stop();
  auto store = openStore(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(figuresOf(*store, "org.b", today, today), (UsageFigures{0, 0, 0, 0, 4}));
}

}  // namespace
}  // namespace tey
