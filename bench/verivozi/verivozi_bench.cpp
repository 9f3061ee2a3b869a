// verivozi_bench: the same mixed workload on a plain and on a keyed database in one run.
//
// Workload per iteration, on a fresh file with 1024-byte pages and a 512 KiB page cache (so
// that reads leave the cache): N rows inserted in transactions of 200, point selects, range
// scans, updates in transactions, one rolled-back transaction; N is 10k, 100k and 1M rows
// (--rows=A,B,... to choose). --page-sizes=A,B,... runs it at each page size (512 to 65536;
// default 1024), every variant with the same page size and the same cache bytes. Variants: the
// plain engine on the VFS below the library
// ("unix"), the library without a key (the shim passing through), the library with a key, and
// (at the smallest size) the library with a key but without the codec's key-stream table and
// authentication-code memo, and the library with a key but without the check of each page's
// authentication code on reads (PRAGMA verivozi_verify=OFF). Printed at the end, per size:
// shim/plain and keyed/plain from medians of interleaved repetitions and from the fastest
// ones, and keyed-unchecked/plain beside them (the check's cost).
//
// BM_Reads: the read phase alone (point selects and range scans, 512 KiB cache) on a database
// of --read-rows rows (default 100k) made once per variant: plain, keyed, keyed unchecked.
//
// BM_Check: over a keyed database of --check-mb MiB (default 100; 0 skips it), made once, the
// engine's PRAGMA integrity_check alone against verivozi3_integrity_check (every page's code,
// then the same engine check), interleaved; the ratio's goal is at most 1.5. synchronous is OFF so
// that the codec's CPU cost is not hidden behind fsync; --sync=normal measures with syncs;
// --no-caches turns the caches off for every variant; --reps=N sets the repetitions (default 7).
// Files go below $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "qkcore/verivozi/verivozi3.h"
#include "verivozi/verivozi_int.h"

namespace {

std::string gDir;
std::string gSync = "OFF";
int gReps = 7;                                     /* --reps=N */
std::vector<int> gRows = {10000, 100000, 1000000}; /* --rows=A,B,... */
int gCaches = 1;                                   /* --no-caches: 0 */
std::vector<int> gPageSizes = {1024};              /* --page-sizes=A,B,... */

// The numbers of a comma-separated list.
std::vector<int> parseList(const char *z) {
  std::vector<int> out;
  while (*z) {
    int n = atoi(z);
    if (n > 0) out.push_back(n);
    const char *c = strchr(z, ',');
    z = c ? c + 1 : z + strlen(z);
  }
  return out;
}
int gReadRows = 100000; /* --read-rows=N */
int gCheckMb = 100;     /* --check-mb=N, 0: no BM_Check */

void check(int rc, sqlite3 *db, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    abort();
  }
}

void run(sqlite3 *db, const int kRows) {
  check(sqlite3_exec(db,
                     ("PRAGMA cache_size=-512; PRAGMA synchronous=" + gSync +
                      "; CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT);"
                      "CREATE INDEX tk ON t(k);")
                         .c_str(),
                     0, 0, 0),
        db, "schema");
  std::mt19937 rng(42);
  sqlite3_stmt *ins, *sel, *rng_, *upd;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?1, ?2)", -1, &ins, 0);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = ?1", -1, &sel, 0);
  sqlite3_prepare_v2(db, "SELECT sum(length(v)) FROM t WHERE k BETWEEN ?1 AND ?1 + 200", -1, &rng_,
                     0);
  sqlite3_prepare_v2(db, "UPDATE t SET v = ?2 WHERE id = ?1", -1, &upd, 0);
  char text[240];
  for (int tx = 0; tx < kRows / 200; tx++) {
    sqlite3_exec(db, "BEGIN", 0, 0, 0);
    for (int i = 0; i < 200; i++) {
      snprintf(text, sizeof(text), "row %u %0200u", (unsigned)rng(), (unsigned)rng());
      sqlite3_bind_int(ins, 1, (int)(rng() % 100000));
      sqlite3_bind_text(ins, 2, text, -1, SQLITE_STATIC);
      check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", 0, 0, 0);
  }
  for (int i = 0; i < 5000; i++) {
    sqlite3_bind_int(sel, 1, (int)(rng() % kRows) + 1);
    check(sqlite3_step(sel), db, "select");
    sqlite3_reset(sel);
  }
  for (int i = 0; i < 300; i++) {
    sqlite3_bind_int(rng_, 1, (int)(rng() % 100000));
    check(sqlite3_step(rng_), db, "range");
    sqlite3_reset(rng_);
  }
  for (int tx = 0; tx < 40; tx++) {
    sqlite3_exec(db, "BEGIN", 0, 0, 0);
    for (int i = 0; i < 50; i++) {
      snprintf(text, sizeof(text), "updated %u", (unsigned)rng());
      sqlite3_bind_int(upd, 1, (int)(rng() % kRows) + 1);
      sqlite3_bind_text(upd, 2, text, -1, SQLITE_STATIC);
      check(sqlite3_step(upd), db, "update");
      sqlite3_reset(upd);
    }
    sqlite3_exec(db, "COMMIT", 0, 0, 0);
  }
  check(sqlite3_exec(db, "BEGIN; UPDATE t SET v = 'gone' WHERE id % 7 = 0; ROLLBACK;", 0, 0, 0), db,
        "rollback");
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_finalize(rng_);
  sqlite3_finalize(upd);
}

