// The common helpers: allocation, string conversions, size and frequency texts, the version
// parser, the table hash, paths, byte reversal and full-length descriptor I/O.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer_build.h"

namespace {

// The tests feed fixed inputs to the helpers and compare the exact results, many of them through
// tables of cases. Text and memory blocks that the helpers return are released with qkFree, while
// CF objects are released with CFRelease. utf8 bridges the two: it copies a CFString's text into a
// std::string and frees the intermediate buffer, so the tests can compare by value. The descriptor
// tests run over a socket pair that their fixture opens anew for each test.
std::string utf8(CFStringRef s) {
  char *b = getUTF8Str(s);
  std::string out(b);
  qkFree(b);
  return out;
}

// ---- Memory ----

TEST(FunHelpersMemory, MallocZeroFillsAndCopiesAreExact) {
  unsigned char *b = static_cast<unsigned char *>(qkMalloc(4096));
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(b[i], 0) << i;
  qkFree(b);
  // C allows malloc(0) to return NULL; this pins a non-null result that still has to be freed.
  void *empty = qkMalloc(0);
  EXPECT_NE(empty, nullptr);
  qkFree(empty);

  char *s = copyStr("hello");
  EXPECT_STREQ(s, "hello");
  qkFree(s);
  EXPECT_EQ(copyStr(nullptr), nullptr);

  // The leading zero byte matters: a copy that stopped at a terminator would lose the other three
  // bytes.
  const unsigned char src[] = {0, 1, 2, 0xFF};
  void *m = copyMem(src, sizeof src);
  EXPECT_EQ(memcmp(m, src, sizeof src), 0);
  qkFree(m);
}

TEST(FunHelpersMemory, MemoryFuncsRecordHoldsTheHooksInOrder) {
  EXPECT_EQ(qkMemoryFuncs.malloc_func, &_qkMalloc);
  EXPECT_EQ(qkMemoryFuncs.free_func, &_qkFree);
  EXPECT_EQ(qkMemoryFuncs.realloc_func, &_qkRealloc);
  EXPECT_EQ(qkMemoryFuncs.calloc_func, &_qkCalloc);
  EXPECT_EQ(qkMemoryFuncs.AllocRef, nullptr);

  char *p = static_cast<char *>(qkMemoryFuncs.calloc_func(3, 5, nullptr));
  for (int i = 0; i < 15; ++i) ASSERT_EQ(p[i], 0);
  // Fourteen letters and the terminator fill the 3 * 5 = 15 bytes exactly.
  memcpy(p, "abcdefghijklmn", 15);
  // Reallocation may move the block, so p must take the result before it is used again.
  p = static_cast<char *>(qkMemoryFuncs.realloc_func(p, 64, nullptr));
  EXPECT_STREQ(p, "abcdefghijklmn");  // contents kept across the reallocation
  qkMemoryFuncs.free_func(p, nullptr);
}

// The sanitizers that replace malloc (address, thread, memory) answer an impossible
// allocation with their own report and exit before qkMalloc sees NULL.

#if !QK_TEST_SANITIZER_BUILD
// A 4 GiB allocation cannot succeed with virtual memory limited to 256 MiB.
void allocateBeyondTheLimit() {
  // The limit applies to the whole process, and lowering the hard limit too means an unprivileged
  // process cannot raise it again. Call this only in the child of a death test.
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = 256u << 20;
  setrlimit(RLIMIT_AS, &lim);
  qkMalloc(0xFFFFFFFFu);
}
#endif

TEST(FunHelpersMemoryDeathTest, AllocationFailureIsTheFatalAssertion) {
#if QK_TEST_SANITIZER_BUILD
  GTEST_SKIP() << "the sanitizer's allocator reports out-of-memory itself";
#else
  // The threadsafe style runs the test binary anew for the child, so the lowered memory limit
  // never touches the process that runs the remaining tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(allocateBeyondTheLimit(),
               "^cf_helpers/fun_helpers:[0-9]+: failed assertion `pBuff != NULL'");
#endif
}

