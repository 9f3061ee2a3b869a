// qk_stream_core.h: the stream object, the local socket pair factory, the worker and its
// interceptor pump (private to the library; the flat interface is QKStream.h).
//
// Invariants of a stream (checked by qkStreamCheckInvariants in debug builds):
//   (1) callerStream is the first field; for a write stream it is the write end on
//       clientSocket and workerStream the read end on acceptedSocket, for a read stream the
//       read end on acceptedSocket and the write end on clientSocket.
//   (2) maxNumProcessedBytes only grows, under mtxAccess: a write adds its length before its
//       bytes enter the pair; a read stream fixes it at creation.
//   (3) numProcessedBytes, the chain and the worker's end of the pair are touched only by the
//       worker while it runs, and by the closing thread after it was joined.
//   (4) mtx and mtxAccess are never held together; no lock is held while an interceptor runs.
//   (5) The worker ends only at the check after a run-loop pass, when a stop was requested and
//       (a) numProcessedBytes >= maxNumProcessedBytes, or (b) its source has ended (a write
//       stream's caller end was shut down by close and everything before it was read; a read
//       stream's target is exhausted or failed), or (c) a read stream was abandoned by close.
//   (6) An idle pass waits 100 microseconds in the run loop (a pass that moved bytes does
//       not wait; bytes that come during the wait are served at once); after a run of idle
//       passes (about 30 ms) it waits without a time limit, woken at once by its descriptor or
//       by close, so an idle stream uses no processor time. While a stop is pending the passes
//       do not wait at all.
//   (8) One ready event moves the chunks that are already waiting (up to 32 whole chunks),
//       each through the chain alone and in order; their outputs are delivered together at the
//       end of the event (a read stream's every 8 KiB), never held past it. A stream without
//       active interceptors moves blocks of up to 64 KiB instead, each delivered at once.
//   (7) Every descriptor is closed exactly once, by qkStreamClose (or the factory's undo);
//       the worker only shuts a read stream's clientSocket down for writing to mark the end.
//       A descriptor field holds the socket the factory made, still open, or -1 once closed.
//
// qkStreamCheckInvariants checks (1), (2), the caller's side of (3) and (7) at every handshake
// of the caller's thread (open, each write and read, the stop and the close); the pump checks
// the worker's side of (3). It takes mtxAccess alone, never with mtx (4). Under NDEBUG the
// checks and what they record are compiled out.
//
// Threads: see QKStream.h. lastError and the socket-file counter are process-wide atomics.
#ifndef QKCORE_SRC_ADVANCED_STREAMS_QK_STREAM_CORE_H_
#define QKCORE_SRC_ADVANCED_STREAMS_QK_STREAM_CORE_H_

#include <pthread.h>
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFStream.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"

// What the invariant checks remember of a stream (written only where NDEBUG is off).
struct QKStreamCheckState {
  // (2) The sum of every count given to appendToMaxNumProcessedBytes (under mtxAccess), and
  // that sum as the last check saw it (the caller's thread).
  uint64_t maxAppended = 0;
  uint64_t maxAppendedSeen = 0;
  bool seen = false;  // a check has run
  // (3) The thread that may touch numProcessedBytes, the chain and the worker's end: 0 until
  // the worker starts (the creating thread may drive a pump step by hand), then the worker
  // (written by it before it reports running), then the closing thread after the join.
  pthread_t owner = 0;
  // (7) The inode of each socket the factory made: server, client, accepted.
  ino_t sockets[3] = {0, 0, 0};
};

struct QKStream {
  QKStream();
  ~QKStream();
  // Copying makes the exception report "Not supported" and throws that text.
  QKStream(const QKStream &);
  QKStream &operator=(const QKStream &);

  // Under mtxAccess: adds count to maxNumProcessedBytes / returns it.
  void appendToMaxNumProcessedBytes(uint32_t count);
  uint32_t getMaxNumProcessedBytes();

