// qk_stream_test.cpp: the flat interface of advanced streams: byte-exact delivery both ways,
// create failures with their codes and messages, the chain and its entries, close.
#include <poll.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "stream_test_util.h"

// Exercises advanced streams through their flat functions: a test creates a stream on a file, a
// buffer or a byte array, adds chain entries, opens it, moves bytes and closes it. The final
// contents of a write target are compared after close, because a successful write only hands bytes
// over and close completes the delivery, including what the chain gives at the end input. Read
// results come through readAll or straight from the caller's CFReadStream. The interceptors keep
// their state behind the context pointer given when they are added, so that state has to outlive
// the close.
extern "C" int qkStreamCApiRoundTrip(const char *text, unsigned char *buffer, int capacity);

namespace {

using namespace qkstreamtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Writes bytes into a new write stream on file (pieces of `piece` bytes) and closes it.
void writeThroughFile(const std::string &file, const std::string &bytes, size_t piece,
                      QKStreamInterceptorFunc f = nullptr, void *ctx = nullptr) {
  CFURLRef url = fileURL(file);
  QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
  CFRelease(url);
  // In this helper a failed ASSERT returns to the calling test, which then runs on and makes its
  // own comparison.
  ASSERT_NE(s, nullptr);
  // Entries go in before open: the owned-context test below shows
  // qkAdvancedStreamAddOwnedInterceptor refusing an open stream.
  if (f) qkAdvancedStreamAddInterceptor(s, f, ctx);
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  // The last piece is cut to what is left: 10000 bytes in pieces of 4099 go out as 4099, 4099 and
  // 1802. `piece` must not be 0, or the offset never advances; empty `bytes` make no write at all.
  for (size_t off = 0; off < bytes.size(); off += piece) {
    size_t n = std::min(piece, bytes.size() - off);
    ASSERT_EQ(qkAdvancedWriteStreamWrite(s, reinterpret_cast<const UInt8 *>(bytes.data()) + off,
                                         static_cast<uint32_t>(n)),
              0);
  }
  // Counts the bytes given to write, before the chain changes them, and is read here because s
  // must not be used after close.
  EXPECT_EQ(s->getMaxNumProcessedBytes(), bytes.size());
  qkAdvancedStreamClose(s);
}

// Reads a whole read stream; returns its bytes and stores the result code.
std::string readAll(QKStream *s, int32_t *rc) {
  // A capacity of 0 gives a CFMutableData without a size limit, so it can take a stream of unknown
  // length.
  CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
  *rc = qkAdvancedReadStreamRead(s, &data);
  // The bytes are returned whatever the result code is, so a test can check the output of a
  // failing read too.
  std::string out = dataString(data);
  CFRelease(data);
  return out;
}

TEST(QKStreamSize, RoundsDownToBlocksAndAddsOne) {
  // The result is (n & ~7) + 8, so a full block still gains another one: 7 gives 8, but 8 gives
  // 16. For 0xFFFFFFF8 the addition wraps around 32 bits to 0.
  const uint32_t cases[][2] = {{0, 8},   {1, 8},   {7, 8},           {8, 16},
                               {15, 16}, {16, 24}, {0xFFFFFFF8u, 0u}};
  for (const auto &c : cases) EXPECT_EQ(qkAdvancedWriteStreamGetSize(c[0]), c[1]) << c[0];
}

using QKStreamWrite = StreamTest;

TEST_F(QKStreamWrite, FileGetsExactBytesInOneWriteAndInOneBytePieces) {
  const std::string bytes = pattern(10000);
  // 4099 is two 2048-byte chunks plus 3 bytes, so the edges of the writes do not line up with the
  // chunk limit checked in the chain tests.
  for (size_t piece : {size_t(10000), size_t(1), size_t(4099)}) {
    std::string file = path("out-" + std::to_string(piece));
    writeThroughFile(file, bytes, piece);
    EXPECT_EQ(readFile(file), bytes) << "piece " << piece;
  }
}

TEST_F(QKStreamWrite, MissingFoldersAreMadeAndTheFileAppearsAtOpen) {
  std::string file = path("a/b/c/out.bin");
  CFURLRef url = fileURL(file);
  QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  struct stat st;
  // Making the folders belongs to create, so they must be there before open is called.
  EXPECT_EQ(stat(path("a/b/c").c_str(), &st), 0);
  EXPECT_NE(stat(file.c_str(), &st), 0) << "the file is made by open, not by create";
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  qkAdvancedStreamClose(s);
}

TEST_F(QKStreamWrite, ExistingFolderKeepsItsMode) {
  ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
  writeThroughFile(path("private/out.bin"), "secret", 6);
  struct stat st;
  ASSERT_EQ(stat(path("private").c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type that st_mode
  // also carries.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readFile(path("private/out.bin")), "secret");
}

TEST_F(QKStreamWrite, BufferTargetKeepsAtMostItsCapacity) {
  std::vector<UInt8> buffer(100 + 16, 0xEE);  // 16 guard bytes after the capacity
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer.data(), 100);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  const std::string bytes = pattern(5000);
  // A result of 0 means the bytes were accepted, not that they were stored: all 5000 are taken
  // although the target holds 100.
  EXPECT_EQ(qkAdvancedWriteStreamWrite(s, reinterpret_cast<const UInt8 *>(bytes.data()), 5000), 0);
  qkAdvancedStreamClose(s);  // returns although most bytes had nowhere to go
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 100), bytes.substr(0, 100));
  // An overrun of up to 16 bytes would replace some 0xEE here instead of damaging other memory
  // unnoticed.
  for (size_t i = 100; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
}

TEST_F(QKStreamWrite, ZeroLengthWriteSucceedsAndWritesNothing) {
  std::string file = path("empty.bin");
  CFURLRef url = fileURL(file);
  QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  // The pointer is valid, so the zero length is the only unusual thing about this write.
  const UInt8 b = 'x';
  EXPECT_EQ(qkAdvancedWriteStreamWrite(s, &b, 0), 0);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), 0);
  EXPECT_EQ(s->getMaxNumProcessedBytes(), 0u);
  qkAdvancedStreamClose(s);
  EXPECT_EQ(readFile(file), "");
}

