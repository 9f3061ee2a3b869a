// keychain_bench.cpp: what the keychain store costs. Unlock is scrypt (N = 2^15, r = 8, p = 1)
// plus reading the items; find is one lookup in an unlocked keychain of 10,000 items (the file
// is checked for changes by another process first); add rewrites a 10,000-item keychain
// atomically (fsync included), on /tmp and on /dev/shm, where fsync costs nothing, so that the
// disk's share shows. The anchor for unlock is OpenSSL's scrypt alone, measured in the
// same run. The first add after an unlock is measured apart (a one-shot add pays it). Goals:
// find under 0.1 ms, add under 20 ms at 10,000 items.
//
// Memory and the write floor, side by side: BM_UnlockMemory prints the resident bytes an
// unlocked keychain holds per item beyond the item's own bytes (goal: at most 1 KB), and
// BM_SecretPeak the peak resident size while one large secret is unlocked and found, as a
// multiple of the secret (goal: under 3). BM_AddAgainstFloor interleaves an add to a
// 10,000-item keychain with what any atomic rewrite of a file that size costs (write, fsync,
// rename, fsync of the folder, in 64 KiB writes) and prints both medians and their ratio
// (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <qkcore/platform/Security.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "platform/keychain/SecKeychainStore.h"

namespace {

const char kPassword[] = "bench password";

std::string gFolder, gMemoryFolder;

// The bench's folder on /tmp, or (memory) on /dev/shm when there is one.
std::string makeFolder(bool memory = false) {
  std::string &folder = memory ? gMemoryFolder : gFolder;
  if (folder.empty()) {
    std::string tmpl = memory && access("/dev/shm", W_OK) == 0 ? "/dev/shm/qkkeychain-bench-XXXXXX"
                                                               : "/tmp/qkkeychain-bench-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) abort();
    folder = tmpl;
  }
  return folder;
}

// A keychain file of n items at path (made once per size and folder).
std::string keychainWith(int n, bool memory = false) {
  const std::string path = makeFolder(memory) + "/k" + std::to_string(n) + ".keychain";
  if (access(path.c_str(), F_OK) == 0) return path;
  // Built through the store in one change (adding them one by one rewrites the file each time);
  // every item gets the default access of this program, as an add gives it.
  qksec::Store store(path);
  QKMutexLock lock(store.mutex());
  if (store.create(kPassword, sizeof kPassword - 1) != 0) abort();
  OSStatus st =
      store.change([n](std::map<qksec::ItemKey, qksec::Item> &items, std::function<void()> &) {
        for (int i = 0; i < n; ++i) {
          qksec::Item it;
          it.service = it.label = "service";
          it.account = "account-" + std::to_string(i);
          const std::string secret = "secret-value-" + std::to_string(i);
          it.secret.assign(secret.begin(), secret.end());
          it.access = qksec::Access::forProgram(it.service, qksec::currentExecutable());
          items.emplace(qksec::ItemKey(it.service, it.account), std::move(it));
        }
        return (OSStatus)0;
      });
  if (st != 0) abort();
  return path;
}

SecKeychainRef openUnlocked(const std::string &path) {
  SecKeychainRef kc = nullptr;
  if (SecKeychainOpen(path.c_str(), &kc) != 0 ||
      SecKeychainUnlock(kc, sizeof kPassword - 1, kPassword, TRUE) != 0)
    abort();
  return kc;
}

void BM_Unlock(benchmark::State &state) {
  const std::string path = keychainWith((int)state.range(0));
  for (auto _ : state) {
    SecKeychainRef kc = openUnlocked(path);
    CFRelease(kc);
  }
}
BENCHMARK(BM_Unlock)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ScryptAlone(benchmark::State &state) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  unsigned char out[32], salt[16] = {1};
  for (auto _ : state) {
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    uint64_t n = 1 << 15;
    uint32_t r = 8, p = 1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string("pass", (void *)kPassword, sizeof kPassword - 1),
        OSSL_PARAM_construct_octet_string("salt", salt, sizeof salt),
        OSSL_PARAM_construct_uint64("n", &n),
        OSSL_PARAM_construct_uint32("r", &r),
        OSSL_PARAM_construct_uint32("p", &p),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(ctx, out, sizeof out, params) != 1) abort();
    EVP_KDF_CTX_free(ctx);
  }
  EVP_KDF_free(kdf);
}
BENCHMARK(BM_ScryptAlone)->Unit(benchmark::kMillisecond);

