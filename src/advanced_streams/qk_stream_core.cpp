// qk_stream_core.cpp: the stream core: the stream object, the worker thread with its start and
// stop handshakes, the interceptor chain and the pump, and the close. The local socket pair
// each stream runs on is made in qk_socket_pair.cpp.
//
// Divisions, in order:
//   1. The stream object and the process-wide last error
//   4. The chain, delivery and the pump
//   5. The worker and its handshakes
//   6. Close
// (2 and 3, the socket files, the pair factory and the kernel settings of local sockets, are
// qk_socket_pair.cpp's.)
//
// The invariants are listed in qk_stream_core.h.
#include "advanced_streams/qk_stream_core.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/platform/Sysctl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <string>

// ==== 1. The stream object and the process-wide last error ====

namespace qk_stream {
std::atomic<int32_t> lastError{0};
}
using qk_stream::lastError;

namespace {

const CFIndex kChunkSize = 2048;

// Idle passes (at 100 microseconds and more each) before the worker waits in its run loop for
// as long as it takes: until its end of the pair is ready or the wake source (a stop) fires. An
// idle stream so costs no processor time at all, however many are open.
const int kIdlePassesBeforeWaiting = 200;
const CFTimeInterval kLongWaitSeconds = 1e10;  // the run loop's "no time limit"
// The idle wait of a pass: the run loop waits this long for the descriptor instead of the
// thread sleeping after it, so bytes that come during the wait are served at once.
const CFTimeInterval kIdleWaitSeconds = 0.0001;
// Whole chunks that one ready event may move before the worker goes round its loop again.
const int kMaxStepsPerEvent = 32;
// A stream without active interceptors moves blocks of this size, up to kMaxDirectSteps of
// them per ready event (the chain's 2,048-byte chunks are for interceptors).
const size_t kDirectBlock = 65536;
const int kMaxDirectSteps = 64;
// A read stream hands its caller what it collected once there is this much: small enough that
// the pair rarely fills past the point where the kernel stops calling it writable, so the
// worker seldom waits for a caller that reads as fast as it can.
const size_t kReadFlushBytes = 32768;

CFStringRef runLoopMode() { return CFSTR("QKStreamRunloopMode"); }

}  // namespace

QKStream::QKStream() {}

QKStream::~QKStream() { pthread_mutex_destroy(&mtxAccess); }

QKStream::QKStream(const QKStream &) { QK_RAISE("Not supported"); }

QKStream &QKStream::operator=(const QKStream &) { QK_RAISE("Not supported"); }

// The assertion texts are the expressions as written: keep their spacing.
// clang-format off
void QKStream::appendToMaxNumProcessedBytes(uint32_t count) {
  QK_ASSERT(pthread_mutex_lock( &( this->mtxAccess ) ) == 0);
  maxNumProcessedBytes += count;
#ifndef NDEBUG
  checked.maxAppended += count;
#endif
  QK_ASSERT(pthread_mutex_unlock( &( this->mtxAccess ) ) == 0);
}

uint32_t QKStream::getMaxNumProcessedBytes() {
  QK_ASSERT(pthread_mutex_lock( &( this->mtxAccess ) ) == 0);
  uint32_t v = maxNumProcessedBytes;
  QK_ASSERT(pthread_mutex_unlock( &( this->mtxAccess ) ) == 0);
  return v;
}
// clang-format on

// ==== 4. The chain, delivery and the pump ====

namespace {

// (3) The worker's side: numProcessedBytes, the chain and the worker's end are touched by the
// thread that owns them (the worker while it runs, the closing thread after the join). A pump
// step driven by hand while the worker runs fails here.
inline void checkOwnsWorkerSide(QKStream *qkStream) {
#ifndef NDEBUG
  const pthread_t owner = qkStream->checked.owner;
  QK_ASSERT(owner == 0 || pthread_equal(owner, pthread_self()));
#else
  (void)qkStream;
#endif
}

}  // namespace

