// secure_stream_bench.cpp: 16 MiB through a secure write stream into a file and back through a
// secure read stream, against cdsaProcessBuffer of the same 16 MiB in one call, in the same run.
//
// Each stream figure covers the whole life of a stream (create with its key derivation, open,
// write or read, close), as a caller sees it; each one-call figure is one cdsaProcessBuffer call
// (which also derives its key). After the runs the program prints each stream's throughput as a
// share of the one-call throughput of the same direction; the goal is at least 75%.
#include <benchmark/benchmark.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSize = 16u << 20;
const char kKey[] = "bench-key";
constexpr uint32_t kKeyLength = sizeof kKey - 1;

std::string gDir;                        // temporary folder of this run
std::map<std::string, double> gSeconds;  // best seconds per iteration, by benchmark name

const std::vector<UInt8> &plainText() {
  static const std::vector<UInt8> text = [] {
    std::vector<UInt8> t(kSize);
    for (uint32_t i = 0; i < kSize; ++i) t[i] = (UInt8)(i * 2654435761u >> 24);
    return t;
  }();
  return text;
}

CFURLRef fileURL() {
  const std::string path = gDir + "/bench.bin";
  return CFURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)path.data(),
                                                 (CFIndex)path.size(), false);
}

void record(benchmark::State &state, const char *name, double seconds) {
  auto it = gSeconds.find(name);
  if (it == gSeconds.end() || seconds < it->second) gSeconds[name] = seconds;
  state.SetIterationTime(seconds);
}

// Removes the previous iteration's output before the clock starts. Opening the target
// truncates an existing file, and truncating a freshly written 16 MiB file to zero makes ext4
// start writing its delayed blocks out first (15-60 ms here), which is the file system's cost
// of replacing that file, not the stream's.
void removeOutput() { unlink((gDir + "/bench.bin").c_str()); }

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void writeStreamFile(bool secure = true) {
  CFURLRef url = fileURL();
  QKStream *s = secure ? qkSecureWriteStreamCreateWithFile(url, kKey, kKeyLength)
                       : qkAdvancedWriteStreamCreateWithFile(url);
  CFRelease(url);
  if (s == nullptr || qkAdvancedWriteStreamOpen(s) != 0) abort();
  // Written in 64 KiB pieces, as a caller streaming a large file would.
  const std::vector<UInt8> &text = plainText();
  for (uint32_t at = 0; at < kSize; at += 65536) {
    if (qkAdvancedWriteStreamWrite(s, text.data() + at, 65536) != 0) abort();
  }
  if (secure) {
    qkSecureStreamClose(s);
  } else {
    qkAdvancedStreamClose(s);
  }
}

void BM_OneCallEncrypt(benchmark::State &state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    uint32_t n = 0;
    void *out =
        cdsaProcessBuffer(plainText().data(), kSize, kKey, kKeyLength, QK_CRYPT_ENCRYPT, &n);
    record(state, "encrypt/one-call", since(t0));
    if (out == nullptr || n != qkAdvancedWriteStreamGetSize(kSize)) abort();
    qkFree(out);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

void BM_SecureWriteStreamToFile(benchmark::State &state) {
  for (auto _ : state) {
    removeOutput();
    const auto t0 = Clock::now();
    writeStreamFile();
    record(state, "encrypt/write-stream", since(t0));
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

// The pump alone: the same writes through an advanced write stream without interceptors. Its
// time is what the stream adds to the cipher's.
void BM_PlainWriteStreamToFile(benchmark::State &state) {
  for (auto _ : state) {
    removeOutput();
    const auto t0 = Clock::now();
    writeStreamFile(false);
    record(state, "plain/write-stream", since(t0));
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

void BM_OneCallDecrypt(benchmark::State &state) {
  uint32_t cipherLength = 0;
  void *cipher = cdsaProcessBuffer(plainText().data(), kSize, kKey, kKeyLength, QK_CRYPT_ENCRYPT,
                                   &cipherLength);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    uint32_t n = 0;
    void *out =
        cdsaProcessBuffer(cipher, (int32_t)cipherLength, kKey, kKeyLength, QK_CRYPT_DECRYPT, &n);
    record(state, "decrypt/one-call", since(t0));
    if (out == nullptr || n != kSize) abort();
    qkFree(out);
  }
  qkFree(cipher);
  state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

void BM_SecureReadStreamFromFile(benchmark::State &state) {
  writeStreamFile();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CFURLRef url = fileURL();
    QKStream *s = qkSecureReadStreamCreateWithFile(url, kKey, kKeyLength);
    CFRelease(url);
    if (s == nullptr || qkSecureReadStreamOpen(s) != 0) abort();
    CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
    if (qkAdvancedReadStreamRead(s, &data) != 0) abort();
    qkSecureStreamClose(s);
    record(state, "decrypt/read-stream", since(t0));
    if (CFDataGetLength(data) != (CFIndex)kSize) abort();
    CFRelease(data);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

BENCHMARK(BM_OneCallEncrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SecureWriteStreamToFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainWriteStreamToFile)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OneCallDecrypt)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SecureReadStreamFromFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void printRatio(const char *direction, const char *stream, const char *oneCall) {
  if (gSeconds.count(stream) == 0 || gSeconds.count(oneCall) == 0) return;
  const double mib = kSize / 1048576.0;
  const double s = mib / gSeconds[stream];
  const double o = mib / gSeconds[oneCall];
  printf("%s: stream %.1f MiB/s, one call %.1f MiB/s, stream/one-call = %.0f%% (goal >= 75%%)\n",
         direction, s, o, 100.0 * s / o);
}

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/qkbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gDir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nbest runs, 16 MiB each:\n");
  printRatio("encrypt", "encrypt/write-stream", "encrypt/one-call");
  printRatio("decrypt", "decrypt/read-stream", "decrypt/one-call");
  if (gSeconds.count("plain/write-stream") != 0) {
    printf("pump alone (write stream, no interceptor): %.1f MiB/s\n",
           kSize / 1048576.0 / gSeconds["plain/write-stream"]);
  }
  unlink((gDir + "/bench.bin").c_str());
  rmdir(gDir.c_str());
  return 0;
}
