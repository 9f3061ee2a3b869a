// Journals, scratch files, VACUUM, WAL and copies of keyed databases: no plain page of a keyed
// database on disk, and rolled-back or crashed transactions leave it readable with its key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

const char kPass[] = "journal test passphrase";
// Passed to fill so that rows carry it; finding these bytes in a raw file or in a write means row
// text reached the disk unencrypted.
const char kMarker[] = "PLAIN-MARKER-7f3a";

// Joins the engine's integrity check with the row count, total length and largest value of t, so
// two states can be compared by content even when their files differ byte for byte. It needs a
// table t with a column v.
std::string digest(sqlite3 *db) {
  return query(db, "PRAGMA integrity_check") + "/" +
         query(db, "SELECT count(*) || ':' || sum(length(v)) || ':' || max(v) FROM t");
}

bool contains(const Bytes &hay, const std::string &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Reads a big-endian number, the byte order of SQLite's file formats: 00 00 04 00 gives 1024. Each
// byte becomes unsigned before its shift, since a byte of 0x80 or more shifted by 24 would
// overflow an int. The caller must make sure that i + 3 is inside b.
unsigned be32(const Bytes &b, size_t i) {
  return ((unsigned)b[i] << 24) | ((unsigned)b[i + 1] << 16) | ((unsigned)b[i + 2] << 8) | b[i + 3];
}

using VerivoziJournal = VzTest;

TEST_F(VerivoziJournal, RecordsAreTheEncryptedFileImagesWithTheirChecksums) {
  sqlite3 *db = openKeyed("j.db", kPass, 1);
  ASSERT_EQ(fill(db, 60, kMarker), "");
  close(db);
  // Read after the close and before the next transaction, so this is the state that the journal's
  // page images and the rolled-back file are both measured against.
  Bytes before;
  ASSERT_TRUE(readFile(path("j.db"), &before));

  db = openKeyed("j.db", kPass);
  std::string expect = digest(db);
  // The transaction is left open on purpose: in the default journal mode a commit or rollback
  // would delete the journal before it could be read.
  ASSERT_EQ(exec(db,
                 "BEGIN; UPDATE t SET v = 'new-' || id WHERE id % 3 = 0;"
                 "DELETE FROM t WHERE id > 50;"),
            "");
  Bytes j;
  ASSERT_TRUE(readFile(path("j.db-journal"), &j));
  // 28 bytes is the journal header up to the end of its last field read here, the page size at
  // offset 24.
  ASSERT_GT(j.size(), 28u);
  EXPECT_FALSE(contains(j, kMarker));
  unsigned cksumInit = be32(j, 12), sector = be32(j, 20), P = be32(j, 24);
  ASSERT_EQ(P, 1024u);
  int records = 0;
  bool page1 = false;
  // The header is padded to a whole sector, so records start there. Each is a 4-byte page number,
  // the page image and a 4-byte checksum, 1032 bytes for a 1024-byte page: with 512-byte sectors
  // they start at 512, 1544 and so on. The bound leaves out a record that is cut short.
  for (size_t off = sector; off + 8 + P <= j.size(); off += 8 + P) {
    unsigned pgno = be32(j, off);
    // Pages are numbered from 1, so a zero here means the written records have ended.
    if (pgno == 0) break;
    Bytes image(j.begin() + (long)off + 4, j.begin() + (long)(off + 4 + P));
    // Page n starts at (n - 1) * P, so page 3 is bytes 2048 to 3071 of the file as it was before
    // the transaction.
    Bytes onDisk(before.begin() + (long)((pgno - 1) * P), before.begin() + (long)(pgno * P));
    EXPECT_EQ(image, onDisk) << "page " << pgno;
    unsigned sum = cksumInit;
    // The engine's journal checksum starts from the header's value and adds one byte in 200,
    // counting down from P - 200: for 1024 bytes these are offsets 824, 624, 424, 224 and 24.
    // Taken over the encrypted image, it can be verified by an engine that has no key.
    for (int i = (int)P - 200; i > 0; i -= 200) sum += image[(size_t)i];
    EXPECT_EQ(be32(j, off + 4 + P), sum) << "page " << pgno;
    page1 = page1 || pgno == 1;
    records++;
  }
  EXPECT_GT(records, 3);
  // Page 1 must be among the records so that the comparison above also covers the page that holds
  // the salt.
  EXPECT_TRUE(page1);
  ASSERT_EQ(exec(db, "ROLLBACK"), "");
  EXPECT_EQ(digest(db), expect);
  close(db);
  Bytes after;
  ASSERT_TRUE(readFile(path("j.db"), &after));
  EXPECT_EQ(after, before);  // the journal's images went back unchanged
}

TEST_F(VerivoziJournal, SavepointsAndStatementRollbacksKeepTheDatabaseReadable) {
  sqlite3 *db = openKeyed("s.db", kPass);
  // UNIQUE gives the later UPDATE a way to fail: row 290 is given row 1's value after the rows
  // before it have already been changed.
  ASSERT_EQ(exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)"), "");
  ASSERT_EQ(fill(db, 300, kMarker), "");
  std::string expect = digest(db);
  // With ten cached pages the updates spill into the file before the transaction ends, so undoing
  // them has to read encrypted pages back from the journals. ROLLBACK TO drops the 'b' update and
  // keeps the 'a' one.
  ASSERT_EQ(exec(db,
                 "PRAGMA cache_size=10; BEGIN; UPDATE t SET v = v || 'a'; SAVEPOINT s1;"
                 "UPDATE t SET v = v || 'b'; ROLLBACK TO s1;"),
            "");
  // A statement that fails half way is undone from its statement journal.
  EXPECT_NE(exec(db,
                 "UPDATE t SET v = CASE WHEN id = 290 THEN (SELECT v FROM t WHERE id = 1)"
                 " ELSE v || 'c' END"),
            "");
  // A constraint failure undoes its own statement and leaves the transaction open, so this
  // ROLLBACK still has the 'a' update to undo. It would itself report an error if no transaction
  // were active.
  ASSERT_EQ(exec(db, "ROLLBACK"), "");
  EXPECT_EQ(digest(db), expect);
  close(db);
  // A new connection starts with an empty cache, so this digest comes from the pages on disk.
  db = openKeyed("s.db", kPass);
  EXPECT_EQ(digest(db), expect);
}

TEST_F(VerivoziJournal, EveryJournalModeAndMemoryMappingKeepTheKeyedDatabaseReadable) {
  const char *modes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "OFF"};
  for (const char *mode : modes) {
    std::string name = std::string("m-") + mode + ".db";
    sqlite3 *db = openKeyed(name, kPass);
    // A mapped page would show the engine the file's encrypted bytes, so mapping is asked for to
    // prove that reads still come back decrypted. The cache of five pages makes the engine reread
    // the file often.
    ASSERT_EQ(exec(db, std::string("PRAGMA journal_mode=") + mode +
                           "; PRAGMA mmap_size=1048576;"
                           "PRAGMA cache_size=5;"),
              "");
    ASSERT_EQ(fill(db, 150, kMarker), "");
    std::string expect = digest(db);
    // Without a journal the engine has nothing to roll back from, and the result of ROLLBACK is
    // undefined, so OFF runs only the committed update.
    if (strcmp(mode, "OFF") != 0) {
      ASSERT_EQ(exec(db, "BEGIN; UPDATE t SET v = 'x' || v; DELETE FROM t WHERE id < 50; ROLLBACK"),
                "");
      EXPECT_EQ(digest(db), expect) << mode;
    }
    ASSERT_EQ(exec(db, "BEGIN; UPDATE t SET v = 'y' || v WHERE id % 2; COMMIT"), "");
    // Taken again because the committed update changed the rows; the reopened database is compared
    // with this state.
    expect = digest(db);
    close(db);
    Bytes file;
    ASSERT_TRUE(readFile(path(name), &file));
    // The updates only put letters in front of the old text, so the marker is still in the rows
    // and its absence here comes from encryption.
    EXPECT_FALSE(contains(file, kMarker)) << mode;
    db = openKeyed(name, kPass);
    EXPECT_EQ(digest(db), expect) << mode;
    close(db);
  }
}

