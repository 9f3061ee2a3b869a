// qk_stream_faults_test.cpp: streams under faults: a write's result while another thread makes
// failing calls, names that are not regular files (FIFOs, folders, devices), targets that fail
// (a full disk, a full buffer), an unusable folder for the socket files, and the socket files
// that dead processes left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "stream_test_util.h"

namespace {

using namespace qkstreamtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Runs f on a thread and waits at most `seconds` for it. When it hangs, unblock() is called to
// free it (so the test ends) and the result is false.
bool finishesWithin(double seconds, const std::function<void()> &f,
                    const std::function<void()> &unblock) {
  std::packaged_task<void()> task(f);
  std::future<void> done = task.get_future();
  std::thread t(std::move(task));
  bool inTime = done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
  if (!inTime) unblock();
  t.join();
  return inTime;
}

// Opens the other end of a FIFO for a moment, which releases an open(2) that waits on it.
void releaseFifo(const std::string &fifo) {
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  if (fd >= 0) {
    usleep(100000);
    close(fd);
  }
}

QKStream *createOn(bool write, const std::string &p) {
  CFURLRef url = fileURL(p);
  QKStream *s =
      write ? qkAdvancedWriteStreamCreateWithFile(url) : qkAdvancedReadStreamCreateWithFile(url);
  CFRelease(url);
  return s;
}

const UInt8 *bytesOf(const std::string &s) { return reinterpret_cast<const UInt8 *>(s.data()); }

// ---- The write result belongs to the call ----

using StreamFaults = StreamTest;

TEST_F(StreamFaults, WriteResultIsItsOwnWhileAnotherThreadMakesFailingCalls) {
  QKStream *s = createOn(true, path("out.bin"));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  std::atomic<bool> stop{false};
  std::thread failing([&] {
    // A create that fails without a message: it stores 9 in the last error, over and over.
    while (!stop.load()) qkAdvancedReadStreamCreateWithBytes(nullptr, 0);
  });
  const std::string piece = pattern(64);
  int wrong = 0;
  const int kWrites = 5000;
  for (int i = 0; i < kWrites; ++i)
    if (qkAdvancedWriteStreamWrite(s, bytesOf(piece), 64) != 0) ++wrong;
  stop = true;
  failing.join();
  EXPECT_EQ(wrong, 0) << "successful writes that returned another call's code";
  EXPECT_EQ(qkAdvancedStreamCloseWithResult(s), 0);
  EXPECT_EQ(readFile(path("out.bin")).size(), static_cast<size_t>(kWrites) * 64);
}

// ---- Names that are not regular files ----

struct NotAFile {
  const char *name;
  bool write;
  // Makes the thing at p (or returns another path to use); "" when it cannot be made here.
  std::string (*make)(const std::string &p);
  const char *message;
};

std::string makeFifo(const std::string &p) { return mkfifo(p.c_str(), 0600) == 0 ? p : ""; }
std::string makeFolder(const std::string &p) { return mkdir(p.c_str(), 0700) == 0 ? p : ""; }
std::string devFull(const std::string &) {
  return access("/dev/full", W_OK) == 0 ? "/dev/full" : "";
}
std::string devNull(const std::string &) {
  return access("/dev/null", R_OK) == 0 ? "/dev/null" : "";
}

const NotAFile kNotAFile[] = {
    {"read FIFO", false, makeFifo, "Error create read stream with file"},
    {"write FIFO", true, makeFifo, "Error create write stream with file"},
    {"read folder", false, makeFolder, "Error create read stream with file"},
    {"write folder", true, makeFolder, "Error create write stream with file"},
    {"read device", false, devNull, "Error create read stream with file"},
    {"write /dev/full", true, devFull, "Error create write stream with file"},
};

TEST_F(StreamFaults, NamesThatAreNotRegularFilesAreRefusedAtCreateWithoutWaiting) {
  int i = 0;
  for (const NotAFile &c : kNotAFile) {
    const std::string p = c.make(path("thing" + std::to_string(i++)));
    if (p.empty()) {
      ADD_FAILURE() << c.name << ": could not be made";
      continue;
    }
    QKStream *s = nullptr;
    std::string err;
    bool inTime = finishesWithin(
        5,
        [&] {
          CaptureStderr();
          s = createOn(c.write, p);
          // A stream that was made anyway must not hold the caller in its open either.
          if (s) {
            if (c.write) {
              qkAdvancedWriteStreamOpen(s);
              qkAdvancedWriteStreamWrite(s, bytesOf("lost"), 4);
            } else {
              qkAdvancedReadStreamOpen(s);
            }
          }
          err = GetCapturedStderr();
        },
        [&] { releaseFifo(p); });
    EXPECT_TRUE(inTime) << c.name << ": the caller was held";
    EXPECT_EQ(s, nullptr) << c.name;
    EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_FILE) << c.name;
    EXPECT_NE(err.find(std::string("Core error: ") + c.message + ". In advanced_streams/QKStream"),
              std::string::npos)
        << c.name << ": " << err;
    qkAdvancedStreamClose(s);
  }
}

