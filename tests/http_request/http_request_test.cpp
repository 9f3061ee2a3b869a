// http_request_test.cpp: QKHttpRequest against servers the tests start on 127.0.0.1: the URL
// rules, what goes on the wire (request line, fields in order, body), how answers end
// (Finished, Failed) with their status codes and texts, the errors raised before anything is
// sent, the lifecycle rules, Python's file server, https with a CA the test makes, and many
// requests at once on one run loop and on several threads.
#include <errno.h>
#include <gtest/gtest.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/http_request/QKHttpRequest.h>
#include <qkcore/platform/CFHTTPStream.h>
#include <qkcore/platform/CFRunLoop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_bytes.h"
#include "common/http_server.h"
#include "common/run_loop_wait.h"
#include "common/scoped_temp_dir.h"

namespace {

using qkhttptest::answer;
using qkhttptest::patternBytes;
using qkhttptest::PythonServer;
using qkhttptest::Reply;
using qkhttptest::Request;
using qkhttptest::Server;

// A request whose test can tell whether it still runs.
class TestRequest : public QKHttpRequest {
 public:
  TestRequest(const std::string &host, CFStringRef method) : QKHttpRequest(host.c_str(), method) {}
  TestRequest(const std::string &host, const char *method) : QKHttpRequest(host.c_str(), method) {}
  // A non-null base stream is what counts as running, so the tests depend on the request clearing
  // it both when an answer ends and on close().
  bool running() const { return stream != nullptr; }
  // Runs the current thread's loop until the request is done or seconds passed.
  void wait(double seconds = 30) {
    // The deadline is fixed once and checked between turns of 0.05 s, so a call can overrun its
    // limit by about one turn. Nothing is returned: callers look at running(), the status or the
    // body to learn how it ended.
    double end = CFAbsoluteTimeGetCurrent() + seconds;
    // The last argument is false, so a turn goes on for its 0.05 s instead of returning after the
    // first source handled. With no source or timer in the mode the call returns at once and this
    // loop spins until the deadline.
    while (running() && CFAbsoluteTimeGetCurrent() < end)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
  }
  // No response and an empty one both come out as an empty string here; a test that must tell them
  // apart calls getResponse() itself. The string is built from pointer and length, so zero bytes
  // inside a body survive.
  std::string body() {
    CFMutableDataRef r = getResponse();
    return r ? std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(r)),
                           static_cast<size_t>(CFDataGetLength(r)))
             : std::string();
  }
  // getStatusString() hands out a copy that the caller frees with qkFree, so the text is moved
  // into a std::string first. A missing text becomes "(null)", which differs from an empty one.
  std::string statusText() {
    char *s = getStatusString();
    std::string out = s ? s : "(null)";
    qkFree(s);
    return out;
  }
};

// createURLString() follows the Create rule: the string belongs to the caller and is released
// here. The URL and its closing NUL have to fit in 2048 bytes, so keep table entries short.
std::string urlOf(QKHttpRequest &r) {
  CFStringRef s = r.createURLString();
  if (!s) return "(null)";
  char buf[2048];
  CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
  CFRelease(s);
  return buf;
}

// ---- URL building ----

TEST(QKHttpRequestURL, FollowsTheSchemeQueryAndSlashRules) {
  struct Case {
    const char *host, *method, *path, *data, *want;
  } cases[] = {
      {"example.com", "GET", nullptr, nullptr, "http://example.com"},
      {"https://example.com:8443", "GET", "x", nullptr, "https://example.com:8443/x"},
      {"http://h", "GET", "a/b", nullptr, "http://h/a/b"},
      {"HTTP://h", "GET", nullptr, nullptr, "http://HTTP://h"},  // capitals are no scheme
      {"Https://h", "GET", "p", nullptr, "http://Https://h/p"},
      {"h", "GET", nullptr, "a=1&b=2", "http://h/?a=1&b=2"},
      {"h", "GET", "p", "a=1", "http://h/p?a=1"},
      {"h", "POST", "p", "a=1", "http://h/p"},  // the data goes in the body only
      {"h", "PUT", nullptr, "a=1", "http://h"},
      {"h/", "GET", "/x", nullptr, "http://h///x"},  // no slash is removed
      {"h", "GET", "a b", "q=\xC3\xA9", "http://h/a%20b?q=%C3%A9"},
      {"h", "GET", "x;y,z", "k=v:w@u$", "http://h/x;y,z?k=v:w@u$"},  // reserved ones stay
      {"h", "GET", "a%20b", "q=a%26b", "http://h/a%20b?q=a%26b"},    // escapes stay
      {"h", "GET", "100%", "p=50%zz&r=%4", "http://h/100%25?p=50%25zz&r=%254"},  // stray ones
      {"h", "GET", "p", "q=a#b&c=d", "http://h/p?q=a%23b&c=d"},  // data holds no fragment
  };
  for (const Case &c : cases) {
    // The method string is released right after the constructor returns and is still needed by
    // createURLString(), so the request must hold its own reference.
    CFStringRef m = CFStringCreateWithCString(nullptr, c.method, kCFStringEncodingUTF8);
    QKHttpRequest r(c.host, m);
    CFRelease(m);
    if (c.path) r.setPath(c.path);
    if (c.data) r.setData(c.data, strlen(c.data));
    EXPECT_EQ(urlOf(r), c.want) << c.host << " " << c.method;
    // The description is not compared with anything; the call just has to work for each URL form,
    // and its result belongs to the caller.
    CFURLRef u = r.copyDescription();
    if (u) CFRelease(u);
  }
}