TEST_F(QKStreamWrite, WriteBeforeOpenFailsWithCode16InsteadOfWaiting) {
  UInt8 buffer[8];
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(s, nullptr);
  const UInt8 b = 'x';
  CaptureStderr();
  EXPECT_EQ(qkAdvancedWriteStreamWrite(s, &b, 1), 16);
  // The text is matched only up to the file name, so the test does not depend on the source line
  // printed after it.
  EXPECT_NE(GetCapturedStderr().find("Core error: Error write to advanced stream. In "
                                     "advanced_streams/QKStream"),
            std::string::npos);
  EXPECT_EQ(qkAdvancedStreamGetLastError(), 16);
  qkAdvancedStreamClose(s);
}

using QKStreamRead = StreamTest;

TEST_F(QKStreamRead, BytesAndFileGiveExactBytesThenTheEnd) {
  // 70001 is more than 64 KiB and no multiple of 2048, so the delivery needs many chunks and they
  // cannot all be full ones.
  const std::string bytes = pattern(70001);
  QKStream *s = qkAdvancedReadStreamCreateWithBytes(reinterpret_cast<const UInt8 *>(bytes.data()),
                                                    static_cast<int32_t>(bytes.size()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getMaxNumProcessedBytes(), bytes.size()) << "fixed before open";
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  // Starts at a value that is not success, so the 0 expected below has to come from the read.
  int32_t rc = -1;
  EXPECT_EQ(readAll(s, &rc), bytes);
  EXPECT_EQ(rc, 0);
  qkAdvancedStreamClose(s);

  writeFile(path("in.bin"), bytes);
  CFURLRef url = fileURL(path("in.bin"));
  s = qkAdvancedReadStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  // For a file source the count is the file's size as found by create; the shrinking-file test
  // relies on that.
  EXPECT_EQ(s->getMaxNumProcessedBytes(), bytes.size());
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  EXPECT_EQ(readAll(s, &rc), bytes);
  EXPECT_EQ(rc, 0);
  qkAdvancedStreamClose(s);
}

TEST_F(QKStreamRead, CallerEndReadsToItsEndWithThePlatformCalls) {
  // What a property-list reader does with callerStream: blocking reads until 0.
  const std::string bytes = pattern(9000);
  QKStream *s = qkAdvancedReadStreamCreateWithBytes(reinterpret_cast<const UInt8 *>(bytes.data()),
                                                    static_cast<int32_t>(bytes.size()));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  // Callers may treat a stream pointer as the address of its caller stream, so that reference has
  // to stay the first thing in the object. A virtual function or a member placed before it would
  // break this cast.
  CFReadStreamRef caller = (CFReadStreamRef)(*reinterpret_cast<CFTypeRef *>(s));
  EXPECT_EQ(static_cast<CFTypeRef>(caller), qkAdvancedStreamGetCallerStream(s));
  EXPECT_TRUE(CFReadStreamOpen(caller)) << "a reader may open the open end again";
  std::string got;
  UInt8 buf[1000];
  CFIndex n;
  // CFReadStreamRead gives a positive count, 0 at the end and -1 on an error. The loop stops for
  // both of the last two, so the check of n after it is what tells a proper end from a failure.
  while ((n = CFReadStreamRead(caller, buf, sizeof buf)) > 0)
    got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CFReadStreamGetStatus(caller), kCFStreamStatusAtEnd);
  EXPECT_EQ(got, bytes);
  qkAdvancedStreamClose(s);
}

