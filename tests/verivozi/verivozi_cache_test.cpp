// The codec's key-stream table and authentication-code memo: the bytes they produce are those
// the codec computes without them, and neither outlives a change of page, key or database.
#include <algorithm>
#include <string>
#include <vector>

#include "verivozi/verivozi_int.h"
#include "verivozi/vz_key_ctx.h"
#include "verivozi/vz_test_util.h"

namespace vztest {
namespace {

const unsigned char kSaltA[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kSaltB[15] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Caches on for the scope, off when it ends (and back on at the end of each test).
struct Caches {
  explicit Caches(int on) { vzSetCodecCaches(on); }
  ~Caches() { vzSetCodecCaches(1); }
};

Bytes pageOf(int P, unsigned seed) {
  Bytes b((size_t)P);
  for (int i = 0; i < P; i++) b[(size_t)i] = (unsigned char)(i * 31 + seed * 7 + (i >> 8));
  return b;
}

// The file image of plain page `plain` (code 6) under a fresh context without caches.
Bytes referenceImage(const char *pass, const unsigned char *salt, const Bytes &plain,
                     unsigned pgno) {
  Caches noCaches(0);
  VerIvoziCtx *ctx = keyedCtx(pass, salt, (int)plain.size());
  Bytes img = plain;
  int off = pgno == 1 ? 23 : 0;
  EXPECT_EQ(verivozi_crypt(ctx, img.data() + off, ctx->pageSize - off, 6, pgno), 0);
  verivozi_ctx_free(ctx);
  return img;
}

Bytes image(VerIvoziCtx *ctx, const Bytes &plain, unsigned pgno) {
  Bytes img = plain;
  int off = pgno == 1 ? 23 : 0;
  EXPECT_EQ(verivozi_crypt(ctx, img.data() + off, ctx->pageSize - off, 6, pgno), 0);
  return img;
}

unsigned long long hits(const VerIvoziCtx *ctx) {
  unsigned long long h = 0, m = 0;
  vzMemoStats(ctx, &h, &m);
  return h;
}

TEST(VerivoziCodecCaches, KeyStreamTableGivesTheComputedStreamForAnyRange) {
  // Ranges inside, at the end of and across the table's 1024 bytes (pages of 4096 bytes),
  // also the state left behind (last block, position, counter).
  struct Case {
    unsigned pgno;
    int off, len;
  } cases[] = {{2, 0, 4086},    {1, 0, 4063},   {7, 5, 100},   {255, 1000, 40},
               {256, 1020, 8},  {300, 1024, 3}, {44, 1023, 1}, {513, 17, 1007},
               {9, 2048, 2038}, {9, 0, 1024},   {258, 3, 1}};
  VerIvoziCtx *on = keyedCtx("table test passphrase", kSaltA, 4096);
  for (const Case &k : cases) {
    Bytes data = pageOf(k.len, k.pgno), want = data, got = data;
    VerIvoziCipher ref, cur;
    {
      Caches noCaches(0);
      VerIvoziCtx *plainCtx = keyedCtx("table test passphrase", kSaltA, 4096);
      ASSERT_EQ(vzCryptRange(plainCtx->ctx, k.pgno, k.off, want.data(), k.len), 0);
      ref = *plainCtx->ctx;
      verivozi_ctx_free(plainCtx);
    }
    ASSERT_EQ(vzCryptRange(on->ctx, k.pgno, k.off, got.data(), k.len), 0);
    cur = *on->ctx;
    SCOPED_TRACE("page " + std::to_string(k.pgno) + " at " + std::to_string(k.off));
    EXPECT_EQ(got, want);
    EXPECT_EQ(memcmp(cur.counter, ref.counter, 16), 0);
    EXPECT_EQ(memcmp(cur.stream, ref.stream, 16), 0);
    EXPECT_EQ(cur.pos, ref.pos);
  }
  EXPECT_NE(on->ctx->aKs, nullptr);  // the table was in use
  verivozi_ctx_free(on);
}

TEST(VerivoziCodecCaches, MemoGivesEachPageContentItsOwnCode) {
  const char *pass = "memo test passphrase";
  VerIvoziCtx *ctx = keyedCtx(pass, kSaltA);
  Bytes a = pageOf(1024, 1), b = a;
  b[500] ^= 1;  // one bit of difference
  Bytes c = a;
  c[1013] ^= 0x80;  // the last protected byte
  struct Step {
    const Bytes *plain;
    unsigned pgno;
    bool reused;
  } steps[] = {
      {&a, 5, false},
      {&b, 5, false},
      {&a, 5, true},
      {&c, 5, false},
      {&b, 5, true},
      {&a, 261, false},  // same key stream as page 5, so the same region: new page,
                         // new entry
      {&a, 1, false},
      {&a, 1, true},  // page 1: the region starts at byte 23
  };
  for (const Step &s : steps) {
    SCOPED_TRACE("page " + std::to_string(s.pgno));
    unsigned long long before = hits(ctx);
    EXPECT_EQ(image(ctx, *s.plain, s.pgno), referenceImage(pass, kSaltA, *s.plain, s.pgno));
    EXPECT_EQ(hits(ctx), before + (s.reused ? 1 : 0));
  }
  // Code 7 (journal image) takes the code from the memo too and stays identical.
  unsigned long long before = hits(ctx);
  Bytes page = b;
  unsigned char *img = (unsigned char *)verivozi_decrypt(ctx, page.data(), 5, 7);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(Bytes(img, img + 1024), referenceImage(pass, kSaltA, b, 5));
  EXPECT_EQ(hits(ctx), before + 1);
  EXPECT_EQ(page, b);
  verivozi_ctx_free(ctx);
}

TEST(VerivoziCodecCaches, MemoKeepsTheTwoLatestImagesOfEveryPage) {
  // A page's latest image is what its next journal record holds, the one before it what a
  // rollback writes back: both are found again however many other pages were written since,
  // and pages that share a set (page numbers VZ_MEMO_SETS apart) each get their own code.
  const char *pass = "memo set test passphrase";
  VerIvoziCtx *ctx = keyedCtx(pass, kSaltA);
  const unsigned kFar = 7 + VZ_MEMO_SETS, kFarther = 7 + 2 * VZ_MEMO_SETS;
  Bytes a = pageOf(1024, 11), b = pageOf(1024, 12), c = pageOf(1024, 13);
  for (unsigned pg = 2; pg < 6002; pg++) {  // more pages than a few thousand entries hold
    ASSERT_EQ(image(ctx, pg == 3000 ? b : a, pg), image(ctx, pg == 3000 ? b : a, pg));
  }
  struct Step {
    const Bytes *plain;
    unsigned pgno;
    bool reused;
  } steps[] = {
      {&a, 2, true},      // written 6000 pages ago
      {&c, 3000, false},  // a new image: b becomes the older one
      {&b, 3000, true},   // the image a rollback writes back
      {&c, 3000, true},   // and the newest one
      {&a, 7, true},
      {&a, kFar, false},  // same set as page 7, same content, another page: computed
      {&a, kFar, true},
      {&a, kFarther, false},  // a third page in that set pushes out page 7
      {&a, 7, false},
      {&a, kFarther, true},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE("page " + std::to_string(s.pgno));
    unsigned long long before = hits(ctx);
    EXPECT_EQ(image(ctx, *s.plain, s.pgno), referenceImage(pass, kSaltA, *s.plain, s.pgno));
    EXPECT_EQ(hits(ctx), before + (s.reused ? 1 : 0));
  }
  verivozi_ctx_free(ctx);
}

TEST(VerivoziCodecCaches, NewKeysOnTheSameContextDropTableAndMemo) {
  // Open mode derives again when the salt in page 1 changes: the same context then encrypts
  // under the new keys, whatever it kept for the old ones.
  const char *pass = "rekey test passphrase";
  VerIvoziCtx *ctx = keyedCtx(pass, kSaltA);
  Bytes a = pageOf(1024, 3);
  ASSERT_EQ(image(ctx, a, 5), referenceImage(pass, kSaltA, a, 5));
  ASSERT_EQ(image(ctx, a, 5), referenceImage(pass, kSaltA, a, 5));
  ASSERT_EQ(hits(ctx), 1u);

  unsigned char page1[1024] = {0};
  memcpy(page1 + 2, kSaltB, 6);
  ctx->pageOneOk = 0;
  ASSERT_EQ(vzPageOneStep(ctx, page1), 0);
  unsigned long long before = hits(ctx);
  EXPECT_EQ(image(ctx, a, 5), referenceImage(pass, kSaltB, a, 5));
  EXPECT_EQ(hits(ctx), before);  // not the old key's code

  // A new authentication key alone (same cipher key, so the same encrypted region): the code
  // is that of the new key.
  VerIvoziCtx *authB = keyedCtx("authentication only pass", kSaltA);
  Bytes want;
  {
    Caches noCaches(0);
    VerIvoziCtx *ref = keyedCtx(pass, kSaltB);
    ASSERT_EQ(verivozi_ctx_set_authctx(ref, authB->auth_ctx), 0);
    want = image(ref, a, 5);
    verivozi_ctx_free(ref);
  }
  ASSERT_EQ(verivozi_ctx_set_authctx(ctx, authB->auth_ctx), 0);
  before = hits(ctx);
  EXPECT_EQ(image(ctx, a, 5), want);
  EXPECT_EQ(hits(ctx), before);
  verivozi_ctx_free(authB);

  // A second context over another passphrase never sees the first one's entries.
  VerIvoziCtx *other = keyedCtx("another passphrase here", kSaltB);
  EXPECT_EQ(image(other, a, 5), referenceImage("another passphrase here", kSaltB, a, 5));
  EXPECT_EQ(hits(other), 0u);
  // A copy of a context starts with empty caches of its own and gives the same bytes.
  VerIvoziCtx *dup = verivozi_ctx_dup(ctx);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->memo, nullptr);
  EXPECT_EQ(dup->ctx->aKs, nullptr);
  EXPECT_EQ(image(dup, a, 5), want);
  verivozi_ctx_free(dup);
  verivozi_ctx_free(other);
  verivozi_ctx_free(ctx);
}

using VerivoziCodecCacheDb = VzTest;

// Everything a workload leaves on disk: the database file and the page records of the journal
// of an open transaction (page number and image; the header's nonce and the checksums vary).
struct Disk {
  Bytes file;
  std::vector<std::pair<unsigned, Bytes>> records;
};

unsigned be32(const Bytes &b, size_t i) {
  return ((unsigned)b[i] << 24) | ((unsigned)b[i + 1] << 16) | ((unsigned)b[i + 2] << 8) | b[i + 3];
}

std::vector<std::pair<unsigned, Bytes>> journalRecords(const Bytes &j) {
  std::vector<std::pair<unsigned, Bytes>> out;
  if (j.size() < 28) return out;
  unsigned sector = be32(j, 20), P = be32(j, 24);
  for (size_t off = sector; off + 8 + P <= j.size(); off += 8 + P) {
    unsigned pgno = be32(j, off);
    if (pgno == 0) break;
    out.emplace_back(pgno, Bytes(j.begin() + (long)off + 4, j.begin() + (long)(off + 4 + P)));
  }
  return out;
}

const char kPass[] = "cache workload passphrase";

// Over 256 pages (the key stream repeats), several transactions that change pages written
// before (journal images from the memo), a rolled-back one (pages written back from the
// journal), and an open transaction whose journal is taken.
Disk workload(VzTest *t, const std::string &name, unsigned long long *pHits) {
  Disk d;
  sqlite3 *db = t->openKeyed(name, kPass);
  EXPECT_EQ(exec(db, "PRAGMA cache_size=20"), "");
  EXPECT_EQ(fill(db, 900), "");
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(exec(db, "UPDATE t SET v = v || 'x' WHERE id % 5 = " + std::to_string(i)), "");
  }
  EXPECT_EQ(exec(db, "BEGIN; UPDATE t SET v = 'gone' WHERE id % 3 = 0; ROLLBACK"), "");
  // A cache large enough not to spill: the journal is one segment behind one header.
  EXPECT_EQ(exec(db,
                 "PRAGMA cache_size=2000; BEGIN; UPDATE t SET v = 'open' WHERE id % 4 = 1;"
                 "DELETE FROM t WHERE id > 850"),
            "");
  Bytes j;
  EXPECT_TRUE(readFile(t->path(name + "-journal"), &j));
  d.records = journalRecords(j);
  EXPECT_EQ(exec(db, "COMMIT"), "");
  VzFile *f = nullptr;
  EXPECT_EQ(vzVfsFile(db, "main", &f), 1);
  unsigned long long miss = 0;
  vzMemoStats(vzVfsGetKey(f), pHits, &miss);
  t->close(db);
  EXPECT_TRUE(readFile(t->path(name), &d.file));
  return d;
}

TEST_F(VerivoziCodecCacheDb, FileAndJournalBytesEqualThoseWithoutCaches) {
  // At the default page size and at larger ones, whose regions the key-stream table and the
  // memo cover too (a slot of up to 64 KiB, read back in pieces at any offset).
  for (int P : {1024, 4096, 65536}) {
    SCOPED_TRACE(P);
    const int U = P - 10;
    std::string n = std::to_string(P);
    unsigned long long hitsOff = 0, hitsOn = 0;
    Disk without, with;
    // Both runs start from one file, so both have its salt.
    sqlite3 *seed = openKeyed("seed" + n + ".db", kPass);
    ASSERT_EQ(
        exec(seed, "PRAGMA page_size=" + n + "; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"),
        "");
    close(seed);
    Bytes seedFile;
    ASSERT_TRUE(readFile(path("seed" + n + ".db"), &seedFile));
    ASSERT_EQ(seedFile.size(), (size_t)P * 2);
    ASSERT_TRUE(writeFile(path("off" + n + ".db"), seedFile));
    ASSERT_TRUE(writeFile(path("on" + n + ".db"), seedFile));
    {
      Caches noCaches(0);
      without = workload(this, "off" + n + ".db", &hitsOff);
    }
    with = workload(this, "on" + n + ".db", &hitsOn);
    EXPECT_EQ(hitsOff, 0u);
    EXPECT_GT(hitsOn, 0u);  // the memo served journal images
    ASSERT_GT(with.file.size(), 280u * 1024);
    EXPECT_TRUE(with.file == without.file);
    ASSERT_GT(with.records.size(), P == 1024 ? 50u : 2u);
    EXPECT_TRUE(with.records == without.records);

    // Every stored code is right (independent decoder), journal images included.
    DecodeReport rep;
    Bytes plain;
    std::string err;
    ASSERT_TRUE(decodeImage(with.file, kPass, &plain, &rep, &err)) << err;
    EXPECT_EQ(rep.pageSize, P);
    EXPECT_TRUE(rep.badMacPages.empty());
    DerivedKeys keys = deriveKeys(kPass, seedFile.data() + 2);
    for (const auto &r : with.records) {
      int off = r.first == 1 ? 23 : 0;
      auto mac = pageMac(keys, r.second.data() + off, (size_t)(U - off));
      EXPECT_EQ(memcmp(r.second.data() + U, mac.data(), 10), 0) << "journal page " << r.first;
    }
  }
}

TEST_F(VerivoziCodecCacheDb, TwoDatabasesUnderTwoKeysWithTheSameContent) {
  // Same pages, same page numbers, same content in both: every code must be that of its own
  // database's key.
  sqlite3 *db = openKeyed("a.db", "first database passphrase");
  ASSERT_EQ(exec(db, "PRAGMA cache_size=20"), "");
  ASSERT_EQ(exec(db, "ATTACH " + std::string("'") + path("b.db") +
                         "' AS b KEY 'second database passphrase';"
                         "PRAGMA b.cache_size=20"),
            "");
  ASSERT_EQ(fill(db, 400), "");
  ASSERT_EQ(
      exec(
          db,
          "CREATE TABLE b.t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO b.t SELECT * FROM main.t"),
      "");
  for (int i = 0; i < 3; i++) {
    std::string w = "WHERE id % 4 = " + std::to_string(i);
    ASSERT_EQ(exec(db, "BEGIN; UPDATE main.t SET v = v || 'y' " + w +
                           "; UPDATE b.t SET v = v || 'y' " + w + "; COMMIT"),
              "");
  }
  ASSERT_EQ(exec(db, "BEGIN; UPDATE main.t SET v = 'z'; UPDATE b.t SET v = 'z'; ROLLBACK"), "");
  std::string expect = query(db, "SELECT sum(length(v)) || ':' || max(v) FROM main.t");
  EXPECT_EQ(query(db, "SELECT sum(length(v)) || ':' || max(v) FROM b.t"), expect);
  close(db);
  for (auto [name, pass] :
       {std::pair<const char *, const char *>{"a.db", "first database passphrase"},
        {"b.db", "second database passphrase"}}) {
    SCOPED_TRACE(name);
    DecodeReport rep;
    std::string err;
    ASSERT_TRUE(decodeFile(path(name), pass, path(name) + ".plain", &rep, &err)) << err;
    EXPECT_TRUE(rep.badMacPages.empty());
    sqlite3 *p = openPlain(path(name) + ".plain");
    EXPECT_EQ(query(p, "SELECT sum(length(v)) || ':' || max(v) FROM t"), expect);
    EXPECT_EQ(query(p, "PRAGMA integrity_check"), "ok");
    close(p);
  }
}

}  // namespace
}  // namespace vztest