// kKeyedNoCaches: keyed, the codec without its key-stream table and authentication-code memo
// (what it costs without them, measured in the same run).
// kKeyedUnchecked: keyed, pages read without the check of their authentication code.
enum Variant { kPlain, kShim, kKeyed, kKeyedNoCaches, kKeyedUnchecked };

// Opens file for variant v (keyed ones under the benchmark's passphrase).
sqlite3 *openVariant(const std::string &file, Variant v) {
  sqlite3 *db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (v == kPlain) {
    sqlite3_open_v2(file.c_str(), &db, flags, "unix");
    sqlite3_exec(db, "PRAGMA page_size=1024", 0, 0, 0);
  } else {
    verivozi3_open_v2(file.c_str(), &db, flags, nullptr);
    if (v != kShim) verivozi3_passphrase(db, "benchmark passphrase", 0, nullptr);
    if (v == kKeyedUnchecked) sqlite3_exec(db, "PRAGMA verivozi_verify=OFF", 0, 0, 0);
  }
  return db;
}

// Authentication codes reused from the memo and computed, over all keyed runs.
unsigned long long gMemoHit, gMemoMiss;

void BM_Workload(benchmark::State &state) {
  Variant v = (Variant)state.range(0);
  int rows = (int)state.range(1);
  int pageSize = (int)state.range(2);
  std::string setPageSize = "PRAGMA page_size=" + std::to_string(pageSize);
  std::string file = gDir + "/bench.db";
  for (auto _ : state) {
    unlink(file.c_str());
    sqlite3 *db = openVariant(file, v);
    check(sqlite3_exec(db, setPageSize.c_str(), 0, 0, 0), db, "page size");
    vzSetCodecCaches(v == kKeyedNoCaches ? 0 : gCaches);
    run(db, rows);
    vzSetCodecCaches(gCaches);
    VzFile *f = nullptr;
    if (v == kKeyed && vzVfsFile(db, "main", &f) == 1) {
      unsigned long long h = 0, m = 0;
      vzMemoStats(vzVfsGetKey(f), &h, &m);
      gMemoHit += h;
      gMemoMiss += m;
    }
    sqlite3_close(db);
  }
  unlink(file.c_str());
}

// The codec alone: one 1024-byte page through the transform (authentication code included
// for the file image). Arg 6 changes the page every time (the code is computed); arg 7 builds
// the same image again and again (the code comes from the memo); 3 decrypts.
void BM_PageTransform(benchmark::State &state) {
  int op = (int)state.range(0);
  bool vary = op == 6;
  VerIvoziCtx *ctx = verivozi_ctx_new();
  VerIvoziCipher *c = verivozi_ctx_alloc_ctx();
  unsigned char salt[15] = {0}, pwver[2], page[1024] = {1};
  verivozi_ctx_fcrypt(1, "benchmark passphrase", salt, pwver, c);
  verivozi_ctx_set_ctx(ctx, c);
  verivozi_ctx_set_authctx(ctx, c->auth);
  unsigned n = 0;
  for (auto _ : state) {
    if (vary) memcpy(page + 100, &++n, sizeof(n));
    verivozi_crypt(ctx, page, 1014, op, 7);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 1014);
  verivozi_ctx_free(ctx);
}
BENCHMARK(BM_PageTransform)->Arg(3)->Arg(6)->Arg(7);

