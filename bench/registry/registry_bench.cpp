// registry_bench.cpp: save and load of a registry of 10,000 keys in nested dictionaries
// (100 sections of 100 keys: integers, strings with markup characters, reals and booleans),
// plain and encrypted. Every save rewrites the whole file (a change is made first so the
// handle is modified); every load opens the registry from its file and closes it unchanged.
// The file lives in $TMPDIR (or /tmp). compare_plistlib.py builds the same tree in Python.
#include <benchmark/benchmark.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string gKey = "benchmark key";
void *keyCallback(uint32_t *len, void *) {
  *len = (uint32_t)gKey.size();
  return &gKey[0];
}

CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

std::string benchFile(bool encrypted) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/qk_registry_bench_" +
                    std::to_string(getpid());
  return dir + (encrypted ? "/encrypted.plist" : "/plain.plist");
}

// Fills reg with the benchmark tree (the same as compare_plistlib.py's).
void fill(QKRegistry *reg) {
  char path[64];
  for (int i = 0; i < 100; i++) {
    for (int j = 0; j < 100; j++) {
      snprintf(path, sizeof path, "section%03d/key%03d", i, j);
      CFStringRef p = cf(path);
      switch (j % 4) {
        case 0:
          qkRegistrySetIntValue(reg, p, i * 1000 + j);
          break;
        case 1: {
          CFStringRef s = cf("value " + std::to_string(j) + " <&> of section " + std::to_string(i));
          qkRegistrySetValue(reg, p, s);
          CFRelease(s);
          break;
        }
        case 2:
          qkRegistrySetDoubleValue(reg, p, j * 0.5 + i);
          break;
        default:
          qkRegistrySetBoolValue(reg, p, (SInt8)(j % 2));
          break;
      }
      CFRelease(p);
    }
  }
}

QKRegistry *openAt(const std::string &file, bool encrypted) {
  CFStringRef p = cf(file);
  QKRegistry *reg = qkRegistryCreateWithAbsolutePath(p, encrypted ? keyCallback : nullptr);
  CFRelease(p);
  return reg;
}

void BM_Save(benchmark::State &state) {
  bool encrypted = state.range(0) != 0;
  std::string file = benchFile(encrypted);
  QKRegistry *reg = openAt(file, encrypted);
  fill(reg);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qkRegistrySetIntValue(reg, CFSTR("section000/key000"), n++);  // makes the handle modified
    state.ResumeTiming();
    if (qkRegistrySynchronize(reg) != 0) state.SkipWithError("save failed");
  }
  qkRegistryClose(reg);
}

void BM_Load(benchmark::State &state) {
  bool encrypted = state.range(0) != 0;
  std::string file = benchFile(encrypted);
  QKRegistry *reg = openAt(file, encrypted);
  fill(reg);
  qkRegistryClose(reg);
  for (auto _ : state) {
    reg = openAt(file, encrypted);
    if (!reg || qkRegistryCopyIntValue(reg, CFSTR("section099/key096")) != 99096)
      state.SkipWithError("load failed");
    qkRegistryClose(reg);
  }
  unlink(file.c_str());
  std::string dir = file.substr(0, file.rfind('/'));
  rmdir(dir.c_str());
}

BENCHMARK(BM_Save)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->ArgName("encrypted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
