// qk_socket_pair_test.cpp: the local socket pair factory: socket-file naming and its counter,
// the private folder, stale and hijacked socket files, the ends of the pair, kernel settings.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "common/open_descriptors.h"
#include "stream_test_util.h"

namespace {

using namespace qkstreamtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Builds the tail that a socket path must have for stream number n of this process. With pid 1234
// and n = 2 it is "/.qkstream_1234_2"; the leading slash lets callers append it straight to
// socketFolder().
std::string expectedName(int32_t n) {
  return "/.qkstream_" + std::to_string(getpid()) + "_" + std::to_string(n);
}

// The size test has to come first: with a tail longer than s the unsigned subtraction would wrap,
// and compare() throws for a start beyond the end of the string.
bool endsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using SocketPair = StreamTest;

TEST_F(SocketPair, NamesCountFromOneInAPrivateFolder) {
  // The counter is shared by the whole process and is advanced before use, so it is set to 0 here
  // to make the first stream number 1, whatever earlier tests created.
  qkStreamSetSockIdx(0);
  UInt8 buffer[8];
  QKStream *first = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  QKStream *second = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(first->socketPath), socketFolder() + expectedName(1));
  EXPECT_EQ(std::string(second->socketPath), socketFolder() + expectedName(2));
  struct stat st;
  ASSERT_EQ(lstat(socketFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(lstat(first->socketPath, &st), 0);
  qkAdvancedStreamClose(first);
  qkAdvancedStreamClose(second);
}

// Shows the order of the numbers at both edges: INT32_MAX is followed by INT32_MIN, and -2 is
// followed by 1, so neither -1 nor 0 is handed out.
TEST(SocketPairCounter, WrapsThroughNegativesAndSkipsMinusOneAndZero) {
  qkStreamSetSockIdx(INT32_MAX - 1);
  EXPECT_EQ(qkStreamNextSockIdx(), INT32_MAX);
  EXPECT_EQ(qkStreamNextSockIdx(), INT32_MIN);
  EXPECT_EQ(qkStreamNextSockIdx(), INT32_MIN + 1);
  qkStreamSetSockIdx(-3);
  EXPECT_EQ(qkStreamNextSockIdx(), -2);
  EXPECT_EQ(qkStreamNextSockIdx(), 1);
  EXPECT_EQ(qkStreamNextSockIdx(), 2);
}

TEST_F(SocketPair, NegativeNumberShowsItsSignInTheName) {
  // getSockName takes the number as an argument, so the extreme value can be tried without moving
  // the counter. The string it returns belongs to the caller and is released with qkFree.
  char *p = getSockName(INT32_MIN);
  EXPECT_TRUE(endsWith(p, expectedName(INT32_MIN))) << p;
  EXPECT_NE(std::string(p).find("_-2147483648"), std::string::npos);
  qkFree(p);
}

TEST_F(SocketPair, FolderOpenToOthersIsMadePrivateAgain) {
  ASSERT_EQ(mkdir(tmpItems_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(socketFolder().c_str(), 0777), 0);
  // The mode given to mkdir is cut down by the umask (022 would turn 0777 into 0755), so chmod
  // sets the open mode that this test depends on.
  ASSERT_EQ(chmod(socketFolder().c_str(), 0777), 0);
  char *p = getSockName(5);
  qkFree(p);
  struct stat st;
  ASSERT_EQ(lstat(socketFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A symbolic link is refused even though it leads to a private folder of the same user.
// getSockName reports this by throwing a plain C string, hence the catch of const char *; the two
// lines after the call in the try block run only if nothing was thrown.
TEST_F(SocketPair, LinkInPlaceOfTheFolderThrows) {
  ASSERT_EQ(mkdir(tmpItems_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("elsewhere").c_str(), socketFolder().c_str()), 0);
  CaptureStderr();
  try {
    char *p = getSockName(1);
    qkFree(p);
    ADD_FAILURE() << "no exception";
  } catch (const char *what) {
    EXPECT_STREQ(what, "Folder for the special stream socket file not found.");
  }
  EXPECT_NE(GetCapturedStderr().find("EXCEPTION: Folder for the special stream socket file not "
                                     "found. In advanced_streams/qk_socket_pair"),
            std::string::npos);
}

TEST_F(SocketPair, StaleFileAtThePathIsReplaced) {
  // With the counter at 41 the next stream gets number 42, so the file planted at getSockName(42)
  // lies exactly where that stream must bind. The later S_ISSOCK check proves that the ordinary
  // file was replaced, and the last lstat that the close removed the socket.
  qkStreamSetSockIdx(41);
  char *p = getSockName(42);
  std::string stale = p;
  qkFree(p);
  writeFile(stale, "left over");
  UInt8 buffer[8];
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->socketPath), stale);
  struct stat st;
  ASSERT_EQ(lstat(stale.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  qkAdvancedStreamClose(s);
  EXPECT_NE(lstat(stale.c_str(), &st), 0);
}

// Pins down which socket each end uses. Data flows from the client socket to the accepted one in
// both kinds: a write stream's caller writes on the client socket and the worker reads the
// accepted one, while for a read stream the worker writes and the caller reads. The accepted
// socket is non-blocking and the client socket stays blocking.
TEST_F(SocketPair, EndsSitOnTheDocumentedSockets) {
  UInt8 buffer[8];
  const UInt8 bytes[4] = {1, 2, 3, 4};
  QKStream *w = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  QKStream *r = qkAdvancedReadStreamCreateWithBytes(bytes, 4);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
  // Asks a CF stream for the descriptor under it. The property arrives as a CFData holding the raw
  // bytes of the int, which the Copy call makes ours to release; -1, which matches no open socket,
  // stands for a missing property.
  auto handle = [](CFTypeRef end, bool isRead) {
    CFDataRef d = isRead ? static_cast<CFDataRef>(CFReadStreamCopyProperty(
                               (CFReadStreamRef)end, kCFStreamPropertySocketNativeHandle))
                         : static_cast<CFDataRef>(CFWriteStreamCopyProperty(
                               (CFWriteStreamRef)end, kCFStreamPropertySocketNativeHandle));
    int fd = -1;
    if (d) {
      memcpy(&fd, CFDataGetBytePtr(d), sizeof fd);
      CFRelease(d);
    }
    return fd;
  };
  EXPECT_EQ(CFGetTypeID(w->callerStream), CFWriteStreamGetTypeID());
  EXPECT_EQ(handle(w->callerStream, false), w->clientSocket);
  EXPECT_EQ(handle(w->workerStream, true), w->acceptedSocket);
  EXPECT_EQ(CFGetTypeID(r->callerStream), CFReadStreamGetTypeID());
  EXPECT_EQ(handle(r->callerStream, true), r->acceptedSocket);
  EXPECT_EQ(handle(r->workerStream, false), r->clientSocket);
  EXPECT_NE(fcntl(w->acceptedSocket, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(w->clientSocket, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(w->streamType, QK_STREAM_TYPE_WRITE);
  EXPECT_EQ(r->streamType, QK_STREAM_TYPE_READ);
  qkAdvancedStreamClose(w);
  qkAdvancedStreamClose(r);
}

TEST_F(SocketPair, PathTooLongForASocketIsABindFailure) {
  // The two long names with their slashes already take 122 bytes, more than the 108 that sun_path
  // holds on Linux, so the failure does not depend on how long dir_ is.
  std::string deep = dir_ + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, deep.c_str()),
            noErr);
  UInt8 buffer[8];
  CaptureStderr();
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), 2);
  EXPECT_NE(err.find("Bind socket error: "), std::string::npos) << err;
  EXPECT_NE(err.find("Core error: Bind socket error. In advanced_streams/qk_socket_pair"),
            std::string::npos)
      << err;
}

// In a child: with no descriptor left, the server socket cannot be made.
void createWithoutDescriptors() {
  struct rlimit rl = {0, 0};
  getrlimit(RLIMIT_NOFILE, &rl);
  int top = 3;
  // Finds one past the highest open descriptor. If 7 is the highest, top becomes 8 and the limit
  // allows only 0 to 7; any gaps among those are then filled by the dup loop until it fails.
  for (int fd = 3; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) top = fd + 1;
  rl.rlim_cur = static_cast<rlim_t>(top);
  setrlimit(RLIMIT_NOFILE, &rl);
  while (dup(2) >= 0) {
  }  // fill the holes below the limit
  // The factory itself, so that nothing before it needs a descriptor (the sanitizers' checks
  // of a new object do).
  QKStream *s = qk_create_special_sock_streams(QK_STREAM_TYPE_WRITE);
  // The last error becomes the exit status, which the parent compares with 1. A stream that was
  // made after all gives 100, so success cannot be mistaken for an error code. _exit skips the
  // exit handlers copied from the parent test program.
  _exit(s == nullptr ? qkAdvancedStreamGetLastError() : 100);
}

// Not a fixture test: the child runs no tear-down, so it must make no temporary folder.
TEST(SocketPairFactory, NoDescriptorLeftMeansCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh
  EXPECT_EXIT(createWithoutDescriptors(), testing::ExitedWithCode(1),
              "Error create new server socket: .*\nCore error: Error create new server socket. "
              "In advanced_streams/qk_socket_pair");
}

// ---- Another process at the path ----

// A child process that, when told, either listens at a path (taking the place of the
// stream's socket) or connects to the stream's listening socket first.
class Intruder {
 public:
  enum Mode { kListen, kConnect };
  // Forks at once, but the child then blocks reading go_ until act() sends a path. go_ carries the
  // path to the child and ready_ carries one byte back.
  explicit Intruder(Mode mode) {
    if (pipe(go_) != 0 || pipe(ready_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) run(mode);
  }
  ~Intruder() {
    ::close(go_[1]);
    // The child has its own copy of go_[1], and after acting it sits in pause(), so closing the
    // pipe does not end it. The signal does, and waitpid then reaps it so that no zombie remains.
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    ::close(go_[0]);
    ::close(ready_[0]);
    ::close(ready_[1]);
  }
  // Called by the after-bind hook with the stream's socket path.
  void act(const char *path) {
    // The terminating NUL is sent too, so the child can use what it read as a C string.
    size_t n = strlen(path) + 1;
    if (write(go_[1], path, n) != static_cast<ssize_t>(n)) abort();
    char c;
    // Waits for the child's byte. The factory, which is inside the hook at this point, goes on
    // only once the intruder is listening or connected; without this wait the outcome would be a
    // race.
    if (read(ready_[0], &c, 1) != 1) abort();
  }

 private:
  // Body of the child. It never returns, since returning would run the rest of the test program a
  // second time; failures end it with a distinct exit status.
  [[noreturn]] void run(Mode mode) {
    char path[1024];
    ssize_t n = read(go_[0], path, sizeof path);
    if (n <= 0) _exit(0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the zero left by memset still ends the
    // path.
    memcpy(addr.sun_path, path, std::min(strlen(path), sizeof addr.sun_path - 1));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (mode == kListen) {
      // bind fails on a name that exists, so the stream's file goes first. The stream's own socket
      // stays bound but can no longer be reached by path, and the factory's connect lands on the
      // child's listener. The backlog lets that connect succeed without any accept.
      unlink(path);
      if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(fd, 4) != 0)
        _exit(2);
    } else if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      _exit(3);
    }
    if (write(ready_[1], "r", 1) != 1) _exit(4);
    // Staying alive keeps the child's descriptor open, so the factory meets a live peer rather
    // than a closed connection.
    for (;;) pause();
  }
  int go_[2];
  int ready_[2];
  pid_t pid_;
};

// The hook is a plain function taking only the path, so the object it acts on has to be reached
// through a global.
Intruder *gIntruder = nullptr;
void intruderHook(const char *path) { gIntruder->act(path); }

struct HijackCase {
  Intruder::Mode mode;
  int32_t code;
  const char *message;
};

// A listener in place of the stream's socket is met by the client side and gives code 4; a
// stranger that connected first is what the factory accepts, and gives code 5. In both cases the
// caller gets no stream.
TEST_F(SocketPair, ForeignPeerMakesTheCreateFailWithTheFactoryCode) {
  const HijackCase cases[] = {
      {Intruder::kListen, 4,
       "Core error: Error connect to the socket. In advanced_streams/qk_socket_pair"},
      {Intruder::kConnect, 5,
       "Core error: Error create read/write stream with socket. In "
       "advanced_streams/qk_socket_pair"},
  };
  for (const HijackCase &c : cases) {
    Intruder intruder(c.mode);
    gIntruder = &intruder;
    qkStreamAfterBindHook = intruderHook;
    UInt8 buffer[8];
    CaptureStderr();
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    std::string err = GetCapturedStderr();
    // Cleared while the intruder still exists: it is destroyed at the end of this pass, and a
    // later create must not call act() through the stale pointer.
    qkStreamAfterBindHook = nullptr;
    EXPECT_EQ(s, nullptr) << c.code;
    EXPECT_EQ(qkAdvancedStreamGetLastError(), c.code);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    qkAdvancedStreamClose(s);
  }
}

// ---- Every failing step undoes the steps before it ----

// The call of the factory to fail: the nth call of that name fails with err.
struct Injected {
  std::string call;
  int nth = 0;
  int err = 0;
  int seen = 0;
};
Injected gInjected;

// Decides whether the current call is the one to fail. The counter moves only when the names
// match: with {"socket", 2, ENFILE} the first socket call counts 1 and goes through, the second
// counts 2 and fails with ENFILE, and a third would go through again. Since counting starts at 1,
// nth = 0 never fires.
bool failHere(const char *call) {
  if (gInjected.call != call || ++gInjected.seen != gInjected.nth) return false;
  errno = gInjected.err;
  return true;
}

// The entries are matched to the members of QKStreamFactoryCalls by position, so their order must
// follow that struct. Each one makes the real call unless failHere picks it, and none may capture
// anything, because the test's state lives in gInjected.
const QKStreamFactoryCalls kFailingCalls = {
    [](int d, int t, int p) { return failHere("socket") ? -1 : socket(d, t, p); },
    [](int fd, const struct sockaddr *a, socklen_t l) {
      return failHere("bind") ? -1 : bind(fd, a, l);
    },
    [](int fd, int backlog) { return failHere("listen") ? -1 : listen(fd, backlog); },
    [](int fd, const struct sockaddr *a, socklen_t l) {
      return failHere("connect") ? -1 : connect(fd, a, l);
    },
    [](int fd, struct sockaddr *a, socklen_t *l, int flags) {
      return failHere("accept4") ? -1 : accept4(fd, a, l, flags);
    },
    [](int fd, int cmd, int arg) { return failHere("fcntl") ? -1 : fcntl(fd, cmd, arg); },
    [](int fd, int level, int name, void *v, socklen_t *l) {
      return failHere("getsockopt") ? -1 : getsockopt(fd, level, name, v, l);
    },
    [](CFAllocatorRef a, CFSocketNativeHandle fd, CFReadStreamRef *r, CFWriteStreamRef *w) {
      // This call returns nothing, so failure is shown by null streams. Either pointer may be null
      // when only one direction is wanted, hence the checks.
      if (!failHere("createPair")) return CFStreamCreatePairWithSocket(a, fd, r, w);
      if (r) *r = nullptr;
      if (w) *w = nullptr;
    },
};

using qktest::openDescriptors;

// Lists hidden names too, which matters because socket files start with a dot. A folder that
// cannot be opened gives an empty list, just like an empty folder.
std::vector<std::string> entriesOf(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

struct FailingStep {
  const char *step;
  Injected fault;     // call "folder": a plain file where the socket folder belongs
  int32_t code;       // lastError
  const char *lines;  // what standard error holds
};

TEST_F(SocketPair, EveryFailingStepLeavesNoDescriptorAndNoSocketFile) {
  // The rows follow the order of the factory's work, and nth tells apart calls of the same name:
  // socket 1 is the server and 2 the client, getsockopt 1 checks the client's peer and 2 the
  // accepted socket's, createPair 1 makes the write end and 2 the read end.
  const FailingStep steps[] = {
      {"server socket",
       {"socket", 1, EMFILE},
       1,
       "Error create new server socket: Too many open files\n"
       "Core error: Error create new server socket. In advanced_streams/qk_socket_pair"},
      {"socket folder",
       {"folder", 0, 0},
       1,
       "EXCEPTION: Folder for the special stream socket file not found. In "
       "advanced_streams/qk_socket_pair"},
      {"bind",
       {"bind", 1, EADDRINUSE},
       2,
       "Bind socket error: Address already in use\n"
       "Core error: Bind socket error. In advanced_streams/qk_socket_pair"},
      {"listen",
       {"listen", 1, EOPNOTSUPP},
       3,
       "Start listen error: Operation not supported\n"
       "Core error: Start listen error. In advanced_streams/qk_socket_pair"},
      {"client socket",
       {"socket", 2, ENFILE},
       1,
       "Error create new client socket: Too many open files in system\n"
       "Core error: Error create new client socket. In advanced_streams/qk_socket_pair"},
      {"connect",
       {"connect", 1, ECONNREFUSED},
       4,
       "Error connect to the socket: Connection refused\n"
       "Core error: Error connect to the socket. In advanced_streams/qk_socket_pair"},
      {"client's peer check",
       {"getsockopt", 1, ENOTCONN},
       4,
       "Error connect to the socket: Transport endpoint is not connected\n"
       "Core error: Error connect to the socket. In advanced_streams/qk_socket_pair"},
      {"accept",
       {"accept4", 1, EMFILE},
       5,
       "Core error: Error accept socket. In advanced_streams/qk_socket_pair"},
      {"non-blocking mode",
       {"fcntl", 2, EBADF},
       5,
       "Core error: Error set flags for accepted socket. In advanced_streams/qk_socket_pair"},
      {"accepted socket's peer check",
       {"getsockopt", 2, EACCES},
       5,
       "Core error: Error create read/write stream with socket. In "
       "advanced_streams/qk_socket_pair"},
      {"write end",
       {"createPair", 1, 0},
       5,
       "Core error: Error create read/write stream with socket. In "
       "advanced_streams/qk_socket_pair"},
      {"read end",
       {"createPair", 2, 0},
       5,
       "Core error: Error create read/write stream with socket. In "
       "advanced_streams/qk_socket_pair"},
  };
  UInt8 buffer[8];
  // The counts see what a stream holds: its three sockets and its file.
  const int before = openDescriptors();
  // One successful create first proves that both counts notice a stream, so that "unchanged" means
  // something below. It also leaves the socket folder in place, which the folder step needs for
  // its rmdir.
  QKStream *made = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(openDescriptors(), before + 3);
  EXPECT_EQ(entriesOf(socketFolder()).size(), 1u);
  qkAdvancedStreamClose(made);
  ASSERT_EQ(openDescriptors(), before);
  ASSERT_TRUE(entriesOf(socketFolder()).empty());

  for (const FailingStep &c : steps) {
    // Copying the row also sets seen back to 0, so calls counted in an earlier step do not carry
    // over.
    gInjected = c.fault;
    const bool plantFolder = c.fault.call == "folder";
    if (plantFolder) {
      // rmdir works only on an empty folder, so this also relies on the steps before having left
      // no socket file.
      ASSERT_EQ(rmdir(socketFolder().c_str()), 0);
      writeFile(socketFolder(), "not a folder");
    }
    qkStreamFactoryCalls = kFailingCalls;
    CaptureStderr();
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    std::string err = GetCapturedStderr();
    // The real calls are restored before anything is checked, so the faults apply to a single
    // create.
    qkStreamFactoryCalls = kQKStreamFactoryCallsDefault;
    EXPECT_EQ(s, nullptr) << c.step;
    qkAdvancedStreamClose(s);
    EXPECT_EQ(qkAdvancedStreamGetLastError(), c.code) << c.step;
    EXPECT_NE(err.find(c.lines), std::string::npos) << c.step << ": " << err;
    EXPECT_EQ(openDescriptors(), before) << c.step;
    if (plantFolder) {
      // Puts a private folder back, as the remaining steps need one to reach the call they fail.
      ASSERT_EQ(unlink(socketFolder().c_str()), 0);
      ASSERT_EQ(mkdir(socketFolder().c_str(), 0700), 0);
    } else {
      // Guards against a step that failed for another reason before reaching its call. More than
      // nth calls are allowed, since only the nth one is made to fail.
      EXPECT_GE(gInjected.seen, c.fault.nth) << c.step << ": the call was not made";
      EXPECT_EQ(entriesOf(socketFolder()), std::vector<std::string>()) << c.step;
    }
  }
}

// Zero is the answer for a setting that cannot be found, including a null name, and tuning such a
// setting gives zero as well instead of the requested 4096.
TEST(SocketPairSettings, UnknownNamesGiveZero) {
  EXPECT_EQ(getSysInfoInt("net.local.stream.nosuchspace"), 0);
  EXPECT_EQ(getSysInfoInt("no.such.setting.here"), 0);
  EXPECT_EQ(getSysInfoInt(nullptr), 0);
  EXPECT_EQ(tune_net_local_stream_space("no.such.setting.here", 4096), 0);
}

TEST(SocketPairSettings, LocalStreamSpaceComesFromTheKernel) {
  struct stat st;
  if (stat("/proc/sys/net/core/rmem_default", &st) != 0) GTEST_SKIP() << "no /proc/sys here";
  std::string text = readFile("/proc/sys/net/core/rmem_default");
  // The BSD-style name is answered from Linux's rmem_default; std::stoi stops at the newline that
  // ends the kernel's text.
  EXPECT_EQ(getSysInfoInt("net.local.stream.recvspace"), std::stoi(text));
}

}  // namespace
