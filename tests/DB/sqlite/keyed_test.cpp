// keyed_test.cpp: connections keyed with a passphrase: the keying errors, what
// lands in the file, reading it back (in this process and in a fresh one),
// the statements that attach a keyed database, and the page format as an
// independent decoder sees it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "db_test_util.h"
#include "qkcore/DB/sqlite/SQLiteConnection.h"
#include "verivozi/page_decoder.h"

using namespace brisolt_db;
using dbtest::runtimeErrorOf;

namespace {

// Its 21 bytes lie inside the accepted range of 8 to 128 and below 32, the length at which the
// decoder test expects the next mode.
const char kPassphrase[] = "correct horse battery";
// Long and distinctive, so finding it in a file's raw bytes means that text reached the disk
// unencrypted.
const char kMarker[] = "MARKER-plain-text-that-must-not-be-in-the-file";

// Runs argv, returns its exit status and its standard output.
int runProgram(const std::vector<std::string> &argv, std::string &out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Standard output becomes a copy of the pipe's write end, so both original descriptors can be
    // closed afterwards and the output still goes into the pipe.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the argument list by this null entry.
    args.push_back(nullptr);
    // Takes argv[0] as a path, without searching PATH, and returns only when the program could not
    // be started.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which
    // exit() would run and flush a second time. The status 127 stays apart from the 0, 1 and 2
    // that the readback program returns.
    _exit(127);
  }
  // The parent must drop its own write end, or read() would keep waiting for more data after the
  // child has exited.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The output is drained before waitpid: a child that filled the pipe with nobody reading would
  // block and not exit.
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills a keyed database with rows (some longer than a page) and the marker.
void fill(SQLiteConnection &db) {
  db.executeNonQuery("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT, big BLOB)");
  db.executeNonQuery("BEGIN");
  // Row i gets a blob of i * 100 bytes, so from row 11 (1100 bytes) the blob alone exceeds a
  // 1024-byte page. The sizes add up to 100 * (1 + ... + 40) = 82000, a total the readback test
  // relies on.
  for (int i = 1; i <= 40; ++i)
    db.executeNonQuery("INSERT INTO notes VALUES(%d, '%q %d', randomblob(%d))", i, kMarker, i,
                       i * 100);
  db.executeNonQuery("COMMIT");
}

class KeyedTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Just a name at this point; the file appears once a test opens and writes it.
    path = dir.file("keyed.db");
  }
  std::string path;
};

// 7 and 129 sit one outside each limit. Length 0 shows that an empty passphrase is refused, unlike
// a null one, which opens without encryption.
TEST_F(KeyedTest, PassphraseLengthErrors) {
  struct Case {
    size_t length;
    const char *message;
  } cases[] = {
      {7, "Passphrase too short."}, {129, "Passphrase too long."}, {0, "Passphrase too short."}};
  for (const Case &c : cases) {
    // The reason appears twice, as in "Decrypt failed: Passphrase too short.\n.  Passphrase too
    // short."
    std::string expected = std::string("Decrypt failed: ") + c.message + "\n.  " + c.message;
    std::string pass(c.length, 'p');
    EXPECT_EQ(expected, runtimeErrorOf([&] {
                SQLiteConnection db(copyStr(path.c_str()), copyStr(pass.c_str()));
              }))
        << c.length;
    // On an existing connection the handle stays open; close() releases it.
    std::unique_ptr<SQLiteConnection> db(dbtest::openPlain(dir.file("other.db")));
    EXPECT_EQ(expected, runtimeErrorOf([&] { db->connect(path.c_str(), pass.c_str()); }));
    EXPECT_TRUE(db->isConnected());
    EXPECT_NO_THROW(db->close());
  }
}

TEST_F(KeyedTest, PassphraseLengthsAccepted) {
  // 8 and 128 bytes; four two-byte characters are eight bytes.
  for (std::string pass : {std::string(8, 'a'), std::string(128, 'z'),
                           std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}) {
    // Two of the passphrases are 8 bytes long, so the first byte is added to the name; by size
    // alone the third case would open the first one's file with another passphrase.
    std::string file = dir.file("len" + std::to_string(pass.size()) + pass.substr(0, 1) + ".db");
    {
      SQLiteConnection db(copyStr(file.c_str()), copyStr(pass.c_str()));
      db.executeNonQuery("CREATE TABLE k(x)");
      db.executeNonQuery("INSERT INTO k VALUES(%Q)", kMarker);
    }
    SQLiteConnection again(copyStr(file.c_str()), copyStr(pass.c_str()));
    EXPECT_EQ(kMarker, again.executeString("SELECT x FROM k"));
    EXPECT_FALSE(dbtest::fileHas(file, kMarker));
  }
}

