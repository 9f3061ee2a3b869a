// verivozi_fault_test.cpp: disk faults beneath the page codec.
//
// A VFS of the test's own sits between the codec and the system's VFS and counts every read,
// write, sync, truncate and lock of every file (database, journal, scratch files). One run of
// a keyed workload (transactions of inserts, an index build whose sorter spills to scratch
// files, a rolled-back transaction, VACUUM, a last update) is repeated with the Nth call of
// one kind failing, for every N up to the number of such calls a clean run makes (or an even
// spread of them), and once for one call more than that. After each run: the failure reached the
// caller, the file reopens with its passphrase, passes integrity_check and holds exactly the rows
// of the transactions whose COMMIT returned success.
//
// One kind fails only page writes of the database file, also without syncs and in each journal
// mode, and the test VFS watches from below that no journal is finalised (deleted, truncated,
// its header rewritten) while a page of the database holds a failed write that nothing has
// written again since: the failure must stop the commit.
//
// QK_FAULT_SAMPLES is the number of N tried per kind (default 24, so the suite spends seconds
// here); 0 tries every N. Syncs are counted and failed but never reach the disk: no test here cuts
// the power, so a real flush would only cost time.
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "verivozi/verivozi_int.h"
#include "verivozi/vz_test_util.h"

namespace {

// kDbWrite: page writes of the main database only, counted apart.
enum FaultKind { kRead, kWrite, kSync, kTruncate, kLock, kDbWrite };

// What the test VFS does: fail call number nth (1-based, counted over all files) of kind, with
// rc; persistent: that call and every later one of the kind; shortWrite: the failing write
// puts the first half of its bytes on disk before it reports rc.
struct FaultPlan {
  FaultKind kind = kRead;
  int rc = SQLITE_OK;
  bool persistent = false;
  bool shortWrite = false;
  long nth = 0;  // 0: nothing fails, the calls are only counted
  long seen = 0;
  long fired = 0;
  std::string where;   // the first failed call: file kind, offset, length
  int step = -1;       // the workload step running (-1: opening or closing)
  int firedStep = -2;  // the step during which the first failure happened
  int firedFlags = 0;  // and the open flags, offset and length of that call
  sqlite3_int64 firedOffset = -1;
  int firedLength = 0;
};
// gMu guards the plan, the counts and the watch below: the VFS below the codec may be called
// from more than one thread.
std::mutex gMu;
FaultPlan gPlan;
long gCalls[kDbWrite + 1];  // calls of each kind while the plan counts (nth 0)

// Offsets of database pages whose last write failed (a repair writes them again or truncates
// them away), and the first journal finalisation seen while the file held one. A failed write
// past the end of the file left nothing there until the file grows over it.
std::set<sqlite3_int64> gFailedPages;
sqlite3_file *gDbLower;  // the open database file below the test VFS, or null
std::string gEarlyFinalise;

// The file object: ours first, the lower file right behind it.
struct FaultFile {
  sqlite3_file base;
  int flags; /* the open flags: which kind of file */
};
sqlite3_file *lowerFile(sqlite3_file *f) { return (sqlite3_file *)(((FaultFile *)f) + 1); }
sqlite3_vfs *gBelow;  // the system's VFS

// 0 to go on with the real call, else the code to report. REQUIRES: gMu.
int faultCheckOne(FaultKind k, sqlite3_file *f, sqlite3_int64 iOfst, int n) {
  if (gPlan.nth == 0) ++gCalls[k];
  if (gPlan.kind != k || gPlan.nth == 0) return 0;
  ++gPlan.seen;
  if (gPlan.seen == gPlan.nth || (gPlan.persistent && gPlan.seen > gPlan.nth)) {
    if (gPlan.fired++ == 0) {
      gPlan.firedStep = gPlan.step;
      gPlan.firedFlags = ((FaultFile *)f)->flags;
      gPlan.firedOffset = iOfst;
      gPlan.firedLength = n;
      gPlan.where = "file flags " + std::to_string(((FaultFile *)f)->flags) + " offset " +
                    std::to_string(iOfst) + " length " + std::to_string(n);
    }
    return gPlan.rc;
  }
  return 0;
}

bool isMainDb(sqlite3_file *f) { return (((FaultFile *)f)->flags & SQLITE_OPEN_MAIN_DB) != 0; }
bool isJournal(sqlite3_file *f) {
  return (((FaultFile *)f)->flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
}

int faultCheck(FaultKind k, sqlite3_file *f, sqlite3_int64 iOfst = 0, int n = 0) {
  std::lock_guard<std::mutex> lock(gMu);
  return faultCheckOne(k, f, iOfst, n);
}

// A journal finalisation (or a new transaction's header) reached the disk: it must not while a
// database page holds a failed write. REQUIRES: gMu.
void noteFinalise(const std::string &what) {
  if (gFailedPages.empty() || !gEarlyFinalise.empty() || !gDbLower) return;
  sqlite3_int64 size = 0;
  if (gDbLower->pMethods->xFileSize(gDbLower, &size) != SQLITE_OK) return;
  if (*gFailedPages.begin() < size) {
    gEarlyFinalise = what + " while the page at offset " + std::to_string(*gFailedPages.begin()) +
                     " held a failed write";
  }
}

int fClose(sqlite3_file *f) {
  sqlite3_file *l = lowerFile(f);
  {
    std::lock_guard<std::mutex> lock(gMu);
    if (gDbLower == l) gDbLower = nullptr;
  }
  return l->pMethods ? l->pMethods->xClose(l) : SQLITE_OK;
}
int fRead(sqlite3_file *f, void *z, int n, sqlite3_int64 o) {
  if (int rc = faultCheck(kRead, f, o, n)) return rc;
  return lowerFile(f)->pMethods->xRead(lowerFile(f), z, n, o);
}
int fWrite(sqlite3_file *f, const void *z, int n, sqlite3_int64 o) {
  std::unique_lock<std::mutex> lock(gMu);
  int rc = faultCheckOne(kWrite, f, o, n);
  if (isMainDb(f)) {
    if (rc == 0) rc = faultCheckOne(kDbWrite, f, o, n);
  } else if (isJournal(f) && o == 0) {
    noteFinalise("a journal header write");
  }
  lock.unlock();
  if (rc) {
    if (gPlan.shortWrite && n > 1) lowerFile(f)->pMethods->xWrite(lowerFile(f), z, n / 2, o);
  } else {
    rc = lowerFile(f)->pMethods->xWrite(lowerFile(f), z, n, o);
  }
  if (isMainDb(f)) {
    lock.lock();
    if (rc) {
      gFailedPages.insert(o);
    } else {
      gFailedPages.erase(o);
    }
  }
  return rc;
}
int fTruncate(sqlite3_file *f, sqlite3_int64 size) {
  if (int rc = faultCheck(kTruncate, f, size)) return rc;
  {
    std::lock_guard<std::mutex> lock(gMu);
    if (isJournal(f)) noteFinalise("a journal truncation");
  }
  int rc = lowerFile(f)->pMethods->xTruncate(lowerFile(f), size);
  if (rc == 0 && isMainDb(f)) {
    std::lock_guard<std::mutex> lock(gMu);
    gFailedPages.erase(gFailedPages.lower_bound(size), gFailedPages.end());
  }
  return rc;
}
int fSync(sqlite3_file *f, int flags) {
  // Nothing here cuts the power, so a real flush would only cost time.
  (void)flags;
  return faultCheck(kSync, f);
}
int fFileSize(sqlite3_file *f, sqlite3_int64 *p) {
  return lowerFile(f)->pMethods->xFileSize(lowerFile(f), p);
}
int fLock(sqlite3_file *f, int e) {
  if (int rc = faultCheck(kLock, f, e)) return rc;
  return lowerFile(f)->pMethods->xLock(lowerFile(f), e);
}
int fUnlock(sqlite3_file *f, int e) { return lowerFile(f)->pMethods->xUnlock(lowerFile(f), e); }
int fCheckReserved(sqlite3_file *f, int *p) {
  return lowerFile(f)->pMethods->xCheckReservedLock(lowerFile(f), p);
}
int fFileControl(sqlite3_file *f, int op, void *a) {
  return lowerFile(f)->pMethods->xFileControl(lowerFile(f), op, a);
}
int fSectorSize(sqlite3_file *f) { return lowerFile(f)->pMethods->xSectorSize(lowerFile(f)); }
int fDevice(sqlite3_file *f) {
  return lowerFile(f)->pMethods->xDeviceCharacteristics(lowerFile(f));
}
int fShmMap(sqlite3_file *f, int i, int sz, int b, void volatile **pp) {
  return lowerFile(f)->pMethods->xShmMap(lowerFile(f), i, sz, b, pp);
}
int fShmLock(sqlite3_file *f, int o, int n, int fl) {
  return lowerFile(f)->pMethods->xShmLock(lowerFile(f), o, n, fl);
}
void fShmBarrier(sqlite3_file *f) { lowerFile(f)->pMethods->xShmBarrier(lowerFile(f)); }
int fShmUnmap(sqlite3_file *f, int d) { return lowerFile(f)->pMethods->xShmUnmap(lowerFile(f), d); }
// No mappings: every byte goes through xRead, where the faults are.
int fFetch(sqlite3_file *, sqlite3_int64, int, void **pp) {
  *pp = nullptr;
  return SQLITE_OK;
}
int fUnfetch(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

const sqlite3_io_methods kFaultMethods = {
    3,        fClose,      fRead,          fWrite,       fTruncate,   fSync,   fFileSize,
    fLock,    fUnlock,     fCheckReserved, fFileControl, fSectorSize, fDevice, fShmMap,
    fShmLock, fShmBarrier, fShmUnmap,      fFetch,       fUnfetch};

int fOpen(sqlite3_vfs *, const char *zName, sqlite3_file *f, int flags, int *pOut) {
  sqlite3_file *l = lowerFile(f);
  int rc = gBelow->xOpen(gBelow, zName, l, flags, pOut);
  f->pMethods = rc == SQLITE_OK ? &kFaultMethods : nullptr;
  ((FaultFile *)f)->flags = flags;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB)) {
    std::lock_guard<std::mutex> lock(gMu);
    gDbLower = l;
  }
  return rc;
}
int fDelete(sqlite3_vfs *, const char *z, int s) {
  std::string name = z ? z : "";
  if (name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0) {
    std::lock_guard<std::mutex> lock(gMu);
    noteFinalise("a journal deletion");
  }
  return gBelow->xDelete(gBelow, z, s);
}
int fAccess(sqlite3_vfs *, const char *z, int fl, int *p) {
  return gBelow->xAccess(gBelow, z, fl, p);
}
int fFullPath(sqlite3_vfs *, const char *z, int n, char *o) {
  return gBelow->xFullPathname(gBelow, z, n, o);
}
int fRandomness(sqlite3_vfs *, int n, char *o) { return gBelow->xRandomness(gBelow, n, o); }
int fSleep(sqlite3_vfs *, int us) { return gBelow->xSleep(gBelow, us); }
int fCurrentTime(sqlite3_vfs *, double *t) { return gBelow->xCurrentTime(gBelow, t); }
int fLastError(sqlite3_vfs *, int n, char *z) { return gBelow->xGetLastError(gBelow, n, z); }
int fCurrentTime64(sqlite3_vfs *, sqlite3_int64 *t) { return gBelow->xCurrentTimeInt64(gBelow, t); }

sqlite3_vfs gFaultVfs = {2,
                         0,
                         0,
                         nullptr,
                         "qk-fault",
                         nullptr,
                         fOpen,
                         fDelete,
                         fAccess,
                         fFullPath,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr,
                         fRandomness,
                         fSleep,
                         fCurrentTime,
                         fLastError,
                         fCurrentTime64,
                         nullptr,
                         nullptr,
                         nullptr};

const char kPass[] = "fault injection passphrase";

// Committed content: id -> (v, length of b).
using Rows = std::map<long, std::pair<std::string, long>>;

// One step of the workload: its SQL and what a successful run of it does to the rows.
// quietRollback: the step ends in ROLLBACK, whose playback errors the engine keeps to itself
// (the journal stays hot and the next transaction completes the rollback).
struct Step {
  const char *sql;
  void (*apply)(Rows &);
  bool quietRollback = false;
};

void insertRange(Rows &r, long from, long to, int width) {
  for (long i = from; i <= to; ++i) {
    std::string v = "v" + std::to_string(i);
    v.resize(width > (int)v.size() ? width : v.size(), '.');
    r[i] = {v, i * 7};
  }
}

const Step kWorkload[] = {
    {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL, b BLOB)", [](Rows &) {}},
    {"BEGIN;"
     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<40)"
     " INSERT INTO t SELECT i, substr('v' || i || printf('%.300c', '.'), 1, 300), zeroblob(i*7)"
     " FROM c;"
     "COMMIT",
     [](Rows &r) { insertRange(r, 1, 40, 300); }},
    // Values longer than a page: overflow chains, read back at odd offsets.
    {"BEGIN;"
     "WITH RECURSIVE c(i) AS (SELECT 41 UNION ALL SELECT i+1 FROM c WHERE i<160)"
     " INSERT INTO t SELECT i, substr('v' || i || printf('%.1500c', '.'), 1, 1500), zeroblob(i*7)"
     " FROM c;"
     "COMMIT",
     [](Rows &r) { insertRange(r, 41, 160, 1500); }},
    // With an 8-page cache the sorter writes its runs to scratch files.
    {"CREATE INDEX tv ON t(v, b)", [](Rows &) {}},
    {"BEGIN; DELETE FROM t WHERE id % 3 = 0; UPDATE t SET v = v || 'x' WHERE id < 20;"
     "ROLLBACK",
     [](Rows &) {}, true},
    {"BEGIN; DELETE FROM t WHERE id % 4 = 0; COMMIT",
     [](Rows &r) {
       for (auto it = r.begin(); it != r.end();) it = it->first % 4 == 0 ? r.erase(it) : ++it;
     }},
    {"VACUUM", [](Rows &) {}},
    {"BEGIN; UPDATE t SET v = 'u' || id WHERE id > 100; COMMIT",
     [](Rows &r) {
       for (auto &e : r) {
         if (e.first > 100) e.second.first = "u" + std::to_string(e.first);
       }
     }},
};

