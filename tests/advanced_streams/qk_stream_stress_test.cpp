// qk_stream_stress_test.cpp: eight threads doing random stream operations at once: memory and
// file write streams (with and without the encrypting interceptor), read streams read to their
// end or closed early, zero-length and odd-sized writes. Every finished operation checks its
// bytes; every stream is closed, and no descriptor or socket file is left behind.
//
// QK_STREAM_STRESS_OPS is the number of operations per thread (default 12; the soak runs
// more); QK_STRESS_SEED replays the operations of a failing run.
#include <dirent.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/open_descriptors.h"
#include "stream_test_util.h"

namespace {

using namespace qkstreamtest;

// Eight threads each run a loop of random round trips: a payload goes through a write stream into
// a buffer or file, and a read stream must give it back unchanged. Random draws pick the payload
// size, the kind of stream, the plain or keyed calls and the sizes of the writes. The helpers
// report trouble as text, with an empty string for success, and the worker threads leave that text
// for the main thread to check after the join. Leaks show up afterwards, as a changed descriptor
// count or leftover entries in the socket folder.
const char kKey[] = "stress key";

using qktest::openDescriptors;

// A variable set to the empty string counts as unset; text that does not start with a number reads
// as 0.
long envLong(const char *name, long dflt) {
  const char *z = getenv(name);
  return z && *z ? atol(z) : dflt;
}

// Writes bytes into w in random pieces (some empty); "" or what went wrong.
std::string writePieces(QKStream *w, const std::string &bytes, std::mt19937 &rng) {
  for (size_t off = 0; off < bytes.size();) {
    // About one piece in five is empty and leaves off where it is; the others move it by 1 to 9000
    // bytes, so the loop still ends. The next line cuts a piece to what is left: with 10000 bytes,
    // a 9000 piece leaves at most 1000 for the next.
    size_t n = rng() % 5 == 0 ? 0 : 1 + rng() % 9000;
    n = std::min(n, bytes.size() - off);
    if (qkAdvancedWriteStreamWrite(w, reinterpret_cast<const UInt8 *>(bytes.data()) + off,
                                   static_cast<uint32_t>(n)) != 0) {
      return "write";
    }
    off += n;
  }
  return "";
}

// One random operation; "" when it did what it should.
std::string oneOperation(const std::string &dir, int thread, int op, std::mt19937 &rng) {
  // A third of the payloads have 0 to 15 bytes, to hit the empty and block-edge cases; the rest
  // have up to 69999. The order of the draws from rng is part of a replay: adding or moving one
  // changes every later choice for the same seed.
  const std::string bytes = pattern(rng() % 3 == 0 ? rng() % 16 : rng() % 70000);
  const bool secure = rng() % 2;
  switch (rng() % 3) {
    case 0: {  // into memory, read back from memory
      // Encrypted output is longer than the payload, so the buffer is sized for the padded length
      // plus 16 spare bytes: 17 bytes pad to 24, giving a buffer of 40.
      std::vector<UInt8> buf(qkAdvancedWriteStreamGetSize((uint32_t)bytes.size()) + 16);
      QKStream *w = secure ? qkSecureWriteStreamCreateWithBuff(buf.data(), (int32_t)buf.size(),
                                                               kKey, sizeof kKey - 1)
                           : qkAdvancedWriteStreamCreateWithBuffer(buf.data(), (int32_t)buf.size());
      if (!w) return "memory write create";
      if ((secure ? qkSecureWriteStreamOpen(w) : qkAdvancedWriteStreamOpen(w)) != 0) {
        secure ? qkSecureStreamClose(w) : qkAdvancedStreamClose(w);
        return "memory write open";
      }
      std::string err = writePieces(w, bytes, rng);
      // The close comes before the error check, so a failed write does not leave the stream open,
      // and before the buffer is read back.
      secure ? qkSecureStreamClose(w) : qkAdvancedStreamClose(w);
      if (!err.empty()) return err;
      // The reader needs the exact stored length, not the buffer's size. A plain stream stores the
      // payload as it is, while padding makes even an empty payload 8 bytes long, so n is 0 only
      // for an empty plain payload. No reader is made then, and the missing one counts as success.
      size_t n = secure ? qkAdvancedWriteStreamGetSize((uint32_t)bytes.size()) : bytes.size();
      QKStream *r =
          secure ? qkSecureReadStreamCreateWithBuff(buf.data(), (int32_t)n, kKey, sizeof kKey - 1)
                 : (n ? qkAdvancedReadStreamCreateWithBytes(buf.data(), (int32_t)n) : nullptr);
      if (!r) return n ? "memory read create" : "";
      if ((secure ? qkSecureReadStreamOpen(r) : qkAdvancedReadStreamOpen(r)) != 0) {
        secure ? qkSecureStreamClose(r) : qkAdvancedStreamClose(r);
        return "memory read open";
      }
      CFMutableDataRef got = CFDataCreateMutable(nullptr, 0);
      int32_t rc = qkAdvancedReadStreamRead(r, &got);
      secure ? qkSecureStreamClose(r) : qkAdvancedStreamClose(r);
      // The text is taken and the data released before rc is looked at, so a failed read frees
      // everything too.
      std::string text = dataString(got);
      CFRelease(got);
      if (rc != 0) return "memory read";
      return text == bytes ? "" : "memory bytes differ";
    }
    case 1: {  // into a file, read back from the file
      // Thread and operation number make the name unique, as all threads share one folder.
      std::string file = dir + "/s" + std::to_string(thread) + "-" + std::to_string(op);
      CFURLRef url = fileURL(file);
      QKStream *w = secure ? qkSecureWriteStreamCreateWithFile(url, kKey, sizeof kKey - 1)
                           : qkAdvancedWriteStreamCreateWithFile(url);
      if (!w) {
        CFRelease(url);
        return "file write create";
      }
      std::string err;
      if ((secure ? qkSecureWriteStreamOpen(w) : qkAdvancedWriteStreamOpen(w)) != 0) {
        err = "file write open";
      } else {
        err = writePieces(w, bytes, rng);
      }
      secure ? qkSecureStreamClose(w) : qkAdvancedStreamClose(w);
      // From here a failure only sets err, so the url is released and the file removed on the way
      // out.
      if (err.empty()) {
        QKStream *r = secure ? qkSecureReadStreamCreateWithFile(url, kKey, sizeof kKey - 1)
                             : qkAdvancedReadStreamCreateWithFile(url);
        if (!r) {
          err = "file read create";
        } else {
          CFMutableDataRef got = CFDataCreateMutable(nullptr, 0);
          if ((secure ? qkSecureReadStreamOpen(r) : qkAdvancedReadStreamOpen(r)) != 0 ||
              qkAdvancedReadStreamRead(r, &got) != 0) {
            err = "file read";
          } else if (dataString(got) != bytes) {
            err = "file bytes differ";
          }
          secure ? qkSecureStreamClose(r) : qkAdvancedStreamClose(r);
          CFRelease(got);
        }
      }
      CFRelease(url);
      unlink(file.c_str());
      return err;
    }
    default: {  // a read stream closed before (or without) reading
      std::string big = pattern(200000);
      QKStream *r = qkAdvancedReadStreamCreateWithBytes(reinterpret_cast<const UInt8 *>(big.data()),
                                                        (int32_t)big.size());
      if (!r) return "early close create";
      // Half of these streams are closed without ever being opened, the other half with all 200000
      // bytes unread.
      if (rng() % 2 && qkAdvancedReadStreamOpen(r) != 0) {
        qkAdvancedStreamClose(r);
        return "early close open";
      }
      qkAdvancedStreamClose(r);
      return "";
    }
  }
}

using StreamStress = StreamTest;

TEST_F(StreamStress, EightThreadsOfRandomOperations) {
  const int kThreads = 8;
  const long ops = envLong("QK_STREAM_STRESS_OPS", 12);
  const unsigned seed = (unsigned)envLong("QK_STRESS_SEED", (long)std::random_device{}());
  SCOPED_TRACE("QK_STRESS_SEED=" + std::to_string(seed));
  const int descriptorsBefore = openDescriptors();
  // One slot per thread, sized before the threads start, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, so its operations depend on the seed and t, not on how
      // the threads interleave.
      std::mt19937 rng(seed + (unsigned)t);
      for (long op = 0; op < ops && failures[t].empty(); ++op) {
        std::string err = oneOperation(dir_, t, (int)op, rng);
        if (!err.empty()) failures[t] = "operation " + std::to_string(op) + ": " + err;
      }
    });
  }
  // The failure texts and the descriptor count are only settled once every thread has ended.
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  DIR *d = opendir(socketFolder().c_str());
  // A folder that cannot be opened is accepted as nothing left; names starting with a dot, which
  // include the folder's own two entries, are not counted.
  if (d) {
    int left = 0;
    while (struct dirent *e = readdir(d)) left += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(left, 0) << "socket files left behind";
  }
}

}  // namespace