TEST_F(QKStreamRead, CloseBeforeTheEndReturnsPromptly) {
  // The caller reads a little of 4 MiB and closes: the pair is full and the worker could never
  // reach the announced count; close discards the rest.
  const std::string bytes = pattern(4 << 20);
  QKStream *s = qkAdvancedReadStreamCreateWithBytes(reinterpret_cast<const UInt8 *>(bytes.data()),
                                                    static_cast<int32_t>(bytes.size()));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  UInt8 buf[100];
  CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(s);
  // One successful read shows that bytes are flowing before the test waits for the pair to fill
  // up.
  ASSERT_EQ(CFReadStreamRead(caller, buf, sizeof buf) > 0, true);
  // The pair is full once the worker's end takes no more bytes: the worker is held in its send.
  EXPECT_TRUE(qktest::waitUntil([&] {
    // With a time-out of 0, poll returns 0 only while the socket is neither writable nor in error
    // or hung up. A broken connection would give 1 and so cannot pass for a full one.
    struct pollfd p = {s->clientSocket, POLLOUT, 0};
    return poll(&p, 1, 0) == 0;
  }));
  qkAdvancedStreamClose(s);  // must return (a hang fails the test by its time-out)
}

TEST_F(QKStreamRead, FileShorterThanAnnouncedEndsWithWhatIsThere) {
  const std::string bytes = pattern(50000);
  writeFile(path("shrinks.bin"), bytes);
  CFURLRef url = fileURL(path("shrinks.bin"));
  QKStream *s = qkAdvancedReadStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  // Create has already announced 50000 bytes, so the source now ends 48766 bytes early.
  ASSERT_EQ(truncate(path("shrinks.bin").c_str(), 1234), 0);  // after create, before open
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  int32_t rc = -1;
  EXPECT_EQ(readAll(s, &rc), bytes.substr(0, 1234));
  // Running out of file early counts as a normal end, not as a read error.
  EXPECT_EQ(rc, 0);
  qkAdvancedStreamClose(s);
}