// A child changes many pages of a keyed database in one transaction (its small cache spills
// them into the file) and is killed; the hot journal is rolled back at the next open.
void crashInTransaction(VzTest *t, const std::string &file) {
  // The child sends one byte through this pipe once its statements have run, so the parent's kill
  // lands while the transaction is open.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The child opens a connection of its own, because an SQLite connection must not be carried
    // across a fork. The caller has closed its connection before it gets here.
    sqlite3 *c = nullptr;
    if (verivozi3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        verivozi3_passphrase(c, kPass, 0, nullptr) != 0 ||
        sqlite3_exec(c,
                     "PRAGMA cache_size=8; BEGIN; UPDATE t SET v = 'changed-' || id || "
                     "hex(zeroblob(150)); INSERT INTO t(v) SELECT v FROM t;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      // _exit skips the exit handlers and static destructors copied from the parent. The codes 3
      // and 4 tell a failed statement from a failed write to the pipe.
      _exit(3);
    }
    if (write(fds[1], "x", 1) != 1) _exit(4);
    // The loop keeps the connection and its transaction open even if a handled signal makes pause
    // return. SIGKILL cannot be caught, so nothing in the child gets to roll back or delete the
    // journal.
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that exits early gives end of file:
  // poll returns 1, read returns 0 and ready is false, with no wait for the full 20 seconds.
  close(fds[1]);
  struct pollfd p = {fds[0], POLLIN, 0};
  char c = 0;
  bool ready = poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1;
  // Sent even when the child never reported, since waitpid would otherwise block on a child that
  // is still running. The asserts come after the child is reaped and the pipe closed, so a failure
  // leaves neither behind.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(ready) << "child exit status " << WEXITSTATUS(status);
  // Death by signal, and not an exit, confirms that the child did not end its transaction in an
  // orderly way.
  ASSERT_TRUE(WIFSIGNALED(status));
  (void)t;
}

TEST_F(VerivoziJournal, SigkillInALargeTransactionLeavesTheDatabaseReadable) {
  // First reader: the library with the key; the plain engine without one (the journal's images
  // and checksums are those of the file, so it can roll back without the key); the library
  // with a wrong passphrase (it writes the journal's images back as they are, so every page
  // keeps its code under the right key).
  for (const char *first : {"key", "plain", "wrong key"}) {
    SCOPED_TRACE(first);
    // The first letter keeps the three runs apart: kill-k.db, kill-p.db and kill-w.db.
    std::string name = std::string("kill-") + first[0] + ".db";
    sqlite3 *db = openKeyed(name, kPass);
    ASSERT_EQ(fill(db, 400, kMarker), "");
    std::string expect = digest(db);
    close(db);
    Bytes before, during, journal;
    ASSERT_TRUE(readFile(path(name), &before));

    crashInTransaction(this, path(name));
    // Both files must be copied before any connection reads the database, because the first read
    // rolls the journal back and deletes it.
    ASSERT_TRUE(readFile(path(name), &during));
    ASSERT_TRUE(readFile(path(name + "-journal"), &journal));
    // If nothing had spilled, the file would already equal the old one and the rollback below
    // would prove nothing.
    EXPECT_NE(during, before) << "the transaction did not reach the file";
    EXPECT_FALSE(contains(during, kMarker));
    EXPECT_FALSE(contains(journal, kMarker));

    // With the right key there is no separate first reader: the open further down does the
    // rollback itself.
    if (first[0] != 'k') {
      // The plain engine reads no database; under a wrong key page 1 fails its code.
      bool plainReader = first[0] == 'p';
      sqlite3 *p = plainReader ? openPlain(path(name)) : openKeyed(name, "wrong passphrase");
      // The SELECT fails, yet it does the work: the engine rolls a hot journal back when it takes
      // its read lock, before it looks at page 1.
      EXPECT_EQ(query(p, "SELECT count(*) FROM t"),
                plainReader ? "<error: file is not a database>"
                            : "<error: database disk image is malformed>");
      close(p);
      EXPECT_FALSE(std::filesystem::exists(path(name + "-journal")));  // rolled back
      Bytes rolled, plain;
      ASSERT_TRUE(readFile(path(name), &rolled));
      DecodeReport rep;
      std::string err;
      ASSERT_TRUE(decodeImage(rolled, kPass, &plain, &rep, &err)) << err;
      // The codes are checked under the right passphrase, so a page that the wrong key had
      // encrypted again would be listed here.
      EXPECT_EQ(rep.badMacPages.size(), 0u);
    }
    db = openKeyed(name, kPass);
    EXPECT_EQ(digest(db), expect) << "code " << sqlite3_extended_errcode(db);
    close(db);
    Bytes after;
    ASSERT_TRUE(readFile(path(name), &after));
    // Byte equality also covers the length: pages that the transaction appended must have been cut
    // off again.
    EXPECT_EQ(after, before);
  }
}

// ---- Scratch files: everything the engine writes, seen through the system calls -----------

std::mutex gSeenMutex;
std::map<std::string, int> gPlainWrites;  // file kind -> writes that held the marker
std::map<std::string, int> gWrites;       // file kind -> writes
using PwriteFn = ssize_t (*)(int, const void *, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
// The engine's own calls, saved in SetUp. The recorders forward to them, so they must be set
// before a recorder is installed.
PwriteFn gPwrite = nullptr, gPwrite64 = nullptr;
WriteFn gWrite = nullptr;

// Asks Linux which file the descriptor stands for. The link still gives the name after the file is
// unlinked, as in "/tmp/etilqs_ab12 (deleted)", which matters for scratch files; "etilqs_" is
// SQLite's prefix for them. readlink adds no terminating zero, so the length comes from n.
// Whatever matches neither name, a failed lookup included, counts as "database".
std::string fileKind(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  std::string s = n > 0 ? std::string(target, (size_t)n) : "?";
  if (s.find("etilqs_") != std::string::npos) return "temp";
  if (s.find("-journal") != std::string::npos) return "journal";
  return "database";
}

bool gCapture = false;  // keep the bytes of positioned writes to scratch files
// Offset and bytes of each write as handed to the system call, thus after any encryption in the
// layers above.
std::vector<std::pair<off_t, Bytes>> gCaptured;

// Called by each recorder before it forwards the write. The marker is looked for within this one
// buffer. Writes without a position keep the default offset of -1 and are counted but never
// captured.
void note(int fd, const void *buf, size_t n, off_t off = -1) {
  bool hit = memmem(buf, n, kMarker, strlen(kMarker)) != nullptr;
  std::string kind = fileKind(fd);
  std::lock_guard<std::mutex> lock(gSeenMutex);
  gWrites[kind]++;
  if (hit) gPlainWrites[kind]++;
  if (gCapture && off >= 0 && kind == "temp") {
    const unsigned char *b = (const unsigned char *)buf;
    gCaptured.emplace_back(off, Bytes(b, b + n));
  }
}

ssize_t recPwrite(int fd, const void *buf, size_t n, off_t off) {
  note(fd, buf, n, off);
  return gPwrite(fd, buf, n, off);
}
// Kept apart from recPwrite so that each recorder forwards to the call it replaced; which of the
// two the engine uses depends on its build.
ssize_t recPwrite64(int fd, const void *buf, size_t n, off_t off) {
  note(fd, buf, n, off);
  return gPwrite64(fd, buf, n, off);
}
ssize_t recWrite(int fd, const void *buf, size_t n) {
  note(fd, buf, n);
  return gWrite(fd, buf, n);
}

// Swaps the write calls of the engine's unix VFS for recorders that sort writes by file kind and
// look for the marker. They sit at the bottom, so they see what the kernel gets. The call table
// belongs to the whole process, so TearDown has to restore it or later tests would be recorded
// too.
class VerivoziScratch : public VzTest {
 public:
  void SetUp() override {
    VzTest::SetUp();
    unix_ = sqlite3_vfs_find("unix");
    ASSERT_NE(unix_, nullptr);
    gPwrite = (PwriteFn)unix_->xGetSystemCall(unix_, "pwrite");
    gPwrite64 = (PwriteFn)unix_->xGetSystemCall(unix_, "pwrite64");
    gWrite = (WriteFn)unix_->xGetSystemCall(unix_, "write");
    // A call that this build does not have comes back null and is left alone, since its recorder
    // would have nothing to forward to.
    if (gPwrite) unix_->xSetSystemCall(unix_, "pwrite", (sqlite3_syscall_ptr)recPwrite);
    if (gPwrite64) unix_->xSetSystemCall(unix_, "pwrite64", (sqlite3_syscall_ptr)recPwrite64);
    if (gWrite) unix_->xSetSystemCall(unix_, "write", (sqlite3_syscall_ptr)recWrite);
    // The counters are globals and would otherwise still hold the previous test's writes.
    gPlainWrites.clear();
    gWrites.clear();
  }
  void TearDown() override {
    unix_->xSetSystemCall(unix_, nullptr, nullptr);  // every call back to its default
    VzTest::TearDown();
  }
  // Statement journals, a temporary table, a sort that spills, VACUUM, a rollback.
  void workload(sqlite3 *db) {
    // temp_store=FILE keeps temporary tables and sorts out of memory, and the small cache makes
    // them spill, so there are scratch writes to inspect.
    ASSERT_EQ(exec(db,
                   "PRAGMA cache_size=10; PRAGMA temp_store=FILE;"
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)"),
              "");
    ASSERT_EQ(fill(db, 400, kMarker), "");
    // The explicit transactions matter: inside one, an UPDATE that could break UNIQUE half way
    // needs a statement journal, so that it can be undone without the statements before it.
    ASSERT_EQ(exec(db,
                   "BEGIN; UPDATE t SET v = v || 'a'; UPDATE t SET v = v || 'b'; COMMIT;"
                   "BEGIN; UPDATE t SET v = v || 'c'; ROLLBACK;"),
              "");
    // No index serves substr(v, 20), so this order can only come from a sort.
    ASSERT_EQ(query(db, "SELECT count(*) FROM (SELECT v FROM t ORDER BY substr(v, 20) DESC)"),
              "400");
    // VACUUM is refused inside a transaction, so it runs after the ones above have ended. The
    // DELETE removes the odd ids and leaves 200 of the 400 rows.
    ASSERT_EQ(exec(db,
                   "CREATE TEMP TABLE tt AS SELECT * FROM t; DELETE FROM t WHERE id % 2;"
                   "VACUUM;"),
              "");
    ASSERT_EQ(query(db, "SELECT count(*) FROM t"), "200");
  }
  sqlite3_vfs *unix_ = nullptr;
};

TEST_F(VerivoziScratch, NoWriteOfAKeyedDatabaseCarriesPlainText) {
  sqlite3 *db = openKeyed("s.db", kPass);
  workload(db);
  close(db);
  // Taken only after close, which may still write: note locks this same mutex, and the thread
  // would block on itself.
  std::lock_guard<std::mutex> lock(gSeenMutex);
  EXPECT_GT(gWrites["temp"], 0);  // statement journals, sorter runs, VACUUM's copy were written
  EXPECT_GT(gWrites["journal"], 0);
  EXPECT_GT(gWrites["database"], 0);
  // The zeros mean something only because the counts above are positive; a kind that was never
  // written would read as zero too.
  EXPECT_EQ(gPlainWrites["temp"], 0);
  EXPECT_EQ(gPlainWrites["journal"], 0);
  EXPECT_EQ(gPlainWrites["database"], 0);
}

TEST_F(VerivoziScratch, EveryWriteOfAScratchFileHasAKeyStreamOfItsOwn) {
  sqlite3 *db = openKeyed("s.db", kPass);  // scratch files are encrypted while it is open
  ASSERT_EQ(fill(db, 1), "");
  // The default VFS is called directly, without the pager, so the test picks the offsets and
  // lengths itself. The caller provides the file object, szOsFile bytes that must outlive xClose.
  sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
  std::vector<char> mem((size_t)vfs->szOsFile);
  sqlite3_file *f = (sqlite3_file *)mem.data();
  int out = 0;
  ASSERT_EQ(vfs->xOpen(vfs, nullptr, f,
                       SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                           SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE,
                       &out),
            SQLITE_OK);
  struct Step {
    long long off;
    int len;  // 0: truncate to off
  } steps[] = {
      {0, 1024},    {0, 1024},    {0, 1024},  // the same offset again and again
      {1024, 1024}, {2048, 1024},             // sequential: continues one stream
      {100, 40},    {100, 40},    {1000, 300},  {7, 9},
      {3000, 5000}, {2000, 0},    {1500, 1024}, {0, 4096},  // truncated, then written again
  };
  // The plain content that the file should have. resize fills new bytes with zeros, which is what
  // a hole must read back as.
  Bytes shadow;
  std::set<Bytes> windows;  // every 16-byte key-stream window any write used
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const Step &st : steps) {
    SCOPED_TRACE(std::to_string(st.off) + "+" + std::to_string(st.len));
    if (st.len == 0) {
      ASSERT_EQ(f->pMethods->xTruncate(f, st.off), SQLITE_OK);
      shadow.resize((size_t)st.off);
      continue;
    }
    Bytes plain((size_t)st.len);
    for (unsigned char &b : plain) b = (unsigned char)rng();
    // Capture is on only during this xWrite, so each captured buffer can be matched with the plain
    // bytes just generated.
    gCaptured.clear();
    gCapture = true;
    ASSERT_EQ(f->pMethods->xWrite(f, plain.data(), st.len, st.off), SQLITE_OK);
    gCapture = false;
    ASSERT_FALSE(gCaptured.empty());
    for (const auto &w : gCaptured) {
      // One xWrite may reach the system as several writes, so each is placed by its own offset:
      // for the step at 1000, a write at 1024 starts at plain byte 24. This relies on the scratch
      // file using the caller's offsets, with nothing put in front of the data.
      size_t rel = (size_t)(w.first - st.off);
      for (size_t i = 0; i + 16 <= w.second.size(); i += 16) {
        Bytes ks(16);
        // The cipher XORs a key stream over the data, so encrypted XOR plain gives the stream
        // back.
        for (size_t k = 0; k < 16; k++) ks[k] = w.second[i + k] ^ plain[rel + i + k];
        // insert reports false for a window seen in any earlier write. Two writes under one stream
        // would show the XOR of their plain texts, so even a rewrite at the same offset needs a
        // new one. Windows count from the start of each write and a tail under 16 bytes is left
        // out: a 40-byte write gives two.
        EXPECT_TRUE(windows.insert(ks).second) << "key stream used again at " << w.first + i;
      }
    }
    // The copy grows but never shrinks here: after the cut to 2000, the write of 1024 bytes at
    // 1500 makes it 2524 long.
    if (shadow.size() < (size_t)(st.off + st.len)) shadow.resize((size_t)(st.off + st.len));
    std::copy(plain.begin(), plain.end(), shadow.begin() + st.off);
    // Any range reads back what was written, holes as zeros.
    for (auto [a, n] : {std::pair<size_t, size_t>{0, shadow.size()}, {5, 30}, {999, 1100}}) {
      // A read past the end returns a short-read error and not SQLITE_OK. After the first step the
      // file has 1024 bytes, so the range of 1100 bytes from 999 has to wait for later steps.
      if (a + n > shadow.size()) continue;
      Bytes got(n);
      ASSERT_EQ(f->pMethods->xRead(f, got.data(), (int)n, (sqlite3_int64)a), SQLITE_OK);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), shadow.begin() + (long)a)) << a << "+" << n;
    }
  }
  f->pMethods->xClose(f);
}