CFDataRef callInterceptors(QKStream *qkStream, CFDataRef data) {
  checkOwnsWorkerSide(qkStream);
  CFDataRef current = data;
  if (current) CFRetain(current);
  for (QKStreamInterceptor *entry : qkStream->interceptors) {
    // A removed entry has no function. An active entry runs even with a NULL context: skipping
    // it would let bytes pass untransformed (an encrypting step silently missing).
    if (!entry->interceptorFunc) continue;
    CFDataRef out = entry->interceptorFunc(current, entry->context);
    if (current) CFRelease(current);
    current = out;
  }
  return current;
}

namespace {

bool isEndOrError(CFStreamStatus s) {
  return s == kCFStreamStatusAtEnd || s == kCFStreamStatusError;
}

// Sends bytes into a read stream's pair (its write end, clientSocket) until all are there. The
// send is tried whenever there may be room, not only when poll(2) calls the socket writable
// (which for a local socket means three quarters empty): so the pair stays full and a caller
// that reads as fast as it can never waits for the worker. When the pair is really full, the
// wait is on its descriptor, so it ends the moment the caller has read (at the latest after a
// millisecond, to look at the abandoned flag again). False when the caller's end is gone.
bool sendToPair(QKStream *qkStream, const UInt8 *bytes, CFIndex length) {
  CFIndex done = 0;
  while (done < length) {
    if (qkStream->abandoned.load(std::memory_order_acquire)) return false;
    ssize_t n = send(qkStream->clientSocket, bytes + done, static_cast<size_t>(length - done),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {qkStream->clientSocket, POLLOUT, 0};
      poll(&p, 1, 1);
    } else {
      return false;
    }
  }
  return true;
}

// Writes all of bytes to dest. A write stream's target (a file or a buffer) is written through
// its platform stream, waiting 50 microseconds while it is full; a read stream's destination is
// the pair (sendToPair). Ends early (the rest is dropped) when dest refuses a write, is at its
// end or failed, is not open, or the read stream is being closed. A write stream's target that
// ends a delivery early has lost bytes: that is recorded (qkStreamRecordTargetFailure), and
// later deliveries to it are dropped at once.
// knownReady: the caller has just seen dest accept bytes.
void deliverBytes(QKStream *qkStream, CFWriteStreamRef dest, const UInt8 *bytes, CFIndex length,
                  bool knownReady) {
  if (qkStream->streamType == QK_STREAM_TYPE_READ) {
    if (CFWriteStreamGetStatus(dest) == kCFStreamStatusOpen && qkStream->clientSocket >= 0)
      sendToPair(qkStream, bytes, length);
    return;
  }
  if (qkStream->targetFailed.load(std::memory_order_relaxed)) return;
  CFIndex done = 0;
  while (done < length) {
    if (knownReady || CFWriteStreamCanAcceptBytes(dest)) {
      knownReady = false;
      CFIndex n = CFWriteStreamWrite(dest, bytes + done, length - done);
      if (n <= 0) break;
      done += n;
    } else {
      CFStreamStatus s = CFWriteStreamGetStatus(dest);
      if (isEndOrError(s) || s != kCFStreamStatusOpen) break;
      usleep(50);
    }
  }
  if (done < length) qkStreamRecordTargetFailure(qkStream);
}

void deliver(QKStream *qkStream, CFWriteStreamRef dest, CFDataRef out, bool knownReady) {
  deliverBytes(qkStream, dest, CFDataGetBytePtr(out), CFDataGetLength(out), knownReady);
}

// Delivers what a run of pump steps collected (see pumpWhileReady).
void flushPending(QKStream *qkStream, CFWriteStreamRef dest) {
  std::vector<UInt8> &pending = qkStream->pendingOutput;
  if (pending.empty()) return;
  deliverBytes(qkStream, dest, pending.data(), static_cast<CFIndex>(pending.size()), false);
  pending.clear();
}

// Takes the worker's end off the worker's run loop: nothing more will come from it (or go to
// it), and the passes that follow are idle.
void unscheduleWorker(QKStream *qkStream) {
  if (!qkStream->workerScheduled) return;
  qkStream->workerScheduled = false;
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  if (qkStream->streamType == QK_STREAM_TYPE_WRITE)
    CFReadStreamUnscheduleFromRunLoop(asReadStream(qkStream->workerStream), rl, runLoopMode());
  else
    CFWriteStreamUnscheduleFromRunLoop(asWriteStream(qkStream->workerStream), rl, runLoopMode());
}

// The source has nothing more. For a read stream the caller's end reaches its end once it has
// read what was delivered: the worker's end is shut down for writing (the descriptor itself
// stays open until close, so its number cannot be reused under the stream).
void endOfSource(QKStream *qkStream) {
  qkStream->sourceEnded = true;
  if (qkStream->streamType == QK_STREAM_TYPE_READ && qkStream->clientSocket >= 0)
    shutdown(qkStream->clientSocket, SHUT_WR);
  unscheduleWorker(qkStream);  // only the worker ever has it scheduled
}

// One pump step; *fullChunk tells whether it read a whole chunk from the source (so that more
// may be waiting right behind it). collect: the chain's output goes to pendingOutput instead
// of to dest, and the caller delivers it (a step that ends the source delivers it first); the
// destination was found ready by the first step of the run, so the later ones do not ask.
int pumpStep(QKStream *qkStream, CFReadStreamRef source, CFWriteStreamRef dest, bool collect,
             bool *fullChunk) {
  checkOwnsWorkerSide(qkStream);
  *fullChunk = false;
  if (qkStream->sourceEnded || qkStream->abandoned.load(std::memory_order_acquire))
    return QK_STREAM_ERR_NONE;
  // (1) Nowhere to put a result yet: try again in a later pass. A destination that will never
  // take bytes again (a full buffer, a failed file) does not stop the source from being read:
  // what comes out is dropped, and the stream can still be closed.
  // The worker does not ask a read stream's pair: its delivery waits for room itself
  // (sendToPair). A step driven by hand does, so that it never waits on its own caller.
  const bool isRead = qkStream->streamType == QK_STREAM_TYPE_READ;
  const bool askDest = !collect || (!isRead && qkStream->pendingOutput.empty());
  const bool destReady = askDest && CFWriteStreamCanAcceptBytes(dest);
  if (askDest && !destReady && CFWriteStreamGetStatus(dest) == kCFStreamStatusOpen)
    return QK_STREAM_ERR_NONE;
  CFMutableDataRef chunk = nullptr;
  if (CFReadStreamHasBytesAvailable(source)) {
    // (2) Read one chunk.
    chunk = CFDataCreateMutable(nullptr, 0);
    UInt8 buffer[kChunkSize];
    CFIndex n = CFReadStreamRead(source, buffer, kChunkSize);
    if (n < 0) {
      CFRelease(chunk);
      QK_CORE_ERROR("Error read from source stream");
      qkStream->sourceFailed.store(true, std::memory_order_release);
      flushPending(qkStream, dest);  // what was read before the failure is kept
      endOfSource(qkStream);
      return QK_STREAM_ERR_READ;
    }
    if (n > 0) {
      CFDataAppendBytes(chunk, buffer, n);
      qkStream->numProcessedBytes += static_cast<uint32_t>(n);
      *fullChunk = n == kChunkSize;
    } else if (!isRead) {
      // A write stream's caller end was shut down by close: every byte is read. Its end input
      // goes through the chain in the finishing call, on the closing thread.
      CFRelease(chunk);
      flushPending(qkStream, dest);
      endOfSource(qkStream);
      return QK_STREAM_ERR_NONE;
    }
  } else {
    // (3) Nothing there yet. A write stream's caller may simply not have written more; a read
    // stream's source that has delivered something and has nothing more has ended.
    if (!isRead || qkStream->numProcessedBytes == 0) return QK_STREAM_ERR_NONE;
  }
  // (4) Through the chain. An empty or missing chunk of a read stream is its end input, given
  // once; an interceptor that held back its last block gives it out now.
  const bool end = isRead && (!chunk || CFDataGetLength(chunk) == 0);
  CFDataRef out = callInterceptors(qkStream, chunk);
  if (chunk) CFRelease(chunk);
  int result = QK_STREAM_ERR_NO_DATA;
  if (out && CFDataGetLength(out) > 0) {
    // (5) Deliver (or collect for the run's delivery).
    if (collect) {
      const UInt8 *bytes = CFDataGetBytePtr(out);
      qkStream->pendingOutput.insert(qkStream->pendingOutput.end(), bytes,
                                     bytes + CFDataGetLength(out));
      if (isRead && qkStream->pendingOutput.size() >= kReadFlushBytes) flushPending(qkStream, dest);
    } else {
      deliver(qkStream, dest, out, destReady);
    }
    result = QK_STREAM_ERR_NONE;
  }
  if (out) CFRelease(out);
  // (6) The end of a read stream's data: everything before it is delivered first.
  if (end) {
    flushPending(qkStream, dest);
    endOfSource(qkStream);
  }
  return result;
}

// The pump of a stream without active interceptors: bytes pass unchanged, so they need no
// chunks of the chain's size and no data objects. Up to kDirectBlock bytes are read straight
// into the worker's buffer and written straight to the destination. Same ends and failures as
// pumpStep. *fullBlock: the read filled the buffer (more may be waiting right behind it).
int directStep(QKStream *qkStream, CFReadStreamRef source, CFWriteStreamRef dest, bool *fullBlock) {
  checkOwnsWorkerSide(qkStream);
  *fullBlock = false;
  if (qkStream->sourceEnded || qkStream->abandoned.load(std::memory_order_acquire))
    return QK_STREAM_ERR_NONE;
  const bool isRead = qkStream->streamType == QK_STREAM_TYPE_READ;
  const bool destReady = !isRead && CFWriteStreamCanAcceptBytes(dest);
  if (!isRead && !destReady && CFWriteStreamGetStatus(dest) == kCFStreamStatusOpen)
    return QK_STREAM_ERR_NONE;
  if (!CFReadStreamHasBytesAvailable(source)) {
    // Nothing there yet; a read stream's source that delivered something and has nothing more
    // has ended (as in pumpStep).
    if (!isRead || qkStream->numProcessedBytes == 0) return QK_STREAM_ERR_NONE;
    endOfSource(qkStream);
    return QK_STREAM_ERR_NO_DATA;
  }
  std::vector<UInt8> &buffer = qkStream->directBuffer;
  if (buffer.size() < kDirectBlock) buffer.resize(kDirectBlock);
  CFIndex n = CFReadStreamRead(source, buffer.data(), static_cast<CFIndex>(kDirectBlock));
  if (n < 0) {
    QK_CORE_ERROR("Error read from source stream");
    qkStream->sourceFailed.store(true, std::memory_order_release);
    endOfSource(qkStream);
    return QK_STREAM_ERR_READ;
  }
  if (n == 0) {  // the end of the source
    endOfSource(qkStream);
    return isRead ? QK_STREAM_ERR_NO_DATA : QK_STREAM_ERR_NONE;
  }
  qkStream->numProcessedBytes += static_cast<uint32_t>(n);
  *fullBlock = static_cast<size_t>(n) == kDirectBlock;
  deliverBytes(qkStream, dest, buffer.data(), n, destReady);
  return QK_STREAM_ERR_NONE;
}

// The pump of one ready event: steps while each one read a whole chunk, up to
// kMaxStepsPerEvent. Every chunk still goes through the chain alone, in order; taking the
// chunks that are already waiting in the same pass saves a run-loop pass (and its poll) per
// chunk, and their outputs reach the destination in one write at the end of the run instead
// of one write per chunk (a read stream's every kReadFlushBytes, so that its caller, reading
// at the same time, gets them early). A short or empty read ends the run: the source is
// probably drained, and the next pass waits for it in the run loop. Nothing stays collected
// once the run is over, so the passes between runs (and a stop) see the same state as before.
void pumpWhileReady(QKStream *qkStream, CFReadStreamRef source, CFWriteStreamRef dest) {
  bool fullChunk = false;
  if (!qkStream->hasActiveInterceptors) {
    for (int step = 0; step < kMaxDirectSteps; ++step) {
      if (directStep(qkStream, source, dest, &fullChunk) != QK_STREAM_ERR_NONE || !fullChunk) break;
    }
    return;
  }
  for (int step = 0; step < kMaxStepsPerEvent; ++step) {
    if (pumpStep(qkStream, source, dest, true, &fullChunk) == QK_STREAM_ERR_READ || !fullChunk)
      break;
  }
  flushPending(qkStream, dest);
}

}  // namespace

