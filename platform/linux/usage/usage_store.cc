/*
 * Keeps day figures in an SQLite file, one row for each day, uid and application. Opening sets the
 * journal mode, checks the whole file and brings its schema up to date. At any of these steps a
 * damaged file, or one with a newer schema, is renamed aside by startAfresh, which then calls
 * openFile again on the empty path. A batch is added in one transaction, and a query sums the rows
 * over its days. SQLite's own locking is off for the connection, so the caller must let one thread
 * in at a time.
 */
#include "platform/linux/usage/usage_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace tey {

namespace {

// Each step takes the schema from its index to the next version; a new release adds a step.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the day figures.
    "CREATE TABLE usage_days ("
    " day INTEGER NOT NULL, uid INTEGER NOT NULL, app TEXT NOT NULL,"
    " seconds INTEGER NOT NULL DEFAULT 0, bytes_in INTEGER NOT NULL DEFAULT 0,"
    " bytes_out INTEGER NOT NULL DEFAULT 0, connections INTEGER NOT NULL DEFAULT 0,"
    " refused INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (day, uid, app)) WITHOUT ROWID;",
};
// A step added without raising kSchemaVersion, or the reverse, does not compile; migrate uses the
// version as an index into this array.
static_assert(std::size(kMigrations) == UsageStore::kSchemaVersion);

