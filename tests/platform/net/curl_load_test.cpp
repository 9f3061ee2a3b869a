// curl_load_test.cpp: libcurl and libssl loaded on first use (platform/net/curl_api.h): what
// the loader says when a library or one of its functions is missing, and what an HTTP stream
// does when the process cannot load libcurl (it opens, then fails with the loader's words).
// This program links neither library; the tests that make the process's load fail name a
// missing file before the first stream opens.
#include <errno.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFNetwork.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFURL.h>

#include <string>
#include <vector>

#include "common/run_loop_wait.h"
#include "platform/net/curl_api.h"

namespace {

using qkhttp::CurlApi;

const char kNoCurl[] = "libqk-no-such-curl.so.4";

TEST(CurlLoad, EachMissingPieceIsNamedAndNothingIsFilledIn) {
  struct Case {
    const char *curl, *ssl, *says;
  } cases[] = {
      {kNoCurl, qkhttp::kSslLibrary, "libqk-no-such-curl.so.4: cannot open shared object file"},
      {"libc.so.6", qkhttp::kSslLibrary, "libc.so.6 has no curl_global_init"},
      {qkhttp::kCurlLibrary, "libqk-no-such-ssl.so.3",
       "libqk-no-such-ssl.so.3: cannot open shared object file"},
      {qkhttp::kCurlLibrary, "libc.so.6", "libc.so.6 has no SSL_CTX_set_keylog_callback"},
  };
  for (const Case &c : cases) {
    CurlApi api{};
    std::string why;
    EXPECT_FALSE(qkhttp::loadCurlApi(c.curl, c.ssl, &api, &why)) << c.says;
    EXPECT_EQ(why.find(c.says), 0u) << why;
    EXPECT_EQ(api.global_init, nullptr) << c.says;
    EXPECT_EQ(api.slist_free_all, nullptr) << c.says;
    EXPECT_EQ(api.ssl_ctx_set_keylog_callback, nullptr) << c.says;
  }
}

TEST(CurlLoad, TheRealLibrariesFillEverySlot) {
  CurlApi api{};
  std::string why;
  ASSERT_TRUE(qkhttp::loadCurlApi(qkhttp::kCurlLibrary, qkhttp::kSslLibrary, &api, &why)) << why;
  std::vector<const void *> slots;
#define QK_TEST_SLOT(name) slots.push_back(reinterpret_cast<const void *>(api.name));
  QK_CURL_FUNCTIONS(QK_TEST_SLOT)
#undef QK_TEST_SLOT
  slots.push_back(reinterpret_cast<const void *>(api.ssl_ctx_set_keylog_callback));
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_STREQ(api.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

// The process's libcurl cannot be loaded: set before any stream of the test opens.
class WithoutLibcurl : public ::testing::Test {
 protected:
  void SetUp() override { qkhttp::setCurlLibrariesForTesting(kNoCurl, qkhttp::kSslLibrary); }

  static CFReadStreamRef newStream() {
    CFURLRef url = CFURLCreateWithString(nullptr, CFSTR("http://127.0.0.1:1/"), nullptr);
    CFHTTPMessageRef m = CFHTTPMessageCreateRequest(nullptr, CFSTR("GET"), url, kCFHTTPVersion1_1);
    CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, m);
    CFRelease(m);
    CFRelease(url);
    return s;
  }
  static std::string description(CFReadStreamRef s) {
    CFStringRef d = static_cast<CFStringRef>(
        CFReadStreamCopyProperty(s, kQKStreamPropertyHTTPErrorDescription));
    if (!d) return "(none)";
    char buf[1024];
    CFStringGetCString(d, buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(d);
    return buf;
  }
};

const std::string kSays =
    "libcurl could not be loaded: libqk-no-such-curl.so.4: cannot open shared object file";

// Scheduled: open succeeds, the error event follows with ELIBACC and the loader's words; a
// second stream (the load is not retried) read without a run loop fails the same way.
TEST_F(WithoutLibcurl, StreamsOpenAndFailWithTheLoadersWords) {
  CFReadStreamRef s = newStream();
  ASSERT_TRUE(s);
  struct Seen {
    std::vector<CFStreamEventType> events;
  } seen;
  CFStreamClientContext ctx{0, &seen, nullptr, nullptr, nullptr};
  CFReadStreamSetClient(
      s, kCFStreamEventOpenCompleted | kCFStreamEventErrorOccurred | kCFStreamEventEndEncountered,
      [](CFReadStreamRef, CFStreamEventType t, void *info) {
        static_cast<Seen *>(info)->events.push_back(t);
      },
      &ctx);
  CFReadStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
  ASSERT_TRUE(CFReadStreamOpen(s));
  EXPECT_TRUE(
      qktest::runLoopUntil([&] { return CFReadStreamGetStatus(s) == kCFStreamStatusError; }));
  qktest::runLoopUntil([&] { return seen.events.size() >= 2; }, std::chrono::milliseconds(200));
  EXPECT_EQ(seen.events, (std::vector<CFStreamEventType>{kCFStreamEventOpenCompleted,
                                                         kCFStreamEventErrorOccurred}));
  CFStreamError e = CFReadStreamGetError(s);
  EXPECT_EQ(e.domain, kCFStreamErrorDomainPOSIX);
  EXPECT_EQ(e.error, ELIBACC);
  EXPECT_EQ(description(s).find(kSays), 0u) << description(s);
  CFReadStreamClose(s);
  CFRelease(s);

  s = newStream();
  ASSERT_TRUE(CFReadStreamOpen(s));
  UInt8 buf[16];
  EXPECT_EQ(CFReadStreamRead(s, buf, sizeof buf), -1);
  EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusError);
  e = CFReadStreamGetError(s);
  EXPECT_EQ(e.domain, kCFStreamErrorDomainPOSIX);
  EXPECT_EQ(e.error, ELIBACC);
  EXPECT_EQ(description(s).find(kSays), 0u) << description(s);
  CFReadStreamClose(s);
  CFRelease(s);
}

}  // namespace
