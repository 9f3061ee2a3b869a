// qk_socket_pair_test.cpp: the local socket pair factory: socket-file naming and its counter,
// the private folder, stale and hijacked socket files, the ends of the pair, kernel settings.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <string>

#include "stream_test_util.h"

namespace {

using namespace qkstreamtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string expectedName(int32_t n) {
  return "/.qkstream_" + std::to_string(getpid()) + "_" + std::to_string(n);
}

bool endsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using SocketPair = StreamTest;

TEST_F(SocketPair, NamesCountFromOneInAPrivateFolder) {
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
  char *p = getSockName(INT32_MIN);
  EXPECT_TRUE(endsWith(p, expectedName(INT32_MIN))) << p;
  EXPECT_NE(std::string(p).find("_-2147483648"), std::string::npos);
  qkFree(p);
}

TEST_F(SocketPair, FolderOpenToOthersIsMadePrivateAgain) {
  ASSERT_EQ(mkdir(tmpItems_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(socketFolder().c_str(), 0777), 0);
  ASSERT_EQ(chmod(socketFolder().c_str(), 0777), 0);
  char *p = getSockName(5);
  qkFree(p);
  struct stat st;
  ASSERT_EQ(lstat(socketFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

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
                                     "found.. In advanced_streams/qk_stream_core"),
            std::string::npos);
}

TEST_F(SocketPair, StaleFileAtThePathIsReplaced) {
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

TEST_F(SocketPair, EndsSitOnTheDocumentedSockets) {
  UInt8 buffer[8];
  const UInt8 bytes[4] = {1, 2, 3, 4};
  QKStream *w = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  QKStream *r = qkAdvancedReadStreamCreateWithBytes(bytes, 4);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(r, nullptr);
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
  EXPECT_NE(err.find("Core error: Bind socket error. In advanced_streams/qk_stream_core"),
            std::string::npos)
      << err;
}

// In a child: with no descriptor left, the server socket cannot be made.
void createWithoutDescriptors() {
  struct rlimit rl = {0, 0};
  getrlimit(RLIMIT_NOFILE, &rl);
  int top = 3;
  for (int fd = 3; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) top = fd + 1;
  rl.rlim_cur = static_cast<rlim_t>(top);
  setrlimit(RLIMIT_NOFILE, &rl);
  while (dup(2) >= 0) {
  }  // fill the holes below the limit
  // The factory itself, so that nothing before it needs a descriptor (the sanitizers' checks
  // of a new object do).
  QKStream *s = qk_create_special_sock_streams(QK_STREAM_TYPE_WRITE);
  _exit(s == nullptr ? qkAdvancedStreamGetLastError() : 100);
}

// Not a fixture test: the child runs no tear-down, so it must make no temporary folder.
TEST(SocketPairFactory, NoDescriptorLeftMeansCode1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh
  EXPECT_EXIT(createWithoutDescriptors(), testing::ExitedWithCode(1),
              "Error create new server socket: .*\nCore error: Error create new server socket. "
              "In advanced_streams/qk_stream_core");
}

// ---- Another process at the path ----

// A child process that, when told, either listens at a path (taking the place of the
// stream's socket) or connects to the stream's listening socket first.
class Intruder {
 public:
  enum Mode { kListen, kConnect };
  explicit Intruder(Mode mode) {
    if (pipe(go_) != 0 || pipe(ready_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) run(mode);
  }
  ~Intruder() {
    ::close(go_[1]);
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    ::close(go_[0]);
    ::close(ready_[0]);
    ::close(ready_[1]);
  }
  // Called by the after-bind hook with the stream's socket path.
  void act(const char *path) {
    size_t n = strlen(path) + 1;
    if (write(go_[1], path, n) != static_cast<ssize_t>(n)) abort();
    char c;
    if (read(ready_[0], &c, 1) != 1) abort();
  }

 private:
  [[noreturn]] void run(Mode mode) {
    char path[1024];
    ssize_t n = read(go_[0], path, sizeof path);
    if (n <= 0) _exit(0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, std::min(strlen(path), sizeof addr.sun_path - 1));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (mode == kListen) {
      unlink(path);
      if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(fd, 4) != 0)
        _exit(2);
    } else if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
      _exit(3);
    }
    if (write(ready_[1], "r", 1) != 1) _exit(4);
    for (;;) pause();
  }
  int go_[2];
  int ready_[2];
  pid_t pid_;
};

Intruder *gIntruder = nullptr;
void intruderHook(const char *path) { gIntruder->act(path); }

struct HijackCase {
  Intruder::Mode mode;
  int32_t code;
  const char *message;
};

TEST_F(SocketPair, ForeignPeerMakesTheCreateFailWithTheFactoryCode) {
  const HijackCase cases[] = {
      {Intruder::kListen, 4,
       "Core error: Error connect to the socket. In advanced_streams/qk_stream_core"},
      {Intruder::kConnect, 5,
       "Core error: Error create read/write stream with socket. In "
       "advanced_streams/qk_stream_core"},
  };
  for (const HijackCase &c : cases) {
    Intruder intruder(c.mode);
    gIntruder = &intruder;
    qkStreamAfterBindHook = intruderHook;
    UInt8 buffer[8];
    CaptureStderr();
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    std::string err = GetCapturedStderr();
    qkStreamAfterBindHook = nullptr;
    EXPECT_EQ(s, nullptr) << c.code;
    EXPECT_EQ(qkAdvancedStreamGetLastError(), c.code);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    qkAdvancedStreamClose(s);
  }
}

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
  EXPECT_EQ(getSysInfoInt("net.local.stream.recvspace"), std::stoi(text));
}

}  // namespace