// ---- Strings ----

TEST(FunHelpersStrings, NullInputsGiveNull) {
  EXPECT_EQ(getStrBytes(nullptr), nullptr);
  EXPECT_EQ(getUTF8Str(nullptr), nullptr);
  EXPECT_EQ(getCFStrFromWChars(nullptr), nullptr);
  // A std::string cannot be null, so a null input becomes the empty string here.
  EXPECT_EQ(getStdStr(nullptr), "");
}

TEST(FunHelpersStrings, AsciiAndUtf8Conversions) {
  // The literal is split because a hex escape takes every hex digit that follows: "\x9F" directly
  // before "e" would be read as one escape, \x9Fe.
  CFStringRef s = getCFStrFromBytes(
      "Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80");  // "Grüße 😀"
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFStringGetLength(s), 8);  // the emoji is two UTF-16 units
  EXPECT_EQ(utf8(s),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x98\x80");

  char *ascii = getStrBytes(s);
  EXPECT_EQ(ascii[8], '\0');  // terminated at the character count
  EXPECT_STREQ(ascii, "Gr??e ??");
  qkFree(ascii);
  CFRelease(s);

  CFStringRef a = getCFStrFromBytes("plain ascii");
  EXPECT_EQ(getStdStr(a), "plain ascii");
  char *b = getStrBytes(a);
  EXPECT_STREQ(b, "plain ascii");
  qkFree(b);
  CFRelease(a);

  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The result is null, so
  // there is nothing to release.
  EXPECT_EQ(getCFStrFromBytes("\xC3\x28"), nullptr);  // invalid UTF-8
}

// One byte per UTF-16 unit, so the text and the length the buffer has agree: every unit that
// is not ASCII (each half of a pair, a lone surrogate) is one '?'.
TEST(FunHelpersStrings, StrBytesHasOneBytePerUnit) {
  struct Case {
    std::u16string units;
    const char *bytes;
  } cases[] = {
      {u"a\U0001F600b", "a??b"},
      {u"\U0001F600\U0001F600", "????"},
      {u"\u00E9t\u00E9", "?t?"},
      {std::u16string(u"x") + char16_t(0xD800), "x?"},
      {u"", ""},
  };
  for (const Case &c : cases) {
    CFStringRef s = CFStringCreateWithCharacters(
        nullptr, reinterpret_cast<const UniChar *>(c.units.data()), (CFIndex)c.units.size());
    char *b = getStrBytes(s);
    EXPECT_STREQ(b, c.bytes);
    // The length check also shows that no zero byte ends the text early.
    EXPECT_EQ(strlen(b), c.units.size());
    EXPECT_EQ(getStdStr(s), c.bytes);
    qkFree(b);
    CFRelease(s);
  }
}

TEST(FunHelpersStrings, WideAndUtf16Conversions) {
  // U+1F600 as a wide character is cut to its low 16 bits (0xF600).
  const wchar_t wide[] = {L'a', 0x00E9, 0x1F600, 0};
  UniChar *u = wcs_to_unichar(wide);
  EXPECT_EQ(u[0], 'a');
  EXPECT_EQ(u[1], 0x00E9);
  EXPECT_EQ(u[2], 0xF600);
  EXPECT_EQ(u[3], 0);
  qkFree(u);

  CFStringRef fromWide = getCFStrFromWChars(wide);
  // Three wide characters give three units: 0x1F600 is cut, not split into a surrogate pair, which
  // would make four.
  ASSERT_EQ(CFStringGetLength(fromWide), 3);
  EXPECT_EQ(CFStringGetCharacterAtIndex(fromWide, 2), 0xF600);
  CFRelease(fromWide);

  const UniChar units[] = {'x', 0xD83D, 0xDE00};  // a surrogate pair
  CFStringRef s = getCFStrFromUniChars(units, 3);
  wchar_t *w = getStrWChars(s);
  EXPECT_EQ(w[0], L'x');
  EXPECT_EQ(w[1], 0xD83D);  // pairs stay two wide characters
  EXPECT_EQ(w[2], 0xDE00);
  EXPECT_EQ(w[3], 0);
  qkFree(w);

  CFDataRef d = getCFDataFromCFStr(s);
  ASSERT_EQ(CFDataGetLength(d), 6);                     // 2 bytes per unit, no BOM, no terminator
  EXPECT_EQ(memcmp(CFDataGetBytePtr(d), units, 6), 0);  // host byte order
  CFRelease(d);
  CFRelease(s);

  // With a count of 0 the units are ignored and the result is just a terminator.
  wchar_t *back = unichar_to_wcs(units, 0);
  EXPECT_EQ(back[0], 0);
  qkFree(back);
}

