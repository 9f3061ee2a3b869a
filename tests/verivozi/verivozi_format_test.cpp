// The encrypted file layout, checked against the independent page decoder and the plain
// engine, and the passphrase rules of the key functions.
#include <algorithm>
#include <string>
#include <vector>

#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

// Several tests below write out mode 1's six salt bytes at offsets 2 to 7, so a replacement
// passphrase must stay within 8 to 31 bytes.
const char kPass[] = "correct horse battery";  // 21 bytes: mode 1

using VerivoziFormat = VzTest;
using VerivoziPassphrase = VzTest;

// Row count, total length and largest value joined into one string, so a single comparison notices
// lost rows as well as damaged text. On an empty table sum and max are NULL, which makes the whole
// result NULL.
std::string digestQuery() {
  return "SELECT count(*) || ':' || sum(length(v)) || ':' || max(v) FROM t";
}

// The plain engine's view of a decoded image: integrity and a digest of table t.
std::string plainDigest(VzTest *t, const std::string &image) {
  // The result has the form "ok/20:..." for an intact table of 20 rows. The handle is closed again
  // here, so callers only deal with the string.
  sqlite3 *db = t->openPlain(image);
  std::string d = query(db, "PRAGMA integrity_check") + "/" + query(db, digestQuery());
  t->close(db);
  return d;
}

// Builds the same string as plainDigest, so the two can be compared directly, but leaves the
// connection open for the caller.
std::string keyedDigest(sqlite3 *db) {
  return query(db, "PRAGMA integrity_check") + "/" + query(db, digestQuery());
}