// A name replaced after the create: the open does not wait on it, a write stream's writes then
// give 16 and its close says that the bytes did not arrive; a read stream's read gives 8.
TEST_F(StreamFaults, NameReplacedByAFifoAfterCreateFailsPromptly) {
  const std::string wp = path("w.bin");
  QKStream *w = createOn(true, wp);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(mkfifo(wp.c_str(), 0600), 0);
  int32_t openRc = -1, writeRc = -1, lastErr = -1, closeRc = -1;
  CaptureStderr();
  bool inTime = finishesWithin(
      5,
      [&] {
        openRc = qkAdvancedWriteStreamOpen(w);
        lastErr = qkAdvancedStreamGetLastError();
        writeRc = qkAdvancedWriteStreamWrite(w, bytesOf("lost"), 4);
        closeRc = qkAdvancedStreamCloseWithResult(w);
      },
      [&] { releaseFifo(wp); });
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(inTime) << "the write stream's open waited on the FIFO";
  EXPECT_EQ(openRc, 0);
  EXPECT_EQ(lastErr, 16) << "the failed target is recorded at open";
  EXPECT_EQ(writeRc, 16);
  EXPECT_EQ(closeRc, 16);
  EXPECT_NE(err.find("Error write to advanced stream"), std::string::npos) << err;

  const std::string rp = path("r.bin");
  writeFile(rp, pattern(5000));
  QKStream *r = createOn(false, rp);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(unlink(rp.c_str()), 0);
  ASSERT_EQ(mkfifo(rp.c_str(), 0600), 0);
  int32_t readRc = -1;
  CaptureStderr();
  inTime = finishesWithin(
      5,
      [&] {
        ASSERT_EQ(qkAdvancedReadStreamOpen(r), 0);
        CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
        readRc = qkAdvancedReadStreamRead(r, &data);
        CFRelease(data);
        closeRc = qkAdvancedStreamCloseWithResult(r);
      },
      [&] { releaseFifo(rp); });
  GetCapturedStderr();
  EXPECT_TRUE(inTime) << "the read stream's open waited on the FIFO";
  EXPECT_EQ(readRc, 8);
  EXPECT_EQ(closeRc, 8);
}

// ---- Targets that fail ----

// In a child whose file size limit is 8 KiB (SIGXFSZ ignored, so writes past it fail with
// EFBIG, as on a full disk): 64 KiB written, then single bytes until a write reports the
// failure. Exit status: 0 all as expected, else the number of the first check that failed.
int fullDiskChild(const std::string &file) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {8192, 8192};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
  QKStream *s = createOn(true, file);
  if (!s || qkAdvancedWriteStreamOpen(s) != 0) return 11;
  const std::string bytes = pattern(65536);
  for (size_t at = 0; at < bytes.size(); at += 4096)
    if (qkAdvancedWriteStreamWrite(s, bytesOf(bytes) + at, 4096) != 0) break;  // may fail already
  // The worker finds the failure on its own time; single bytes until a write reports it.
  int32_t rc = 0;
  qktest::waitUntil([&] { return (rc = qkAdvancedWriteStreamWrite(s, bytesOf(bytes), 1)) != 0; });
  if (rc != 16) return 1;  // later writes give 16
  if (qkAdvancedStreamGetLastError() != 16) return 2;
  if (qkAdvancedStreamCloseWithResult(s) != 16) return 3;
  return 0;
}