namespace vztest {
namespace {

// The VmFlags line of the mapping of this process that holds address a ("" when none does).
std::string mappingFlags(const void *a) {
  FILE *f = fopen("/proc/self/smaps", "r");
  if (!f) return "";
  char line[512];
  bool inside = false;
  std::string flags;
  uintptr_t x = (uintptr_t)a;
  while (fgets(line, sizeof(line), f)) {
    unsigned long lo = 0, hi = 0;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inside = x >= lo && x < hi;
    } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  fclose(f);
  return flags;
}

TEST_F(VerivoziCodecCacheDb, KeyStreamTableAndMemoAreLeftOutOfCoreDumps) {
  sqlite3 *db = openKeyed("d.db", "dump test passphrase");
  ASSERT_EQ(fill(db, 50), "");
  VzFile *f = nullptr;
  ASSERT_EQ(vzVfsFile(db, "main", &f), 1);
  VerIvoziCtx *k = vzVfsGetKey(f);
  ASSERT_NE(k, nullptr);
  ASSERT_NE(k->ctx->aKs, nullptr);
  ASSERT_NE(k->memo, nullptr);
  for (const void *p : {(const void *)k->ctx->aKs, (const void *)k->memo}) {
    std::string flags = mappingFlags(p);
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  }
}

}  // namespace
}  // namespace vztest
