// cf_stream_test.cpp: platform streams: memory streams (fixed buffers, caller bytes without
// copy, growing buffers), file streams, socket streams (availability without waiting, blocking
// reads, the end, a vanished peer, descriptors left open) and client callbacks on run loops.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/CFURL.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "common/wait_until.h"

namespace {

// Collects the stream through a 7-byte buffer, so longer content takes several reads: 11 bytes may
// come as 7, then 4, then 0. The loop stops on 0 (the end) and on -1 (an error) alike, so callers
// check the status afterwards to tell them apart.
std::string readAll(CFReadStreamRef s) {
  std::string out;
  UInt8 buf[7];
  CFIndex n;
  while ((n = CFReadStreamRead(s, buf, sizeof buf)) > 0)
    out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  return out;
}

TEST(CFStreamMemory, FixedBufferTakesNoByteBeyondItsCapacity) {
  // The stream is told of 8 of these 12 bytes. The last four keep the 0xEE fill, so a write past
  // the capacity shows up in the test instead of landing in other memory.
  UInt8 buf[12];
  memset(buf, 0xEE, sizeof buf);
  CFWriteStreamRef w = CFWriteStreamCreateWithBuffer(nullptr, buf, 8);
  EXPECT_EQ(CFWriteStreamGetStatus(w), kCFStreamStatusNotOpen);
  EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>("abc"), 3), -1) << "not open";
  ASSERT_TRUE(CFWriteStreamOpen(w));
  EXPECT_TRUE(CFWriteStreamOpen(w)) << "opened before: stays open";
  EXPECT_TRUE(CFWriteStreamCanAcceptBytes(w));
  EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>("abcdef"), 6), 6);
  // Six of the eight bytes are used, so only "gh" fits: the write returns the short count 2 and
  // the status moves to the end.
  EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>("ghijkl"), 6), 2);
  EXPECT_EQ(CFWriteStreamGetStatus(w), kCFStreamStatusAtEnd);
  EXPECT_FALSE(CFWriteStreamCanAcceptBytes(w));
  // A full buffer gives 0, whereas a stream that is not open gave -1 above.
  EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>("x"), 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 8), "abcdefgh");
  for (int i = 8; i < 12; ++i) EXPECT_EQ(buf[i], 0xEE);
  CFWriteStreamClose(w);
  EXPECT_EQ(CFWriteStreamGetStatus(w), kCFStreamStatusClosed);
  EXPECT_FALSE(CFWriteStreamOpen(w)) << "a closed stream cannot be opened again";
  CFRelease(w);
}

TEST(CFStreamMemory, CallerBytesAreNeitherCopiedNorFreed) {
  char bytes[] = "hello world";  // on the stack: freeing it would be caught by the sanitizer
  CFReadStreamRef r = CFReadStreamCreateWithBytesNoCopy(nullptr, reinterpret_cast<UInt8 *>(bytes),
                                                        11, kCFAllocatorNull);
  bytes[0] = 'J';  // changed after creation: a copy would not see it
  ASSERT_TRUE(CFReadStreamOpen(r));
  EXPECT_TRUE(CFReadStreamHasBytesAvailable(r));
  EXPECT_EQ(readAll(r), "Jello world");
  EXPECT_EQ(CFReadStreamGetStatus(r), kCFStreamStatusAtEnd);
  EXPECT_TRUE(CFReadStreamHasBytesAvailable(r)) << "a read returns the end at once";
  // The source array doubles as the destination here. At the end the read returns 0.
  EXPECT_EQ(CFReadStreamRead(r, reinterpret_cast<UInt8 *>(bytes), 1), 0);
  CFReadStreamClose(r);
  CFRelease(r);
  // A null pointer with a length of 3 yields no stream, so there is nothing to release.
  EXPECT_EQ(CFReadStreamCreateWithBytesNoCopy(nullptr, nullptr, 3, kCFAllocatorNull), nullptr);
}

TEST(CFStreamMemory, AllocatedBuffersGiveTheDataWritten) {
  CFWriteStreamRef w = CFWriteStreamCreateWithAllocatedBuffers(nullptr, nullptr);
  ASSERT_TRUE(CFWriteStreamOpen(w));
  // Far larger than the 7 bytes written first, so the stream has to grow, and it must still take
  // the whole block in one call.
  std::string big(100000, 'q');
  EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>("<plist>"), 7), 7);
  EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>(big.data()), 100000), 100000);
  CFWriteStreamClose(w);
  // The data is fetched after the close, so closing must not discard it. The copy belongs to the
  // caller and is released below; its length is 7 + 100000 = 100007.
  CFDataRef d = static_cast<CFDataRef>(CFWriteStreamCopyProperty(w, kCFStreamPropertyDataWritten));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CFDataGetLength(d), 100007);
  EXPECT_EQ(memcmp(CFDataGetBytePtr(d), "<plist>", 7), 0);
  CFRelease(d);
  // A memory stream has no socket behind it, so asking for the handle gives null.
  EXPECT_EQ(CFWriteStreamCopyProperty(w, kCFStreamPropertySocketNativeHandle), nullptr);
  CFRelease(w);
}