  CFTypeRef callerStream = nullptr;  // first field: the caller's end of the pair
  CFTypeRef workerStream = nullptr;  // the worker's end
  int32_t serverSocket = -1;         // listening socket
  int32_t clientSocket = -1;         // connecting socket
  int32_t acceptedSocket = -1;       // accepted socket (non-blocking)
  char *socketPath = nullptr;        // qkMalloc'd path of the socket file
  QKStreamType streamType = static_cast<QKStreamType>(0);
  CFTypeRef targetStream = nullptr;  // write stream (write streams) or read stream (read)
  std::vector<QKStreamInterceptor *> interceptors;  // first added first called
  pthread_t workerThread = 0;                       // 0 when there is none
  pthread_cond_t streamWorkerRunningCond;           // start handshake
  QKPthreadMutex mtx;                               // guards workerRunning
  QKPthreadMutex mtxAccess;  // guards maxNumProcessedBytes, loopCounter, drainPending, drained
  bool workerRunning QK_GUARDED_BY(mtx) = false;
  uint32_t numProcessedBytes = 0;  // bytes the worker read from its source
  uint32_t maxNumProcessedBytes QK_GUARDED_BY(mtxAccess) = 0;  // bytes to read before a stop
  int32_t localRecvSpace = 0;                                  // informational
  int32_t localSendSpace = 0;
  // Idle passes owed before loopCounterCond is signalled.
  int32_t loopCounter QK_GUARDED_BY(mtxAccess) = 0;
  pthread_cond_t loopCounterCond;

  // Beyond the documented fields: the stop request and the end of the data.
  bool started = false;                                // open initialised the conditions and mtx
  bool drainPending QK_GUARDED_BY(mtxAccess) = false;  // stop waits for idle passes
  bool drained QK_GUARDED_BY(mtxAccess) = false;       // the worker signalled
  std::atomic<bool> stopRequested{false};              // posted by qk_advanced_stream_stop
  std::atomic<bool> abandoned{false};                  // read stream being closed: discard the rest
  std::atomic<bool> sourceFailed{false};               // a read from the source failed
  // A write stream's target refused bytes (could not be opened, a failed or short write, a
  // full buffer) or a write into the pair failed: not every byte given reaches the target.
  // Set by the worker, the opening or the writing thread; read by writers and the close.
  std::atomic<bool> targetFailed{false};
  std::atomic<bool> targetFailureReported{false};  // its report line was printed
  std::atomic<bool> bytesLost{false};  // a write into the pair failed (the caller's thread)
  // Contexts of entries added with qkAdvancedStreamAddOwnedInterceptor and how to release
  // them: called by the close after the chain's entries are deleted.
  std::vector<std::pair<void *, void (*)(void *)>> ownedContexts;
  bool sourceEnded = false;           // worker only: the source reached its end
  bool workerScheduled = false;       // worker only: workerStream is on its run loop
  bool hasActiveInterceptors = true;  // set by open: some entry has a function
  // The worker's run loop and a source in its mode that close signals, so that a worker that
  // waits in its run loop while long idle wakes at once for a stop (both made by the worker
  // before it reports running; released by the worker when it ends).
  CFRunLoopRef workerRunLoop = nullptr;
  CFRunLoopSourceRef wakeSource = nullptr;
  std::atomic<bool> stopPending{false};  // a stop has begun: no more long waits
  // Worker only: the chain's output of the current run of pump steps, delivered at its end
  // (empty between runs; its storage is kept for the next run).
  std::vector<UInt8> pendingOutput;
  std::vector<UInt8> directBuffer;  // worker only: the block of a stream without interceptors
  QKStreamCheckState checked;       // what the invariant checks remember
};

// The process-wide last error (plain semantics: the last writer wins; atomic so that threads
// storing at once are well defined).
namespace qk_stream {
extern std::atomic<int32_t> lastError;
}