TEST(QKHttpRequestURL, NoHostIsAnIncorrectBaseAddress) {
  TestRequest r("x", CFSTR("GET"));
  QKHttpRequest none;
  none.setMethod(CFSTR("GET"));
  // The three entry points that need a base address are tried in turn on one object, so an earlier
  // throw must not keep a later call from throwing as well.
  for (int step = 0; step < 3; ++step) {
    const char *thrown = nullptr;
    try {
      if (step == 0) none.execute();
      if (step == 1) (void)none.createURLString();
      // The library throws plain text, not an exception class, so the handler has to take const
      // char *; a std::exception handler would let it through.
      if (step == 2) (void)none.makeRequestURLRef();
    } catch (const char *text) {
      thrown = text;
    }
    ASSERT_NE(thrown, nullptr) << step;
    EXPECT_STREQ(thrown, "Incorrect base url address");
    EXPECT_EQ(none.getStatus(), QK_REQUEST_BAD_BASE_URL);
    char *s = none.getStatusString();
    EXPECT_STREQ(s, "Incorrect base url address");
    qkFree(s);
  }
  EXPECT_EQ(none.getResponse(), nullptr);
}

TEST(QKHttpRequestURL, ARequestThatCannotBeMadeFailsBeforeAnythingIsSent) {
  struct Case {
    const char *host;
    CFStringRef method;
  } cases[] = {
      {"127.0.0.1:1", nullptr},            // no method set
      {"127.0.0.1:1", CFSTR("GET JUNK")},  // not a method
      {"127.0.0.1:99999", CFSTR("GET")},   // a port past 65535: not a URL
  };
  // These errors are thrown from inside execute() itself. The run loop is not turned here, so a
  // failure that arrived later as a stream event would leave thrown null and stop the test.
  for (const Case &c : cases) {
    QKHttpRequest r;
    r.setHost(c.host);
    if (c.method) r.setMethod(c.method);
    const char *thrown = nullptr;
    try {
      r.execute();
    } catch (const char *text) {
      thrown = text;
    }
    ASSERT_NE(thrown, nullptr) << c.host;
    EXPECT_STREQ(thrown, "Creating the request failed");
    EXPECT_EQ(r.getStatus(), QK_REQUEST_CREATE_FAILED);
    char *s = r.getStatusString();
    EXPECT_STREQ(s, "Creating the request failed");
    qkFree(s);
  }
}

// ---- On the wire ----

class QKHttpRequestWire : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one gets its own server with an
  // empty list of requests.
  Server server{[](const Request &) { return answer(200, "OK", "fine"); }};
};