int processInterceptors(QKStream *qkStream, CFReadStreamRef source, CFWriteStreamRef dest) {
  bool fullChunk;
  return pumpStep(qkStream, source, dest, false, &fullChunk);
}

void processInterceptorsToTarget(QKStream *stream) {
  if (!stream || stream->streamType != QK_STREAM_TYPE_WRITE) return;
  processInterceptors(stream, asReadStream(stream->workerStream),
                      asWriteStream(stream->targetStream));
}

void processInterceptorsFromTarget(QKStream *stream) {
  if (!stream || stream->streamType != QK_STREAM_TYPE_READ) return;
  processInterceptors(stream, asReadStream(stream->targetStream),
                      asWriteStream(stream->workerStream));
}

void finishInterceptors(QKStream *qkStream) {
  if (qkStream->streamType != QK_STREAM_TYPE_WRITE) return;
  CFDataRef out = callInterceptors(qkStream, nullptr);
  if (!out) return;
  if (CFDataGetLength(out) > 0)
    deliver(qkStream, asWriteStream(qkStream->targetStream), out, false);
  CFRelease(out);
}

void qkReleaseInterceptors(QKStream *qkStream) {
  if (!qkStream) return;
  for (QKStreamInterceptor *entry : qkStream->interceptors) delete entry;
  qkStream->interceptors.clear();
}