// Compares raw bytes, so zero bytes inside the file do not end the search.
bool contains(const Bytes &hay, const std::string &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The key stream of page n's region: file XOR plain image.
Bytes keyStream(const Bytes &file, const Bytes &plain, unsigned n, int P, int U) {
  // Page numbers start at 1. With P = 1024 and U = 1014, page 3 covers bytes 2048 to 3061, while
  // page 1 covers 23 to 1013, which is 991 bytes. There is no bounds check: both images must reach
  // the end of the region, so callers check the page count first.
  size_t start = (size_t)(n - 1) * (size_t)P + (n == 1 ? 23 : 0);
  size_t end = (size_t)(n - 1) * (size_t)P + (size_t)U;
  Bytes ks;
  for (size_t i = start; i < end; i++) ks.push_back(file[i] ^ plain[i]);
  return ks;
}

TEST_F(VerivoziFormat, NewOpenModeFileHasClearFieldsAndDecodesInThePlainEngine) {
  sqlite3 *db = openKeyed("a.db", kPass);
  ASSERT_EQ(fill(db, 1200, "needle"), "");  // about 400 pages
  // Taken through the library before closing, so the decoder's result is later measured against a
  // value it had no part in.
  std::string expect = keyedDigest(db);
  close(db);

  Bytes file;
  ASSERT_TRUE(readFile(path("a.db"), &file));
  // More than 300 pages of 1024 bytes, so the decoding below also covers page numbers above 256,
  // where the low byte of the page number repeats.
  ASSERT_GT(file.size(), 300u * 1024u);
  // Offsets 16 to 22 of the SQLite header, stored in clear: page size 4 * 256 + 0 = 1024, both
  // format versions 1, 10 reserved bytes per page, then the payload fractions 64 and 32.
  static const unsigned char kHead[7] = {4, 0, 1, 1, 10, 64, 32};
  EXPECT_EQ(memcmp(file.data() + 16, kHead, 7), 0);
  EXPECT_TRUE(hasSaltAndVerifier(file, kPass));
  EXPECT_FALSE(contains(file, "needle-1"));

  DecodeReport rep;
  std::string err;
  ASSERT_TRUE(decodeFile(path("a.db"), kPass, path("plain.db"), &rep, &err)) << err;
  EXPECT_EQ(rep.pageSize, 1024);
  EXPECT_EQ(rep.reserved, 10);
  EXPECT_EQ(rep.mode, 1);
  // Bytes 1014-1023 of every page are HMAC-SHA1 of its encrypted region.
  EXPECT_TRUE(rep.badMacPages.empty())
      << rep.badMacPages.size() << " pages, first " << rep.badMacPages[0];
  // Without this, the comparison that follows would also pass if both engines returned the same
  // error text.
  EXPECT_EQ(expect.substr(0, 3), "ok/");
  EXPECT_EQ(plainDigest(this, path("plain.db")), expect);

  // Reopening with the same passphrase reads it (keys from the salt in page 1).
  db = openKeyed("a.db", kPass);
  EXPECT_EQ(keyedDigest(db), expect);
}

TEST_F(VerivoziFormat, KeyStreamOfPagesAgreeingModulo256AndCounterCarries) {
  sqlite3 *db = openKeyed("a.db", kPass);
  ASSERT_EQ(fill(db, 1200), "");
  close(db);
  Bytes file, plain;
  DecodeReport rep;
  std::string err;
  ASSERT_TRUE(readFile(path("a.db"), &file));
  ASSERT_TRUE(decodeImage(file, kPass, &plain, &rep, &err)) << err;
  // The comparisons below index pages up to 258 without a bounds check, so a smaller file has to
  // stop the test here.
  ASSERT_GE(rep.pages, 259);
  const int P = 1024, U = 1014;

  // Page 257 uses page 1's key stream (page 1's region starts at byte 23), 258 page 2's.
  Bytes ks1 = keyStream(file, plain, 1, P, U), ks257 = keyStream(file, plain, 257, P, U);
  // The key stream counts from the start of the encrypted region, not of the page: its first byte
  // falls on file byte 23 in page 1 and on the page's byte 0 in page 257. The shorter stream, 991
  // bytes against 1014, must come first, because std::equal takes its length from the first range.
  EXPECT_TRUE(std::equal(ks1.begin(), ks1.end(), ks257.begin()));
  EXPECT_EQ(keyStream(file, plain, 2, P, U), keyStream(file, plain, 258, P, U));
  // Shows that the stream does depend on the page number; the two equalities above would also hold
  // for one constant stream.
  EXPECT_NE(keyStream(file, plain, 2, P, U), keyStream(file, plain, 3, P, U));

  DerivedKeys k = deriveKeys(kPass, file.data() + 2);
  // Page 256: counter block of sixteen zero bytes, so the first block is AES(01 00 ... 00).
  unsigned char c256[16] = {1};
  // The counter is incremented before the first block is encrypted, and byte 0 is its lowest byte,
  // so the zero start value of page 256 gives a leading 1.
  auto b256 = aesBlock(k, c256);
  Bytes ks256 = keyStream(file, plain, 256, P, U);
  EXPECT_TRUE(std::equal(b256.begin(), b256.end(), ks256.begin()));
  // Page 255: the first increment carries through bytes 0-7: AES(00 x8, FF x8).
  unsigned char c255[16];
  memset(c255, 0, 8);
  // Page 255 starts with sixteen FF bytes. Adding 1 wraps the low eight to zero, and the carry is
  // dropped there instead of reaching bytes 8 to 15.
  memset(c255 + 8, 0xff, 8);
  auto b255 = aesBlock(k, c255);
  Bytes ks255 = keyStream(file, plain, 255, P, U);
  EXPECT_TRUE(std::equal(b255.begin(), b255.end(), ks255.begin()));
  // Page 3's second block comes from counter value b + 2 over 03 03 ... 03.
  unsigned char c3[16];
  memset(c3, 3, 16);
  // The first block uses 3 + 1 = 4 in byte 0 and the second 3 + 2 = 5. That second block begins 16
  // bytes into the key stream.
  c3[0] = 5;
  auto b3 = aesBlock(k, c3);
  Bytes ks3 = keyStream(file, plain, 3, P, U);
  EXPECT_TRUE(std::equal(b3.begin(), b3.end(), ks3.begin() + 16));
}

TEST_F(VerivoziFormat, ChangedMacBytesFailTheReadUnlessTheCheckIsOff) {
  sqlite3 *db = openKeyed("a.db", kPass);
  ASSERT_EQ(fill(db, 100), "");
  std::string expect = keyedDigest(db);
  close(db);
  Bytes file;
  ASSERT_TRUE(readFile(path("a.db"), &file));
  // Flips bits in the last 10 bytes of each page and leaves the encrypted regions as they were, so
  // any failure comes from the check and not from bad content.
  for (size_t page = 0; page * 1024 < file.size(); page++) {
    for (size_t i = 1014; i < 1024; i++) file[page * 1024 + i] ^= 0x5a;
  }
  ASSERT_TRUE(writeFile(path("a.db"), file));
  db = openKeyed("a.db", kPass);
  EXPECT_EQ(query(db, digestQuery()), "<error: database disk image is malformed>");
  // Page 1 is the first page a connection reads, so it is the one reported although every page was
  // changed.
  EXPECT_EQ(verivozi3_failed_page(db, nullptr), 1u);
  close(db);
  // The codes are not part of what a page reads as.
  db = openKeyed("a.db", kPass);
  EXPECT_EQ(query(db, "PRAGMA verivozi_verify=OFF"), "0");
  EXPECT_EQ(keyedDigest(db), expect);
}

TEST_F(VerivoziFormat, CreateModeWritesVerifierAndSaltAndOnlyTheSaltMatters) {
  sqlite3 *db = openKeyed("c.db", kPass, 1);
  ASSERT_EQ(fill(db, 50), "");
  std::string expect = keyedDigest(db);
  close(db);
  Bytes file;
  ASSERT_TRUE(readFile(path("c.db"), &file));
  // The verifier comes out of the same derivation as the keys, so the salt stored at offset 2 is
  // enough to recompute both bytes.
  DerivedKeys k = deriveKeys(kPass, file.data() + 2);
  EXPECT_EQ(file[0], k.verifier[0]);
  EXPECT_EQ(file[1], k.verifier[1]);
  EXPECT_TRUE(
      std::all_of(file.begin() + 8, file.begin() + 16, [](unsigned char c) { return c == 0; }));
  // The verifier checks above would also pass for a salt left at zero, so that case is excluded
  // separately.
  EXPECT_FALSE(
      std::all_of(file.begin() + 2, file.begin() + 8, [](unsigned char c) { return c == 0; }));
  std::string err;
  ASSERT_TRUE(decodeFile(path("c.db"), kPass, path("plain.db"), nullptr, &err)) << err;
  EXPECT_EQ(plainDigest(this, path("plain.db")), expect);

  // Opened again in open mode; a changed verifier does not matter.
  file[0] ^= 0xff;
  file[1] ^= 0x01;
  ASSERT_TRUE(writeFile(path("c.db"), file));
  db = openKeyed("c.db", kPass);
  EXPECT_EQ(keyedDigest(db), expect);
  close(db);
  // A changed salt byte makes every page noise: the first statement fails.
  file[3] ^= 0x01;
  ASSERT_TRUE(writeFile(path("c.db"), file));
  db = openKeyed("c.db", kPass);
  // A result of 0 from rfind with start position 0 means "begins with". Only the error marker is
  // checked, not which error the noise leads to.
  EXPECT_EQ(query(db, "SELECT count(*) FROM t").rfind("<error: ", 0), 0u);
}

TEST_F(VerivoziFormat, EveryNewFileGetsASaltOfItsOwnInEitherMode) {
  // Two files under one passphrase with the same content: with a salt shared, the XOR of their
  // pages would be that of their plain pages.
  for (int encOp : {1, 0}) {
    SCOPED_TRACE(encOp);
    Bytes a, b;
    for (const char *name : {"f1.db", "f2.db"}) {
      // The mode is part of the name, giving "1f1.db" and "0f1.db", so the second round creates
      // new files instead of reopening those of the first.
      std::string n = std::to_string(encOp) + name;
      sqlite3 *db = openKeyed(n, kPass, encOp);
      ASSERT_EQ(exec(db, "CREATE TABLE t(v); INSERT INTO t VALUES('same content')"), "");
      close(db);
    }
    ASSERT_TRUE(readFile(path(std::to_string(encOp) + "f1.db"), &a));
    ASSERT_TRUE(readFile(path(std::to_string(encOp) + "f2.db"), &b));
    EXPECT_TRUE(hasSaltAndVerifier(a, kPass));
    EXPECT_TRUE(hasSaltAndVerifier(b, kPass));
    EXPECT_NE(Bytes(a.begin() + 2, a.begin() + 8), Bytes(b.begin() + 2, b.begin() + 8));
    ASSERT_EQ(a.size(), b.size());
    // Starts at page 2, because page 1 holds the salt and would differ for that reason alone.
    EXPECT_NE(Bytes(a.begin() + 1024, a.end()), Bytes(b.begin() + 1024, b.end()));
  }
  // A file of the format with a salt of zeros (as peers may write it) stays readable and keeps
  // its salt.
  sqlite3 *db = openKeyed("z.db", kPass);
  ASSERT_EQ(exec(db, "CREATE TABLE t(v); INSERT INTO t VALUES('zero salt')"), "");
  close(db);
  Bytes z, plain;
  ASSERT_TRUE(readFile(path("z.db"), &z));
  DecodeReport rep;
  std::string err;
  ASSERT_TRUE(decodeImage(z, kPass, &plain, &rep, &err)) << err;
  unsigned char zeroSalt[6] = {0};
  DerivedKeys k0 = deriveKeys(kPass, zeroSalt);
  Bytes zeroFile = plain;  // re-encoded under the zero salt by hand: page 1 only holds t
  // The loop below encodes exactly two pages; a third would be left in plain form in the file.
  ASSERT_EQ(zeroFile.size(), 2048u);
  for (unsigned pg = 1; pg <= 2; pg++) {
    size_t base = (pg - 1) * 1024, off = pg == 1 ? 23 : 0;
    unsigned char ctr[16];
    // Bytes 8 to 15 keep this page value for the whole page, since the loop below rewrites only
    // bytes 0 to 7.
    memset(ctr, (int)(pg & 0xff), 16);
    // The low half of the counter block as a number: 0x0202020202020202 for page 2.
    uint64_t v = 0x0101010101010101ULL * (pg & 0xff);
    for (size_t i = off, blk = 0; i < 1014; blk++) {
      // Adding 1 matches the increment before the first block: page 2 begins with
      // 0x0202020202020203, so byte 0 is 3. Writing the lowest byte first puts the count at the
      // front of the block.
      uint64_t c = v + blk + 1;
      for (int q = 0; q < 8; q++) ctr[q] = (unsigned char)(c >> (8 * q));
      auto ks = aesBlock(k0, ctr);
      // The last block is used only in part. Page 1 has 991 = 61 * 16 + 15 bytes and page 2 has
      // 1014 = 63 * 16 + 6, so the inner limit on i keeps the key stream off the reserved bytes.
      for (size_t q = 0; q < 16 && i < 1014; q++, i++) zeroFile[base + i] ^= ks[q];
    }
    // Computed over the encrypted bytes, so it must follow the loop above. For page 1 the first 23
    // bytes are left out, and the first 10 bytes of the code are stored.
    auto mac = pageMac(k0, zeroFile.data() + base + off, 1014 - off);
    memcpy(zeroFile.data() + base + 1014, mac.data(), 10);
  }
  // These bytes lie outside both the encrypted region and the code, so clearing them last
  // invalidates neither. The zeros at 2 to 7 are the salt k0 was derived from.
  memset(zeroFile.data(), 0, 16);
  ASSERT_TRUE(writeFile(path("z.db"), zeroFile));
  db = openKeyed("z.db", kPass);
  EXPECT_EQ(query(db, "SELECT v FROM t"), "zero salt");
  ASSERT_EQ(exec(db, "INSERT INTO t VALUES('more')"), "");
  close(db);
  ASSERT_TRUE(readFile(path("z.db"), &z));
  // Keys follow from the salt, so an insert that replaced it would make pages still encrypted
  // under the old one unreadable.
  EXPECT_TRUE(std::all_of(z.begin(), z.begin() + 16, [](unsigned char c) { return c == 0; }));
  ASSERT_TRUE(decodeImage(z, kPass, &plain, &rep, &err)) << err;
  EXPECT_TRUE(rep.badMacPages.empty());
}

TEST_F(VerivoziFormat, LibraryDatabaseWithoutKeyHasReservedBytesAndStandardHeader) {
  sqlite3 *db = open("p.db");
  ASSERT_EQ(fill(db, 20), "");
  close(db);
  Bytes file;
  ASSERT_TRUE(readFile(path("p.db"), &file));
  // The literal has 15 characters, and its terminating zero is the 16th byte of the header string.
  EXPECT_EQ(memcmp(file.data(), "SQLite format 3", 16), 0);
  EXPECT_EQ(file[16], 4);
  EXPECT_EQ(file[17], 0);
  // The 10 bytes are set aside even without a key, giving the same page layout as in a keyed file.
  EXPECT_EQ(file[20], 10);
  EXPECT_EQ(plainDigest(this, path("p.db")).substr(0, 6), "ok/20:");
}

TEST_F(VerivoziFormat, ConnectionsOpenedDirectlyOnTheEnginePassThrough) {
  // The rest of the test only means something if plain sqlite3_open goes through the library's
  // file layer, which it does by being the default VFS.
  ASSERT_STREQ(sqlite3_vfs_find(nullptr)->zName, "verivozi");
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path("other.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v); INSERT INTO t VALUES(1)", 0, 0, 0), SQLITE_OK);
  sqlite3_close(db);
  Bytes file;
  ASSERT_TRUE(readFile(path("other.db"), &file));
  EXPECT_EQ(memcmp(file.data(), "SQLite format 3", 16), 0);
  EXPECT_EQ(file[20], 0);                               // no reserved bytes
  // Byte 17 is shifted by 16 because the format stores 65536 as the bytes 0 and 1. Here 16 and 0
  // give 16 << 8 = 4096.
  EXPECT_EQ((file[16] << 8) | (file[17] << 16), 4096);  // the distribution's default
}

