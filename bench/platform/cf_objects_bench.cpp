// Benchmarks of the object core at the sizes the registry and the property-list code use:
// strings from UTF-8 text, formatted keys, and 10,000-key dictionaries built, copied and read.

#include <benchmark/benchmark.h>
#include <qkcore/platform/CoreFoundation.h>

#include <string>
#include <vector>

namespace {

// Times single object-core operations by preparing inputs before each timed loop and repeating one
// operation inside it. Objects made in a loop pass are released in the same pass, so those figures
// include destruction as well as creation. Inputs shared by the passes are released after the
// loop. The dictionary benchmarks take their keys from MakeKeys, and the argument given at
// registration sets the text length or the key count.
void BM_StringFromUtf8(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    CFStringRef s =
        CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, FALSE);
    benchmark::DoNotOptimize(s);
    CFRelease(s);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringFromUtf8)->Arg(16)->Arg(1024);

void BM_StringToUtf8(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), 'k');
  CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
  // Three bytes per character is the most UTF-8 needs for one UTF-16 unit, and one more holds the
  // terminator. The text here is ASCII, so 1024 characters use 1025 of the 3073 bytes.
  std::vector<char> buf(text.size() * 3 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        CFStringGetCString(s, buf.data(), static_cast<CFIndex>(buf.size()), kCFStringEncodingUTF8));
  }
  CFRelease(s);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringToUtf8)->Arg(16)->Arg(1024);

void BM_FormatKey(benchmark::State& state) {
  // Counts on across iterations, so successive passes format different text: root/key-0, then
  // root/key-1.
  int i = 0;
  for (auto _ : state) {
    CFStringRef s =
        CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@/key-%d"), CFSTR("root"), i++);
    benchmark::DoNotOptimize(s);
    CFRelease(s);
  }
}
BENCHMARK(BM_FormatKey);

// The caller owns one reference to each returned string and must release it. Two calls with the
// same n give equal text in the same order, which BM_DictionaryLookup relies on.
std::vector<CFStringRef> MakeKeys(int n) {
  std::vector<CFStringRef> keys;
  for (int i = 0; i < n; ++i)
    keys.push_back(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("settings-key-%d"), i));
  return keys;
}

void BM_DictionaryBuild(benchmark::State& state) {
  std::vector<CFStringRef> keys = MakeKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Capacity 0 sets no size in advance, so any growth during the inserts is part of the measured
    // time.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (CFStringRef k : keys) CFDictionarySetValue(d, k, kCFBooleanTrue);
    benchmark::DoNotOptimize(d);
    // The dictionary's callbacks retained the keys, so this drops only its own references and the
    // next pass can insert the same strings again.
    CFRelease(d);
  }
  for (CFStringRef k : keys) CFRelease(k);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryBuild)->Arg(10000);

void BM_DictionaryLookup(benchmark::State& state) {
  std::vector<CFStringRef> keys = MakeKeys(static_cast<int>(state.range(0)));
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  for (CFStringRef k : keys) CFDictionarySetValue(d, k, kCFBooleanTrue);
  // Look up with equal but distinct key objects, as a parser's fresh strings would.
  std::vector<CFStringRef> probes = MakeKeys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each probe equals a stored key, so only hits are measured. The returned value is borrowed
    // and needs no release.
    for (CFStringRef p : probes) benchmark::DoNotOptimize(CFDictionaryGetValue(d, p));
  }
  CFRelease(d);
  for (CFStringRef k : keys) CFRelease(k);
  for (CFStringRef k : probes) CFRelease(k);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryLookup)->Arg(10000);

void BM_DictionaryMutableCopy(benchmark::State& state) {
  std::vector<CFStringRef> keys = MakeKeys(static_cast<int>(state.range(0)));
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  for (CFStringRef k : keys) CFDictionarySetValue(d, k, kCFBooleanTrue);
  for (auto _ : state) {
    CFMutableDictionaryRef c = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    benchmark::DoNotOptimize(c);
    CFRelease(c);
  }
  CFRelease(d);
  for (CFStringRef k : keys) CFRelease(k);
  // One pass makes a single copy but counts as 10000 items, so the rate is in entries, comparable
  // with the build benchmark.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryMutableCopy)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