TEST_F(QKStreamRead, UnreadableTargetGivesCode8AfterItsBytes) {
  // A folder put in the file's place after the create cannot be read as a file (a folder at
  // create time is refused there).
  writeFile(path("adir"), "was a file");
  CFURLRef url = fileURL(path("adir"));
  QKStream *s = qkAdvancedReadStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  // The path is swapped between create, which saw a regular file, and open, so the failure can
  // only show up later.
  ASSERT_EQ(unlink(path("adir").c_str()), 0);
  ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
  // Open still succeeds; the trouble is reported by the read as code 8.
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  int32_t rc = -1;
  // Keeps the expected error output out of the test log; its text is not checked.
  CaptureStderr();
  EXPECT_EQ(readAll(s, &rc), "");
  EXPECT_EQ(rc, 8);
  qkAdvancedStreamClose(s);
  // Ends the capture even though the text is dropped, since googletest allows one stderr capture
  // at a time.
  GetCapturedStderr();
}

// ---- Create failures: codes and messages ----

struct CreateFailure {
  const char *name;
  // A plain function pointer, so the rows can be lambdas without captures; the test's own folder
  // comes in as the argument because the table is built before any test has one.
  QKStream *(*create)(const std::string &dir);
  // The value qkAdvancedStreamGetLastError must give right after the failed create.
  int32_t code;
  const char *message;  // nullptr: nothing is printed
};

// Keeps the URL alive for the length of the create call and releases it on success and failure
// alike, so the table rows leak nothing.
QKStream *withUrl(QKStream *(*f)(CFURLRef), const std::string &p) {
  CFURLRef url = fileURL(p);
  QKStream *s = f(url);
  CFRelease(url);
  return s;
}

// The same code does not imply the same output: both kinds of memory stream fail with 9, but only
// the write side prints a message. Likewise both NULL URLs give 11, each with its own text.
const CreateFailure kCreateFailures[] = {
    {"buffer NULL",
     [](const std::string &) { return qkAdvancedWriteStreamCreateWithBuffer(nullptr, 10); }, 9,
     "Invalid buffer for advanced stream"},
    {"buffer capacity 0",
     [](const std::string &) {
       // A real address, so the capacity of 0 is the only reason for the refusal.
       static UInt8 b[4];
       return qkAdvancedWriteStreamCreateWithBuffer(b, 0);
     },
     9, "Invalid buffer for advanced stream"},
    {"bytes NULL",
     [](const std::string &) { return qkAdvancedReadStreamCreateWithBytes(nullptr, 10); }, 9,
     nullptr},
    {"bytes length 0",
     [](const std::string &) {
       // Valid bytes with length 0, which separates this case from the NULL pointer above.
       static const UInt8 b[4] = {1, 2, 3, 4};
       return qkAdvancedReadStreamCreateWithBytes(b, 0);
     },
     9, nullptr},
    {"write file NULL URL",
     [](const std::string &) { return qkAdvancedWriteStreamCreateWithFile(nullptr); }, 11,
     "Invalid file URL"},
    {"read file NULL URL",
     [](const std::string &) { return qkAdvancedReadStreamCreateWithFile(nullptr); }, 11,
     "Invalid file path for advanced read stream"},
    {"read file missing",
     [](const std::string &d) {
       return withUrl(qkAdvancedReadStreamCreateWithFile, d + "/nope.bin");
     },
     13, "Advanced stream file not exists"},
    {"write file under a regular file",
     [](const std::string &d) {
       // "plain" is a file, so the folder "plain/sub" cannot be made below it.
       writeFile(d + "/plain", "x");
       return withUrl(qkAdvancedWriteStreamCreateWithFile, d + "/plain/sub/out.bin");
     },
     6, "Advanced stream file path not valid"},
    {"write file whose folder is a regular file",
     [](const std::string &d) {
       // Here the parent path exists but is not a folder, so nothing has to be made and the
       // refusal must come from its type. The name differs from "plain" because all rows share one
       // folder.
       writeFile(d + "/plain2", "x");
       return withUrl(qkAdvancedWriteStreamCreateWithFile, d + "/plain2/out.bin");
     },
     6, "Advanced stream file path not valid"},
};