TEST_F(VerivoziFormat, WithoutKeyAnEncryptedFileIsNotADatabase) {
  sqlite3 *db = openKeyed("a.db", kPass);
  ASSERT_EQ(fill(db, 5), "");
  close(db);
  // The engine's header check fails (its 3.40 text for SQLITE_NOTADB).
  for (int plainEngine : {0, 1}) {
    // Tries the library without a passphrase and then the plain engine. Both find salt and
    // verifier bytes where the header string should be.
    db = plainEngine ? openPlain(path("a.db")) : open("a.db");
    EXPECT_EQ(query(db, "SELECT count(*) FROM t"), "<error: file is not a database>");
    EXPECT_EQ(sqlite3_errcode(db), SQLITE_NOTADB);
    close(db);
  }
}

TEST_F(VerivoziFormat, InMemoryAndTemporaryDatabasesAreNeverKeyed) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(verivozi3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // This handle was opened by a direct call, so it is put on the fixture's list by hand.
  open_.push_back(db);
  // A return of 0 does not prove that a key is in place: is_keyed still answers 0 for the
  // in-memory database.
  EXPECT_EQ(verivozi3_passphrase(db, kPass, 0, nullptr), 0);
  EXPECT_EQ(verivozi3_is_keyed(db, "main"), 0);
  EXPECT_EQ(exec(db, "CREATE TABLE t(v); INSERT INTO t VALUES(1)"), "");
  sqlite3 *f = open("f.db");
  EXPECT_EQ(_verivozi3_passphrase(f, kPass, 0, nullptr, 1), 0);             // entry 1: temp
  EXPECT_EQ(_verivozi3_passphrase(f, kPass, 0, nullptr, 7), SQLITE_ERROR);  // no such entry
  EXPECT_EQ(verivozi3_is_keyed(f, "main"), 0);
}