// Gives each test a temporary directory of its own and checks that it is gone afterwards. The path
// is kept in dir_ as well, because TearDown still needs it after the directory object has removed
// the directory.
class CFStreamFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    tmp_.remove();
    ASSERT_NE(access(dir_.c_str(), F_OK), 0) << "left behind: " << dir_;
  }
  // Builds a URL for a name below the test directory. The caller owns the result and must release
  // it; the final false says that the path is not a directory.
  CFURLRef url(const std::string &name) {
    std::string p = dir_ + "/" + name;
    return CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>(p.data()), static_cast<CFIndex>(p.size()), false);
  }
  qktest::ScopedTempDir tmp_{"cfs"};
  std::string dir_;
};

TEST_F(CFStreamFile, WriteTruncatesOrAppendsAndReadReadsFromTheStart) {
  CFURLRef u = url("f.txt");
  // The second text is shorter than the first (6 bytes against 19), so without truncation at open
  // the tail of the first would remain in the file and show in the final read.
  for (const char *text : {"first version, long", "second"}) {
    CFWriteStreamRef w = CFWriteStreamCreateWithFile(nullptr, u);
    ASSERT_TRUE(CFWriteStreamOpen(w));
    EXPECT_EQ(CFWriteStreamWrite(w, reinterpret_cast<const UInt8 *>(text), strlen(text)),
              static_cast<CFIndex>(strlen(text)));
    CFWriteStreamClose(w);
    CFRelease(w);
  }
  CFWriteStreamRef a = CFWriteStreamCreateWithFile(nullptr, u);
  // Set before the open, since it decides whether opening keeps the content: "second" plus "+"
  // must give "second+".
  EXPECT_TRUE(CFWriteStreamSetProperty(a, kCFStreamPropertyAppendToFile, kCFBooleanTrue));
  ASSERT_TRUE(CFWriteStreamOpen(a));
  EXPECT_EQ(CFWriteStreamWrite(a, reinterpret_cast<const UInt8 *>("+"), 1), 1);
  CFWriteStreamClose(a);
  CFRelease(a);

  CFReadStreamRef r = CFReadStreamCreateWithFile(nullptr, u);
  ASSERT_TRUE(CFReadStreamOpen(r));
  EXPECT_EQ(readAll(r), "second+");
  EXPECT_EQ(CFReadStreamGetStatus(r), kCFStreamStatusAtEnd);
  CFReadStreamClose(r);
  CFRelease(r);
  CFRelease(u);
}

TEST_F(CFStreamFile, MissingFileFailsAtOpenWithItsErrno) {
  CFURLRef u = url("missing.txt");
  CFReadStreamRef r = CFReadStreamCreateWithFile(nullptr, u);
  // Creating the stream succeeds without the file being there; the missing file is noticed only by
  // the open.
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(CFReadStreamOpen(r));
  EXPECT_EQ(CFReadStreamGetStatus(r), kCFStreamStatusError);
  CFStreamError e = CFReadStreamGetError(r);
  EXPECT_EQ(e.domain, kCFStreamErrorDomainPOSIX);
  EXPECT_EQ(e.error, ENOENT);
  // After the failed open even a request for zero bytes returns -1, not the 0 that would mean the
  // end.
  EXPECT_EQ(CFReadStreamRead(r, nullptr, 0), -1);
  CFRelease(r);
  CFRelease(u);
}