using QKStreamCreate = StreamTest;

TEST_F(QKStreamCreate, FailuresStoreTheirCodeAndPrintTheirMessage) {
  for (const CreateFailure &c : kCreateFailures) {
    // Each row gets its own capture, so a message from one case cannot satisfy the next.
    CaptureStderr();
    QKStream *s = c.create(dir_);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(s, nullptr) << c.name;
    EXPECT_EQ(qkAdvancedStreamGetLastError(), c.code) << c.name;
    if (c.message) {
      // Includes the file name and ", line " but not the number, which changes with the source.
      std::string line =
          std::string("Core error: ") + c.message + ". In advanced_streams/QKStream, line ";
      EXPECT_NE(err.find(line), std::string::npos) << c.name << ": " << err;
    } else {
      // Silence is part of the contract for these rows, so any output fails the test.
      EXPECT_EQ(err, "") << c.name;
    }
    qkAdvancedStreamClose(s);  // NULL: harmless
  }
}

// ---- The chain ----

struct Recorder {
  // Length of each non-empty input, in order of arrival.
  std::vector<CFIndex> chunkSizes;
  // Counts calls with NULL or empty data, the two forms of the end input.
  int endInputs = 0;
  // All input bytes joined in order, to show that the chunks neither lose nor repeat any.
  std::string seen;
};

// Passes data through unchanged and notes what it saw. The recorder has no lock, so tests look at
// it only after close.
CFDataRef recordAndCopy(CFDataRef data, void *ctx) {
  Recorder *r = static_cast<Recorder *>(ctx);
  if (!data || CFDataGetLength(data) == 0) {
    ++r->endInputs;
    return nullptr;
  }
  r->chunkSizes.push_back(CFDataGetLength(data));
  r->seen += dataString(data);
  // Returns a new object, as the other interceptors here do, and never the input itself; by the
  // Core Foundation naming rule the receiver owns that reference.
  return CFDataCreateCopy(nullptr, data);
}

CFDataRef upperCase(CFDataRef data, void *) {
  // With nothing held back there is nothing to add at the end input.
  if (!data) return nullptr;
  std::string s = dataString(data);
  // toupper is undefined for negative values other than EOF, so a char above 0x7F has to go
  // through unsigned char.
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(s.data()),
                      static_cast<CFIndex>(s.size()));
}

CFDataRef appendBang(CFDataRef data, void *) {
  // The extra byte is made only for a NULL input, so it marks where the end input passed this
  // entry.
  if (!data) return CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("!"), 1);
  return CFDataCreateCopy(nullptr, data);
}

// Holds back everything and gives it out at the end input (as a decrypting step holds back its
// last block).
CFDataRef holdAll(CFDataRef data, void *ctx) {
  std::string *held = static_cast<std::string *>(ctx);
  if (data && CFDataGetLength(data) > 0) {
    *held += dataString(data);
    return nullptr;
  }
  // At the end input everything held goes out as one object; if no chunk ever came, the object is
  // empty rather than NULL.
  CFDataRef out = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(held->data()),
                               static_cast<CFIndex>(held->size()));
  // Emptied so that another end input would not deliver the same bytes twice.
  held->clear();
  return out;
}

// Gives nothing for chunks (their bytes are counted in the std::atomic<CFIndex> context) and
// "ENDBLOCK" for the end input.
CFDataRef nullThenEight(CFDataRef data, void *ctx) {
  // Chunks are swallowed, so whatever reaches the target can only come from the finishing call.
  if (data && CFDataGetLength(data) > 0) {
    *static_cast<std::atomic<CFIndex> *>(ctx) += CFDataGetLength(data);
    return nullptr;
  }
  return CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("ENDBLOCK"), 8);
}

using QKStreamChain = StreamTest;