void BM_FindOneOf10000(benchmark::State &state) {
  SecKeychainRef kc = openUnlocked(keychainWith(10000));
  int i = 0;
  for (auto _ : state) {
    const std::string account = "account-" + std::to_string(i++ % 10000);
    UInt32 n = 0;
    void *data = nullptr;
    if (SecKeychainFindGenericPassword(kc, 7, "service", (UInt32)account.size(), account.data(), &n,
                                       &data, nullptr) != 0)
      abort();
    SecKeychainItemFreeContent(nullptr, data);
  }
  CFRelease(kc);
}
BENCHMARK(BM_FindOneOf10000)->Unit(benchmark::kMicrosecond);

// Arg 0: on /tmp; 1: on /dev/shm. The accounts count on across repetitions (the file stays).
void BM_AddTo10000(benchmark::State &state) {
  SecKeychainRef kc = openUnlocked(keychainWith(10000, state.range(0) == 1));
  static int i = 0;
  for (auto _ : state) {
    const std::string account = "added-" + std::to_string(getpid()) + "-" + std::to_string(i++);
    if (SecKeychainAddGenericPassword(kc, 7, "service", (UInt32)account.size(), account.data(), 6,
                                      "secret", nullptr) != 0)
      abort();
  }
  CFRelease(kc);
}
BENCHMARK(BM_AddTo10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

// The first add after an unlock (what a one-shot add pays on top of the unlock), on /tmp.
void BM_FirstAddAfterUnlock10000(benchmark::State &state) {
  const std::string path = keychainWith(10000);
  static int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SecKeychainRef kc = openUnlocked(path);
    const std::string account = "first-" + std::to_string(getpid()) + "-" + std::to_string(i++);
    state.ResumeTiming();
    if (SecKeychainAddGenericPassword(kc, 7, "service", (UInt32)account.size(), account.data(), 6,
                                      "secret", nullptr) != 0)
      abort();
    state.PauseTiming();
    CFRelease(kc);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstAddAfterUnlock10000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Resident and peak resident bytes of this process (VmRSS, VmHWM).
size_t statusBytes(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  size_t kb = 0;
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, field, strlen(field)) == 0) kb = strtoul(line + strlen(field), nullptr, 10);
  }
  if (f != nullptr) fclose(f);
  return kb * 1024;
}

// Sets the peak resident size back to the current one.
void resetPeak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!write(fd, "5", 1);
    close(fd);
  }
}

// Resident bytes per item an unlocked keychain of n items holds, beyond the items' own bytes
// (names, secret and access paths, as their strings hold them).
void BM_UnlockMemory(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::string path = keychainWith(n);
  const size_t own = 2 * 7 + 8 + 18 + 2 * qksec::currentExecutable().size();  // about, per item
  double perItem = 0;
  for (auto _ : state) {
    malloc_trim(0);  // what building the file left is not counted
    const size_t before = statusBytes("VmRSS:");
    SecKeychainRef kc = openUnlocked(path);
    const size_t after = statusBytes("VmRSS:");
    perItem = ((double)after - (double)before) / n - (double)own;
    CFRelease(kc);
  }
  state.counters["bytes_per_item_beyond_own"] = perItem;
}
BENCHMARK(BM_UnlockMemory)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Peak resident size while a keychain holding one secret of the given size is unlocked and the
// secret found, as a multiple of the secret's size.
void BM_SecretPeak(benchmark::State &state) {
  const size_t size = (size_t)state.range(0) << 20;
  const std::string path = makeFolder() + "/big.keychain";
  {
    SecKeychainRef kc = nullptr;
    std::string secret(size, 's');
    if (SecKeychainCreate(path.c_str(), sizeof kPassword - 1, kPassword, FALSE, nullptr, &kc) !=
            0 ||
        SecKeychainAddGenericPassword(kc, 3, "big", 3, "one", (UInt32)size, secret.data(),
                                      nullptr) != 0)
      abort();
    CFRelease(kc);
  }
  double ratio = 0;
  for (auto _ : state) {
    malloc_trim(0);
    resetPeak();
    const size_t before = statusBytes("VmRSS:");
    SecKeychainRef kc = openUnlocked(path);
    UInt32 got = 0;
    void *data = nullptr;
    if (SecKeychainFindGenericPassword(kc, 3, "big", 3, "one", &got, &data, nullptr) != 0) abort();
    SecKeychainItemFreeContent(nullptr, data);
    CFRelease(kc);
    ratio = ((double)statusBytes("VmHWM:") - (double)before) / (double)size;
  }
  unlink(path.c_str());
  unlink((path + ".lock").c_str());
  state.counters["peak_per_secret_byte"] = ratio;
}
BENCHMARK(BM_SecretPeak)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