// The read phase of the workload alone, on a database made once per variant.
void BM_Reads(benchmark::State &state) {
  Variant v = (Variant)state.range(0);
  std::string file = gDir + "/reads-" + std::to_string(v == kPlain ? 0 : 1) + ".db";
  if (access(file.c_str(), F_OK) != 0) {
    sqlite3 *db = openVariant(file, v == kPlain ? kPlain : kKeyed);
    check(sqlite3_exec(db,
                       ("PRAGMA synchronous=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, k, v);"
                        "CREATE INDEX tk ON t(k); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                        "SELECT i+1 FROM c WHERE i < " +
                        std::to_string(gReadRows) +
                        ") INSERT INTO t(k, v) SELECT abs(random()) % 100000, printf('row %d "
                        "%0200d', i, i) FROM c;")
                           .c_str(),
                       0, 0, 0),
          db, "read database");
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3 *db = openVariant(file, v);
    sqlite3_exec(db, "PRAGMA cache_size=-512", 0, 0, 0);
    std::mt19937 rng(7);
    sqlite3_stmt *sel, *rng_;
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = ?1", -1, &sel, 0);
    sqlite3_prepare_v2(db, "SELECT sum(length(v)) FROM t WHERE k BETWEEN ?1 AND ?1 + 200", -1,
                       &rng_, 0);
    for (int i = 0; i < 20000; i++) {
      sqlite3_bind_int(sel, 1, (int)(rng() % gReadRows) + 1);
      check(sqlite3_step(sel), db, "select");
      sqlite3_reset(sel);
    }
    for (int i = 0; i < 300; i++) {
      sqlite3_bind_int(rng_, 1, (int)(rng() % 100000));
      check(sqlite3_step(rng_), db, "range");
      sqlite3_reset(rng_);
    }
    sqlite3_finalize(sel);
    sqlite3_finalize(rng_);
    sqlite3_close(db);
  }
}