TEST_F(QKStreamChain, WriteChunksAreAtMost2048BytesAndEndInputComesOnce) {
  Recorder rec;
  const std::string bytes = pattern(100000);
  // The four writes (three of 30000 and one of 10000) are all far above 2048, so the limit on the
  // recorded sizes must come from the stream splitting them. A single end input also shows that it
  // follows the close and not each write.
  writeThroughFile(path("chain.bin"), bytes, 30000, recordAndCopy, &rec);
  EXPECT_EQ(readFile(path("chain.bin")), bytes);
  EXPECT_EQ(rec.seen, bytes);
  ASSERT_FALSE(rec.chunkSizes.empty());
  for (CFIndex n : rec.chunkSizes) EXPECT_LE(n, 2048);
  EXPECT_EQ(rec.endInputs, 1);
}

TEST_F(QKStreamChain, ReadChunksAreAtMost2048BytesAndEndInputComesOnce) {
  Recorder rec;
  const std::string bytes = pattern(30000);
  QKStream *s = qkAdvancedReadStreamCreateWithBytes(reinterpret_cast<const UInt8 *>(bytes.data()),
                                                    static_cast<int32_t>(bytes.size()));
  ASSERT_NE(s, nullptr);
  qkAdvancedStreamAddInterceptor(s, recordAndCopy, &rec);
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  int32_t rc = -1;
  EXPECT_EQ(readAll(s, &rc), bytes);
  // Close comes before the recorder is examined, so the chain is no longer using it.
  qkAdvancedStreamClose(s);
  for (CFIndex n : rec.chunkSizes) EXPECT_LE(n, 2048);
  EXPECT_EQ(rec.endInputs, 1);
}

TEST_F(QKStreamChain, EndOnlyOutputReachesTheTargetDuringClose) {
  std::string file = path("eight.bin");
  CFURLRef url = fileURL(file);
  QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  // Atomic because the chain adds to it while this thread polls it.
  std::atomic<CFIndex> chunkBytes{0};
  qkAdvancedStreamAddInterceptor(s, nullThenEight, &chunkBytes);
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  const std::string bytes = pattern(5000);
  ASSERT_EQ(qkAdvancedWriteStreamWrite(s, reinterpret_cast<const UInt8 *>(bytes.data()), 5000), 0);
  // Every chunk has passed the chain before the file is looked at.
  EXPECT_TRUE(qktest::waitUntil([&] { return chunkBytes.load() == 5000; })) << chunkBytes.load();
  EXPECT_EQ(readFile(file), "") << "chunks gave nothing";
  // Close sends the end input through the chain and returns only after the resulting 8 bytes are
  // in the file.
  qkAdvancedStreamClose(s);
  EXPECT_EQ(readFile(file), "ENDBLOCK");
}

TEST_F(QKStreamChain, OpenAndCloseWithoutWritesStillMakesTheFinishingCall) {
  std::string file = path("nowrite.bin");
  CFURLRef url = fileURL(file);
  QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
  CFRelease(url);
  ASSERT_NE(s, nullptr);
  std::atomic<CFIndex> chunkBytes{0};
  qkAdvancedStreamAddInterceptor(s, nullThenEight, &chunkBytes);
  // Opening is what earns the finishing call, not the presence of data; a stream closed without
  // open gets none, as the first close test shows.
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  EXPECT_EQ(s->getMaxNumProcessedBytes(), 0u);
  qkAdvancedStreamClose(s);
  EXPECT_EQ(readFile(file), "ENDBLOCK");
}