TEST_F(StreamFaults, FullDiskMakesLaterWritesAndTheCloseFail) {
  const std::string file = path("limited.bin");
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);  // its report lines are expected
    _exit(fullDiskChild(file));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check that failed (see fullDiskChild)";
  EXPECT_EQ(readFile(file), pattern(8192)) << "what fits is kept, in order";
}

TEST_F(StreamFaults, CloseWithResultTellsWhetherEveryByteReachedTheTarget) {
  struct Case {
    const char *name;
    int32_t capacity;
    size_t written;
    int32_t expected;
  };
  const Case cases[] = {
      {"exact fit", 100, 100, 0},        {"room to spare", 100, 10, 0},
      {"nothing written", 100, 0, 0},    {"one byte too many", 100, 101, 16},
      {"far too many", 100, 100000, 16},
  };
  for (const Case &c : cases) {
    std::vector<UInt8> buffer(static_cast<size_t>(c.capacity));
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer.data(), c.capacity);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
    const std::string bytes = pattern(c.written);
    CaptureStderr();
    if (c.written) qkAdvancedWriteStreamWrite(s, bytesOf(bytes), static_cast<uint32_t>(c.written));
    EXPECT_EQ(qkAdvancedStreamCloseWithResult(s), c.expected) << c.name;
    GetCapturedStderr();
    const size_t kept = std::min(c.written, static_cast<size_t>(c.capacity));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kept), bytes.substr(0, kept)) << c.name;
  }
  // A file target that takes everything, and a write that failed before open.
  QKStream *f = createOn(true, path("whole.bin"));
  ASSERT_NE(f, nullptr);
  CaptureStderr();
  EXPECT_EQ(qkAdvancedWriteStreamWrite(f, bytesOf("early"), 5), 16);
  GetCapturedStderr();
  ASSERT_EQ(qkAdvancedWriteStreamOpen(f), 0);
  EXPECT_EQ(qkAdvancedWriteStreamWrite(f, bytesOf("later"), 5), 0) << "the stream stays usable";
  EXPECT_EQ(qkAdvancedStreamCloseWithResult(f), 16) << "the early bytes never arrived";
  EXPECT_EQ(readFile(path("whole.bin")), "later");
  EXPECT_EQ(qkAdvancedStreamCloseWithResult(nullptr), 16);
}

// ---- The folder for the socket files ----

struct Plant {
  const char *name;
  // Makes the temporary-items location t (or what is under it) unusable.
  bool (*plant)(const std::string &dir, const std::string &t);
  // Whether the process still gets streams: a taken temporary-items name (something another
  // user could plant in /tmp first) is left alone and a private folder beside it is used; a
  // link inside the process's own private folder is refused.
  bool streamsWork;
  bool needsRoot;  // planting another user's folder needs chown
};

const Plant kPlants[] = {
    {"temporary items open to others",
     [](const std::string &, const std::string &t) {
       return mkdir(t.c_str(), 0700) == 0 && chmod(t.c_str(), 0755) == 0;
     },
     true, false},
    {"temporary items a link to a private folder",
     [](const std::string &dir, const std::string &t) {
       return mkdir((dir + "/real").c_str(), 0700) == 0 &&
              symlink((dir + "/real").c_str(), t.c_str()) == 0;
     },
     true, false},
    {"temporary items a file",
     [](const std::string &, const std::string &t) {
       writeFile(t, "x");
       return true;
     },
     true, false},
    {"temporary items another user's private folder",
     [](const std::string &, const std::string &t) {
       return mkdir(t.c_str(), 0700) == 0 && chown(t.c_str(), 65534, 65534) == 0;
     },
     true, true},
    {"streams folder a link",
     [](const std::string &dir, const std::string &t) {
       return mkdir(t.c_str(), 0700) == 0 && mkdir((dir + "/elsewhere").c_str(), 0700) == 0 &&
              symlink((dir + "/elsewhere").c_str(), (t + "/streams").c_str()) == 0;
     },
     false, false},
};