void advancedReadStreamCallBack(CFReadStreamRef, CFStreamEventType event, void *info) {
  QKStream *qkStream = static_cast<QKStream *>(info);
  if (qkStream->streamType != QK_STREAM_TYPE_WRITE) return;
  if (event == kCFStreamEventHasBytesAvailable) {
    pumpWhileReady(qkStream, asReadStream(qkStream->workerStream),
                   asWriteStream(qkStream->targetStream));
  } else if (event == kCFStreamEventEndEncountered || event == kCFStreamEventErrorOccurred) {
    // The caller's end was shut down (or failed): the source has ended. The chain's end input
    // is given once, by the finishing call during close.
    endOfSource(qkStream);
  }
}

void advancedWriteStreamCallBack(CFWriteStreamRef, CFStreamEventType event, void *info) {
  QKStream *qkStream = static_cast<QKStream *>(info);
  if (qkStream->streamType != QK_STREAM_TYPE_READ) return;
  if (qkStream->abandoned.load(std::memory_order_acquire)) {
    unscheduleWorker(qkStream);  // the caller is gone: let the passes go idle
    return;
  }
  if (event == kCFStreamEventCanAcceptBytes) {
    pumpWhileReady(qkStream, asReadStream(qkStream->targetStream),
                   asWriteStream(qkStream->workerStream));
  } else if (event == kCFStreamEventErrorOccurred || event == kCFStreamEventEndEncountered) {
    endOfSource(qkStream);  // the caller's end is gone
  }
}