TEST_F(QKStreamChain, ReadStreamWhoseChainHoldsItsOnlyBlockDeliversItAtTheEnd) {
  const std::string bytes = "short";
  std::string held;
  QKStream *s = qkAdvancedReadStreamCreateWithBytes(reinterpret_cast<const UInt8 *>(bytes.data()),
                                                    static_cast<int32_t>(bytes.size()));
  ASSERT_NE(s, nullptr);
  // All 5 source bytes are swallowed as chunks and appear only at the end input, so the read must
  // not finish when the source is used up.
  qkAdvancedStreamAddInterceptor(s, holdAll, &held);
  ASSERT_EQ(qkAdvancedReadStreamOpen(s), 0);
  int32_t rc = -1;
  EXPECT_EQ(readAll(s, &rc), "short");
  EXPECT_EQ(rc, 0);
  qkAdvancedStreamClose(s);
}

TEST_F(QKStreamChain, RemovalKeepsIndexesAndSkipsOnlyTheRemovedEntry) {
  UInt8 buffer[64] = {0};
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(s, nullptr);
  // Only the addresses matter: they tell which entry sits at which index.
  int a = 1, b = 2, c = 3;
  qkAdvancedStreamAddInterceptor(s, upperCase, &a);
  qkAdvancedStreamAddInterceptor(s, appendBang, &b);
  qkAdvancedStreamAddInterceptor(s, upperCase, &c);  // same function again
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 0), &a);
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 3), nullptr) << "past the last entry";
  // Removal goes by function and takes the first active match, so index 0 is disabled while the
  // same function at index 2 stays.
  qkAdvancedStreamRemoveInterceptor(s, upperCase);  // disables only the first
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 0), nullptr);
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 1), &b);
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 2), &c);
  qkAdvancedStreamRemoveInterceptor(s, appendBang);
  // Adding again appends instead of reusing the disabled place at index 1, so the entry now runs
  // after the upperCase at index 2.
  qkAdvancedStreamAddInterceptor(s, appendBang, &b);  // index 3, after the remaining upperCase
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 1), nullptr);
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(s, 3), &b);
  // This function was never added, so the call must leave the other entries as they are.
  qkAdvancedStreamRemoveInterceptor(s, reinterpret_cast<QKStreamInterceptorFunc>(&holdAll));
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  // "hello" becomes "HELLO" in entry 2 and is copied by entry 3. At the end input entry 2 gives
  // nothing, and entry 3 turns that into "!".
  ASSERT_EQ(qkAdvancedWriteStreamWrite(s, reinterpret_cast<const UInt8 *>("hello"), 5), 0);
  qkAdvancedStreamClose(s);
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "HELLO!");  // entry 2 ran, then entry 3
  EXPECT_EQ(qkAdvancedStreamGetInterceptorContext(nullptr, 0), nullptr);
  qkAdvancedStreamAddInterceptor(nullptr, upperCase, &a);  // harmless
  qkAdvancedStreamRemoveInterceptor(nullptr, upperCase);
}

TEST_F(QKStreamChain, ActiveEntryWithoutContextStillRuns) {
  UInt8 buffer[16] = {0};
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(s, nullptr);
  // A NULL context is also what the getter reports for a removed entry, so the chain must not use
  // it to decide whether an entry is active.
  qkAdvancedStreamAddInterceptor(s, upperCase, nullptr);
  ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
  ASSERT_EQ(qkAdvancedWriteStreamWrite(s, reinterpret_cast<const UInt8 *>("abc"), 3), 0);
  qkAdvancedStreamClose(s);
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "ABC");
}

