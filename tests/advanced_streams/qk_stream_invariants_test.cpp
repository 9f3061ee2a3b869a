// qk_stream_invariants_test.cpp: the stream's invariant checks fire: one field of a stream
// corrupted (or a handshake called from the wrong thread) per case, and the abort names the
// assertion. They run where assertions are on (the sanitizer builds) and skip elsewhere.
#include <fcntl.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "stream_test_util.h"

namespace {

using namespace qkstreamtest;

// The POSIX extended regular expression that matches text literally.
std::string literal(const std::string &text) {
  std::string re;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
    re += c;
  }
  return re;
}

std::string failedAssertion(const std::string &expression) {
  return "advanced_streams/qk_stream_core:[0-9]+: failed assertion `" + literal(expression) + "'";
}

UInt8 gBuffer[4096];
const UInt8 kBytes[64] = {1, 2, 3, 4, 5, 6, 7, 8};

QKStream *openWriteStream() {
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(gBuffer, sizeof gBuffer);
  if (!s || qkAdvancedWriteStreamOpen(s) != 0) abort();
  return s;
}

// An interceptor that writes into its own stream: the write's handshake runs on the worker.
CFDataRef writeIntoOwnStream(CFDataRef data, void *context) {
  if (data) qkAdvancedWriteStreamWrite(static_cast<QKStream *>(context), kBytes, 4);
  return data ? static_cast<CFDataRef>(CFRetain(data)) : nullptr;
}

struct BrokenStream {
  const char *name;
  std::function<void()> breakAndUse;  // runs in the dying child
  const char *assertion;
};

using StreamInvariants = StreamTest;

TEST_F(StreamInvariants, EachBrokenInvariantAbortsWithItsAssertion) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out (NDEBUG): the checks run in the sanitizer builds";
#endif
  const BrokenStream cases[] = {
      {"(1) the ends swapped, found at open",
       [] {
         QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(gBuffer, sizeof gBuffer);
         std::swap(s->callerStream, s->workerStream);
         qkAdvancedWriteStreamOpen(s);
       },
       "CFGetTypeID(qkStream->callerStream) == CFWriteStreamGetTypeID()"},
      {"(2) maxNumProcessedBytes shrunk, found at the next write",
       [] {
         QKStream *s = openWriteStream();
         qkAdvancedWriteStreamWrite(s, kBytes, sizeof kBytes);
         pthread_mutex_lock(&s->mtxAccess);
         s->maxNumProcessedBytes -= 8;
         pthread_mutex_unlock(&s->mtxAccess);
         qkAdvancedWriteStreamWrite(s, kBytes, sizeof kBytes);
       },
       "maxNow == static_cast<uint32_t>(appended)"},
      {"(2) a read stream's count grown after open, found at the read",
       [] {
         QKStream *s = qkAdvancedReadStreamCreateWithBytes(kBytes, sizeof kBytes);
         qkAdvancedReadStreamOpen(s);
         s->appendToMaxNumProcessedBytes(1);
         CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
         qkAdvancedReadStreamRead(s, &data);
       },
       "qkStream->streamType == QK_STREAM_TYPE_WRITE || !checked.seen || appended == "
       "checked.maxAppendedSeen"},
      {"(3) an interceptor writes into its own stream: a handshake on the worker",
       [] {
         QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(gBuffer, sizeof gBuffer);
         qkAdvancedStreamAddInterceptor(s, writeIntoOwnStream, s);
         qkAdvancedWriteStreamOpen(s);
         qkAdvancedWriteStreamWrite(s, kBytes, sizeof kBytes);
         qkAdvancedStreamClose(s);
       },
       "qkStream->workerThread == 0 || !pthread_equal(qkStream->workerThread, self)"},
      {"(3) a pump step driven by hand while the worker runs",
       [] { processInterceptorsToTarget(openWriteStream()); },
       "owner == 0 || pthread_equal(owner, pthread_self())"},
      {"(7) the listening socket closed behind the stream's back, found at close",
       [] {
         QKStream *s = openWriteStream();
         close(s->serverSocket);
         qkAdvancedStreamClose(s);
       },
       "isOwnSocketOrClosed(qkStream->serverSocket, checked.sockets[0])"},
      {"(7) the accepted socket's number reused by another file, found at the next write",
       [] {
         QKStream *s = openWriteStream();
         int other = open("/dev/null", O_RDONLY);
         dup2(other, s->acceptedSocket);
         qkAdvancedWriteStreamWrite(s, kBytes, sizeof kBytes);
       },
       "isOwnSocketOrClosed(qkStream->acceptedSocket, checked.sockets[2])"},
  };
  // Forked children that keep this fixture's folders (the parent's tear-down removes what
  // they leave).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const BrokenStream &c : cases) {
    EXPECT_DEATH(c.breakAndUse(), failedAssertion(c.assertion)) << c.name;
  }
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(StreamInvariants, IntactStreamsPassEveryCheck) {
  // More than 4 GiB announced to a write stream: the 32-bit count wraps, which is no shrink.
  QKStream *w = qkAdvancedWriteStreamCreateWithBuffer(gBuffer, sizeof gBuffer);
  ASSERT_NE(w, nullptr);
  w->appendToMaxNumProcessedBytes(0xfffffff0u);
  qkStreamCheckInvariants(w);
  w->appendToMaxNumProcessedBytes(0x20u);
  qkStreamCheckInvariants(w);
  EXPECT_EQ(w->getMaxNumProcessedBytes(), 0x10u);
  qkAdvancedStreamClose(w);

  // A read stream's worker closes nothing: its end of the data is a shutdown, and every
  // handshake after it still finds the descriptors it was made with.
  QKStream *r = qkAdvancedReadStreamCreateWithBytes(kBytes, sizeof kBytes);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(qkAdvancedReadStreamOpen(r), 0);
  CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
  EXPECT_EQ(qkAdvancedReadStreamRead(r, &data), 0);
  EXPECT_EQ(CFDataGetLength(data), static_cast<CFIndex>(sizeof kBytes));
  qkStreamCheckInvariants(r);
  CFRelease(data);
  qkAdvancedStreamClose(r);
}

}  // namespace