TEST_F(QKHttpRequestWire, FixedFieldsGoOutInOrderAndDataOnlyWithItsLength) {
  // line is the expected request line and fields the expected field names in order. Empty data
  // still counts as data: the PUT row with "" expects a Content-Length of "0", while the POST row
  // with null data expects no such field.
  struct Case {
    const char *method, *path, *data;
    const char *line;
    std::vector<std::string> fields;
  } cases[] = {
      {"GET", nullptr, nullptr, "GET / HTTP/1.1", {"Host", "User-Agent", "Accept"}},
      {"GET",
       nullptr,
       "a=1",
       "GET /?a=1 HTTP/1.1",
       {"Host", "User-Agent", "Accept", "Content-Length"}},
      {"GET",
       "p/q",
       "a=1&b=x",
       "GET /p/q?a=1&b=x HTTP/1.1",
       {"Host", "User-Agent", "Accept", "Content-Length"}},
      {"POST",
       "form",
       "name=value",
       "POST /form HTTP/1.1",
       {"Host", "User-Agent", "Accept", "Content-Type", "Content-Length"}},
      {"POST",
       "form",
       nullptr,
       "POST /form HTTP/1.1",
       {"Host", "User-Agent", "Accept", "Content-Type"}},
      {"PUT", "f", "", "PUT /f HTTP/1.1", {"Host", "User-Agent", "Accept", "Content-Length"}},
  };
  // Three ways of starting are covered: rows with data pass everything to the execute() overload,
  // rows with just a path use setPath() first, and the row with neither calls execute() on the
  // bare host.
  for (const Case &c : cases) {
    CFStringRef m = CFStringCreateWithCString(nullptr, c.method, kCFStringEncodingUTF8);
    TestRequest r(server.base(), m);
    CFRelease(m);
    if (c.data)
      r.execute(c.path, c.data, strlen(c.data));
    else if (c.path)
      r.setPath(c.path);
    // Rows with data were already started above. Without this condition they would be started a
    // second time, closing the first run and dropping its data from what is checked.
    if (!c.data) r.execute();
    r.wait();
    EXPECT_EQ(r.body(), "fine") << c.line;
    // This must be an ASSERT, since back() on an empty list is undefined. The last entry belongs
    // to this row because the request was waited for before the next one starts.
    ASSERT_FALSE(server.requests().empty()) << c.line << ": nothing reached the server";
    Request got = server.requests().back();
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.fieldNames(), c.fields) << c.line;
    EXPECT_EQ(got.field("User-Agent"), "Generic/1.0 (Mac_PowerPC)");
    EXPECT_EQ(got.field("Accept"), "text/html");
    // The body is checked for GET too: its data travels twice, once in the query of the request
    // line and once as the body.
    EXPECT_EQ(got.body, c.data ? c.data : "") << c.line;
    if (c.data) {
      EXPECT_EQ(got.field("Content-Length"), std::to_string(strlen(c.data)));
    }
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(got.field("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

// What the server reads for paths and data holding escapes, stray "%", "#" and the other
// characters that mean something in a query: each arrives as written, and the body of a GET
// is the data's bytes unchanged.
TEST_F(QKHttpRequestWire, EscapesInPathsAndDataReachTheServerAsWritten) {
  // target is the path and query as they stand in the request line. A "%" followed by two hex
  // digits is kept and another "%" becomes "%25": in "q=5%&r=%zz&s=%a" none of the three starts an
  // escape, which gives "q=5%25&r=%25zz&s=%25a".
  struct Case {
    const char *path, *data, *target;
  } cases[] = {
      {"a%20b", nullptr, "/a%20b"},
      {"a b/c%2Fd", nullptr, "/a%20b/c%2Fd"},
      {"100%", nullptr, "/100%25"},
      {"p", "q=a%26b", "/p?q=a%26b"},
      {"p", "q=a%3Db%2Bc%3F%23", "/p?q=a%3Db%2Bc%3F%23"},
      {"p", "q=a#b&c=d", "/p?q=a%23b&c=d"},
      {"p", "q=5%&r=%zz&s=%a", "/p?q=5%25&r=%25zz&s=%25a"},
      {"p", "q=caf\xC3\xA9 ok", "/p?q=caf%C3%A9%20ok"},
  };
  for (const Case &c : cases) {
    TestRequest r(server.base(), "GET");
    r.setPath(c.path);
    if (c.data) r.setData(c.data, strlen(c.data));
    r.execute();
    r.wait();
    ASSERT_FALSE(server.requests().empty()) << c.target;
    Request got = server.requests().back();
    EXPECT_EQ(got.line, std::string("GET ") + c.target + " HTTP/1.1");
    // Escaping touches the URL alone. For "q=a#b&c=d" the request line holds "%23" while the body
    // still holds the "#".
    EXPECT_EQ(got.body, c.data ? c.data : "") << c.target;
  }
}

// ---- How answers end ----

TEST(QKHttpRequestAnswer, FinishedOrFailedWithTheBytesThatCame) {
  const std::string big = patternBytes(10u << 20, 11);
  // Two chunks of 4 and 5 bytes and then the zero chunk that ends the body. The response must be
  // the 9 decoded bytes "Wikipedia", without the chunk sizes or line ends.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  // The handler holds big and chunked by reference, so both are declared before the server and
  // outlive it. A path that matches no test below, such as "/cut", falls through to the broken
  // answer at the end.
  Server server([&](const Request &q) {
    const std::string &l = q.line;
    if (l.find("/big") != std::string::npos) return answer(200, "OK", big);
    if (l.find("/chunked") != std::string::npos) return qkhttptest::raw(chunked);
    if (l.find("/empty") != std::string::npos) return answer(200, "OK", "");
    if (l.find("/missing") != std::string::npos) return answer(404, "Not Found", "no such page");
    // The connection ends inside a header field, so the head is never complete and no body byte
    // exists to keep.
    if (l.find("/head-cut") != std::string::npos) return qkhttptest::raw("HTTP/1.1 200 OK\r\nX-");
    Reply cut = answer(200, "OK", std::string(50000, 'c'));
    // The last 30000 bytes are held back from a body of 50000, so 20000 body bytes get through.
    // They must stay readable although the request fails, which is what cutBytes checks.
    cut.cutAfter = cut.bytes.size() - 30000;  // the connection breaks mid-body
    return cut;
  });
  const std::string cutBytes(20000, 'c');
  struct Case {
    const char *path;
    QKRequestStatusCodes status;
    const char *text;
    const std::string *want;  // nullptr: no response at all
  } cases[] = {
      {"big", QK_REQUEST_OK, "OK", &big},
      {"chunked", QK_REQUEST_OK, "OK", nullptr},
      {"empty", QK_REQUEST_OK, "OK", nullptr},
      {"missing", QK_REQUEST_OK, "OK", nullptr},
      {"cut", QK_REQUEST_READ_FAILED, "Error reading from the stream", &cutBytes},
      {"head-cut", QK_REQUEST_READ_FAILED, "Error reading from the stream", nullptr},
  };
  const std::string wiki = "Wikipedia", page = "no such page";
  // The table was filled before these strings existed, so two rows get their expected body here by
  // index: 1 is "chunked" and 3 is "missing". Moving rows means changing these numbers.
  cases[1].want = &wiki;
  // The 404 row expects QK_REQUEST_OK and the page's text: the request status tells whether the
  // exchange completed, not which HTTP code the server chose.
  cases[3].want = &page;
  for (const Case &c : cases) {
    TestRequest r(server.base(), CFSTR("GET"));
    r.setPath(c.path);
    r.execute();
    // No event has been handled yet, so this is the status execute() leaves after a good start. An
    // OK at this point says nothing about how the answer will end.
    EXPECT_EQ(r.getStatus(), QK_REQUEST_OK);
    EXPECT_EQ(r.statusText(), "OK");
    r.wait();
    EXPECT_FALSE(r.running()) << c.path << ": closed at the end";
    EXPECT_EQ(r.getStatus(), c.status) << c.path;
    EXPECT_EQ(r.statusText(), c.text) << c.path;
    // A value no row can produce, so the check for 0 below proves that the length is written even
    // when the result is null.
    unsigned int len = 12345;
    // This overload returns a separate copy that the caller frees with qkFree; getResponse()
    // without an argument gives the request's own buffer, which is not freed here.
    unsigned char *copy = r.getResponse(&len);
    if (!c.want) {
      // A complete answer without a body ends like one that never came: null and length 0. The
      // status is what separates "empty" from "head-cut".
      EXPECT_EQ(r.getResponse(), nullptr) << c.path;
      EXPECT_EQ(copy, nullptr) << c.path;
      EXPECT_EQ(len, 0u);
      continue;
    }
    ASSERT_NE(copy, nullptr) << c.path;
    EXPECT_EQ(len, c.want->size()) << c.path;
    // Compared inside EXPECT_TRUE so that a mismatch in the 10 MiB body does not print both
    // strings.
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(copy), len) == *c.want) << c.path;
    EXPECT_EQ(copy[len], 0) << "a NUL follows the bytes";
    qkFree(copy);
  }
}

TEST(QKHttpRequestAnswer, ARefusedPortFailsAndANeverAnsweringServerGivesNoEvent) {
  qkhttptest::RefusingPort idle;
  ASSERT_NE(idle.port(), 0);
  TestRequest refused(idle.hostAndPort(), CFSTR("GET"));
  // A refused connection is not thrown by execute(). It becomes known while the run loop runs, as
  // the same read failure that a broken answer gives.
  refused.execute();
  refused.wait();
  EXPECT_EQ(refused.getStatus(), QK_REQUEST_READ_FAILED);
  EXPECT_EQ(refused.statusText(), "Error reading from the stream");
  EXPECT_EQ(refused.getResponse(), nullptr);

  Server silent([](const Request &) {
    Reply r;
    r.hang = true;
    return r;
  });
  TestRequest waiting(silent.base(), CFSTR("GET"));
  waiting.execute();
  // The request reaches the server first, so the bounded wait then shows a request that waits
  // for an answer, not one that has not gone out yet.
  EXPECT_TRUE(qktest::runLoopUntil([&] { return silent.requests().size() == 1; }));
  waiting.wait(0.5);  // the test's bound; the request has none
  EXPECT_TRUE(waiting.running());
  EXPECT_EQ(waiting.getStatus(), QK_REQUEST_OK);
  EXPECT_EQ(waiting.getResponse(), nullptr);
  waiting.close();
  EXPECT_FALSE(waiting.running());
  silent.stop();
}

// A response past what an unsigned int counts: getResponse(&length) says so (NULL with
// QK_RESPONSE_TOO_LARGE), which no empty answer gives, and the buffer keeps every byte. The
// 4.3 GB response is address space that is never touched, so the test costs no memory.
TEST(QKHttpRequestAnswer, AResponsePastFourGiBIsToldApartFromNoBytes) {
  // 4294967296 + 314572800 = 4609540096 bytes, past the 4294967295 that a 32-bit unsigned int can
  // hold.
  const size_t kHuge = (4ull << 30) + (300ull << 20);
  void *space = mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  // Puts a ready-made response into the base class without any transfer. kCFAllocatorNull keeps
  // CFData from freeing the mapped bytes, which stay the test's to unmap. The object is really an
  // immutable CFData behind a cast, so nothing may append to it.
  struct Huge : QKHttpRequest {
    explicit Huge(void *bytes, size_t n) {
      response = (CFMutableDataRef)CFDataCreateWithBytesNoCopy(
          nullptr, static_cast<const UInt8 *>(bytes), static_cast<CFIndex>(n), kCFAllocatorNull);
    }
  };
  // The second size is 4294967295, the largest 32-bit value. It would fit the length, yet it must
  // be reported as too large as well.
  for (size_t size : {kHuge, size_t{0xFFFFFFFFull}}) {
    Huge r(space, size);
    unsigned int length = 7;
    EXPECT_EQ(r.getResponse(&length), nullptr) << size;
    EXPECT_EQ(length, QK_RESPONSE_TOO_LARGE) << size;
    EXPECT_EQ(static_cast<size_t>(CFDataGetLength(r.getResponse())), size);
  }
  // Each Huge object is gone at the end of its pass, so no CFData points into the mapping when it
  // is removed.
  munmap(space, kHuge);
}

// ---- Lifecycle ----

TEST(QKHttpRequestLifecycle, FreshClosedAndCopiedObjects) {
  QKHttpRequest fresh;
  EXPECT_EQ(fresh.getStatus(), QK_REQUEST_OK);
  EXPECT_EQ(fresh.getStatusString(), nullptr) << "no status text before execute";
  EXPECT_EQ(fresh.getStatusStringRef(), nullptr);
  EXPECT_EQ(fresh.getHost(), nullptr) << "never set";
  EXPECT_EQ(fresh.getPath(), nullptr) << "never set";
  EXPECT_EQ(fresh.getMethod(), nullptr);
  EXPECT_EQ(fresh.getData(), nullptr);
  unsigned int len = 7;
  EXPECT_EQ(fresh.getResponse(&len), nullptr);
  EXPECT_EQ(len, 0u);
  // Closing a request that was never started, and closing it again, must both do nothing harmful.
  fresh.close();
  fresh.close();

  QKHttpRequest r("host", CFSTR("GET"));
  char *h = r.getHost();
  EXPECT_STREQ(h, "host");
  qkFree(h);
  r.setHost("other");
  r.setPath("p");
  h = r.getHost();
  char *p = r.getPath();
  EXPECT_STREQ(h, "other");
  EXPECT_STREQ(p, "p");
  qkFree(h);
  qkFree(p);
  r.setStatus(static_cast<QKRequestStatusCodes>(7 * 1024));  // the set of codes is open
  EXPECT_EQ(r.getStatus(), 7 * 1024);
  EXPECT_EQ(r.getStatusStringRef(), nullptr) << "setStatus leaves the text alone";

  const char *thrown = nullptr;
  try {
    QKHttpRequest copy(r);
  } catch (const char *text) {
    thrown = text;
  }
  EXPECT_STREQ(thrown, "Not supported");
  // Cleared so that the text left by the copy constructor cannot satisfy the check on assignment.
  thrown = nullptr;
  try {
    fresh = r;
  } catch (const char *text) {
    thrown = text;
  }
  EXPECT_STREQ(thrown, "Not supported");
}

// The method as text, as a C++ caller writes it, is the method (not a string object's address).
TEST(QKHttpRequestLifecycle, AMethodGivenAsTextIsTheMethod) {
  Server server([](const Request &q) { return answer(200, "OK", q.line); });
  QKHttpRequest r(server.base().c_str(), "PUT");
  // CFEqual must not be given NULL, so a missing method has to stop the test before the next line.
  ASSERT_NE(r.getMethod(), nullptr);
  EXPECT_TRUE(CFEqual(r.getMethod(), CFSTR("PUT")));
  r.setData("x", 1);
  EXPECT_EQ(r.executeAndWait(30), QK_REQUEST_OK);
  // The finished request is used again with just its method changed, so host and settings must
  // survive the end of a run.
  r.setMethod("DELETE");
  EXPECT_EQ(r.executeAndWait(30), QK_REQUEST_OK);
  std::vector<Request> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line, "PUT / HTTP/1.1");
  EXPECT_EQ(got[1].line, "DELETE / HTTP/1.1");
}