TEST_F(QKStreamChain, OwnedContextIsReleasedOnceAtCloseEvenAfterRemoval) {
  // Static, so that the lambda below needs no capture and can be passed as a plain function
  // pointer.
  static int releases;
  releases = 0;
  auto release = [](void *ctx) {
    ++releases;
    *static_cast<int *>(ctx) = -1;
  };
  for (bool removeFirst : {false, true}) {
    releases = 0;
    UInt8 buffer[16] = {0};
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    ASSERT_NE(s, nullptr);
    int owned = 7;
    EXPECT_EQ(qkAdvancedStreamGetInterceptorCount(s), 0u);
    EXPECT_EQ(qkAdvancedStreamAddOwnedInterceptor(s, upperCase, &owned, release), 0);
    // A refused entry returns 1, takes no place in the count and does not have its context
    // released, so that context stays the caller's.
    EXPECT_EQ(qkAdvancedStreamAddOwnedInterceptor(s, nullptr, &owned, release), 1);
    EXPECT_EQ(qkAdvancedStreamAddOwnedInterceptor(s, upperCase, &owned, nullptr), 1);
    if (removeFirst) qkAdvancedStreamRemoveInterceptor(s, upperCase);
    EXPECT_EQ(qkAdvancedStreamGetInterceptorCount(s), 1u) << "a removed entry keeps its place";
    ASSERT_EQ(qkAdvancedWriteStreamOpen(s), 0);
    int late = 0;
    EXPECT_EQ(qkAdvancedStreamAddOwnedInterceptor(s, upperCase, &late, release), 1)
        << "an open stream takes no entries";
    ASSERT_EQ(qkAdvancedWriteStreamWrite(s, reinterpret_cast<const UInt8 *>("abc"), 3), 0);
    // Neither the removal nor the refused calls may release the context early; it stays valid
    // until close.
    EXPECT_EQ(releases, 0);
    qkAdvancedStreamClose(s);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(owned, -1);
    // Still 0, so the context of the entry refused after open was never handed to the release
    // function.
    EXPECT_EQ(late, 0);
    // A removed entry no longer changes the data, although its context is still released at close.
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), removeFirst ? "abc" : "ABC");
  }
  EXPECT_EQ(qkAdvancedStreamAddOwnedInterceptor(nullptr, upperCase, nullptr, release), 1);
  EXPECT_EQ(qkAdvancedStreamGetInterceptorCount(nullptr), 0u);
}

TEST_F(QKStreamChain, FlatInterfaceWorksFromC) {
  // Zeroed, so the six expected bytes are followed by a terminator for the string comparison.
  unsigned char buffer[32] = {0};
  EXPECT_EQ(qkStreamCApiRoundTrip("abc", buffer, sizeof buffer), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(buffer), "abcabc");
}

// ---- Close and the object ----

using QKStreamClose = StreamTest;

TEST_F(QKStreamClose, NullAndNeverOpenedStreamsCloseAtOnce) {
  qkAdvancedStreamClose(nullptr);
  UInt8 buffer[8];
  Recorder rec;
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(s, nullptr);
  qkAdvancedStreamAddInterceptor(s, recordAndCopy, &rec);
  // Copied out because the stream, and its path with it, cannot be used after close.
  std::string sock = s->socketPath;
  struct stat st;
  // lstat does not follow links, so the path itself has to be the socket.
  EXPECT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The steady clock is not moved by changes to the system time. The bound catches a close that
  // waits for a worker or a peer that never started.
  auto t0 = std::chrono::steady_clock::now();
  qkAdvancedStreamClose(s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket file removed";
  EXPECT_EQ(rec.endInputs, 0) << "a target never opened takes no finishing output";
}

TEST_F(QKStreamClose, CopyAndAssignmentThrowNotSupported) {
  UInt8 buffer[8];
  // Two separate streams are needed, since the assignment below takes one as its target and the
  // other as its source.
  QKStream *a = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  QKStream *b = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CaptureStderr();
  try {
    // The thrown value is a C string and not a std::exception, so callers have to catch const char
    // *.
    QKStream copy(*a);
    ADD_FAILURE() << "copy did not throw";
  } catch (const char *what) {
    EXPECT_STREQ(what, "Not supported");
  }
  try {
    *a = *b;
    ADD_FAILURE() << "assignment did not throw";
  } catch (const char *what) {
    EXPECT_STREQ(what, "Not supported");
  }
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("EXCEPTION: Not supported. In advanced_streams/qk_stream_core"),
            std::string::npos)
      << err;
  // Both streams are still closed normally, so the refused copy and assignment must leave them
  // intact.
  qkAdvancedStreamClose(a);
  qkAdvancedStreamClose(b);
}

}  // namespace