TEST_F(KeyedTest, WrittenEncryptedAndReadBackWithTheSamePassphraseOnly) {
  {
    std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(path, kPassphrase));
    fill(*db);
    EXPECT_EQ(40, db->executeInt32("SELECT count(*) FROM notes"));
  }
  // Read after the scope above has destroyed the connection, so the committed pages are in the
  // file.
  std::string file = dbtest::readFile(path);
  ASSERT_GE(file.size(), 1024u * 10);
  EXPECT_EQ(std::string::npos, file.find(kMarker));
  EXPECT_EQ(std::string::npos, file.find("SQLite format 3"));
  // Page 1: the verifier and a random salt of 6 bytes (a new file gets a salt of its own), 8
  // zero bytes, then the page size 1024, 1 1, 10 reserved bytes, 64, 32.
  const unsigned char *head = (const unsigned char *)file.data();
  // The salt is bytes 2 to 7 of the file, hence head + 2. Deriving the keys again from it must
  // give the verifier stored in bytes 0 and 1.
  vztest::DerivedKeys keys = vztest::deriveKeys(kPassphrase, head + 2);
  EXPECT_EQ(std::string((const char *)keys.verifier, 2), file.substr(0, 2));
  EXPECT_NE(std::string(6, '\0'), file.substr(2, 6));
  // Bytes 8 to 22 are readable without the key. The page size is big-endian: 04 00 is 4 * 256 =
  // 1024. The explicit length 7 keeps the zero byte inside the literal from ending the string.
  EXPECT_EQ(std::string(8, '\0') + std::string("\x04\x00\x01\x01\x0a\x40\x20", 7),
            file.substr(8, 15));

  std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(path, kPassphrase));
  EXPECT_EQ(40, db->executeInt32("SELECT count(*) FROM notes"));
  EXPECT_EQ(std::string(kMarker) + " 17",
            db->executeString("SELECT body FROM notes WHERE id = 17"));
  // Row 40 holds 40 * 100 bytes, so reading it back takes several pages.
  EXPECT_EQ(4000, db->executeInt32("SELECT length(big) FROM notes WHERE id = 40"));
  EXPECT_EQ("ok", db->executeString("PRAGMA integrity_check"));
  db.reset();

  std::unique_ptr<SQLiteConnection> plain(dbtest::openPlain(path));
  // Opening without the key succeeds; the mismatch shows at the first query, which has to read the
  // file.
  EXPECT_EQ("Error execute query: file is encrypted or is not a database",
            runtimeErrorOf([&] { plain->executeInt32("SELECT count(*) FROM notes"); }));
  plain.reset();

  std::unique_ptr<SQLiteConnection> wrong(dbtest::openKeyed(path, "not the passphrase"));
  // Position 0 means the message starts with this prefix; the engine's own text after it is left
  // open.
  EXPECT_EQ(0u, runtimeErrorOf([&] {
                  wrong->executeInt32("SELECT count(*) FROM notes");
                }).find("Error execute query: "));
}

TEST_F(KeyedTest, BulkImportIntoAFreshKeyedDatabaseWithTheDefaultCache) {
  {
    // About 3 MB in the first transaction: more than the default page cache holds.
    std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(path, kPassphrase));
    // The transaction spans the table creation and the inserts, so pages have to leave the full
    // cache for the file before COMMIT, and those must be encrypted too.
    db->executeNonQuery("BEGIN");
    db->executeNonQuery("CREATE TABLE bulk(id INTEGER PRIMARY KEY, body TEXT)");
    // Each body is the 46-byte marker, the number and 280 zero-padded digits, about 330 bytes,
    // which makes roughly 3.3 MB over 10000 rows.
    for (int i = 0; i < 10000; ++i)
      db->executeNonQuery("INSERT INTO bulk(body) VALUES('%q %d %0280d')", kMarker, i, i);
    EXPECT_NO_THROW(db->executeNonQuery("COMMIT"));
  }
  EXPECT_FALSE(dbtest::fileHas(path, kMarker));
  std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(path, kPassphrase));
  EXPECT_EQ(10000, db->executeInt32("SELECT count(*) FROM bulk"));
  EXPECT_EQ("ok", db->executeString("PRAGMA integrity_check"));
}