// executeAndWait: the run loop runs until the request ends, or the limit passes and closes it.
TEST(QKHttpRequestLifecycle, ExecuteAndWaitEndsWithTheRequestOrTheTimeLimit) {
  Server server([](const Request &q) {
    if (q.line.find("/silent") != std::string::npos) {
      Reply r;
      r.hang = true;
      return r;
    }
    return answer(200, "OK", "the page");
  });
  qkhttptest::RefusingPort idle;
  ASSERT_NE(idle.port(), 0);
  // One row for each way executeAndWait() can end: a full answer, a failed connection, and a limit
  // that passes. An empty body here means there was no response, since body() maps null to "".
  struct Case {
    std::string base;
    const char *path;
    double seconds;
    QKRequestStatusCodes status;
    const char *text, *body;
  } cases[] = {
      {server.base(), "page", 30, QK_REQUEST_OK, "OK", "the page"},
      {idle.hostAndPort(), "page", 30, QK_REQUEST_READ_FAILED, "Error reading from the stream", ""},
      {server.base(), "silent", 0.3, QK_REQUEST_TIMED_OUT, "No answer within the time limit", ""},
  };
  for (const Case &c : cases) {
    TestRequest r(c.base, "GET");
    r.setPath(c.path);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.executeAndWait(c.seconds), c.status) << c.path;
    // The first two rows allow 30 s, so a call that sat out its limit instead of returning when
    // the request ended would break this bound of 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.path;
    EXPECT_FALSE(r.running()) << c.path;
    EXPECT_EQ(r.getStatus(), c.status);
    EXPECT_EQ(r.statusText(), c.text);
    EXPECT_EQ(r.body(), c.body);
  }
  server.stop();
}