// ==== 5. The worker and its handshakes ====

namespace {

void *workerMain(void *arg) {
  _qkAdvancedStreamRun(static_cast<QKStream *>(arg));
  return nullptr;
}

}  // namespace

int qk_advanced_stream_start(QKStream *qkStream) {
  qkStreamCheckInvariants(qkStream);
  if (qkStream->started) return QK_STREAM_ERR_NONE;  // opened before
  // The chain is fixed from here on (entries are added and removed only before open).
  qkStream->hasActiveInterceptors = false;
  for (const QKStreamInterceptor *entry : qkStream->interceptors)
    if (entry->interceptorFunc) qkStream->hasActiveInterceptors = true;
  // clang-format off
  QK_ASSERT(pthread_cond_init( &( qkStream->loopCounterCond ), NULL ) == 0);
  QK_ASSERT(pthread_mutex_init( &( qkStream->mtx ), NULL ) == 0);
  QK_ASSERT(pthread_cond_init( &( qkStream->streamWorkerRunningCond ), NULL ) == 0);
  // clang-format on
  qkStream->started = true;
  QK_ASSERT(pthread_mutex_lock(&(qkStream->mtx)) == 0);
  qkStream->workerRunning = false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, workerMain, qkStream) != 0) {
    qkStream->workerThread = 0;
    QK_CORE_ERROR("Error create thread for run stream worker");
    QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtx)) == 0);
    return QK_STREAM_ERR_THREAD;
  }
  qkStream->workerThread = thread;
  // clang-format off
  while (!qkStream->workerRunning)
    QK_ASSERT(pthread_cond_wait( &( qkStream->streamWorkerRunningCond ), &( qkStream->mtx ) ) == 0);
  // clang-format on
  QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtx)) == 0);
  return QK_STREAM_ERR_NONE;
}