// A name that is no regular file fails the open at once, with an errno that says why; a FIFO
// nobody has open on its other end must not hold the opening thread.
TEST_F(CFStreamFile, OpenRefusesWhatIsNoRegularFileWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
  struct Case {
    const char *path;  // below dir_, or absolute
    bool write;
    // A write open of a FIFO without a reader may fail in a non-blocking open itself (ENXIO) or be
    // refused for its file type (EINVAL). Where only one errno is allowed, it is listed twice.
    int errors[2];  // the errno it may give
  };
  const Case cases[] = {
      {"fifo", false, {EINVAL, EINVAL}},      {"fifo", true, {ENXIO, EINVAL}},
      {"folder", false, {EISDIR, EISDIR}},    {"folder", true, {EISDIR, EISDIR}},
      {"/dev/null", false, {EINVAL, EINVAL}}, {"/dev/full", true, {EINVAL, EINVAL}},
  };
  for (const Case &c : cases) {
    const std::string p = c.path[0] == '/' ? c.path : dir_ + "/" + c.path;
    CFURLRef u = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8 *>(p.data()), static_cast<CFIndex>(p.size()), false);
    CFStreamError e{0, 0};
    // Starts as true so that only a real refusal by the open turns it false. Like e, it is a plain
    // variable written by the thread, and is read only after the join.
    bool opened = true;
    std::atomic<bool> done{false};
    // The open runs on its own thread so that one that hangs can be noticed by the wait below
    // instead of stopping the whole test.
    std::thread t([&] {
      if (c.write) {
        CFWriteStreamRef w = CFWriteStreamCreateWithFile(nullptr, u);
        opened = CFWriteStreamOpen(w);
        e = CFWriteStreamGetError(w);
        CFRelease(w);
      } else {
        CFReadStreamRef r = CFReadStreamCreateWithFile(nullptr, u);
        opened = CFReadStreamOpen(r);
        e = CFReadStreamGetError(r);
        CFRelease(r);
      }
      // Set last, so a true value means that the open has returned and its results are stored.
      done = true;
    });
    // A hung open is released by opening the FIFO's other end, and then fails the test.
    const bool inTime = qktest::waitUntil([&] { return done.load(); });
    if (!inTime) {
      // On Linux, opening a FIFO with O_RDWR does not block and supplies both a reader and a
      // writer, which wakes a thread stuck on either side. The descriptor must stay open until the
      // join has returned.
      int fd = open((dir_ + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
      t.join();
      if (fd >= 0) close(fd);
    } else {
      t.join();
    }
    EXPECT_TRUE(inTime) << p << (c.write ? " (write)" : " (read)") << ": the open waited";
    EXPECT_FALSE(opened) << p;
    EXPECT_EQ(e.domain, kCFStreamErrorDomainPOSIX) << p;
    EXPECT_TRUE(e.error == c.errors[0] || e.error == c.errors[1]) << p << ": errno " << e.error;
    CFRelease(u);
  }
}

// Connects two streams through a socket pair: bytes written to w_ on fds_[1] are read from r_ on
// fds_[0]. Both are open when a test starts. TearDown skips null streams and negative descriptors,
// so a test that releases or closes one itself must reset the member.
class CFStreamSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Each call asks for one half only, with null for the other, so every descriptor serves a
    // single stream.
    CFStreamCreatePairWithSocket(nullptr, fds_[0], &r_, nullptr);
    CFStreamCreatePairWithSocket(nullptr, fds_[1], nullptr, &w_);
    ASSERT_TRUE(CFReadStreamOpen(r_));
    ASSERT_TRUE(CFWriteStreamOpen(w_));
  }
  void TearDown() override {
    if (r_) CFRelease(r_);
    if (w_) CFRelease(w_);
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
  CFReadStreamRef r_ = nullptr;
  CFWriteStreamRef w_ = nullptr;
};

TEST_F(CFStreamSocket, AvailabilityNeverWaitsAndTellsBytesFromTheEnd) {
  EXPECT_FALSE(CFReadStreamHasBytesAvailable(r_));
  EXPECT_TRUE(CFWriteStreamCanAcceptBytes(w_));
  EXPECT_EQ(CFWriteStreamWrite(w_, reinterpret_cast<const UInt8 *>("abc"), 3), 3);
  EXPECT_TRUE(CFReadStreamHasBytesAvailable(r_));
  UInt8 buf[10];
  EXPECT_EQ(CFReadStreamRead(r_, buf, sizeof buf), 3);
  EXPECT_FALSE(CFReadStreamHasBytesAvailable(r_));
  // Ends the sending direction while the descriptor stays open, so the reader sees the end of the
  // data rather than a broken connection.
  shutdown(fds_[1], SHUT_WR);
  EXPECT_TRUE(CFReadStreamHasBytesAvailable(r_)) << "the end is available";
  EXPECT_EQ(CFReadStreamGetStatus(r_), kCFStreamStatusOpen) << "only a read finds the end";
  EXPECT_EQ(CFReadStreamRead(r_, buf, sizeof buf), 0);
  EXPECT_EQ(CFReadStreamGetStatus(r_), kCFStreamStatusAtEnd);
}

