// qk_socket_pair.cpp: the local socket pair each stream runs on: the socket files in the
// user's private temporary-items folder (their names, the folder's checks, the files that
// dead processes left), the pair factory with its undo on every failure, and the kernel
// settings of local sockets that size the pair.
//
// Divisions, in order (the numbering continues qk_stream_core.cpp's):
//   2. Socket files and the pair factory
//   3. Kernel settings of local sockets
//
// The invariants are listed in qk_stream_core.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/platform/Sysctl.h>
#include <signal.h>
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

#include "advanced_streams/qk_stream_core.h"

using qk_stream::lastError;

namespace {

const size_t kPathBufferSize = 1024;
const CFOptionFlags kAllEvents = 31;
const char kSocketFolder[] = "streams";
// What the read end of a pair may take from the kernel ahead of its reads.
const int32_t kReadAheadBytes = 65536;

std::atomic<int32_t> sockIdx{0};

}  // namespace

void (*qkStreamAfterBindHook)(const char *path) = nullptr;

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