TEST_F(KeyedTest, FreshProcessReadsWhatThisOneWrote) {
  {
    std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(path, kPassphrase));
    fill(*db);
    // Declared after db and so destroyed before it: the statement is finalized first, and the
    // connection can then close at once.
    auto st = std::unique_ptr<DBAbstractStatement>(
        db->createStatement("INSERT INTO notes(id, body) VALUES(?, ?)"));
    st->setParam(0, new UInt32Parameter(100));
    st->setParam(1, new StringParameter("from a statement"));
    // Runs the insert and returns its change count.
    ASSERT_EQ(1, st->isChanges());
  }
  std::string passFile = dir.file("pass");
  // The temporary stream closes at the end of this line, so the passphrase is on disk before the
  // child starts. No newline is added, because the reader takes the file's bytes as they are.
  std::ofstream(passFile) << kPassphrase;
  std::string out;
  EXPECT_EQ(0, runProgram({QK_DB_READBACK_PATH, path, passFile,
                           "SELECT count(*), sum(length(big)), "
                           "(SELECT body FROM notes WHERE id = 100) FROM notes"},
                          out));
  // 40 rows plus the one from the statement make 41. That row's big is NULL, which sum() skips, so
  // the total stays 82000.
  EXPECT_EQ("41|82000|from a statement\n", out);

  std::ofstream(passFile, std::ios::trunc) << "a different passphrase";
  // runProgram appends to out, so the earlier output has to go first.
  out.clear();
  // Status 1 is the readback program's caught exception, distinct from 2 for bad usage and 127 for
  // a failed start.
  EXPECT_EQ(1,
            runProgram({QK_DB_READBACK_PATH, path, passFile, "SELECT count(*) FROM notes"}, out));
  EXPECT_EQ("", out);
}

// Every form that attaches a keyed file through the layer: each file takes the rows, holds no
// plain text, and opens alone with its own passphrase.
TEST_F(KeyedTest, AttachWithAPassphraseThroughTheLayer) {
  struct Form {
    const char *what;
    std::string file;
    const char *schema;  // the name it is attached as
    const char *secret;
    std::function<void(SQLiteConnection &, const Form &)> attach;
  };
  const Form forms[] = {
      {"ATTACH ... KEY with the key as a literal", dir.file("attached.db"), "other",
       "attached secret",
       [](SQLiteConnection &db, const Form &f) {
         db.executeNonQuery("ATTACH DATABASE %Q AS other KEY %Q", f.file.c_str(), f.secret);
       }},
      {"the passphrase as an identifier, through a statement", dir.file("third.db"), "t3",
       "thirdsecret",
       [](SQLiteConnection &db, const Form &f) {
         auto st = std::unique_ptr<DBAbstractStatement>(db.createStatement(
             (std::string("ATTACH_PASSPHRASE thirdsecret DATABASE '") + f.file + "' AS t3")
                 .c_str()));
         DBAbstractRecordSet &rs = st->executeQuery();
         // ATTACH returns no rows, so this first step runs it and reports the end together.
         EXPECT_FALSE(rs.next());
         rs.close();
       }},
      {"file and key as statement parameters", dir.file("fourth.db"), "p", "bound secret",
       [](SQLiteConnection &db, const Form &f) {
         auto bound =
             std::unique_ptr<DBAbstractStatement>(db.createStatement("ATTACH ? AS p KEY ?"));
         bound->setParam(0, new StringParameter(f.file));
         bound->setParam(1, new StringParameter(f.secret));
         // Called to run the statement; the count it returns does not matter here.
         bound->isChanges();
       }},
      // The last stays attached: closing the connection closes it too.
      {"file, name and key all as parameters: three slots, in the order written",
       dir.file("fifth.db"), "five", "fifth secret",
       [](SQLiteConnection &db, const Form &f) {
         auto all = std::unique_ptr<DBAbstractStatement>(db.createStatement("ATTACH ? AS ? KEY ?"));
         all->setParam(0, new StringParameter(f.file));
         all->setParam(1, new StringParameter(f.schema));
         all->setParam(2, new StringParameter(f.secret));
         all->isChanges();
       }},
  };
  {
    std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(path, kPassphrase));
    for (const Form &f : forms) {
      SCOPED_TRACE(f.what);
      f.attach(*db, f);
      // Besides showing the new name, the exact list proves that the previous form's database was
      // detached.
      EXPECT_EQ(std::string("main,") + f.schema,
                db->executeString("SELECT group_concat(name) FROM pragma_database_list"));
      db->executeNonQuery("CREATE TABLE %s.t(x)", f.schema);
      db->executeNonQuery("INSERT INTO %s.t VALUES(%Q)", f.schema, kMarker);
      EXPECT_EQ(kMarker, db->executeString("SELECT x FROM %s.t", f.schema));
      // Compares addresses to recognise the last array element, which is why the loop takes f by
      // reference.
      if (&f != &forms[std::size(forms) - 1]) db->executeNonQuery("DETACH %s", f.schema);
    }
  }
  std::unique_ptr<SQLiteConnection> reopened;
  for (const Form &f : forms) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(dbtest::fileHas(f.file, kMarker));
    // Opened alone, the file is the main database, so t needs no schema name. After the loop this
    // connection, on the last file, serves the failing attach below.
    reopened.reset(dbtest::openKeyed(f.file, f.secret));
    EXPECT_EQ(kMarker, reopened->executeString("SELECT x FROM t"));
  }

  // A key that is too short fails the attach with the keying error.
  std::string err = runtimeErrorOf([&] {
    reopened->executeNonQuery("ATTACH %Q AS bad KEY 'short'", dir.file("bad.db").c_str());
  });
  // Searches for the keying text anywhere, leaving open what the layer or the engine puts around
  // it.
  EXPECT_NE(std::string::npos, err.find("Passphrase too short.")) << err;
}