void _qkAdvancedStreamRun(QKStream *qkStream) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  if (qkStream->streamType == QK_STREAM_TYPE_WRITE)
    CFReadStreamScheduleWithRunLoop(asReadStream(qkStream->workerStream), rl, runLoopMode());
  else if (qkStream->streamType == QK_STREAM_TYPE_READ)
    CFWriteStreamScheduleWithRunLoop(asWriteStream(qkStream->workerStream), rl, runLoopMode());
  else
    QK_RAISE("Invalid stream type");
  qkStream->workerScheduled = true;
  CFRunLoopSourceContext wakeCtx = {};
  wakeCtx.perform = [](void *) {};  // being handled is the point: it ends a long wait
  qkStream->wakeSource = CFRunLoopSourceCreate(nullptr, 0, &wakeCtx);
  CFRunLoopAddSource(rl, qkStream->wakeSource, runLoopMode());
  qkStream->workerRunLoop = static_cast<CFRunLoopRef>(const_cast<void *>(CFRetain(rl)));

  QK_ASSERT(pthread_mutex_lock(&(qkStream->mtx)) == 0);
#ifndef NDEBUG
  qkStream->checked.owner = pthread_self();  // (3): the worker's side is this thread's now
#endif
  qkStream->workerRunning = true;
  QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtx)) == 0);
  QK_ASSERT(pthread_mutex_lock(&(qkStream->mtxAccess)) == 0);
  qkStream->loopCounter = 0;
  QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtxAccess)) == 0);
  QK_ASSERT(pthread_cond_signal(&(qkStream->streamWorkerRunningCond)) == 0);

  CFStringRef mode = runLoopMode();
  int idleStreak = 0;
  for (;;) {
    // While a stop is pending the passes do not wait: the caller's end has been shut down (a
    // write stream) or abandoned (a read stream), so whatever is still to come is there
    // already, and the idle passes that the stop counts follow at once.
    const bool stopping = qkStream->stopPending.load(std::memory_order_acquire);
    const bool longWait = idleStreak >= kIdlePassesBeforeWaiting && !stopping;
    const CFTimeInterval wait = stopping ? 0.0 : longWait ? kLongWaitSeconds : kIdleWaitSeconds;
    CFRunLoopRunResult r = CFRunLoopRunInMode(mode, wait, true);
    if (r != kCFRunLoopRunFinished && r != kCFRunLoopRunTimedOut) idleStreak = 0;
    if (r == kCFRunLoopRunFinished || r == kCFRunLoopRunTimedOut) {
      if (idleStreak < kIdlePassesBeforeWaiting) ++idleStreak;
      // An idle pass: count it for a pending stop.
      QK_ASSERT(pthread_mutex_lock(&(qkStream->mtxAccess)) == 0);
      if (qkStream->loopCounter > 0) {
        qkStream->loopCounter--;
      } else {
        if (qkStream->drainPending) qkStream->drained = true;
        QK_ASSERT(pthread_cond_signal(&(qkStream->loopCounterCond)) == 0);
      }
      QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtxAccess)) == 0);
      // A timed-out pass has waited already; one with nothing to serve has not.
      if (r == kCFRunLoopRunFinished && !stopping) usleep(100);
    }
    // The only place where the worker ends (invariant 5).
    if (qkStream->stopRequested.load(std::memory_order_acquire) &&
        (qkStream->numProcessedBytes >= qkStream->getMaxNumProcessedBytes() ||
         qkStream->sourceEnded || qkStream->abandoned.load(std::memory_order_acquire)))
      break;
  }
  unscheduleWorker(qkStream);
  CFRunLoopRemoveSource(rl, qkStream->wakeSource, mode);
}