// ---- Size and frequency texts ----

TEST(FunHelpersFormat, SizeAndFrequencyTextsUseStrictThresholds) {
  // A value moves to the next unit only when it is above the threshold: 1024 stays "1024B", while
  // 1025 / 1024 = 1.001 prints as "1.0KB". Sizes step by 1024 and frequencies by 1000. KB and MB
  // show one decimal, GB two, so 1610612736 / 1073741824 = 1.5 prints as "1.50GB".
  struct Case {
    CFStringRef (*fn)(double);
    double value;
    const char *text;
  } cases[] = {
      {copyBytesToString, 0, "0B"},
      {copyBytesToString, 1024, "1024B"},
      {copyBytesToString, 1025, "1.0KB"},
      {copyBytesToString, 1536, "1.5KB"},
      {copyBytesToString, 1048576, "1024.0KB"},
      {copyBytesToString, 1073741824.0, "1024.0MB"},
      {copyBytesToString, 1610612736.0, "1.50GB"},
      {copyFrequencyToString, 1000, "1000Hz"},
      {copyFrequencyToString, 1500, "1.5KHz"},
      {copyFrequencyToString, 1000000000.0, "1000.0MHz"},
      {copyFrequencyToString, 2400000000.0, "2.40GHz"},
  };
  for (const Case &c : cases) {
    CFStringRef s = c.fn(c.value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(utf8(s), c.text) << c.value;
    CFRelease(s);
  }
}

// ---- Version numbers ----

TEST(FunHelpersVersion, ValidVersions) {
  // The value is major * 10^8 + minor * 10^6 + bug fix * 10^4 + stage * 1000 + build, with stage 1
  // for d, 3 for a, 5 for b, 7 for f or fc and 9 for a release. "2.0.1fc3" gives 200000000 + 10000
  // + 7000 + 3 = 200017003. Large parts carry into the next field: "1.234" gives 100000000 +
  // 234000000 + 9000 = 334009000. White space ends the version, so "1.2.3 d1" counts as a release.
  struct Case {
    const char *text;
    double value;
  } cases[] = {
      {"10.4.8", 1004089000.0},
      {"1", 100009000.0},
      {"0", 9000.0},
      {"1.2.3", 102039000.0},
      {"2.0.1fc3", 200017003.0},
      {"2.0.1f2", 200017002.0},
      {"2.0.1b12", 200015012.0},
      {"2.0.1a5", 200013005.0},
      {"2.0.1d3", 200011003.0},
      {"2b3", 200005003.0},
      {"1.0d0", 100001000.0},
      {"1.2.3 d1", 102039000.0},
      {"1.2 x", 102009000.0},
      {"1.2.3d1 trailing", 102031001.0},
      {"1.2.3\t", 102039000.0},
      {"1.2.3\r\n", 102039000.0},
      {"1.2\n", 102009000.0},
      {"1.", 100009000.0},
      {"1..2", 100029000.0},
      {"1.d1", 100001001.0},
      {"12345.6", 1234506009000.0},
      {"1.234", 334009000.0},
      {"1.2.999", 111999000.0},
      {"1.0d0255", 100001255.0},
      {"1.0d255", 100001255.0},
      {"99999.999.999fc255", 10000908997255.0},
  };
  // Exact comparison of doubles works because these whole numbers are far below 2^53.
  for (const Case &c : cases) EXPECT_EQ(parseVersionString(c.text), c.value) << c.text;
}

TEST(FunHelpersVersion, InvalidVersions) {
  EXPECT_EQ(parseVersionString(nullptr), -1);
  // The major number has at most five digits, the minor and bug-fix numbers at most three. Build 0
  // is refused after f and fc, although "1.0d0" is valid.
  const char *bad[] = {
      "",
      ".5",
      " 1.2",
      "d1",
      "1x",
      "123456",
      "1.1000",
      "1.2.1000",
      "1.2.3.4",
      "1.2.3c1",
      "1.2.3D1",
      "1.0d",
      "1.0fc",
      "1.0d3x",
      "1.0d12345",
      "1.0f0",
      "1.0fc0",
      "1.2.3d 1",
      "1...2",
      "1.0c1",
      "1.0ff1",
      "1,2",
      // One rule for a "." after the bug-fix number, whatever its digit count:
      "1.2.3.",
      "1.2.33.",
      "1.2.333.",
      "1.2.333.d4",
      "1..3.",
      // One bound of 255 for every build number, whatever its digit count:
      "1.0d0256",
      "1.0d1000",
      "1.0d999",
      "1.0d256",
      "2.0.1fc300",
  };
  for (const char *t : bad) EXPECT_EQ(parseVersionString(t), -1) << "'" << t << "'";
}

// The stage digit gives the order: 1.0d1 is 100001001, 1.0fc1 is 100007001 and 1.0 is 100009000,
// so a release follows all its prereleases.
TEST(FunHelpersVersion, NumbersOrderVersions) {
  EXPECT_LT(parseVersionString("1.0d1"), parseVersionString("1.0a1"));
  EXPECT_LT(parseVersionString("1.0a1"), parseVersionString("1.0b1"));
  EXPECT_LT(parseVersionString("1.0b1"), parseVersionString("1.0fc1"));
  EXPECT_LT(parseVersionString("1.0fc1"), parseVersionString("1.0"));
  EXPECT_LT(parseVersionString("1.0"), parseVersionString("1.0.1"));
}

// ---- Hash, paths, bytes ----

TEST(FunHelpersHash, TableHash) {
  // Empty input may come with a null pointer. It hashes to 0, as do the three zero bytes below, so
  // such keys collide.
  EXPECT_EQ(qk_hash(nullptr, 0), 0u);
  EXPECT_EQ(qk_hash("abc", 3), 0xCA6598D0u);
  // No initial or final inversion: a zero byte leaves the register at 0.
  EXPECT_EQ(qk_hash("\0\0\0", 3), 0u);
  EXPECT_NE(qk_hash("abd", 3), qk_hash("abc", 3));
}

TEST(FunHelpersPaths, AddComponentToPath) {
  // A slash is added unless the base is empty or already ends in one. The component is taken as it
  // is, so its own leading slash gives "/a//b", and an empty component leaves "/a/".
  struct Case {
    const char *base, *component, *joined;
  } cases[] = {
      {"/a", "b", "/a/b"},  {"/a/", "b", "/a/b"}, {"/a", "/b", "/a//b"},
      {"/", "etc", "/etc"}, {"", "b", "b"},       {"/a", "", "/a/"},
  };
  for (const Case &c : cases) {
    char *p = addComponentToPath(c.base, c.component);
    EXPECT_STREQ(p, c.joined) << c.base << " + " << c.component;
    qkFree(p);
  }
}

TEST(FunHelpersBytes, InvertData) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}};
  // Each case is copied because invertData reverses the bytes in place.
  for (Case c : cases) {
    invertData(c.in.empty() ? nullptr : &c.in[0], static_cast<uint32_t>(c.in.size()));
    EXPECT_EQ(c.in, c.out);
  }
}

