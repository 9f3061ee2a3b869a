// secure_stream_bench.cpp: 16 MiB through a secure write stream into a file and back through a
// secure read stream, against cdsaProcessBuffer of the same 16 MiB in one call, in the same run.
//
// Each stream figure covers the whole life of a stream (create with its key derivation, open,
// write or read, close), as a caller sees it; each one-call figure is one cdsaProcessBuffer call
// (which also derives its key). The contenders run in turn, round after round; the program prints
// the median of each and each stream's throughput as a share of the one-call throughput of the
// same direction; the goal is at least 0.85.
//
//   secure_stream_bench [ROUNDS]     (default 9)
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bench_goal.h"

namespace {

constexpr uint32_t kSize = 16u << 20;
const char kKey[] = "bench-key";
constexpr uint32_t kKeyLength = sizeof kKey - 1;

std::string gDir;  // temporary folder of this run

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

// One round runs every contender once, in this order, so that a slow moment of the machine
// hits them alike; the figures are the medians over the rounds.
void runRound(std::map<std::string, std::vector<double>> *secs, void *cipher,
              uint32_t cipherLength) {
  const std::vector<UInt8> &text = plainText();
  auto t0 = Clock::now();
  uint32_t n = 0;
  void *out = cdsaProcessBuffer(text.data(), kSize, kKey, kKeyLength, QK_CRYPT_ENCRYPT, &n);
  (*secs)["encrypt/one-call"].push_back(since(t0));
  if (out == nullptr || n != qkAdvancedWriteStreamGetSize(kSize)) abort();
  qkFree(out);

  removeOutput();
  t0 = Clock::now();
  writeStreamFile();
  (*secs)["encrypt/write-stream"].push_back(since(t0));

  t0 = Clock::now();
  out = cdsaProcessBuffer(cipher, (int32_t)cipherLength, kKey, kKeyLength, QK_CRYPT_DECRYPT, &n);
  (*secs)["decrypt/one-call"].push_back(since(t0));
  if (out == nullptr || n != kSize) abort();
  qkFree(out);

  t0 = Clock::now();
  CFURLRef url = fileURL();
  QKStream *s = qkSecureReadStreamCreateWithFile(url, kKey, kKeyLength);
  CFRelease(url);
  if (s == nullptr || qkSecureReadStreamOpen(s) != 0) abort();
  CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
  if (qkAdvancedReadStreamRead(s, &data) != 0) abort();
  qkSecureStreamClose(s);
  (*secs)["decrypt/read-stream"].push_back(since(t0));
  if (CFDataGetLength(data) != (CFIndex)kSize) abort();
  CFRelease(data);

  removeOutput();
  t0 = Clock::now();
  writeStreamFile(false);
  (*secs)["plain/write-stream"].push_back(since(t0));
  writeStreamFile();  // the next round's read stream reads this file
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printRatio(std::map<std::string, std::vector<double>> &secs, const char *direction,
                const char *stream, const char *oneCall) {
  const double mib = kSize / 1048576.0;
  const double st = mib / median(secs[stream]);
  const double o = mib / median(secs[oneCall]);
  printf("%s: stream %.1f MiB/s, one call %.1f MiB/s, stream/one-call = %.2f (goal >= 0.85: %s)\n",
         direction, st, o, st / o, qkGoal(st / o >= 0.85));
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
  char tmpl[] = "/tmp/qkbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  gDir = tmpl;
  uint32_t cipherLength = 0;
  void *cipher = cdsaProcessBuffer(plainText().data(), kSize, kKey, kKeyLength, QK_CRYPT_ENCRYPT,
                                   &cipherLength);
  std::map<std::string, std::vector<double>> secs;
  writeStreamFile();
  for (int r = 0; r < rounds; ++r) runRound(&secs, cipher, cipherLength);
  qkFree(cipher);
  printf(
      "medians of %d interleaved rounds, 16 MiB each (a stream's figure covers its whole "
      "life: create with its key derivation, open, write or read, close):\n",
      rounds);
  printRatio(secs, "encrypt", "encrypt/write-stream", "encrypt/one-call");
  printRatio(secs, "decrypt", "decrypt/read-stream", "decrypt/one-call");
  printf("pump alone (write stream, no interceptor): %.1f MiB/s\n",
         kSize / 1048576.0 / median(secs["plain/write-stream"]));
  unlink((gDir + "/bench.bin").c_str());
  rmdir(gDir.c_str());
  return 0;
}