void qk_advanced_stream_stop(QKStream *qkStream) {
  qkStreamCheckInvariants(qkStream);
  if (qkStream->workerThread != 0) {
    if (qkStream->streamType == QK_STREAM_TYPE_READ) {
      // The caller reads no more: what it has not read is discarded, so the worker need not
      // wait for room in the pair (or for a source that delivers less than announced).
      qkStream->abandoned.store(true, std::memory_order_release);
    } else {
      // No more bytes come from the caller: after the last one the worker's end sees the end,
      // so the worker stops even when a failed write had announced more than it sent.
      shutdown(qkStream->clientSocket, SHUT_WR);
    }
    qkStream->stopPending.store(true, std::memory_order_release);
    CFRunLoopSourceSignal(qkStream->wakeSource);
    CFRunLoopWakeUp(qkStream->workerRunLoop);
    QK_ASSERT(pthread_mutex_lock(&(qkStream->mtxAccess)) == 0);
    qkStream->loopCounter = 2;
    qkStream->drained = false;
    qkStream->drainPending = true;
    while (!qkStream->drained)
      QK_ASSERT(pthread_cond_wait(&(qkStream->loopCounterCond), &qkStream->mtxAccess) == 0);
    qkStream->drainPending = false;
    QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtxAccess)) == 0);
    qkStream->stopRequested.store(true, std::memory_order_release);
    pthread_join(qkStream->workerThread, nullptr);
    qkStream->workerThread = 0;
#ifndef NDEBUG
    qkStream->checked.owner = pthread_self();  // (3): the closing thread's after the join
#endif
    CFRelease(qkStream->wakeSource);
    CFRelease(qkStream->workerRunLoop);
    qkStream->wakeSource = nullptr;
    qkStream->workerRunLoop = nullptr;
  }
  if (qkStream->started) {
    pthread_mutex_destroy(&qkStream->mtx);
    pthread_cond_destroy(&qkStream->streamWorkerRunningCond);
    pthread_cond_destroy(&qkStream->loopCounterCond);
  }
}

// ==== 6. Close ====

#ifndef NDEBUG

namespace {

// (7) fd is -1, or still the open socket whose inode the factory recorded (not a number that
// was closed, or closed and given to another file).
bool isOwnSocketOrClosed(int32_t fd, ino_t inode) {
  if (fd == -1) return true;
  struct stat st;
  return fcntl(fd, F_GETFD) != -1 && fstat(fd, &st) == 0 && st.st_ino == inode;
}

}  // namespace

