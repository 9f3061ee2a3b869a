// qk_stream_threads_test.cpp: many streams open at once on many threads, each with its own
// interceptor, written to files and read back.
#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/open_descriptors.h"
#include "stream_test_util.h"

namespace {

using namespace qkstreamtest;

// Sixteen threads each write a patterned payload to their own file through an XOR interceptor,
// then read it back through the same interceptor and compare. Payload length, key and write size
// all vary with the thread number, so bytes crossing between streams would show up as a
// difference.
struct XorKey {
  UInt8 key;
};

// XOR undoes itself, so one function serves both directions: with key 0x5A, 0x01 becomes 0x5B and
// then 0x01 again. No byte depends on its position, so the reader's chunks need not match the
// writer's. The result is a new copy that the caller owns; null or empty input gives null.
CFDataRef xorChunk(CFDataRef data, void *ctx) {
  if (!data || CFDataGetLength(data) == 0) return nullptr;
  UInt8 k = static_cast<XorKey *>(ctx)->key;
  CFMutableDataRef out = CFDataCreateMutableCopy(nullptr, 0, data);
  UInt8 *p = CFDataGetMutableBytePtr(out);
  for (CFIndex i = 0; i < CFDataGetLength(out); ++i) p[i] ^= k;
  return out;
}

using qktest::openDescriptors;

using StreamThreads = StreamTest;

TEST_F(StreamThreads, SixteenStreamsAtOnceOnSixteenThreads) {
  const int kThreads = 16;
  const int descriptorsBefore = openDescriptors();
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      std::string file = path("thread-" + std::to_string(t) + ".bin");
      const std::string bytes = pattern(60000 + 977 * static_cast<size_t>(t));
      // The streams get a pointer to this local, so both must be closed before the lambda returns.
      XorKey key{static_cast<UInt8>(0x5A + t)};
      CFURLRef url = fileURL(file);
      QKStream *w = qkAdvancedWriteStreamCreateWithFile(url);
      if (!w) {
        failures[t] = "write create";
        CFRelease(url);
        return;
      }
      qkAdvancedStreamAddInterceptor(w, xorChunk, &key);
      qkAdvancedWriteStreamOpen(w);
      // Thread 0 writes single bytes, 60000 of them; thread 15 writes 9196 at a time, with a last
      // piece of 1087.
      size_t piece = 1 + static_cast<size_t>(t) * 613;
      for (size_t off = 0; off < bytes.size(); off += piece) {
        size_t n = std::min(piece, bytes.size() - off);
        if (qkAdvancedWriteStreamWrite(w, reinterpret_cast<const UInt8 *>(bytes.data()) + off,
                                       static_cast<uint32_t>(n)) != 0)
          failures[t] = "write";
      }
      // The file is complete for the reader only after this close.
      qkAdvancedStreamClose(w);

      QKStream *r = qkAdvancedReadStreamCreateWithFile(url);
      CFRelease(url);
      if (!r) {
        failures[t] = "read create";
        return;
      }
      qkAdvancedStreamAddInterceptor(r, xorChunk, &key);
      qkAdvancedReadStreamOpen(r);
      CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
      if (qkAdvancedReadStreamRead(r, &data) != 0) failures[t] = "read";
      qkAdvancedStreamClose(r);
      if (dataString(data) != bytes) failures[t] = "bytes differ";
      CFRelease(data);
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "every stream closed what it opened";
}

}  // namespace