TEST_F(VerivoziFormat, IsKeyedAnswersForEverySchemaName) {
  sqlite3 *db = openKeyed("k.db", kPass);
  // Expected answers: 1 for keyed, 0 for a known database without a key, -1 for an unknown name. A
  // null name stands for main, and case is ignored.
  struct Case {
    const char *name;
    int expect;
  } before[] = {{"main", 1}, {nullptr, 1}, {"temp", 0}, {"TEMP", 0}, {"nosuch", -1}};
  // The temporary database exists as a name before it has a file.
  for (const Case &c : before) EXPECT_EQ(verivozi3_is_keyed(db, c.name), c.expect) << c.name;
  // Creating a table puts the temporary database to use, and the attached one adds a name that was
  // unknown before. Neither takes over the key of main.
  ASSERT_EQ(exec(db, "CREATE TEMP TABLE tt(v); ATTACH ':memory:' AS m"), "");
  Case after[] = {{"temp", 0}, {"m", 0}, {"main", 1}, {"nosuch", -1}};
  for (const Case &c : after) EXPECT_EQ(verivozi3_is_keyed(db, c.name), c.expect) << c.name;
  EXPECT_EQ(verivozi3_is_keyed(nullptr, "main"), -1);
}

// ---- Passphrases ----------------------------------------------------------------------------

