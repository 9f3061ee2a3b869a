// qk_stream_core.cpp: the stream core: the stream object, the local socket pair factory and
// its socket files, the worker thread with its start and stop handshakes, the interceptor
// chain and the pump.
//
// Divisions, in order:
//   1. The stream object and the process-wide counters
//   2. Socket files and the pair factory
//   3. Kernel settings of local sockets
//   4. The chain, delivery and the pump
//   5. The worker and its handshakes
//   6. Close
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

// ==== 1. The stream object and the process-wide counters ====

namespace qk_stream {
std::atomic<int32_t> lastError{0};
}
using qk_stream::lastError;

namespace {

const size_t kPathBufferSize = 1024;
const CFIndex kChunkSize = 2048;
const CFOptionFlags kAllEvents = 31;
const char kSocketFolder[] = "streams";

std::atomic<int32_t> sockIdx{0};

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
// What the read end of a pair may take from the kernel ahead of its reads.
const int32_t kReadAheadBytes = 65536;

CFStringRef runLoopMode() { return CFSTR("QKStreamRunloopMode"); }

}  // namespace

void (*qkStreamAfterBindHook)(const char *path) = nullptr;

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

int32_t qkStreamNextSockIdx(void) {
  int32_t cur = sockIdx.load(std::memory_order_relaxed);
  for (;;) {
    int32_t next = static_cast<int32_t>(static_cast<uint32_t>(cur) + 1u);  // wraps to INT32_MIN
    if (next == -1) next = 1;  // -1 and 0 are never used
    if (sockIdx.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next;
  }
}

void qkStreamSetSockIdx(int32_t value) { sockIdx.store(value, std::memory_order_relaxed); }

// ==== 2. Socket files and the pair factory ====

namespace {

// Makes sure path is a folder private to this user: made 0700 when missing; an existing one
// must be a real folder (not a link) owned by this user, and loses any group or other bits.
bool ensurePrivateFolder(const char *path) {
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(path, 0700) != 0) return false;
  return true;
}

// True when the peer of fd is this very process (same process id and user).
bool peerIsThisProcess(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (qkStreamFactoryCalls.getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.pid != getpid() || cred.uid != geteuid()) {
    errno = EACCES;
    return false;
  }
  return true;
}

void closeIfOpen(int32_t &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Removes the socket files that processes of this user left behind when they ended without
// closing their streams: names ".qkstream_<pid>_<n>" whose pid is no running process. Only
// sockets owned by this user are removed, through the folder's descriptor (no name is
// followed). A pid that was reused keeps its files until that process ends too. The folder is
// looked at when this process first uses it, and then at most once a second, so that making
// streams costs no folder walk each time.
void removeStaleSocketFiles(const char *folder) {
  static QKMutex scanMutex;
  static std::string lastFolder QK_GUARDED_BY(scanMutex);
  static std::chrono::steady_clock::time_point last QK_GUARDED_BY(scanMutex);
  {
    QKMutexLock lock(scanMutex);
    const auto now = std::chrono::steady_clock::now();
    if (lastFolder == folder && now - last < std::chrono::seconds(1)) return;
    lastFolder = folder;
    last = now;
  }
  int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR *dir = fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return;
  }
  static const char kPrefix[] = ".qkstream_";
  const pid_t self = getpid();
  while (struct dirent *e = readdir(dir)) {
    if (strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(e->d_name + sizeof kPrefix - 1, &end, 10);
    if (errno != 0 || end == e->d_name + sizeof kPrefix - 1 || *end != '_' || pid <= 0 ||
        pid > INT32_MAX || pid == self)
      continue;
    // EPERM: the process exists (another user's): leave its file alone.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == geteuid())
      unlinkat(dfd, e->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

char *getSockName(int32_t n) {
  char *path = static_cast<char *>(qkMalloc(kPathBufferSize));
  FSRef folder;
  if (FSFindFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, kCreateFolder, &folder) !=
      noErr) {
    qkFree(path);
    QK_RAISE("Folder for the special stream socket file not found.");
  }
  if (FSRefMakePath(&folder, reinterpret_cast<UInt8 *>(path), kPathBufferSize) != noErr) {
    qkFree(path);
    QK_RAISE("Error get path name for FSRef");
  }
  size_t used = strlen(path);
  snprintf(path + used, kPathBufferSize - used, "/%s", kSocketFolder);
  if (!ensurePrivateFolder(path)) {
    qkFree(path);
    QK_RAISE("Folder for the special stream socket file not found.");
  }
  removeStaleSocketFiles(path);
  used = strlen(path);
  // The process id keeps two processes that use the same number apart.
  snprintf(path + used, kPathBufferSize - used, "/%s_%d_%i", ".qkstream",
           static_cast<int>(getpid()), static_cast<int>(n));
  return path;
}

int qkAccept(int listening) {
  struct sockaddr_un addr;
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = qkStreamFactoryCalls.accept4(listening, reinterpret_cast<struct sockaddr *>(&addr), &len,
                                      SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    QK_CORE_ERROR("Error accept socket");
    errno = err;
    QK_SYSTEM_ERROR("Error accept socket");
    return -1;
  }
  int flags = qkStreamFactoryCalls.fcntl(fd, F_GETFL, 0);
  if (flags < 0 || qkStreamFactoryCalls.fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    QK_CORE_ERROR("Error set flags for accepted socket");
    errno = err;
    QK_SYSTEM_ERROR("Error set flags for accepted socket");
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// What the factory has built so far: the sockets, the path of the socket file (and whether
// the file was made), the two ends of the pair. Whatever it still holds when it goes out of
// scope is undone, on every return and on a throw: the ends released, the sockets closed, the
// socket file removed, the path freed. A successful factory hands everything to the stream
// first (release), so nothing is undone.
class PairUnderConstruction {
 public:
  PairUnderConstruction() = default;
  PairUnderConstruction(const PairUnderConstruction &) = delete;
  PairUnderConstruction &operator=(const PairUnderConstruction &) = delete;
  ~PairUnderConstruction() {
    if (writeEnd) CFRelease(writeEnd);
    if (readEnd) CFRelease(readEnd);
    closeIfOpen(server);
    closeIfOpen(client);
    closeIfOpen(accepted);
    if (path) {
      if (fileMade) unlink(path);
      qkFree(path);
    }
  }
  // Moves the sockets and the path into qkStream, and leaves the ends to the caller.
  void release(QKStream *qkStream) {
    qkStream->serverSocket = std::exchange(server, -1);
    qkStream->clientSocket = std::exchange(client, -1);
    qkStream->acceptedSocket = std::exchange(accepted, -1);
    qkStream->socketPath = std::exchange(path, nullptr);
    writeEnd = nullptr;
    readEnd = nullptr;
  }

  int32_t server = -1;
  int32_t client = -1;
  int32_t accepted = -1;
  char *path = nullptr;
  bool fileMade = false;  // bound: the socket file at path is ours
  CFWriteStreamRef writeEnd = nullptr;
  CFReadStreamRef readEnd = nullptr;
};

int fcntlInt(int fd, int cmd, int arg) { return fcntl(fd, cmd, arg); }

#ifndef NDEBUG
// (7) The inode of the socket behind fd, or 0.
ino_t socketInode(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}
#endif

}  // namespace

const QKStreamFactoryCalls kQKStreamFactoryCallsDefault = {
    ::socket,  ::bind,   ::listen,     ::connect,
    ::accept4, fcntlInt, ::getsockopt, CFStreamCreatePairWithSocket};
QKStreamFactoryCalls qkStreamFactoryCalls = kQKStreamFactoryCallsDefault;

// A failed step of the factory: lastError := code, the system error (when withErrno; errno is
// the failing call's) and the core error report with message, on the step's own line. What
// was built before it is undone by the guard as the factory returns.
#define QK_FACTORY_FAILED(code, message, withErrno) \
  do {                                              \
    lastError = (code);                             \
    if (withErrno) QK_SYSTEM_ERROR(message);        \
    QK_CORE_ERROR(message);                         \
  } while (0)

QKStream *qk_create_special_sock_streams(QKStreamType type) {
  if (type != QK_STREAM_TYPE_WRITE && type != QK_STREAM_TYPE_READ) QK_RAISE("Invalid stream type");
  const QKStreamFactoryCalls &sys = qkStreamFactoryCalls;
  PairUnderConstruction built;

  built.server = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (built.server < 0) {
    QK_FACTORY_FAILED(QK_STREAM_ERR_SOCKET, "Error create new server socket", true);
    return nullptr;
  }
  try {
    built.path = getSockName(qkStreamNextSockIdx());
  } catch (...) {
    // The folder for the socket files is missing or not private (its report line is printed):
    // no socket file, so no pair. The throw ends here: the create functions are called from C.
    lastError = QK_STREAM_ERR_SOCKET;
    return nullptr;
  }
  unlink(built.path);  // a leftover of an earlier process with this id and number

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t pathLen = strlen(built.path);
  bool fits = pathLen < sizeof addr.sun_path && pathLen <= 103;
  if (fits) memcpy(addr.sun_path, built.path, pathLen + 1);
  if (!fits ||
      sys.bind(built.server, reinterpret_cast<struct sockaddr *>(&addr),
               static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + pathLen)) != 0) {
    if (!fits) errno = ENAMETOOLONG;
    QK_FACTORY_FAILED(QK_STREAM_ERR_BIND, "Bind socket error", true);
    return nullptr;
  }
  built.fileMade = true;
  if (sys.listen(built.server, 128) != 0) {
    QK_FACTORY_FAILED(QK_STREAM_ERR_LISTEN, "Start listen error", true);
    return nullptr;
  }
  if (qkStreamAfterBindHook) qkStreamAfterBindHook(built.path);
  built.client = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (built.client < 0) {
    QK_FACTORY_FAILED(QK_STREAM_ERR_SOCKET, "Error create new client socket", true);
    return nullptr;
  }
  // A socket put at the path by another process fails the peer check: nothing is sent to it.
  int rc;
  do {
    rc = sys.connect(built.client, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !peerIsThisProcess(built.client)) {
    QK_FACTORY_FAILED(QK_STREAM_ERR_CONNECT, "Error connect to the socket", true);
    return nullptr;
  }
  built.accepted = qkAccept(built.server);
  if (built.accepted >= 0 && !peerIsThisProcess(built.accepted))
    closeIfOpen(built.accepted);  // a foreign caller

  sys.createPair(nullptr, built.client, nullptr, &built.writeEnd);
  if (built.accepted >= 0) sys.createPair(nullptr, built.accepted, &built.readEnd, nullptr);
  if (built.accepted < 0 || !built.writeEnd || !built.readEnd) {
    QK_FACTORY_FAILED(QK_STREAM_ERR_PAIR, "Error create read/write stream with socket", false);
    return nullptr;
  }

  QKStream *qkStream = new QKStream();
  CFWriteStreamRef writeEnd = built.writeEnd;
  CFReadStreamRef readEnd = built.readEnd;
  built.release(qkStream);
  qkStream->workerThread = 0;
  qkStream->localRecvSpace = getSysInfoInt("net.local.stream.recvspace");
  qkStream->localSendSpace = getSysInfoInt("net.local.stream.sendspace");
  qkStream->numProcessedBytes = 0;
#ifndef NDEBUG
  qkStream->checked.sockets[0] = socketInode(qkStream->serverSocket);
  qkStream->checked.sockets[1] = socketInode(qkStream->clientSocket);
  qkStream->checked.sockets[2] = socketInode(qkStream->acceptedSocket);
#endif

  // The read end is read to its end in pieces of 2,048 bytes or less (by the worker of a write
  // stream, by the caller of a read stream): it may take up to kReadAheadBytes from the kernel
  // at a time and hand them out from memory, one receive per run instead of one per piece.
  // Only this stream ever reads that socket, so the bytes taken ahead are never missed.
  CFNumberRef ahead = CFNumberCreate(nullptr, kCFNumberSInt32Type, &kReadAheadBytes);
  CFReadStreamSetProperty(readEnd, kQKPlatformStreamPropertyReadAhead, ahead);
  CFRelease(ahead);

  CFStreamClientContext ctx = {0, qkStream, nullptr, nullptr, nullptr};
  CFWriteStreamSetClient(writeEnd, kAllEvents, advancedWriteStreamCallBack, &ctx);
  CFReadStreamSetClient(readEnd, kAllEvents, advancedReadStreamCallBack, &ctx);

  qkStream->streamType = type;
  if (type == QK_STREAM_TYPE_WRITE) {
    qkStream->callerStream = writeEnd;
    qkStream->workerStream = readEnd;
  } else {
    qkStream->callerStream = readEnd;
    qkStream->workerStream = writeEnd;
  }
  // clang-format off
  QK_ASSERT(pthread_mutex_init( &( qkStream->mtxAccess ), NULL ) == 0);
  // clang-format on
  return qkStream;
}

#undef QK_FACTORY_FAILED

// ==== 3. Kernel settings of local sockets ====

int32_t getSysInfoInt(const char *name) {
  int mib[4];
  size_t levels = 4;
  if (!name || QKPlatformSysctlNameToMIB(name, mib, &levels) != 0) return 0;
  int32_t value = 0;
  size_t len = sizeof value;
  if (QKPlatformSysctl(mib, static_cast<unsigned>(levels), &value, &len, nullptr, 0) != 0) return 0;
  return len == sizeof value ? value : 0;
}

int32_t tune_net_local_stream_space(const char *name, int32_t value) {
  int mib[4];
  size_t levels = 4;
  if (!name || QKPlatformSysctlNameToMIB(name, mib, &levels) != 0) return 0;
  int32_t current = 0;
  size_t len = sizeof current;
  if (QKPlatformSysctl(mib, static_cast<unsigned>(levels), &current, &len, nullptr, 0) != 0)
    return 0;
  if (QKPlatformSysctl(mib, static_cast<unsigned>(levels), nullptr, nullptr, &value,
                       sizeof value) != 0)
    return 0;
  return value;
}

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