TEST_F(KeyedTest, PagesDecodeWithTheIndependentDecoder) {
  // One passphrase per key length: 8 bytes (AES-128), 32 (AES-192), 48 (AES-256).
  for (size_t length : {8u, 32u, 48u}) {
    std::string pass(length, 'k');
    std::string file = dir.file("dec" + std::to_string(length) + ".db");
    {
      std::unique_ptr<SQLiteConnection> db(dbtest::openKeyed(file, pass));
      fill(*db);
      // The SQL passes through the formatter, so %% reaches the engine as a single %. Row 3 gains
      // its '!' here.
      db->executeNonQuery("UPDATE notes SET body = body || '!' WHERE id %% 3 = 0");
      // Removes rows 36 to 40, so the decoder also meets a file that has been changed after its
      // first fill.
      db->executeNonQuery("DELETE FROM notes WHERE id > 35");
    }
    std::string image = dir.file("dec" + std::to_string(length) + ".plain");
    vztest::DecodeReport report;
    std::string err;
    ASSERT_TRUE(vztest::decodeFile(file, pass, image, &report, &err)) << err;
    EXPECT_EQ(1024, report.pageSize);
    EXPECT_EQ(10, report.reserved);
    // 32 and 48 are the first lengths of modes 2 and 3, so the cases test those borders: 8 gives
    // 1, 32 gives 2, 48 gives 3.
    EXPECT_EQ(length < 32 ? 1 : length < 48 ? 2 : 3, report.mode);
    EXPECT_GT(report.pages, 10);
    EXPECT_TRUE(report.badMacPages.empty());

    // The rebuilt image is an ordinary database for the engine itself.
    sqlite3 *plain = nullptr;
    // Uses the engine's own interface without a key, so the layer under test has no part in
    // judging the decoded image.
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(image.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(plain,
                                            "SELECT count(*), sum(length(big)), "
                                            "(SELECT body FROM notes WHERE id = 3), "
                                            "(SELECT integrity_check FROM pragma_integrity_check) "
                                            "FROM notes",
                                            -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st)) << sqlite3_errmsg(plain);
    EXPECT_EQ(35, sqlite3_column_int(st, 0));
    // The blobs of rows 1 to 35 remain: 100 * (35 * 36 / 2) = 63000.
    EXPECT_EQ(63000, sqlite3_column_int(st, 1));
    EXPECT_EQ(std::string(kMarker) + " 3!",
              reinterpret_cast<const char *>(sqlite3_column_text(st, 2)));
    EXPECT_STREQ("ok", reinterpret_cast<const char *>(sqlite3_column_text(st, 3)));
    // The column text pointers above are valid until this call, so the comparisons come first.
    // sqlite3_close would refuse to close while the statement was still open.
    sqlite3_finalize(st);
    sqlite3_close(plain);
  }
}

}  // namespace