TEST_F(VerivoziScratch, WithoutAKeyOnlyTheDatabaseFileHoldsPlainText) {
  sqlite3 *db = open("p.db");  // no keyed database is open in the process
  workload(db);
  close(db);
  std::lock_guard<std::mutex> lock(gSeenMutex);
  EXPECT_GT(gWrites["temp"], 0);
  EXPECT_EQ(gPlainWrites["temp"], 0);  // scratch files are encrypted whatever is open
  // The counterpart of the keyed tests: the marker does show up in a plain database file, so the
  // recorders and the search can find it.
  EXPECT_GT(gPlainWrites["database"], 0);
}

TEST_F(VerivoziScratch, ScratchFilesOpenedBeforeAKeyArrivedNeverTakeItsRowsPlain) {
  // The temporary database is opened and spilled while nothing is keyed; keyed rows are then
  // copied and sorted into it.
  sqlite3 *db = open("plain-main.db");
  // 300 rows of over 300 bytes come to about 92,000 bytes, far more than ten small pages hold, so
  // the temporary database has to go to its file now.
  ASSERT_EQ(exec(db,
                 "PRAGMA temp_store=FILE; PRAGMA temp.cache_size=10;"
                 "CREATE TEMP TABLE tt(id INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
                 " INSERT INTO tt(v) SELECT 'filler-' || hex(zeroblob(150)) FROM c;"),
            "");
  // Without this the file might be created only after the key arrives, and the case this test is
  // for would not be reached.
  ASSERT_GT(gWrites["temp"], 0);  // the temporary database has a file already
  ASSERT_EQ(exec(db, "ATTACH '" + path("k.db") + "' AS k KEY '" + std::string(kPass) + "'"), "");
  // The last INSERT moves keyed rows into tt, whose file was opened before any key was given.
  ASSERT_EQ(exec(db,
                 "CREATE TABLE k.t(id INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<300)"
                 " INSERT INTO k.t(v) SELECT '" +
                     std::string(kMarker) +
                     "-' || i || hex(zeroblob(150)) FROM c;"
                     "INSERT INTO tt(v) SELECT v FROM k.t;"),
            "");
  // 300 filler rows plus 300 from the keyed table, sorted by an expression without an index.
  ASSERT_EQ(query(db, "SELECT count(*) FROM (SELECT v FROM tt ORDER BY substr(v, 9) DESC)"), "600");
  // Keyed databases whose file is nameless scratch: an empty-name main keyed like a file, and
  // ATTACH '' with a key.
  ASSERT_EQ(exec(db, "ATTACH '' AS s KEY '" + std::string(kPass) + "'"), "");
  ASSERT_EQ(exec(db, "CREATE TABLE s.t AS SELECT * FROM k.t"), "");
  sqlite3 *anon = nullptr;
  ASSERT_EQ(verivozi3_open_v2("", &anon, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // Opened without the fixture's helpers, so it has to be added to open_ by hand.
  open_.push_back(anon);
  ASSERT_EQ(verivozi3_passphrase(anon, kPass, 0, nullptr), 0);
  ASSERT_EQ(exec(anon, "PRAGMA cache_size=10"), "");
  ASSERT_EQ(fill(anon, 300, kMarker), "");
  ASSERT_EQ(query(anon, "SELECT count(*) FROM t"), "300");
  close(anon);
  close(db);
  std::lock_guard<std::mutex> lock(gSeenMutex);
  EXPECT_EQ(gPlainWrites["temp"], 0);
  EXPECT_EQ(gPlainWrites["journal"], 0);
  EXPECT_EQ(gPlainWrites["database"], 0);
}

// ---- VACUUM, WAL, copies ------------------------------------------------------------------

using VerivoziVacuum = VzTest;

TEST_F(VerivoziVacuum, KeepsEveryPageEncryptedUnderTheSameKeyAndTheSaltInPageOne) {
  sqlite3 *db = openKeyed("v.db", kPass, 1);
  ASSERT_EQ(fill(db, 600, kMarker), "");
  // Removing half the rows leaves space that VACUUM can give back, which the size comparison below
  // depends on.
  ASSERT_EQ(exec(db, "DELETE FROM t WHERE id % 2 = 0"), "");
  Bytes before;
  ASSERT_TRUE(readFile(path("v.db"), &before));
  ASSERT_EQ(exec(db, "VACUUM"), "");
  std::string expect = digest(db);
  close(db);
  Bytes after, plain;
  ASSERT_TRUE(readFile(path("v.db"), &after));
  EXPECT_LT(after.size(), before.size());
  // VACUUM rebuilds page 1 too; equal leading bytes show that the salt was carried over and not
  // made anew.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 16, after.begin()));
  EXPECT_FALSE(contains(after, kMarker));
  DecodeReport rep;
  std::string err;
  ASSERT_TRUE(decodeImage(after, kPass, &plain, &rep, &err)) << err;
  EXPECT_TRUE(rep.badMacPages.empty());
  // Reading the decoded image with the plain engine checks the content without using the library's
  // own decryption.
  ASSERT_TRUE(writeFile(path("plain.db"), plain));
  sqlite3 *p = openPlain(path("plain.db"));
  EXPECT_EQ(digest(p), expect);
  db = openKeyed("v.db", kPass);
  EXPECT_EQ(digest(db), expect);
}

TEST_F(VerivoziVacuum, IntoGivesACopyKeyedUnderTheSamePassphrase) {
  struct Case {
    int encOp;         // how the source was keyed: 0 open mode, 1 create mode, -1 not keyed
    std::string stmt;  // "@" stands for the output file
    bool bindFile;     // @ is a parameter bound to the file
  } cases[] = {
      {0, "VACUUM INTO '@'", false},   {1, "VACUUM INTO '@'", false},
      {0, "VACUUM main INTO ?", true}, {1, "vacuum \"main\" into (?1)", true},
      {-1, "VACUUM INTO '@'", false},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stmt + " / " + std::to_string(c.encOp));
    std::string src = "vi" + std::to_string(i) + ".db";
    std::string out = path("copy" + std::to_string(i) + ".db");
    // Raised here, before the continue below, so that each case gets its own file names; later
    // uses of this case's number need i - 1.
    i++;
    sqlite3 *db = c.encOp < 0 ? open(src) : openKeyed(src, kPass, c.encOp);
    ASSERT_EQ(fill(db, 300, kMarker), "");
    std::string expect = digest(db);
    std::string sql = c.stmt;
    if (!c.bindFile) sql.replace(sql.find('@'), 1, out);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(verivozi3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // However the library hands the key to the copy, the caller must see only the parameters it
    // wrote itself.
    EXPECT_EQ(sqlite3_bind_parameter_count(st), c.bindFile ? 1 : 0);
    if (c.bindFile) sqlite3_bind_text(st, 1, out.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    Bytes file;
    ASSERT_TRUE(readFile(out, &file));
    if (c.encOp < 0) {
      // The 16 bytes are the 15 characters and their terminating zero: the copy of an unkeyed
      // source is an ordinary SQLite file.
      EXPECT_EQ(memcmp(file.data(), "SQLite format 3", 16), 0);
      sqlite3 *p = openPlain(out);
      EXPECT_EQ(digest(p), expect);
      continue;
    }
    EXPECT_FALSE(contains(file, kMarker));
    Bytes srcFile;  // the copy carries the source's verifier and salt
    ASSERT_TRUE(readFile(path(src), &srcFile));
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16, srcFile.begin()));
    EXPECT_TRUE(hasSaltAndVerifier(file, kPass));
    // i has already moved on: in the first case it is 1 and the copy is copy0.db.
    sqlite3 *copy = openKeyed("copy" + std::to_string(i - 1) + ".db", kPass);
    EXPECT_EQ(digest(copy), expect);
    Bytes plain;
    DecodeReport rep;
    std::string err;
    ASSERT_TRUE(decodeImage(file, kPass, &plain, &rep, &err)) << err;
    EXPECT_TRUE(rep.badMacPages.empty());
  }
  // The plain export: the backup interface into a database without a key.
  sqlite3 *k = openKeyed("export-src.db", kPass);
  ASSERT_EQ(fill(k, 100, kMarker), "");
  std::string expect = digest(k);
  sqlite3 *plainDst = open("export.db");
  // The destination comes first. Pages are read through the keyed source, which decrypts them, and
  // written through a connection that has no key.
  sqlite3_backup *b = verivozi3_backup_init(plainDst, "main", k, "main");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
  close(plainDst);
  Bytes file;
  ASSERT_TRUE(readFile(path("export.db"), &file));
  // Here the marker is expected, since an export is meant to be readable without the key.
  EXPECT_TRUE(contains(file, kMarker));
  EXPECT_EQ(digest(openPlain(path("export.db"))), expect);
}

TEST_F(VerivoziVacuum, IntoAUriNamingAnotherVfsIsRefusedHoweverTheNameIsSpelt) {
  sqlite3 *db = openKeyed("src.db", kPass);
  ASSERT_EQ(fill(db, 20, kMarker), "");
  // The engine decodes %HH in a URI and drops the rest of a name after %00, so "vfs%00x" and
  // "%76fs" both mean vfs. A check on the raw text would miss them.
  const char *forms[] = {"?vfs=unix", "?vfs%00x=unix", "?mode=rwc&vfs%00=unix", "?%76fs=unix"};
  int i = 0;
  for (const char *form : forms) {
    SCOPED_TRACE(form);
    std::string out = path("uri" + std::to_string(i++) + ".db");
    EXPECT_EQ(exec(db, "VACUUM INTO 'file:" + out + form + "'"),
              "an encrypted database cannot be opened through another VFS (vfs= in the URI)");
    // The refusal has to come before the output file is created.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(VerivoziVacuum, IntoFromAKeyedAttachmentKeysTheCopyWithTheAttachmentsPassphrase) {
  sqlite3 *db = open("main.db");
  // The attachment's passphrase differs from kPass and main has none, so the copy opens below only
  // if it was keyed from the attachment.
  ASSERT_EQ(exec(db, "ATTACH '" + path("a.db") + "' AS a KEY 'attachment passphrase'"), "");
  ASSERT_EQ(exec(db, "CREATE TABLE a.t(id INTEGER PRIMARY KEY, v TEXT)"), "");
  ASSERT_EQ(exec(db, "INSERT INTO a.t(v) VALUES('" + std::string(kMarker) + "')"), "");
  ASSERT_EQ(exec(db, "VACUUM a INTO '" + path("a-copy.db") + "'"), "");
  ASSERT_EQ(exec(db, "VACUUM main INTO '" + path("m-copy.db") + "'"), "");
  Bytes file;
  ASSERT_TRUE(readFile(path("a-copy.db"), &file));
  EXPECT_FALSE(contains(file, kMarker));
  sqlite3 *copy = openKeyed("a-copy.db", "attachment passphrase");
  EXPECT_EQ(query(copy, "SELECT v FROM t"), kMarker);
  ASSERT_TRUE(readFile(path("m-copy.db"), &file));
  EXPECT_EQ(memcmp(file.data(), "SQLite format 3", 16), 0);  // main has no key
}

TEST_F(VerivoziVacuum, PageSizeOfAKeyedDatabaseCannotChange) {
  sqlite3 *db = openKeyed("v.db", kPass);
  ASSERT_EQ(fill(db, 50), "");
  std::string expect = digest(db);
  const std::string kErr =
      "the page size of an encrypted database cannot change (its pages are 1024 bytes)";
  EXPECT_EQ(exec(db, "PRAGMA page_size=4096; VACUUM"), kErr);
  char *err = nullptr;  // the engine's own exec reaches the same refusal
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA main.page_size=65536", nullptr, nullptr, &err), SQLITE_ERROR);
  // err stays null when the statement succeeds, and a std::string must not be built from null.
  EXPECT_EQ(std::string(err ? err : ""), kErr);
  sqlite3_free(err);
  // Neither value is a change: 1024 is the current size, and the engine ignores 1000 because it is
  // not a power of two.
  EXPECT_EQ(exec(db, "PRAGMA page_size=1024; PRAGMA page_size=1000; VACUUM"), "");
  EXPECT_EQ(digest(db), expect);
  EXPECT_EQ(query(db, "PRAGMA page_size"), "1024");
  // A keyed database without pages yet takes any page size.
  sqlite3 *fresh = openKeyed("fresh.db", kPass);
  ASSERT_EQ(exec(fresh, "PRAGMA page_size=4096; CREATE TABLE t(v)"), "");
  EXPECT_EQ(query(fresh, "PRAGMA page_size"), "4096");
}

using VerivoziWal = VzTest;

TEST_F(VerivoziWal, RefusedOnAKeyedDatabaseWithAClearError) {
  sqlite3 *db = openKeyed("w.db", kPass);
  ASSERT_EQ(fill(db, 5), "");
  const std::string kErr = "<error: WAL mode is not supported on an encrypted database>";
  EXPECT_EQ(query(db, "PRAGMA journal_mode=WAL"), kErr);
  EXPECT_EQ(query(db, "PRAGMA main.journal_mode = wal"), kErr);
  // In exclusive locking mode the engine can run WAL without shared memory, so the refusal must
  // not depend on shared memory being unavailable.
  ASSERT_EQ(exec(db, "PRAGMA locking_mode=EXCLUSIVE"), "");
  EXPECT_EQ(query(db, "PRAGMA journal_mode=WAL"), kErr);
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query(db, "SELECT count(*) FROM t"), "5");
}

TEST_F(VerivoziWal, APragmaThatReachesAKeyedAttachmentFailsAtPrepare) {
  // Without a schema name the pragma switches every database: refused when any is keyed,
  // whichever file the engine asks.
  sqlite3 *db = open("main.db");
  ASSERT_EQ(exec(db, "ATTACH '" + path("k.db") +
                         "' AS k KEY 'attached passphrase';"
                         "ATTACH '" +
                         path("p.db") +
                         "' AS p;"
                         "CREATE TABLE k.t(v); INSERT INTO k.t VALUES('x')"),
            "");
  const std::string kErr = "<error: WAL mode is not supported on an encrypted database>";
  struct Case {
    std::string pragma;
    std::string result;
  } cases[] = {
      {"PRAGMA journal_mode=WAL", kErr},
      {"pragma JOURNAL_MODE = 'wal'", kErr},
      {"PRAGMA journal_mode(wal)", kErr},
      {"PRAGMA k.journal_mode=WAL", kErr},
      {"PRAGMA \"k\".journal_mode=wal", kErr},
      {"PRAGMA journal_mode=DELETE", "delete"},
      {"PRAGMA journal_mode", "delete"},
      {"PRAGMA p.journal_mode=WAL", "wal"},  // an unkeyed database may switch alone
      {"PRAGMA main.journal_mode=WAL", "wal"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(query(db, c.pragma), c.result) << c.pragma;
  }
  EXPECT_EQ(query(db, "PRAGMA k.journal_mode"), "delete");
  EXPECT_EQ(query(db, "SELECT count(*) FROM k.t"), "1");
  close(db);
  Bytes file;
  ASSERT_TRUE(readFile(path("k.db"), &file));
  // Bytes 18 and 19 of the header are the write and read format versions, 1 for a rollback journal
  // and 2 for WAL. The keyed file stores them unencrypted, so they can be read straight from the
  // raw bytes.
  EXPECT_EQ(file[18], 1);
  EXPECT_EQ(file[19], 1);
}

TEST_F(VerivoziWal, APassphraseOnAWalDatabaseIsRefused) {
  sqlite3 *db = open("w.db");
  // The switch comes before the passphrase, so this covers the opposite order to the tests above.
  ASSERT_EQ(query(db, "PRAGMA journal_mode=WAL"), "wal");
  ASSERT_EQ(fill(db, 3), "");
  char *msg = nullptr;
  EXPECT_EQ(verivozi3_passphrase(db, kPass, 0, &msg), SQLITE_ERROR);
  EXPECT_STREQ(msg, "WAL mode is not supported on an encrypted database\n");
  sqlite3_free(msg);
  // After the refusal the connection must count as unkeyed, not half keyed.
  EXPECT_EQ(verivozi3_is_keyed(db, "main"), 0);
}

using VerivoziBackup = VzTest;

TEST_F(VerivoziBackup, LibraryCopyRefusesDifferentReservedBytes) {
  sqlite3 *src = open("src.db");  // 10 reserved bytes
  ASSERT_EQ(fill(src, 40, kMarker), "");
  std::string expect = digest(src);
  sqlite3 *other = nullptr;  // made by other code: no reserved bytes
  // Opened through the engine's own function, because the library's open would reserve bytes on
  // each page.
  ASSERT_EQ(sqlite3_open(path("other.db").c_str(), &other), SQLITE_OK);
  open_.push_back(other);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE x(v)", 0, 0, 0), SQLITE_OK);
  // A null result means there is no backup object to finish; the error is left on the destination
  // connection.
  EXPECT_EQ(verivozi3_backup_init(other, "main", src, "main"), nullptr);
  EXPECT_STREQ(sqlite3_errmsg(other),
               "cannot copy between databases whose reserved bytes per page differ");

  // Same reserved bytes: a plain database copied into a keyed one ends up encrypted.
  sqlite3 *dst = openKeyed("dst.db", kPass);
  sqlite3_backup *b = verivozi3_backup_init(dst, "main", src, "main");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
  EXPECT_EQ(digest(dst), expect);
  close(dst);
  Bytes file;
  ASSERT_TRUE(readFile(path("dst.db"), &file));
  EXPECT_FALSE(contains(file, kMarker));
  // Reopened with the passphrase to show that the copy kept the key of the destination and not the
  // unkeyed state of its source.
  dst = openKeyed("dst.db", kPass);
  EXPECT_EQ(digest(dst), expect);

  // The engine's own backup into a keyed file from a file without reserved bytes fails
  // instead of overwriting page content with authentication codes.
  sqlite3 *k2 = openKeyed("k2.db", kPass);
  // The engine's own init does not compare reserved bytes, so it succeeds and the refusal only
  // appears at the step.
  b = sqlite3_backup_init(k2, "main", other, "main");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(sqlite3_backup_step(b, -1), SQLITE_DONE);
  // Needed after a failed step too, since it releases the backup and its hold on both connections;
  // it repeats the step's error, so its result is not checked.
  sqlite3_backup_finish(b);
}

}  // namespace
}  // namespace vztest