// The engine's integrity check alone (arg 0) against the whole check of a keyed database
// (arg 1), on one keyed file of gCheckMb MiB.
void BM_Check(benchmark::State &state) {
  std::string file = gDir + "/check.db";
  if (access(file.c_str(), F_OK) != 0) {
    sqlite3 *db = openVariant(file, kKeyed);
    int rows = gCheckMb * 1024 * 1024 / 272; /* a row with its index entry: about 272 bytes */
    check(sqlite3_exec(db,
                       ("PRAGMA synchronous=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, k, v);"
                        "CREATE INDEX tk ON t(k); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
                        "SELECT i+1 FROM c WHERE i < " +
                        std::to_string(rows) +
                        ") INSERT INTO t(k, v) SELECT abs(random()) % 1000000, "
                        "printf('row %d %0200d', i, i) FROM c;")
                           .c_str(),
                       0, 0, 0),
          db, "check database");
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3 *db = openVariant(file, kKeyed);
    if (state.range(0) == 0) {
      sqlite3_stmt *st = nullptr;
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, 0);
      check(sqlite3_step(st), db, "integrity_check");
      if (strcmp((const char *)sqlite3_column_text(st, 0), "ok") != 0) abort();
      sqlite3_finalize(st);
    } else if (verivozi3_integrity_check(db, "main", nullptr, nullptr) != SQLITE_OK) {
      fprintf(stderr, "the check failed: %s\n", sqlite3_errmsg(db));
      abort();
    }
    sqlite3_close(db);
  }
  struct stat st;
  if (stat(file.c_str(), &st) == 0) state.counters["MiB"] = (double)st.st_size / (1 << 20);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        real_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
        cpu_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Iteration) {
        double &m = min_[r.run_name.function_name + "/" + r.run_name.args];
        if (m == 0 || r.GetAdjustedRealTime() < m) m = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // min_: the fastest repetition, the least disturbed by other load on the machine.
  std::map<std::string, double> real_, cpu_, min_;
};

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--sync=normal") == 0) {
      gSync = "NORMAL";
      argv[i] = argv[--argc];
      i--;
    } else if (strncmp(argv[i], "--reps=", 7) == 0) {
      gReps = atoi(argv[i] + 7) > 0 ? atoi(argv[i] + 7) : gReps;
      argv[i] = argv[--argc];
      i--;
    } else if (strncmp(argv[i], "--rows=", 7) == 0) {
      gRows = parseList(argv[i] + 7);
      argv[i] = argv[--argc];
      i--;
    } else if (strncmp(argv[i], "--page-sizes=", 13) == 0) {
      gPageSizes.clear();
      for (int p : parseList(argv[i] + 13)) {
        if (p >= 512 && p <= 65536 && (p & (p - 1)) == 0) gPageSizes.push_back(p);
      }
      if (gPageSizes.empty()) gPageSizes = {1024};
      argv[i] = argv[--argc];
      i--;
    } else if (strncmp(argv[i], "--read-rows=", 12) == 0) {
      gReadRows = atoi(argv[i] + 12) > 0 ? atoi(argv[i] + 12) : gReadRows;
      argv[i] = argv[--argc];
      i--;
    } else if (strncmp(argv[i], "--check-mb=", 11) == 0) {
      gCheckMb = atoi(argv[i] + 11) >= 0 ? atoi(argv[i] + 11) : gCheckMb;
      argv[i] = argv[--argc];
      i--;
    } else if (strcmp(argv[i], "--no-caches") == 0) {
      // The codec without its key-stream table and authentication-code memo, for comparison.
      gCaches = 0;
      argv[i] = argv[--argc];
      i--;
    }
  }
  // The files go below $TMPDIR (default /tmp); a memory file system there takes the disk's
  // write-back out of the measurement.
  const char *base = getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/verivozi-bench-XXXXXX";
  std::vector<char> tmpl(t.begin(), t.end());
  tmpl.push_back(0);
  const char *d = mkdtemp(tmpl.data());
  if (!d) return 1;
  gDir = d;
  sqlite3_temp_directory = sqlite3_mprintf("%s", d);
  // Repetitions of the three variants interleave, so load on the machine hits them alike.
  std::vector<char *> args(argv, argv + argc);
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, kInterleave);
  auto *bm = benchmark::RegisterBenchmark("BM_Workload", BM_Workload);
  for (int page : gPageSizes) {
    for (int rows : gRows) {
      for (Variant v : {kPlain, kShim, kKeyed, kKeyedUnchecked}) bm->Args({v, rows, page});
    }
  }
  bm->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(gReps);
  auto *reads = benchmark::RegisterBenchmark("BM_Reads", BM_Reads);
  for (Variant v : {kPlain, kKeyed, kKeyedUnchecked}) reads->Arg(v);
  reads->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(gReps);
  if (gCheckMb > 0) {
    benchmark::RegisterBenchmark("BM_Check", BM_Check)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(gReps);
  }
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (int page : gPageSizes) {
    for (int rows : gRows) {
      std::string r = "/" + std::to_string(rows) + "/" + std::to_string(page);
      for (auto *m : {&rep.real_, &rep.cpu_, &rep.min_}) {
        double plain = (*m)["BM_Workload/0" + r], shim = (*m)["BM_Workload/1" + r];
        double keyed = (*m)["BM_Workload/2" + r], keyedNoCaches = (*m)["BM_Workload/3" + r];
        double unchecked = (*m)["BM_Workload/4" + r];
        if (plain > 0) {
          printf(
              "%8d rows, %5d-byte pages, %s, synchronous=%s: shim/plain = %.3f,"
              " keyed/plain = %.3f (goal: <= 1.10: %s)\n",
              rows, page,
              m == &rep.real_ ? "real time, medians"
                              : (m == &rep.cpu_ ? "CPU time, medians" : "real time, fastest"),
              gSync.c_str(), shim / plain, keyed / plain, qkGoal(keyed / plain <= 1.10));
          if (unchecked > 0) {
            printf("    keyed without the page check on reads/plain = %.3f\n", unchecked / plain);
          }
          if (keyedNoCaches > 0) {
            printf("    keyed without the codec's caches/plain = %.3f\n", keyedNoCaches / plain);
          }
        }
      }
    }
  }
  for (auto *m : {&rep.real_, &rep.min_}) {
    const char *how = m == &rep.real_ ? "real time, medians" : "real time, fastest";
    double plain = (*m)["BM_Reads/0"], keyed = (*m)["BM_Reads/2"], unchecked = (*m)["BM_Reads/4"];
    if (plain > 0) {
      printf(
          "reads only, %d rows, %s: keyed/plain = %.3f, keyed without the page check/plain = "
          "%.3f\n",
          gReadRows, how, keyed / plain, unchecked / plain);
    }
    double engine = (*m)["BM_Check/0"], whole = (*m)["BM_Check/1"];
    if (engine > 0) {
      printf(
          "check of a %d MiB keyed database, %s: integrity check %.0f ms, with every page's "
          "code %.0f ms, ratio %.3f (goal: <= 1.5: %s)\n",
          gCheckMb, how, engine, whole, whole / engine, qkGoal(whole / engine <= 1.5));
    }
  }
  printf("(an encrypted-SQLite implementation of another maker is not measured here)\n");
  if (gMemoHit + gMemoMiss > 0) {
    printf("keyed runs: %llu authentication codes reused, %llu computed\n", gMemoHit, gMemoMiss);
  }
  for (const char *f : {"/reads-0.db", "/reads-1.db", "/check.db"}) unlink((gDir + f).c_str());
  rmdir(d);
  return 0;
}