TEST_F(VerivoziPassphrase, LengthPicksModeAndKeyLength) {
  // The lengths sit on both edges of each range: 8 to 31 bytes, 32 to 47, and 48 to 128.
  struct Case {
    size_t len;
    int mode;
  } cases[] = {{8, 1}, {31, 1}, {32, 2}, {47, 2}, {48, 3}, {128, 3}};
  for (const Case &c : cases) {
    for (int enc_op : {0, 1}) {
      std::string pass(c.len, 'a' + (char)(c.len % 26));
      std::string name = "m" + std::to_string(c.len) + "-" + std::to_string(enc_op) + ".db";
      sqlite3 *db = open(name);
      ASSERT_EQ(verivozi3_passphrase(db, pass.c_str(), enc_op, nullptr), 0) << c.len;
      ASSERT_EQ(fill(db, 30), "");
      close(db);
      Bytes file, plain;
      DecodeReport rep;
      std::string err;
      ASSERT_TRUE(readFile(path(name), &file));
      ASSERT_TRUE(decodeImage(file, pass, &plain, &rep, &err)) << err;
      EXPECT_EQ(rep.mode, c.mode);
      EXPECT_TRUE(rep.badMacPages.empty()) << "length " << c.len << " enc_op " << enc_op;
      // Create mode: salt bytes 2 to 1 + S, zero after them.
      int S = saltLength(c.mode);
      // The salt length depends on the mode. In mode 1 it is 6, so bytes 8 to 15 must be zero; the
      // check runs for both values of enc_op.
      EXPECT_TRUE(std::all_of(file.begin() + 2 + S, file.begin() + 16,
                              [](unsigned char x) { return x == 0; }));
      ASSERT_TRUE(writeFile(path("plain-" + name), plain));
      EXPECT_EQ(plainDigest(this, path("plain-" + name)).substr(0, 6), "ok/30:") << c.len;
    }
  }
}