TEST_F(StreamFaults, PlantedSocketFolderNeverBlocksStreamsAndNeverThrows) {
  static UInt8 buffer[16];
  static const UInt8 bytes[4] = {1, 2, 3, 4};
  writeFile(path("in.bin"), "content");
  const std::string in = path("in.bin");
  int i = 0;
  for (const Plant &p : kPlants) {
    if (p.needsRoot && geteuid() != 0) {
      printf("skipped '%s': chown to another user needs root\n", p.name);
      continue;
    }
    const std::string t = path("plant" + std::to_string(i++));
    ASSERT_TRUE(p.plant(dir_, t)) << p.name;
    ASSERT_EQ(QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, t.c_str()),
              noErr);
    std::vector<QKStream *(*)(const std::string &)> creates = {
        [](const std::string &) { return qkAdvancedWriteStreamCreateWithBuffer(buffer, 16); },
        [](const std::string &) { return qkAdvancedReadStreamCreateWithBytes(bytes, 4); },
        [](const std::string &f) { return createOn(true, f + ".out"); },
        [](const std::string &f) { return createOn(false, f); },
    };
    for (size_t k = 0; k < creates.size(); ++k) {
      CaptureStderr();
      QKStream *s = reinterpret_cast<QKStream *>(1);
      try {
        s = creates[k](in);
      } catch (...) {
        ADD_FAILURE() << p.name << ", create " << k << ": an exception crossed the interface";
      }
      std::string err = GetCapturedStderr();
      if (p.streamsWork) {
        ASSERT_NE(s, nullptr) << p.name << ", create " << k << ": " << err;
        ASSERT_NE(s, reinterpret_cast<QKStream *>(1));
        EXPECT_EQ(std::string(s->socketPath).rfind(t + ".", 0), 0u) << s->socketPath;
        EXPECT_EQ(err, "");
        if (k == 3) {  // the read stream over the file gives its bytes
          ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
          CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
          EXPECT_EQ(qkAdvancedReadStreamRead(s, &d), 0);
          EXPECT_EQ(std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(d)),
                                static_cast<size_t>(CFDataGetLength(d))),
                    "content")
              << p.name;
          CFRelease(d);
        }
        qkAdvancedStreamClose(s);
        continue;
      }
      EXPECT_EQ(s, nullptr) << p.name << ", create " << k;
      EXPECT_EQ(qkAdvancedStreamGetLastError(), QK_STREAM_ERR_SOCKET) << p.name << ", create " << k;
      EXPECT_NE(err.find("EXCEPTION: Folder for the special stream socket file not found."),
                std::string::npos)
          << p.name << ": " << err;
      if (s != reinterpret_cast<QKStream *>(1)) qkAdvancedStreamClose(s);
    }
    struct stat st;
    EXPECT_EQ(lstat(t.c_str(), &st), 0) << p.name << ": what was planted stays";
  }
}

// ---- Socket files of processes that died ----

// A child that makes a stream, tells its socket path through fd, and then waits (or dies).
pid_t childWithStream(int fd, bool dieAtOnce) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  UInt8 buffer[8];
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  std::string p = s ? s->socketPath : "";
  p += '\n';
  if (write(fd, p.data(), p.size()) < 0) _exit(1);
  if (dieAtOnce) raise(SIGKILL);  // never closes the stream
  pause();
  _exit(0);
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Kills and reaps a child when the test ends, however it ends.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(StreamFaults, SocketFilesOfDeadProcessesAreRemovedWhenTheFolderIsOpened) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildGuard alive{childWithStream(fds[1], false)};
  ASSERT_GT(alive.pid, 0);
  const std::string aliveFile = readLine(fds[0]);
  pid_t dead = childWithStream(fds[1], true);
  ASSERT_GT(dead, 0);
  const std::string deadFile = readLine(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFSIGNALED(status));
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(deadFile.empty());
  ASSERT_FALSE(aliveFile.empty());
  struct stat st;
  ASSERT_EQ(lstat(deadFile.c_str(), &st), 0) << "the killed child left its socket file";
  // Something else that only looks like a socket file of a dead process stays.
  const std::string notSocket = socketFolder() + "/.qkstream_" + std::to_string(dead) + "_99";
  writeFile(notSocket, "not a socket");

  UInt8 buffer[8];
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(lstat(deadFile.c_str(), &st), 0) << "the dead process's file is still there";
  EXPECT_EQ(lstat(aliveFile.c_str(), &st), 0) << "a live process's file was removed";
  EXPECT_EQ(lstat(s->socketPath, &st), 0);
  EXPECT_EQ(lstat(notSocket.c_str(), &st), 0) << "a file that is no socket was removed";
  qkAdvancedStreamClose(s);
}

}  // namespace
