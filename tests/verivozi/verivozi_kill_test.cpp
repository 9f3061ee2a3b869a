// verivozi_kill_test.cpp: commits to a keyed database killed with SIGKILL at random moments.
// A child commits one transaction after another (a row with the next number and some padding,
// a counter row updated, now and then a batch of rows deleted again, so pages are freed and
// reused) and acknowledges every COMMIT that returned success; after each kill a fresh process
// opens the file with the passphrase (rolling back a hot journal when the kill left one), which
// must pass integrity_check and hold the last acknowledged transaction or the one in flight
// (what the previous check saw counts as acknowledged: the next child goes on from it).
//
// QK_DB_KILLS is the number of kills (default 12: a quick look; the soak runs 300);
// QK_KILL_SEED replays the random moments of a failing run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "common/kill_loop.h"
#include "common/scoped_temp_dir.h"
#include "qkcore/verivozi/verivozi3.h"

namespace {

const char kPass[] = "kill loop passphrase";

sqlite3 *openKeyed(const std::string &file) {
  sqlite3 *db = nullptr;
  if (verivozi3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      verivozi3_passphrase(db, kPass, 0, nullptr) != 0) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The first column of the first row of sql as text, or "<error: ...>".
std::string one(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("<error: ") + sqlite3_errmsg(db) + ">";
  } else if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    out = t ? (const char *)t : "NULL";
  } else {
    out = std::string("<error: ") + sqlite3_errmsg(db) + ">";
  }
  sqlite3_finalize(st);
  return out;
}

// The committing child: never returns.
void commitForever(const std::string &file, const std::string &ack, unsigned seed) {
  sqlite3 *db = openKeyed(file);
  if (!db) _exit(3);
  if (sqlite3_exec(db,
                   "PRAGMA cache_size=16;"
                   "CREATE TABLE IF NOT EXISTS t(n INTEGER PRIMARY KEY, pad BLOB);"
                   "CREATE TABLE IF NOT EXISTS c(k INTEGER PRIMARY KEY, last INTEGER);"
                   "INSERT OR IGNORE INTO c VALUES(1, 0);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    _exit(4);
  }
  long n = atol(one(db, "SELECT last FROM c WHERE k = 1").c_str());
  std::mt19937 rng(seed);
  for (;;) {
    ++n;
    // Sometimes a transaction big enough to spill the page cache before its commit.
    int rows = rng() % 8 == 0 ? 60 : 1;
    char sql[512];
    snprintf(sql, sizeof sql,
             "BEGIN;"
             "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<%d)"
             " INSERT INTO t(pad) SELECT randomblob(%u) FROM r;"
             "DELETE FROM t WHERE n IN (SELECT n FROM t ORDER BY random() LIMIT %d);"
             "UPDATE c SET last = %ld WHERE k = 1;"
             "COMMIT",
             rows, (unsigned)(200 + rng() % 3000), rows - 1, n);
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(5);
    qktest::writeAck(ack, n);
  }
}

TEST(VerivoziKillTest, KilledCommitsLeaveTheLastAcknowledgedOrTheNextTransaction) {
  qktest::ScopedTempDir tmp("verivozi_kill");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path(), file = dir + "/kill.db", ack = dir + "/ack";
  const long kills = qktest::envCount("QK_DB_KILLS", 12);
  const unsigned seed = qktest::killSeed();
  SCOPED_TRACE("QK_KILL_SEED=" + std::to_string(seed));
  qktest::KillClock clock(seed, 15000);
  long last = 0;
  for (long round = 0; round < kills && !::testing::Test::HasFailure(); ++round) {
    int status = 0;
    unsigned childSeed = clock.rng()();
    useconds_t delay = clock.next();
    // The last kill waits for a commit acknowledged in its round.
    std::function<bool()> committed;
    if (round == kills - 1) committed = [&] { return qktest::readAck(ack) > last; };
    ASSERT_TRUE(
        qktest::killAfter([&] { commitForever(file, ack, childSeed); }, delay, &status, committed))
        << "round " << round << ": the child ended by itself, status " << status;
    const long acked = qktest::readAck(ack);
    ASSERT_GE(acked, 0) << "round " << round << ": the acknowledgement is unreadable";
    std::string seen = qktest::inFreshProcess([&]() -> std::string {
      sqlite3 *db = openKeyed(file);
      if (!db) return "does not open";
      std::string check = one(db, "PRAGMA integrity_check");
      std::string out = "integrity_check: " + check;
      if (check == "ok") {
        // Killed before the first commit of the schema: nothing yet.
        out = one(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'c'") == "0"
                  ? "0"
                  : one(db, "SELECT coalesce((SELECT last FROM c), 0)");
      }
      sqlite3_close(db);
      return out;
    });
    char *end = nullptr;
    long counter = strtol(seen.c_str(), &end, 10);
    ASSERT_TRUE(!seen.empty() && end && *end == 0) << "round " << round << ": " << seen;
    // The transaction in flight at a kill may have committed unacknowledged, and the next
    // child goes on from it: what is known to be on disk is the larger of the two.
    const long known = acked > last ? acked : last;
    ASSERT_TRUE(counter == known || counter == known + 1)
        << "round " << round << ": the file holds " << counter << ", last acknowledged " << acked
        << ", seen before " << last;
    clock.progressed(counter > last);
    last = counter;
  }
  EXPECT_GT(last, 0) << "no commit ever completed";
  printf("kill loop: %ld kills, %ld commits\n", kills, last);
}

}  // namespace