TEST_F(VerivoziPassphrase, ErrorCodesTextsAndTheMessageLineFeed) {
  sqlite3 *db = open("e.db");
  // 7 and 129 bytes lie one step outside the accepted range of 8 to 128.
  struct Case {
    std::string pass;
    int code;
    const char *text;
  } cases[] = {{"1234567", 800, "Passphrase too short."},
               {"", 800, "Passphrase too short."},
               {std::string(129, 'x'), 801, "Passphrase too long."}};
  for (const Case &c : cases) {
    char *msg = nullptr;
    EXPECT_EQ(verivozi3_passphrase(db, c.pass.c_str(), 0, &msg), c.code);
    ASSERT_NE(msg, nullptr);
    // Only the returned buffer ends in a line feed; the text kept on the connection does not. The
    // caller releases the buffer with sqlite3_free.
    EXPECT_EQ(std::string(msg), std::string(c.text) + "\n");
    sqlite3_free(msg);
    EXPECT_STREQ(sqlite3_errmsg(db), c.text);
    EXPECT_EQ(sqlite3_extended_errcode(db), c.code);
    EXPECT_EQ(sqlite3_errcode(db), c.code);  // whole, not the engine's low 8 bits (32)
    EXPECT_EQ(verivozi3_passphrase(db, c.pass.c_str(), 1, nullptr), c.code);
    // Checked before anything else, also without a handle.
    msg = nullptr;
    EXPECT_EQ(verivozi3_passphrase(nullptr, c.pass.c_str(), 0, &msg), c.code);
    EXPECT_EQ(std::string(msg ? msg : ""), std::string(c.text) + "\n");
    sqlite3_free(msg);
  }
  // The refused attempts above must not have left a key behind.
  EXPECT_EQ(verivozi3_is_keyed(db, "main"), 0);
  // Bytes, not characters: four two-byte characters are eight bytes.
  EXPECT_EQ(verivozi3_passphrase(db, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 0, nullptr), 0);
  // With an acceptable passphrase a null handle is not an error, so 0 here does not mean that
  // anything was keyed.
  EXPECT_EQ(verivozi3_passphrase(nullptr, kPass, 1, nullptr), 0);
  char *buf = nullptr;
  // The function returns the code it was given. The handle and the buffer pointer may each be
  // null, and the other one is still served.
  EXPECT_EQ(verivozi_error(nullptr, 7, "No memory for VERivozi operation.", &buf), 7);
  EXPECT_STREQ(buf, "No memory for VERivozi operation.\n");
  sqlite3_free(buf);
  EXPECT_EQ(verivozi_error(db, 7, "No memory for VERivozi operation.", nullptr), 7);
  EXPECT_EQ(sqlite3_extended_errcode(db), 7);
  EXPECT_STREQ(sqlite3_errmsg(db), "No memory for VERivozi operation.");
  // Every other code is the engine's: masked, or whole once the connection asks for it.
  ASSERT_EQ(exec(db, "CREATE TABLE u(v UNIQUE); INSERT INTO u VALUES(1)"), "");
  EXPECT_NE(exec(db, "INSERT INTO u VALUES(1)"), "");
  // The extended code is 2067 = 8 * 256 + 19, and its low 8 bits are SQLITE_CONSTRAINT, 19. It
  // also shows that the engine's error has replaced the 7 set above.
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_CONSTRAINT);
  sqlite3_extended_result_codes(db, 1);
  EXPECT_NE(exec(db, "INSERT INTO u VALUES(1)"), "");
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(VerivoziPassphrase, KeyAndRekeyAreMisuseAndPragmaKeyChangesNothing) {
  sqlite3 *db = open("k.db");
  EXPECT_EQ(sqlite3_key(db, "abcdefghij", 10), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_rekey(db, "abcdefghij", 10), SQLITE_MISUSE);
  EXPECT_EQ(sqlite3_key(nullptr, nullptr, 0), SQLITE_MISUSE);
  EXPECT_EQ(exec(db, "PRAGMA key = 'abcdefghij'; PRAGMA rekey = 'abcdefghij'"), "");
  ASSERT_EQ(fill(db, 3), "");
  EXPECT_EQ(verivozi3_is_keyed(db, "main"), 0);
  close(db);
  Bytes file;
  ASSERT_TRUE(readFile(path("k.db"), &file));
  EXPECT_EQ(memcmp(file.data(), "SQLite format 3", 16), 0);
}