// ---- Descriptors ----

class FunHelpersIo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    // A test that closes an end itself sets it to -1, so that the number, which may have been
    // reused, is not closed twice.
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(FunHelpersIo, ReadGathersPiecesUntilCount) {
  ASSERT_EQ(write(fds_[1], "hel", 3), 3);
  ASSERT_EQ(write(fds_[1], "lo", 2), 2);
  char buf[6] = {};
  EXPECT_EQ(readNBuff(fds_[0], buf, 5), 5);
  EXPECT_STREQ(buf, "hello");
  // The socket is empty but its peer is open, so a blocking read would hang here; counts of zero
  // or less must return without reading.
  EXPECT_EQ(readNBuff(fds_[0], buf, 0), 0);
  EXPECT_EQ(readNBuff(fds_[0], buf, -3), 0);
}

TEST_F(FunHelpersIo, ReadEndOfFileBeforeCountIsFailureEvenAfterBytes) {
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  // Closing the peer produces the end of file; without it the read would wait for the five missing
  // bytes.
  close(fds_[1]);
  fds_[1] = -1;
  char buf[8];
  EXPECT_EQ(readNBuff(fds_[0], buf, 8), -1);
}

TEST_F(FunHelpersIo, ReadOnNonBlockingDescriptorGivesWhatArrived) {
  ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  char buf[8];
  EXPECT_EQ(readNBuff(fds_[0], buf, 8), 3);
  // Here 0 means that no data is ready, whereas end of file gives -1.
  EXPECT_EQ(readNBuff(fds_[0], buf, 8), 0);  // nothing there at all
  EXPECT_EQ(readNBuff(-1, buf, 8), -1);      // any other failure
}