TEST(QKHttpRequestLifecycle, ASecondExecuteStartsOverAndDropsTheOldAnswer) {
  // Both "/second" and "/third" get the answer "second"; "/slow" is held without an answer so that
  // a request can be caught while it runs.
  Server server([](const Request &q) {
    if (q.line.find("/first") != std::string::npos) return answer(200, "OK", "first answer");
    if (q.line.find("/slow") != std::string::npos) {
      Reply r;
      r.hang = true;
      return r;
    }
    return answer(200, "OK", "second");
  });
  TestRequest r(server.base(), CFSTR("GET"));
  r.setPath("first");
  r.execute();
  r.wait();
  EXPECT_EQ(r.body(), "first answer");
  r.setPath("second");
  r.execute();
  r.wait();
  EXPECT_EQ(r.body(), "second") << "the earlier response is not kept or appended to";

  // execute() while one is still running: the running one is closed first, so its stream
  // and events do not linger (the sanitizer build sees a stream left behind).
  r.setPath("slow");
  r.execute();
  // The count of 3 is "first", "second" and "slow". Waiting for it makes sure the next execute()
  // interrupts a request that is really under way.
  EXPECT_TRUE(qktest::runLoopUntil([&] { return server.requests().size() == 3; }))
      << "the slow request did not reach the server";
  EXPECT_TRUE(r.running());
  r.setPath("third");
  r.execute();
  r.wait();
  EXPECT_EQ(r.body(), "second");
  EXPECT_EQ(r.getStatus(), QK_REQUEST_OK);
  server.stop();
}