// The platform stream behind a stored end (callerStream, workerStream, targetStream).
inline CFReadStreamRef asReadStream(CFTypeRef s) { return (CFReadStreamRef)s; }
inline CFWriteStreamRef asWriteStream(CFTypeRef s) { return (CFWriteStreamRef)s; }

// ---- Socket pair factory ----

// A new stream of type with its connected pair, or NULL (lastError 1-5; 1 also when the folder
// for the socket files cannot be used, after getSockName's report). Throws "Invalid stream
// type" only.
QKStream *qk_create_special_sock_streams(QKStreamType type);
// New 1,024-byte qkMalloc buffer with the socket path for n:
// Closes fd when it is open and marks it closed (-1).
inline void closeIfOpen(int32_t &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// "<temporary items>/streams/.qkstream_<pid>_<n>". Throws "Folder for the special stream
// socket file not found." or "Error get path name for FSRef".
char *getSockName(int32_t n);
// Accepts one connection on listening and makes it non-blocking; the descriptor or -1.
int qkAccept(int listening);

// Every call of the pair factory that can fail goes through qkStreamFactoryCalls, a table a
// test may point at its own functions (to fail one step) and restore afterwards
// (kQKStreamFactoryCallsDefault holds the real ones); nothing may change it while streams are
// made. Each member has the signature and errno contract of the call it is named after
// (fcntl with one int argument; createPair is CFStreamCreatePairWithSocket).
struct QKStreamFactoryCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*connect)(int fd, const struct sockaddr *addr, socklen_t len);
  int (*accept4)(int fd, struct sockaddr *addr, socklen_t *len, int flags);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*getsockopt)(int fd, int level, int name, void *value, socklen_t *len);
  void (*createPair)(CFAllocatorRef alloc, CFSocketNativeHandle sock, CFReadStreamRef *readEnd,
                     CFWriteStreamRef *writeEnd);
};
extern QKStreamFactoryCalls qkStreamFactoryCalls;
extern const QKStreamFactoryCalls kQKStreamFactoryCallsDefault;

// The next socket-file number (1, 2, ..., INT32_MAX, INT32_MIN, ..., -2, 1, ...).
int32_t qkStreamNextSockIdx(void);
// Test seams: set the counter; a hook called between the listen and the connect.
void qkStreamSetSockIdx(int32_t value);
extern void (*qkStreamAfterBindHook)(const char *path);

// ---- Worker and pump ----

int qk_advanced_stream_start(QKStream *qkStream);
void qk_advanced_stream_stop(QKStream *qkStream);
void _qkAdvancedStreamRun(QKStream *qkStream);
CFDataRef callInterceptors(QKStream *qkStream, CFDataRef data);
int processInterceptors(QKStream *qkStream, CFReadStreamRef source, CFWriteStreamRef dest);
void finishInterceptors(QKStream *qkStream);
void qkReleaseInterceptors(QKStream *qkStream);
void advancedReadStreamCallBack(CFReadStreamRef stream, CFStreamEventType event, void *info);
void advancedWriteStreamCallBack(CFWriteStreamRef stream, CFStreamEventType event, void *info);
void qkStreamClose(QKStream *qkStream);
// qkStreamClose with its result: for a write stream 0 when every byte given to it reached the
// target, else 16; for a read stream 0, or 8 when its target could not be read.
int32_t qkStreamCloseWithResult(QKStream *qkStream);
// Marks a write stream's target as failed: lastError := 16 and one report line per stream.
void qkStreamRecordTargetFailure(QKStream *qkStream);

// Debug check of the invariants above, from a caller's handshake (not on the worker): aborts
// with the failed assertion's text when one does not hold. Under NDEBUG an empty inline
// function, so the calls cost nothing.
#ifdef NDEBUG
inline void qkStreamCheckInvariants(QKStream *) {}
#else
void qkStreamCheckInvariants(QKStream *qkStream);
#endif

#endif  // QKCORE_SRC_ADVANCED_STREAMS_QK_STREAM_CORE_H_