// Values of N tried per kind of fault: QK_FAULT_SAMPLES, 0 for every N.
long faultSamples() {
  const char *z = getenv("QK_FAULT_SAMPLES");
  return z && *z ? atol(z) : 24;
}

class VerivoziFaultTest : public vztest::VzTest {
 protected:
  void SetUp() override {
    VzTest::SetUp();
    gBelow = sqlite3_vfs_find("unix");
    ASSERT_NE(gBelow, nullptr);
    gFaultVfs.szOsFile = (int)sizeof(FaultFile) + gBelow->szOsFile;
    gFaultVfs.mxPathname = gBelow->mxPathname;
    previous_ = vzVfsSetLower(&gFaultVfs);
    ASSERT_NE(previous_, nullptr);
  }
  void TearDown() override {
    resetPlan();
    VzTest::TearDown();
    vzVfsSetLower(previous_);
  }

  static void resetPlan() {
    std::lock_guard<std::mutex> lock(gMu);
    gPlan = FaultPlan();
    gFailedPages.clear();
    gEarlyFinalise.clear();
  }

  // Runs the workload on a new file; the rows its acknowledged steps committed. *pFailed: the
  // first failing call's code (SQLITE_OK when every call succeeded), with its text in *pMsg.
  // pragmas: run before the workload (null: the engine's defaults).
  Rows runWorkload(const std::string &file, int *pFailed, std::string *pMsg,
                   const char *pragmas = nullptr) {
    Rows rows;
    *pFailed = SQLITE_OK;
    sqlite3 *db = nullptr;
    int rc = verivozi3_open_v2(path(file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                               nullptr);
    if (db) sqlite3_extended_result_codes(db, 1);
    if (rc == SQLITE_OK) rc = verivozi3_passphrase(db, kPass, 1, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(db, "PRAGMA cache_size=8", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK && pragmas) rc = sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
    for (const Step &s : kWorkload) {
      if (rc != SQLITE_OK) break;
      {
        std::lock_guard<std::mutex> lock(gMu);
        gPlan.step = (int)(&s - kWorkload);
      }
      rc = sqlite3_exec(db, s.sql, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) s.apply(rows);
    }
    {
      std::lock_guard<std::mutex> lock(gMu);
      gPlan.step = -1;
    }
    if (rc != SQLITE_OK) {
      *pMsg = db ? sqlite3_errmsg(db) : "no connection";
      // A transaction the failure left open is not committed.
      if (db && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    int rcClose = sqlite3_close_v2(db);
    *pFailed = rc != SQLITE_OK ? rc : rcClose;
    return rows;
  }

  // Reopens file with the passphrase on a VFS without faults and compares it with expected.
  void checkFile(const std::string &file, const Rows &expected, const std::string &what) {
    {
      std::lock_guard<std::mutex> lock(gMu);
      EXPECT_EQ(gEarlyFinalise, "") << what;
      gPlan.nth = 0;
    }
    sqlite3 *db = openKeyed(file, kPass);
    EXPECT_EQ(vztest::query(db, "PRAGMA integrity_check"), "ok") << what;
    Rows got;
    bool haveTable = false;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = 't'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      haveTable = sqlite3_column_int(st, 0) == 1;
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (haveTable) {
      ASSERT_EQ(
          sqlite3_prepare_v2(db, "SELECT id, v, length(b) FROM t ORDER BY id", -1, &st, nullptr),
          SQLITE_OK)
          << what << ": " << sqlite3_errmsg(db);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        got[sqlite3_column_int64(st, 0)] = {(const char *)sqlite3_column_text(st, 1),
                                            sqlite3_column_int64(st, 2)};
      }
      EXPECT_EQ(rc, SQLITE_DONE) << what << ": " << sqlite3_errmsg(db);
      sqlite3_finalize(st);
    }
    EXPECT_TRUE(got == expected) << what << ": " << got.size() << " rows, expected "
                                 << expected.size();
    close(db);
  }

  sqlite3_vfs *previous_ = nullptr;
};

struct FaultCase {
  const char *name;
  FaultKind kind;
  int rc;
  bool persistent;
  bool shortWrite;
  const char *pragmas = nullptr;  // run before the workload; null: the defaults
};

// Without syncs no call on the database file comes between a commit's page writes and the
// journal's end; the journal modes end it by deleting, truncating or zeroing its header.
const char kNoSync[] = "PRAGMA synchronous=OFF";
const char kNoSyncTruncate[] = "PRAGMA synchronous=OFF; PRAGMA journal_mode=TRUNCATE";
const char kNoSyncPersist[] = "PRAGMA synchronous=OFF; PRAGMA journal_mode=PERSIST";

const FaultCase kCases[] = {
    {"read error", kRead, SQLITE_IOERR_READ, false, false},
    {"write error", kWrite, SQLITE_IOERR_WRITE, false, false},
    {"disk full from then on", kWrite, SQLITE_FULL, true, false},
    {"short write", kWrite, SQLITE_FULL, false, true},
    {"sync error", kSync, SQLITE_IOERR_FSYNC, false, false},
    {"truncate error", kTruncate, SQLITE_IOERR_TRUNCATE, false, false},
    {"lock error", kLock, SQLITE_IOERR_LOCK, false, false},
    // Page writes of the database file alone.
    {"database page write error", kDbWrite, SQLITE_IOERR_WRITE, false, false},
    {"database page short write", kDbWrite, SQLITE_FULL, false, true},
    {"database disk full from then on", kDbWrite, SQLITE_FULL, true, false},
    {"database page write error, no sync", kDbWrite, SQLITE_IOERR_WRITE, false, false, kNoSync},
    {"database page short write, no sync", kDbWrite, SQLITE_FULL, false, true, kNoSync},
    {"write error, no sync", kWrite, SQLITE_IOERR_WRITE, false, false, kNoSync},
    {"database page write error, no sync, truncated journal", kDbWrite, SQLITE_IOERR_WRITE, false,
     false, kNoSyncTruncate},
    {"database page write error, no sync, persistent journal", kDbWrite, SQLITE_IOERR_WRITE, false,
     false, kNoSyncPersist},
};

TEST_F(VerivoziFaultTest, WorkloadWithoutFaultsCommitsEverything) {
  resetPlan();
  int failed = -1;
  std::string msg;
  Rows rows = runWorkload("clean.db", &failed, &msg);
  ASSERT_EQ(failed, SQLITE_OK) << msg;
  EXPECT_EQ(rows.size(), 120u);  // 160 rows less the 40 multiples of 4
  checkFile("clean.db", rows, "no fault");
}

TEST_F(VerivoziFaultTest, EveryNthCallFailingLeavesTheCommittedRows) {
  int failed = -1;
  std::string msg;
  // How many calls of each kind one run makes, per setting of the pragmas.
  std::map<std::string, std::vector<long>> countsBySetting;
  auto countsFor = [&](const char *pragmas) -> const std::vector<long> & {
    std::vector<long> &counts = countsBySetting[pragmas ? pragmas : ""];
    if (!counts.empty()) return counts;
    resetPlan();
    for (long &c : gCalls) c = 0;
    runWorkload("count.db", &failed, &msg, pragmas);
    EXPECT_EQ(failed, SQLITE_OK) << msg;
    std::lock_guard<std::mutex> lock(gMu);
    counts.assign(gCalls, gCalls + kDbWrite + 1);
    printf(
        "calls per run (%s): %ld reads, %ld writes (%ld of database pages), %ld syncs, %ld "
        "truncates, %ld locks\n",
        pragmas ? pragmas : "defaults", counts[kRead], counts[kWrite], counts[kDbWrite],
        counts[kSync], counts[kTruncate], counts[kLock]);
    std::remove(path("count.db").c_str());
    std::remove(path("count.db-journal").c_str());
    return counts;
  };
  const long samples = faultSamples();
  for (size_t ci = 0; ci < sizeof(kCases) / sizeof(kCases[0]); ++ci) {
    const FaultCase &c = kCases[ci];
    const long total = countsFor(c.pragmas)[c.kind];
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_GT(total, 0) << c.name << ": the workload makes no call of this kind";
    // Every N, or an even spread over the calls with the first and the last among them;
    // total + 1 must then pass untouched.
    std::vector<long> ns;
    if (samples <= 0 || samples >= total) {
      for (long n = 1; n <= total; ++n) ns.push_back(n);
    } else {
      for (long i = 0; i < samples; ++i) ns.push_back(1 + i * (total - 1) / (samples - 1));
    }
    ns.push_back(total + 1);
    for (long n : ns) {
      resetPlan();
      {
        std::lock_guard<std::mutex> lock(gMu);
        gPlan.kind = c.kind;
        gPlan.rc = c.rc;
        gPlan.persistent = c.persistent;
        gPlan.shortWrite = c.shortWrite;
        gPlan.nth = n;
      }
      std::string file = "c" + std::to_string(ci) + "-" + std::to_string(n) + ".db";
      std::string what =
          std::string(c.name) + " at call " + std::to_string(n) + " of " + std::to_string(total);
      Rows rows = runWorkload(file, &failed, &msg, c.pragmas);
      if (gPlan.fired == 0) {
        EXPECT_EQ(n, total + 1) << what << ": the run made fewer calls than the count";
        EXPECT_EQ(failed, SQLITE_OK) << what << ": " << msg;
      } else if (failed == SQLITE_OK) {
        // While the passphrase is applied to a file the engine found empty, the codec reads
        // the 24 header bytes once more and takes a failure as "no pages yet", which the
        // engine's own read has just shown.
        bool keyingNewFile = gPlan.firedStep == -1 && c.kind == kRead &&
                             (gPlan.firedFlags & SQLITE_OPEN_MAIN_DB) && gPlan.firedOffset == 0 &&
                             gPlan.firedLength == 24;
        bool quiet =
            keyingNewFile || (gPlan.firedStep >= 0 && kWorkload[gPlan.firedStep].quietRollback);
        EXPECT_TRUE(quiet) << what << ", step " << gPlan.firedStep
                           << ": the fault never reached the caller (" << gPlan.where << ")";
      } else {
        int primary = failed & 0xff;
        EXPECT_TRUE(primary == SQLITE_IOERR || primary == SQLITE_FULL)
            << what << ", step " << gPlan.firedStep << ": " << failed << " " << msg << " ("
            << gPlan.where << ")";
      }
      checkFile(file, rows, what);
      if (::testing::Test::HasFailure()) return;  // the first failing N says enough
      std::remove(path(file).c_str());
      std::remove(path(file + "-journal").c_str());
    }
  }
}

}  // namespace