// ---- Peers: Python's file server, https ----

using qktest::ScopedTempDir;

TEST(QKHttpRequestPeers, PythonFileServerDownloadsAreByteExact) {
  // system() gives 0 just when python3 starts and can import the module; anything else skips the
  // test rather than failing it.
  if (system("python3 -c 'import http.server' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 is not available";
  ScopedTempDir dir("http");
  ASSERT_FALSE(dir.path().empty());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.bin", "x"},
      {"big.bin", patternBytes(3u << 20, 21)},
      {"with space.txt", "spaces in the path are escaped"},
      {"caf\xC3\xA9.txt", "non-ASCII names go as UTF-8 escapes"},
  };
  for (auto &f : files) qktest::writeFile(dir.file(f.first), f.second);
  // Declared after dir, so the server is destroyed before the directory it serves. The files are
  // written before it starts.
  PythonServer py(dir.path());
  ASSERT_GT(py.port(), 0);
  for (auto &f : files) {
    TestRequest r("127.0.0.1:" + std::to_string(py.port()), CFSTR("GET"));
    r.setPath(f.first.c_str());
    r.execute();
    r.wait();
    EXPECT_EQ(r.getStatus(), QK_REQUEST_OK) << f.first;
    // The size is compared on its own first, because it prints usefully on failure while the
    // content check below reports no bytes.
    EXPECT_EQ(r.body().size(), f.second.size()) << f.first;
    EXPECT_TRUE(r.body() == f.second) << f.first;
  }
}

bool makeCertificates(const ScopedTempDir &d) { return qkhttptest::makeCertificates(d.path()); }

TEST(QKHttpRequestPeers, HttpsIsVerifiedAgainstTheTrustedCA) {
  if (system("python3 -c 'import ssl' >/dev/null 2>&1") != 0 ||
      system("openssl version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with ssl or the openssl tool is not available";
  ScopedTempDir dir("http");
  ASSERT_TRUE(makeCertificates(dir));
  qktest::writeFile(dir.file("page.html"), "secret page");
  PythonServer good(dir.path(), dir.path() + "/ip.pem", dir.path() + "/ip.key");
  PythonServer wrongName(dir.path(), dir.path() + "/name.pem", dir.path() + "/name.key");
  ASSERT_GT(good.port(), 0);
  ASSERT_GT(wrongName.port(), 0);
  struct Case {
    int port;
    bool trustCA;
    QKRequestStatusCodes status;
    const char *body;
  } cases[] = {
      {good.port(), true, QK_REQUEST_OK, "secret page"},
      {good.port(), false, QK_REQUEST_READ_FAILED, ""},      // the system store lacks the CA
      {wrongName.port(), true, QK_REQUEST_READ_FAILED, ""},  // a certificate for another host
  };
  const std::string ca = dir.path() + "/ca.pem";
  for (const Case &c : cases) {
    // With false as second argument the setting is for the whole process, so each row sets it anew
    // before execute(). The last row trusts the CA again, which leaves the wrong host name as the
    // reason for its failure.
    QKPlatformSetHTTPCAFile(c.trustCA ? ca.c_str() : nullptr, false);
    TestRequest r("https://127.0.0.1:" + std::to_string(c.port), CFSTR("GET"));
    r.setPath("page.html");
    r.execute();
    r.wait();
    EXPECT_EQ(r.getStatus(), c.status) << c.port << " trusted " << c.trustCA;
    EXPECT_EQ(r.body(), c.body) << c.port << " trusted " << c.trustCA;
  }
  // Process-wide state outlives the loop. The thread checks below start from the system's store,
  // and without this the other thread would inherit the CA.
  QKPlatformSetHTTPCAFile(nullptr, false);

  // A thread's own setting wins over the process's, and NULL gives the thread the process's
  // again; other threads keep the process's.
  auto fetch = [&] {
    TestRequest r("https://127.0.0.1:" + std::to_string(good.port()), CFSTR("GET"));
    r.setPath("page.html");
    r.execute();
    r.wait();
    return r.getStatus();
  };
  QKPlatformSetHTTPCAFile(ca.c_str(), true);
  EXPECT_EQ(fetch(), QK_REQUEST_OK) << "the thread trusts the CA";
  // Starts as OK, the opposite of what is expected, so the check passes only if the thread stored
  // its result. join() comes before the read, so the two threads do not race on it.
  QKRequestStatusCodes other = QK_REQUEST_OK;
  std::thread([&] { other = fetch(); }).join();
  EXPECT_EQ(other, QK_REQUEST_READ_FAILED) << "another thread does not";
  const std::string missing = dir.path() + "/none.pem";
  // The process now trusts the right CA while the thread names a file that does not exist. The
  // failure that follows shows there is no fallback from an unreadable thread setting to the
  // process's.
  QKPlatformSetHTTPCAFile(ca.c_str(), false);
  QKPlatformSetHTTPCAFile(missing.c_str(), true);
  EXPECT_EQ(fetch(), QK_REQUEST_READ_FAILED) << "the thread's file, which cannot be read";
  QKPlatformSetHTTPCAFile(nullptr, true);
  EXPECT_EQ(fetch(), QK_REQUEST_OK) << "back to the process's";
  QKPlatformSetHTTPCAFile(nullptr, false);
  EXPECT_EQ(fetch(), QK_REQUEST_READ_FAILED) << "back to the system's store";
}

// ---- Many at once ----

std::string bodyFor(int i) { return patternBytes(30000 + static_cast<size_t>(i) * 97, i); }

// Reads the number after "/n" and answers with that number's body. For "GET /n42 HTTP/1.1" atoi
// starts at "42" and stops at the space, giving a body of 30000 + 42 * 97 = 34074 bytes. Lengths
// differ between numbers, so swapped answers show up. A line without "/n" must not reach this
// handler.
Server::Handler numberedBodies() {
  return [](const Request &q) {
    size_t slash = q.line.find("/n");
    int i = atoi(q.line.c_str() + slash + 2);
    return answer(200, "OK", bodyFor(i));
  };
}

TEST(QKHttpRequestConcurrency, AHundredRequestsAtOnceOnOneRunLoop) {
  Server server(numberedBodies());
  // Requests cannot be copied, and they are held by pointer so that their addresses stay the same
  // while the vector grows with streams already running.
  std::vector<std::unique_ptr<TestRequest>> requests;
  for (int i = 0; i < 100; ++i) {
    requests.emplace_back(new TestRequest(server.base(), CFSTR("GET")));
    requests.back()->setPath(("n" + std::to_string(i)).c_str());
    requests.back()->execute();
  }
  // One limit of 60 s is shared by the whole batch, not 60 s per request.
  double end = CFAbsoluteTimeGetCurrent() + 60;
  auto anyRunning = [&] {
    for (auto &r : requests)
      if (r->running()) return true;
    return false;
  };
  while (anyRunning() && CFAbsoluteTimeGetCurrent() < end)
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
  for (int i = 0; i < 100; ++i) {
    // A request still waiting at the deadline also has status OK, so it is the body comparison
    // that catches one that did not finish.
    EXPECT_EQ(requests[i]->getStatus(), QK_REQUEST_OK) << i;
    EXPECT_TRUE(requests[i]->body() == bodyFor(i)) << i;
  }
  // Exactly 100 arrivals also rules out a request being sent twice.
  EXPECT_EQ(server.requests().size(), 100u);
}

TEST(QKHttpRequestConcurrency, EightThreadsEachWithItsOwnRunLoop) {
  Server server(numberedBodies());
  const int kThreads = 8, kEach = 6;
  // Each thread writes just its own element, so no lock is needed, and the main thread reads them
  // after join(). A vector<bool> would not do, as its elements share bytes.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      // Half of them at once, the other half one after another, on this thread's loop.
      std::vector<std::unique_ptr<TestRequest>> batch;
      for (int k = 0; k < kEach; ++k) {
        // Gives 48 distinct numbers: thread 0 takes 0 to 5 and thread 7 takes 42 to 47, so an
        // answer delivered to the wrong thread cannot match.
        int i = t * kEach + k;
        batch.emplace_back(new TestRequest(server.base(), CFSTR("GET")));
        batch.back()->setPath(("n" + std::to_string(i)).c_str());
        batch.back()->execute();
        // With k odd the thread waits here, which also moves the request started just before it
        // forward, as both are on the same run loop.
        if (k % 2) batch.back()->wait();
      }
      // Returns at once for requests already done. The rest must finish on this thread, whose run
      // loop carries their events, before the batch is destroyed.
      for (auto &r : batch) r->wait();
      for (int k = 0; k < kEach; ++k)
        if (batch[k]->getStatus() == QK_REQUEST_OK && batch[k]->body() == bodyFor(t * kEach + k))
          ++good[t];
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
}

}  // namespace