TEST_F(VerivoziPassphrase, WrongPassphraseFailsAtTheFirstStatement) {
  sqlite3 *db = openKeyed("w.db", kPass);
  ASSERT_EQ(fill(db, 20), "");
  close(db);
  db = open("w.db");
  // The call accepts any passphrase of valid length. A mismatch appears only once a statement has
  // to read a page.
  EXPECT_EQ(verivozi3_passphrase(db, "a wrong passphrase", 0, nullptr), 0);  // not detected here
  std::string r = query(db, "SELECT count(*) FROM t");
  EXPECT_EQ(r.rfind("<error: ", 0), 0u) << r;
}

TEST_F(VerivoziPassphrase, ApplyingAgainReplacesTheKey) {
  sqlite3 *db = open("r.db");
  // Nothing is written between the two calls, so the file is created entirely under the second
  // passphrase.
  ASSERT_EQ(verivozi3_passphrase(db, "first passphrase", 1, nullptr), 0);
  ASSERT_EQ(verivozi3_passphrase(db, "second passphrase", 0, nullptr), 0);
  EXPECT_EQ(verivozi3_is_keyed(db, "main"), 1);
  ASSERT_EQ(fill(db, 10), "");
  close(db);
  Bytes file, plain;
  DecodeReport rep;
  std::string err;
  ASSERT_TRUE(readFile(path("r.db"), &file));
  EXPECT_TRUE(hasSaltAndVerifier(file, "second passphrase"));
  ASSERT_TRUE(decodeImage(file, "second passphrase", &plain, &rep, &err));
  EXPECT_TRUE(rep.badMacPages.empty());
  // Decoding returns true even with the wrong passphrase, so the list of pages with bad codes is
  // what tells the two apart.
  ASSERT_TRUE(decodeImage(file, "first passphrase", &plain, &rep, &err));
  EXPECT_FALSE(rep.badMacPages.empty());
}