// What every atomic rewrite of a file of size bytes costs, as a user would write it.
double floorMs(const std::string &folder, size_t size) {
  static std::vector<char> data(size, 'x');
  data.resize(size, 'x');
  const std::string tmp = folder + "/floor.tmp", target = folder + "/floor.bin";
  const auto start = std::chrono::steady_clock::now();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (size_t done = 0; done < size;) {
    const ssize_t w = write(fd, data.data() + done, std::min<size_t>(65536, size - done));
    if (w <= 0) abort();
    done += (size_t)w;
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), target.c_str()) != 0) abort();
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(dfd);
  close(dfd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An add to a 10,000-item keychain and the floor for a file of its size, interleaved, on /tmp.
void BM_AddAgainstFloor(benchmark::State &state) {
  const std::string path = keychainWith(10000);
  SecKeychainRef kc = openUnlocked(path);
  static int i = 0;
  std::vector<double> adds, floors;
  for (auto _ : state) {
    const std::string account = "vs-" + std::to_string(getpid()) + "-" + std::to_string(i++);
    const auto start = std::chrono::steady_clock::now();
    if (SecKeychainAddGenericPassword(kc, 7, "service", (UInt32)account.size(), account.data(), 6,
                                      "secret", nullptr) != 0)
      abort();
    adds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) abort();
    floors.push_back(floorMs(makeFolder(), (size_t)st.st_size));
  }
  CFRelease(kc);
  state.counters["add_ms"] = median(adds);
  state.counters["floor_ms"] = median(floors);
  state.counters["add_per_floor"] = median(adds) / median(floors);
}
BENCHMARK(BM_AddAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

// The console's table, and for the goals the time per iteration of each run in milliseconds and
// its counters.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ms_[r.benchmark_name()] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1000;
        for (const auto &c : r.counters) counters_[c.first] = c.second.value;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the run named name in milliseconds, or -1 when it did not run.
  double ms(const std::string &name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? -1 : it->second;
  }
  // The last value of the counter named name, or -1 when no run set it.
  double counter(const std::string &name) const {
    auto it = counters_.find(name);
    return it == counters_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ms_, counters_;
};

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double find = reporter.ms("BM_FindOneOf10000"),
               add = reporter.ms("BM_AddTo10000/0/iterations:50");
  if (find >= 0)
    printf("find one of 10,000 items: %.4f ms (goal < 0.1 ms: %s)\n", find, qkGoal(find < 0.1));
  if (add >= 0)
    printf("add to 10,000 items on /tmp: %.2f ms (goal < 20 ms: %s)\n", add, qkGoal(add < 20));
  const double perItem = reporter.counter("bytes_per_item_beyond_own"),
               peak = reporter.counter("peak_per_secret_byte"),
               perFloor = reporter.counter("add_per_floor");
  if (perItem >= 0)
    printf("unlocked memory per item beyond its bytes: %.0f B (goal <= 1024 B: %s)\n", perItem,
           qkGoal(perItem <= 1024));
  if (peak >= 0)
    printf("peak resident size per byte of a large secret: %.2f (goal < 3: %s)\n", peak,
           qkGoal(peak < 3));
  if (perFloor >= 0)
    printf("add / atomic rewrite of the same size: %.2f (goal <= 1.5: %s)\n", perFloor,
           qkGoal(perFloor <= 1.5));
  for (const std::string &folder : {gFolder, gMemoryFolder}) {
    if (folder.empty()) continue;
    std::string cmd = "rm -rf '" + folder + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