TEST_F(CFStreamSocket, ReadWaitsForTheFirstByteEvenOnANonBlockingDescriptor) {
  // Adds the flag to those already set. A plain read on such a descriptor would fail with EAGAIN
  // while it is empty, so the stream has to do the waiting itself.
  fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
  // The bytes come only once this thread sleeps in its read, so the read did wait for them.
  const pid_t reader = qktest::currentThreadId();
  std::thread writer([this, reader] {
    EXPECT_TRUE(qktest::waitUntilBlocked(reader));
    CFWriteStreamWrite(w_, reinterpret_cast<const UInt8 *>("late"), 4);
  });
  UInt8 buf[10];
  EXPECT_EQ(CFReadStreamRead(r_, buf, sizeof buf), 4);
  // The thread uses w_ and must finish before TearDown releases it.
  writer.join();
}

TEST_F(CFStreamSocket, FullPairCannotAcceptAndAGonePeerIsAnError) {
  // Nobody reads in this test, so a write that waited for room for all of its 65536 bytes would
  // never return. A partial count is fine for the loop below.
  fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  std::vector<UInt8> chunk(65536, 'z');
  while (CFWriteStreamCanAcceptBytes(w_)) ASSERT_GT(CFWriteStreamWrite(w_, chunk.data(), 65536), 0);
  EXPECT_EQ(CFWriteStreamGetStatus(w_), kCFStreamStatusOpen) << "full is not an error";
  CFReadStreamClose(r_);
  close(fds_[0]);  // the peer goes away
  // Keeps TearDown from closing the same number again, which might by then belong to another
  // descriptor.
  fds_[0] = -1;
  EXPECT_FALSE(CFWriteStreamCanAcceptBytes(w_));
  // The error is already recorded after the query, before any further write is tried.
  EXPECT_EQ(CFWriteStreamGetStatus(w_), kCFStreamStatusError);
  int err = CFWriteStreamGetError(w_).error;  // unread bytes were dropped: a reset
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
  EXPECT_EQ(CFWriteStreamWrite(w_, chunk.data(), 1), -1);  // and no SIGPIPE
}

TEST_F(CFStreamSocket, CloseLeavesTheDescriptorOpenUnlessAsked) {
  CFReadStreamClose(r_);
  CFWriteStreamClose(w_);
  // F_GETFD fails with -1 on a closed descriptor, so any other result shows that it is still open.
  EXPECT_NE(fcntl(fds_[0], F_GETFD), -1);
  EXPECT_NE(fcntl(fds_[1], F_GETFD), -1);
  // A separate pair, because the stream closes its descriptor here and the fixture would close its
  // own a second time.
  int extra[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, extra), 0);
  CFReadStreamRef owned = nullptr;
  CFStreamCreatePairWithSocket(nullptr, extra[0], &owned, nullptr);
  EXPECT_TRUE(
      CFReadStreamSetProperty(owned, kCFStreamPropertyShouldCloseNativeSocket, kCFBooleanTrue));
  ASSERT_TRUE(CFReadStreamOpen(owned));
  CFReadStreamClose(owned);
  EXPECT_EQ(fcntl(extra[0], F_GETFD), -1);
  CFRelease(owned);
  // Only this end is left to close, as the stream closed extra[0] itself.
  close(extra[1]);
}

// Records events in the order of delivery. The client context carries its address, so it must
// outlive the stream's use of the callback.
struct Events {
  std::vector<CFStreamEventType> seen;
  bool read = false;  // read what is available in the callback
};

// Takes at most 64 bytes per event, so larger content needs several events. With read switched off
// the bytes stay in the stream, which lets a test see whether the event repeats.
void onRead(CFReadStreamRef s, CFStreamEventType type, void *info) {
  Events *e = static_cast<Events *>(info);
  e->seen.push_back(type);
  if (e->read && type == kCFStreamEventHasBytesAvailable) {
    UInt8 buf[64];
    CFReadStreamRead(s, buf, sizeof buf);
  }
}

int countOf(const Events &e, CFStreamEventType t) {
  int n = 0;
  for (CFStreamEventType x : e.seen) n += x == t;
  return n;
}