TEST_F(VerivoziPassphrase, KeyingInsideATransactionIsRefused) {
  sqlite3 *db = openKeyed("x.db", kPass);
  ASSERT_EQ(fill(db, 3), "");
  // BEGIN alone takes no lock in SQLite; the SELECT makes the connection actually read inside the
  // transaction.
  ASSERT_EQ(exec(db, "BEGIN; SELECT count(*) FROM t;"), "");
  EXPECT_EQ(verivozi3_passphrase(db, "another passphrase", 0, nullptr), SQLITE_ERROR);
  ASSERT_EQ(exec(db, "COMMIT"), "");
  // The refused call must leave the old key working, both for the open transaction and after it.
  EXPECT_EQ(query(db, "SELECT count(*) FROM t"), "3");
}

TEST(VerivoziEntropy, ReadsTheRandomDevice) {
  unsigned char a[32] = {0}, b[32] = {0};
  // The return value is the number of bytes delivered. Two equal 32-byte results would be a chance
  // of 1 in 2^256, so the comparison below does not fail at random.
  EXPECT_EQ(verivozi_entrophy(a, 32), 32);
  EXPECT_EQ(verivozi_entrophy(b, 32), 32);
  EXPECT_NE(memcmp(a, b, 32), 0);
}

}  // namespace
}  // namespace vztest