void qkStreamCheckInvariants(QKStream *qkStream) {
  QKStreamCheckState &checked = qkStream->checked;
  // (1)
  if (qkStream->streamType == QK_STREAM_TYPE_WRITE) {
    QK_ASSERT(CFGetTypeID(qkStream->callerStream) == CFWriteStreamGetTypeID());
    QK_ASSERT(CFGetTypeID(qkStream->workerStream) == CFReadStreamGetTypeID());
  } else {
    QK_ASSERT(qkStream->streamType == QK_STREAM_TYPE_READ);
    QK_ASSERT(CFGetTypeID(qkStream->callerStream) == CFReadStreamGetTypeID());
    QK_ASSERT(CFGetTypeID(qkStream->workerStream) == CFWriteStreamGetTypeID());
  }
  QK_ASSERT(reinterpret_cast<void *>(qkStream) ==
            reinterpret_cast<void *>(&qkStream->callerStream));

  // (3) The caller's handshakes never run on the worker (an interceptor that writes to, reads
  // from or closes its own stream would wait for itself). workerThread is written by this
  // caller's start and stop only.
  const pthread_t self = pthread_self();
  QK_ASSERT(qkStream->workerThread == 0 || !pthread_equal(qkStream->workerThread, self));

  // (2) maxNumProcessedBytes moves only through appendToMaxNumProcessedBytes: it is the low 32
  // bits of everything appended, and that sum never shrinks; a read stream's stays what its
  // creation fixed. mtxAccess alone, never with mtx (4).
  QK_ASSERT(pthread_mutex_lock(&(qkStream->mtxAccess)) == 0);
  const uint32_t maxNow = qkStream->maxNumProcessedBytes;
  const uint64_t appended = checked.maxAppended;
  QK_ASSERT(pthread_mutex_unlock(&(qkStream->mtxAccess)) == 0);
  QK_ASSERT(maxNow == static_cast<uint32_t>(appended));
  QK_ASSERT(appended >= checked.maxAppendedSeen);
  QK_ASSERT(qkStream->streamType == QK_STREAM_TYPE_WRITE || !checked.seen ||
            appended == checked.maxAppendedSeen);
  checked.maxAppendedSeen = appended;
  checked.seen = true;

  // (7)
  QK_ASSERT(isOwnSocketOrClosed(qkStream->serverSocket, checked.sockets[0]));
  QK_ASSERT(isOwnSocketOrClosed(qkStream->clientSocket, checked.sockets[1]));
  QK_ASSERT(isOwnSocketOrClosed(qkStream->acceptedSocket, checked.sockets[2]));
}

#endif  // NDEBUG

void qkStreamRecordTargetFailure(QKStream *qkStream) {
  qkStream->targetFailed.store(true, std::memory_order_release);
  lastError = QK_STREAM_ERR_WRITE;
  if (!qkStream->targetFailureReported.exchange(true, std::memory_order_acq_rel))
    QK_CORE_ERROR("Error write to advanced stream");
}

void qkStreamClose(QKStream *qkStream) { qkStreamCloseWithResult(qkStream); }

int32_t qkStreamCloseWithResult(QKStream *qkStream) {
  if (!qkStream) return QK_STREAM_ERR_WRITE;
  qkStreamCheckInvariants(qkStream);
  const bool opened = qkStream->started;
  qk_advanced_stream_stop(qkStream);
  // The finishing call only for a stream that was opened: a target never opened takes nothing.
  if (opened) finishInterceptors(qkStream);

  const bool isWrite = qkStream->streamType == QK_STREAM_TYPE_WRITE;
  if (isWrite) {
    if (qkStream->targetStream) CFWriteStreamClose(asWriteStream(qkStream->targetStream));
    CFWriteStreamClose(asWriteStream(qkStream->callerStream));
    CFReadStreamClose(asReadStream(qkStream->workerStream));
  } else {
    if (qkStream->targetStream) CFReadStreamClose(asReadStream(qkStream->targetStream));
    CFWriteStreamClose(asWriteStream(qkStream->workerStream));
    CFReadStreamClose(asReadStream(qkStream->callerStream));
  }
  closeIfOpen(qkStream->serverSocket);
  closeIfOpen(qkStream->clientSocket);
  closeIfOpen(qkStream->acceptedSocket);
  CFRelease(qkStream->callerStream);
  CFRelease(qkStream->workerStream);
  if (qkStream->targetStream) CFRelease(qkStream->targetStream);
  if (qkStream->socketPath) {
    unlink(qkStream->socketPath);
    qkFree(qkStream->socketPath);
  }
  qkReleaseInterceptors(qkStream);
  for (auto &owned : qkStream->ownedContexts) owned.second(owned.first);
  int32_t result = QK_STREAM_ERR_NONE;
  if (isWrite && (qkStream->targetFailed.load(std::memory_order_acquire) ||
                  qkStream->bytesLost.load(std::memory_order_relaxed)))
    result = QK_STREAM_ERR_WRITE;
  if (!isWrite && qkStream->sourceFailed.load(std::memory_order_acquire))
    result = QK_STREAM_ERR_READ;
  delete qkStream;
  return result;
}