TEST_F(CFStreamSocket, ScheduledStreamDeliversLevelTriggeredEventsWithItsContext) {
  CFStringRef mode = CFSTR("test.stream");
  Events ev;
  // The context has no retain or release callbacks, so ev, a local, stays owned by the test.
  CFStreamClientContext ctx = {0, &ev, nullptr, nullptr, nullptr};
  ASSERT_TRUE(CFReadStreamSetClient(r_, 31, onRead, &ctx));
  CFReadStreamScheduleWithRunLoop(r_, CFRunLoopGetCurrent(), mode);
  // A time of 0 makes each pass handle what is ready and return without waiting. The stream was
  // opened in SetUp, before it had a client, yet the open event must still arrive exactly once.
  for (int i = 0; i < 3; ++i) CFRunLoopRunInMode(mode, 0, false);
  EXPECT_EQ(countOf(ev, kCFStreamEventOpenCompleted), 1);
  EXPECT_EQ(countOf(ev, kCFStreamEventHasBytesAvailable), 0);
  CFWriteStreamWrite(w_, reinterpret_cast<const UInt8 *>("ping"), 4);
  for (int i = 0; i < 3; ++i) CFRunLoopRunInMode(mode, 0, true);
  EXPECT_GE(countOf(ev, kCFStreamEventHasBytesAvailable), 3) << "unread bytes fire every pass";
  // From here the callback drains the stream. "ping" fits into one read, which leaves only the
  // end; four passes give a wrongly repeated end event the chance to show.
  ev.read = true;
  ev.seen.clear();
  shutdown(fds_[1], SHUT_WR);
  for (int i = 0; i < 4; ++i) CFRunLoopRunInMode(mode, 0, true);
  EXPECT_EQ(countOf(ev, kCFStreamEventEndEncountered), 1);
  EXPECT_EQ(CFReadStreamGetStatus(r_), kCFStreamStatusAtEnd);
  CFReadStreamUnscheduleFromRunLoop(r_, CFRunLoopGetCurrent(), mode);
  // A mode without sources or timers returns Finished at once, so this proves that unscheduling
  // removed everything the stream had put there.
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunFinished);
}

// Nothing may touch the stream after the release here, and the run loop code that called this must
// cope with its stream being closed and given up meanwhile.
void closeAndReleaseInCallback(CFReadStreamRef s, CFStreamEventType type, void *info) {
  if (type != kCFStreamEventHasBytesAvailable) return;
  ++*static_cast<int *>(info);
  CFReadStreamClose(s);
  CFRelease(s);  // the last outside reference, from inside its own callback
}

TEST_F(CFStreamSocket, CallbackMayCloseAndReleaseItsOwnStream) {
  CFStringRef mode = CFSTR("test.selfclose");
  int calls = 0;
  CFStreamClientContext ctx = {0, &calls, nullptr, nullptr, nullptr};
  CFReadStreamSetClient(r_, kCFStreamEventHasBytesAvailable, closeAndReleaseInCallback, &ctx);
  CFReadStreamScheduleWithRunLoop(r_, CFRunLoopGetCurrent(), mode);
  CFWriteStreamWrite(w_, reinterpret_cast<const UInt8 *>("x"), 1);
  for (int i = 0; i < 3; ++i) CFRunLoopRunInMode(mode, 0, true);
  // Must be reset before TearDown, which would otherwise release the stream a second time.
  r_ = nullptr;  // released by the callback
  EXPECT_EQ(calls, 1);
  // No unschedule call was made: the close and release inside the callback must themselves have
  // emptied the mode.
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunFinished);
}

TEST(CFStreamMemoryEvents, BytesStreamFiresAfterOpenAndAfterEveryRead) {
  CFStringRef mode = CFSTR("test.memev");
  // onRead takes 64 bytes and then 36, so exactly two events for available bytes are expected
  // before the end.
  const UInt8 bytes[100] = {0};
  CFReadStreamRef r = CFReadStreamCreateWithBytesNoCopy(nullptr, bytes, 100, kCFAllocatorNull);
  Events ev;
  ev.read = true;
  CFStreamClientContext ctx = {0, &ev, nullptr, nullptr, nullptr};
  // Client and schedule come before the open here, the reverse of the socket tests, and the open
  // event must arrive once all the same.
  CFReadStreamSetClient(r, 31, onRead, &ctx);
  CFReadStreamScheduleWithRunLoop(r, CFRunLoopGetCurrent(), mode);
  CFReadStreamOpen(r);
  // Four events are expected in all (open, two for bytes, end), so six passes leave room to catch
  // a surplus one.
  for (int i = 0; i < 6; ++i) CFRunLoopRunInMode(mode, 0, true);
  EXPECT_EQ(countOf(ev, kCFStreamEventOpenCompleted), 1);
  EXPECT_EQ(countOf(ev, kCFStreamEventHasBytesAvailable), 2) << "64 + 36 bytes";
  EXPECT_EQ(countOf(ev, kCFStreamEventEndEncountered), 1);
  CFReadStreamClose(r);
  CFRelease(r);
}

}  // namespace
