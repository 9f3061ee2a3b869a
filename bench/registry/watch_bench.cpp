// watch_bench.cpp: latency of a registry change watch, from the start of another handle's save
// to the watching handle's callback, for a plain and an encrypted registry of 1,000 keys. A
// writer thread with a handle of its own saves one changed value every 20 ms; the main thread
// runs its run loop and notes when each change arrives. Prints the median and the largest
// latency, and the goal (median under 10 ms) met or missed.
//
//   registry_watch_bench [SAVES]     (default 100 per registry)
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string gKey = "watch benchmark key";
void *keyCallback(uint32_t *len, void *) {
  *len = static_cast<uint32_t>(gKey.size());
  return &gKey[0];
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

QKRegistry *openAt(const std::string &file, QKRegistryKeyCallback cb) {
  CFStringRef p = cf(file);
  QKRegistry *r = qkRegistryCreateWithAbsolutePath(p, cb);
  CFRelease(p);
  return r;
}

void setInt(QKRegistry *r, const std::string &key, int v) {
  CFStringRef k = cf(key);
  qkRegistrySetIntValue(r, k, v);
  CFRelease(k);
}

std::atomic<double> gSaveStart{0};
std::vector<double> gLatencies;
std::vector<double> gSaveTimes;  // the writer's own save, for comparison

void arrived(QKRegistry *, CFStringRef, QKRegistryWatchEvent, void *) {
  gLatencies.push_back(now() - gSaveStart.load());
}

double medianMs(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1e3;
}

// Median and largest latency in milliseconds over saves saves.
std::pair<double, double> measure(const std::string &file, QKRegistryKeyCallback cb, int saves) {
  QKRegistry *writer = openAt(file, cb);
  for (int i = 0; i < 1000; ++i) setInt(writer, "data/k" + std::to_string(i), i);
  qkRegistrySynchronize(writer);
  QKRegistry *watcher = openAt(file, cb);
  gLatencies.clear();
  gSaveTimes.clear();
  QKRegistryWatch *w = qkRegistryWatch(watcher, CFSTR("app"), arrived, nullptr);
  if (w == nullptr) exit(1);
  std::atomic<bool> done{false};
  std::thread t([&] {
    for (int i = 1; i <= saves; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      setInt(writer, "app/n", i);
      const double t0 = now();
      gSaveStart.store(t0);
      qkRegistrySynchronize(writer);
      gSaveTimes.push_back(now() - t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
  });
  while (!done) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
  t.join();
  qkRegistryUnwatch(w);
  qkRegistryCloseDiscardingChanges(watcher);
  qkRegistryCloseDiscardingChanges(writer);
  std::vector<double> v = gLatencies;
  if (v.empty()) return {-1, -1};
  std::sort(v.begin(), v.end());
  if (static_cast<int>(v.size()) != saves)
    printf("  (%zu calls for %d saves: some arrived together)\n", v.size(), saves);
  return {v[v.size() / 2] * 1e3, v.back() * 1e3};
}

}  // namespace

int main(int argc, char **argv) {
  const int saves = argc > 1 ? std::max(1, atoi(argv[1])) : 100;
  char tmpl[] = "/tmp/qkwatchbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  for (bool encrypted : {false, true}) {
    auto [median, most] = measure(dir + (encrypted ? "/enc.plist" : "/plain.plist"),
                                  encrypted ? keyCallback : nullptr, saves);
    printf(
        "registry watch, %s, 1,000 keys: from the start of the save to the callback median "
        "%.2f ms, largest %.2f ms (the save itself: median %.2f ms) (goal: median under 10 ms): "
        "%s\n",
        encrypted ? "encrypted" : "plain", median, most, medianMs(gSaveTimes),
        median >= 0 && median < 10 ? "met" : "missed");
  }
  std::string cmd = "rm -rf '" + dir + "'";
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