TEST_F(FunHelpersIo, WriteSendsEverythingAndCountsZeroAsDone) {
  std::vector<char> big(300000, 'x');  // more than a socket buffer: several partial writes
  ASSERT_EQ(fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<char> got(big.size());
  int32_t total = 0;
  // The reader must run alongside the writer: the data exceeds the socket buffer, so the write can
  // finish only while someone drains it.
  std::thread reader([&] { total = readNBuff(fds_[0], got.data(), (int32_t)got.size()); });
  EXPECT_EQ(writeNBuff(fds_[1], big.data(), (int32_t)big.size()), (int32_t)big.size());
  // Only after the join may total and got be read, since the thread writes both.
  reader.join();
  EXPECT_EQ(total, (int32_t)big.size());
  EXPECT_EQ(got, big);
  EXPECT_EQ(writeNBuff(fds_[1], "x", 0), 0);
  // A negative count comes back unchanged, so it can look like an error to a caller that tests for
  // less than zero.
  EXPECT_EQ(writeNBuff(fds_[1], "x", -5), -5);
}

TEST_F(FunHelpersIo, WriteFailurePrintsTheSystemErrorAndSurvivesAClosedPeer) {
  close(fds_[0]);
  fds_[0] = -1;
  testing::internal::CaptureStderr();
  // A socket whose reader is gone: an error result, not SIGPIPE.
  EXPECT_EQ(writeNBuff(fds_[1], "abc", 3), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("*** Fatal write socket error: : ") + strerror(EPIPE) + "\n");

  // Writing to a descriptor opened read-only fails with EBADF, the error whose text is expected
  // below.
  int rd = open("/dev/null", O_RDONLY);
  ASSERT_GE(rd, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeNBuff(rd, "abc", 3), -1);  // not a socket, not writable
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("*** Fatal write socket error: : ") + strerror(EBADF) + "\n");
  close(rd);
}

}  // namespace