bool damaged(int code) {
  // Extended codes keep the primary one in the low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A statement, finalized when it goes.
class Statement {
 public:
  // When the SQL cannot be prepared, stmt_ stays null and code_ says why, so callers look at
  // code() before they step. Finalizing null does nothing.
  Statement(sqlite3* db, const char* sql) {
    code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int code() const { return code_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

Failure sqliteFailure(sqlite3* db, const std::string& what, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // Only a failed open carries the system's errno; other failures get 0.
  return {what + ": " + message + " (" + std::to_string(code) + ")",
          (code & 0xff) == SQLITE_CANTOPEN ? sqlite3_system_errno(db) : 0};
}

std::int64_t asInt(std::uint64_t value) {
  // SQLite's integers are signed, so a larger count is held at INT64_MAX; a plain cast would store
  // it as negative.
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

}  // namespace

std::variant<std::unique_ptr<UsageStore>, Failure> UsageStore::open(const std::string& path,
                                                                    Say say) {
  std::unique_ptr<UsageStore> store(new UsageStore(path, std::move(say)));
  if (auto failure = store->openFile()) return *failure;
  return store;
}

UsageStore::~UsageStore() { close(); }

void UsageStore::close() {
  // The v2 close accepts statements not yet finalized and finishes when the last one goes. It is
  // needed because openFile and migrate call startAfresh while a Statement is still in scope.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::optional<Failure> UsageStore::openFile() {
  close();
  int code =
      sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually gives a handle even when the open fails. Its message is read first, then the
    // handle is closed.
    auto failure = sqliteFailure(db_, "cannot open " + path_, code);
    close();
    return failure;
  }
  // A writer holding the file (a second filter on it) is waited for a moment, not failed on.
  sqlite3_busy_timeout(db_, 2000);
  // WAL with normal syncs: a killed filter loses nothing it committed, a power loss at most the
  // last batches, and a reader never waits for the writer.
  char* error = nullptr;
  code = sqlite3_exec(db_,
                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                      "PRAGMA foreign_keys=OFF;",
                      nullptr, nullptr, &error);
  sqlite3_free(error);
  // Opening does not read the file, so one that is no database shows itself here, at the first
  // statement that does. The message is copied into the reason string before startAfresh closes
  // the handle it belongs to.
  if (damaged(code)) return startAfresh("damaged", sqlite3_errmsg(db_));
  if (code != SQLITE_OK) return sqliteFailure(db_, "cannot set up " + path_, code);
  // The whole file checked once at the start: a damaged page found later would lose a batch.
  {
    Statement check(db_, "PRAGMA quick_check;");
    if (damaged(check.code())) return startAfresh("damaged", sqlite3_errmsg(db_));
    code = check.code() == SQLITE_OK ? sqlite3_step(check.get()) : check.code();
    if (damaged(code)) return startAfresh("damaged", sqlite3_errmsg(db_));
    if (code == SQLITE_ROW) {
      const auto* result = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
      // quick_check gives a single row saying ok, or rows that each describe a problem. The first
      // row is enough to decide, and its text becomes the reason.
      if (result && std::string(result) != "ok") return startAfresh("damaged", result);
    } else if (code != SQLITE_DONE) {
      return sqliteFailure(db_, "cannot check " + path_, code);
    }
  }
  return migrate();
}

std::optional<Failure> UsageStore::migrate() {
  // SQLite reports user_version 0 for a new file, so a fresh database runs each step from the
  // first, and one already at kSchemaVersion runs none.
  int version = 0;
  {
    Statement read(db_, "PRAGMA user_version;");
    const int code = read.code() == SQLITE_OK ? sqlite3_step(read.get()) : read.code();
    if (damaged(code)) return startAfresh("damaged", sqlite3_errmsg(db_));
    if (code != SQLITE_ROW) return sqliteFailure(db_, "cannot read the version of " + path_, code);
    version = sqlite3_column_int(read.get(), 0);
  }
  // Steps only go upward, so a file at version 2 read by code that knows 1 cannot be used; it is
  // kept aside under its own label.
  if (version > kSchemaVersion) {
    return startAfresh("newer", "written by a newer release (schema " + std::to_string(version) +
                                    "; this one knows " + std::to_string(kSchemaVersion) + ")");
  }
  for (; version < kSchemaVersion; ++version) {
    // Each step and its version in one transaction: a crash leaves the file at either.
    const std::string step = std::string("BEGIN IMMEDIATE; ") + kMigrations[version] +
                             " PRAGMA user_version=" + std::to_string(version + 1) + "; COMMIT;";
    char* error = nullptr;
    const int code = sqlite3_exec(db_, step.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    if (code != SQLITE_OK) {
      // sqlite3_exec stops at the first statement that fails and leaves the transaction open. If
      // BEGIN itself failed there is nothing to roll back, and that error is ignored.
      sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
      if (damaged(code)) return startAfresh("damaged", sqlite3_errmsg(db_));
      return sqliteFailure(
          db_, "cannot bring " + path_ + " to schema " + std::to_string(version + 1), code);
    }
  }
  return std::nullopt;
}

// Moves the current file out of the way and opens a new one. openFile can call back into this, so
// the count of files set aside also bounds the recursion.
std::optional<Failure> UsageStore::startAfresh(const std::string& why, const std::string& reason) {
  close();
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The reason and the time in seconds tell the copies apart: u.db set aside as newer at second
  // 100 becomes u.db.newer-100.
  const std::string aside = path_ + "." + why + "-" + std::to_string(stamp);
  std::error_code ignored;
  std::filesystem::rename(path_, aside, ignored);
  if (ignored) {
    // Kept before remove overwrites the code. If the rename fails the file is deleted instead, and
    // only a file that is still there afterwards stops the fresh start.
    const int error = ignored.value();
    std::filesystem::remove(path_, ignored);
    if (std::filesystem::exists(path_)) {
      return Failure{"cannot set " + path_ + " aside", error};
    }
  }
  // Its journal holds pages of the old file: never to be applied to the new one.
  for (const char* suffix : {"-wal", "-shm"}) {
    // Renamed to match the copy, because SQLite looks for a journal under the database's name plus
    // the suffix. The remove clears whatever the rename could not move; a file that does not exist
    // is no error.
    std::filesystem::rename(path_ + suffix, aside + suffix, ignored);
    std::filesystem::remove(path_ + suffix, ignored);
  }
  setAside_.push_back(aside);
  if (say_) {
    say_("usage: " + path_ + " is " + (why == "damaged" ? "damaged" : "from a newer release") +
         " (" + reason + "); set aside as " + aside + ", counting starts afresh");
  }
  // The first three files set aside lead to a new open; at the fourth the store gives up rather
  // than go round for ever.
  if (setAside_.size() > 3) return Failure{"cannot start " + path_ + " afresh", 0};
  return openFile();
}

// Adds the batch's figures to those stored, all of them or none. After a failure the caller may
// therefore offer the same batch again without counting part of it twice.
std::optional<Failure> UsageStore::add(const UsageBatch& batch) {
  if (batch.empty()) return std::nullopt;
  const auto attempt = [&]() -> int {
    // Takes the write lock at once, so another writer is met here, before any row is changed.
    int code = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) return code;
    // A row already there is added to, not replaced: 100 stored seconds and 20 in the batch make
    // 120.
    Statement upsert(db_,
                     "INSERT INTO usage_days (day, uid, app, seconds, bytes_in, bytes_out, "
                     "connections, refused) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                     "ON CONFLICT (day, uid, app) DO UPDATE SET "
                     "seconds = seconds + excluded.seconds, "
                     "bytes_in = bytes_in + excluded.bytes_in, "
                     "bytes_out = bytes_out + excluded.bytes_out, "
                     "connections = connections + excluded.connections, "
                     "refused = refused + excluded.refused;");
    code = upsert.code();
    for (auto it = batch.begin(); code == SQLITE_OK && it != batch.end(); ++it) {
      const auto& [key, figures] = *it;
      sqlite3_stmt* s = upsert.get();
      sqlite3_bind_int(s, 1, key.day);
      sqlite3_bind_int64(s, 2, key.uid);
      // SQLITE_STATIC means SQLite does not copy the text. The key lives in batch, which outlasts
      // the step that reads it.
      sqlite3_bind_text(s, 3, key.app.data(), static_cast<int>(key.app.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, 4, asInt(figures.seconds));
      sqlite3_bind_int64(s, 5, asInt(figures.bytesIn));
      sqlite3_bind_int64(s, 6, asInt(figures.bytesOut));
      sqlite3_bind_int64(s, 7, asInt(figures.connections));
      sqlite3_bind_int64(s, 8, asInt(figures.refused));
      code = sqlite3_step(s);
      // DONE is the normal end of an insert; it is turned into OK so that the loop's condition
      // lets the next row through.
      if (code == SQLITE_DONE) code = SQLITE_OK;
      // The statement must be reset before it can be bound and run again. The old values stay
      // bound, but the next row sets all eight.
      sqlite3_reset(s);
    }
    if (code == SQLITE_OK) code = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return code;
  };
  int code = attempt();
  if (damaged(code)) {
    if (auto failure = startAfresh("damaged", sqlite3_errmsg(db_))) return failure;
    // The second try goes to the new, empty file, so this batch survives although the earlier days
    // now lie in the file set aside. There is no third try.
    code = attempt();
  }
  if (code != SQLITE_OK) return sqliteFailure(db_, "cannot write to " + path_, code);
  return std::nullopt;
}

// Deletes the days before first and keeps first itself. The result is the number of rows deleted,
// 0 when none were that old.
std::variant<std::uint64_t, Failure> UsageStore::forgetBefore(LocalDay first) {
  Statement forget(db_, "DELETE FROM usage_days WHERE day < ?1;");
  int code = forget.code();
  if (code == SQLITE_OK) {
    sqlite3_bind_int(forget.get(), 1, first);
    code = sqlite3_step(forget.get());
  }
  if (code != SQLITE_DONE) return sqliteFailure(db_, "cannot forget old days in " + path_, code);
  return static_cast<std::uint64_t>(sqlite3_changes(db_));
}

std::variant<std::vector<UsageRow>, Failure> UsageStore::rows(const UsageQuery& query) {
  // A parameter left unbound is NULL, which switches its condition off: without a uid the rows of
  // every user match, without an app those of every application. The numbered form lets one bound
  // value serve both places. BETWEEN includes both days.
  Statement select(db_,
                   "SELECT app, uid, SUM(seconds), SUM(bytes_in), SUM(bytes_out), "
                   "SUM(connections), SUM(refused) FROM usage_days "
                   "WHERE day BETWEEN ?1 AND ?2 AND (?3 IS NULL OR uid = ?3) "
                   "AND (?4 IS NULL OR app = ?4) GROUP BY app, uid;");
  int code = select.code();
  std::vector<UsageRow> rows;
  if (code == SQLITE_OK) {
    sqlite3_stmt* s = select.get();
    sqlite3_bind_int(s, 1, query.first);
    sqlite3_bind_int(s, 2, query.last);
    if (query.uid) sqlite3_bind_int64(s, 3, *query.uid);
    if (query.app) {
      sqlite3_bind_text(s, 4, query.app->data(), static_cast<int>(query.app->size()),
                        SQLITE_STATIC);
    }
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
      const auto count = [&](int column) {
        return static_cast<std::uint64_t>(
            std::max<sqlite3_int64>(0, sqlite3_column_int64(s, column)));
      };
      const auto* app = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      rows.push_back({app ? app : "",
                      static_cast<std::uint32_t>(sqlite3_column_int64(s, 1)),
                      {count(2), count(3), count(4), count(5), count(6)}});
    }
  }
  // The loop ends on any code but ROW. Only DONE means that all rows were read, so an error midway
  // discards the partial result; a failed prepare comes here too.
  if (code != SQLITE_DONE) return sqliteFailure(db_, "cannot read " + path_, code);
  // Nothing is added here; the rows go through the same merge that the service uses for the
  // pending figures.
  mergeUsageRows(rows, {});
  return rows;
}

}  // namespace tey
