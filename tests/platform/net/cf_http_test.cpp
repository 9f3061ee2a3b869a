// cf_http_test.cpp: HTTP messages and the HTTP read stream against a server the test starts on
// 127.0.0.1: what goes on the wire (request line, fields in order, body), bodies read in any
// sizes, chunked answers, error pages and redirects read as bodies, the failures and their
// error domains, a reader that falls behind (the transfer pauses), reads that wait, and close
// in the middle of a transfer.
#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <qkcore/platform/CFNetwork.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFURL.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/open_descriptors.h"
#include "common/run_loop_wait.h"
#include "common/scoped_temp_dir.h"

namespace {

using qkhttptest::answer;
using qkhttptest::patternBytes;
using qkhttptest::Reply;
using qkhttptest::Request;
using qkhttptest::Server;

CFStringRef str(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

std::string text(CFStringRef s) {
  if (!s) return "(null)";
  char buf[1024];
  CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8);
  return buf;
}

CFHTTPMessageRef request(const std::string &method, const std::string &url) {
  CFStringRef m = str(method), u = str(url);
  CFURLRef url_ = CFURLCreateWithString(nullptr, u, nullptr);
  CFHTTPMessageRef msg =
      url_ ? CFHTTPMessageCreateRequest(nullptr, m, url_, kCFHTTPVersion1_1) : nullptr;
  CFRelease(m);
  CFRelease(u);
  if (url_) CFRelease(url_);
  return msg;
}

void setField(CFHTTPMessageRef msg, const std::string &name, const std::string &value) {
  CFStringRef n = str(name), v = str(value);
  CFHTTPMessageSetHeaderField(msg, n, v);
  CFRelease(n);
  CFRelease(v);
}

std::string field(CFHTTPMessageRef msg, const std::string &name) {
  CFStringRef n = str(name);
  CFStringRef v = CFHTTPMessageCopyHeaderFieldValue(msg, n);
  CFRelease(n);
  std::string out = v ? text(v) : "(none)";
  if (v) CFRelease(v);
  return out;
}

// A client of one stream on the current run loop: reads readSize bytes per has-bytes event
// (0: never reads), keeps the events and bytes, and stops the loop at the end or an error.
struct Client {
  std::vector<CFStreamEventType> events;
  std::string body;
  CFIndex readSize = 2048;
  bool finished = false;
  CFStreamError error{0, 0};

  static void callback(CFReadStreamRef s, CFStreamEventType type, void *info) {
    Client *c = static_cast<Client *>(info);
    c->events.push_back(type);
    if (type == kCFStreamEventHasBytesAvailable && c->readSize > 0) {
      std::vector<UInt8> buf(static_cast<size_t>(c->readSize));
      CFIndex n = CFReadStreamRead(s, buf.data(), c->readSize);
      if (n > 0) c->body.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    }
    if (type == kCFStreamEventEndEncountered || type == kCFStreamEventErrorOccurred) {
      c->finished = true;
      c->error = CFReadStreamGetError(s);
    }
  }
  void attach(CFReadStreamRef s) {
    CFStreamClientContext ctx{0, this, nullptr, nullptr, nullptr};
    CFReadStreamSetClient(s, 0x1F, &Client::callback, &ctx);
    CFReadStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
  }
  // Runs the loop until the stream finished or seconds passed.
  void run(double seconds) {
    double end = CFAbsoluteTimeGetCurrent() + seconds;
    while (!finished && CFAbsoluteTimeGetCurrent() < end)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
  }
  bool saw(CFStreamEventType t) const {
    for (auto e : events)
      if (e == t) return true;
    return false;
  }
};

struct Result {
  std::string body;
  bool ended = false;
  CFStreamError error{0, 0};
  CFIndex status = 0;
  std::vector<CFStreamEventType> events;
};

// Performs msg on the run loop, reading readSize bytes per event.
Result perform(CFHTTPMessageRef msg, CFIndex readSize = 2048, double seconds = 20) {
  Result r;
  CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, msg);
  if (!s) return r;
  Client c;
  c.readSize = readSize;
  c.attach(s);
  if (CFReadStreamOpen(s)) c.run(seconds);
  r.body = c.body;
  r.ended = c.saw(kCFStreamEventEndEncountered);
  r.error = c.error;
  r.events = c.events;
  CFHTTPMessageRef resp =
      (CFHTTPMessageRef)CFReadStreamCopyProperty(s, kCFStreamPropertyHTTPResponseHeader);
  if (resp) {
    r.status = CFHTTPMessageGetResponseStatusCode(resp);
    CFRelease(resp);
  }
  CFReadStreamClose(s);
  CFRelease(s);
  return r;
}

// ---- Messages ----

TEST(CFHTTPMessage, FieldsKeepTheOrderOfFirstSettingAndCompareWithoutCase) {
  CFHTTPMessageRef m = request("POST", "http://127.0.0.1/x");
  ASSERT_TRUE(m);
  EXPECT_TRUE(CFHTTPMessageIsRequest(m));
  setField(m, "User-Agent", "a");
  setField(m, "Accept", "text/html");
  setField(m, "user-agent", "b");  // replaces in place
  EXPECT_EQ(field(m, "USER-AGENT"), "b");
  CFHTTPMessageSetHeaderField(m, CFSTR("Accept"), nullptr);  // removes
  EXPECT_EQ(field(m, "Accept"), "(none)");
  setField(m, "Accept", "*/*");
  CFDictionaryRef all = CFHTTPMessageCopyAllHeaderFields(m);
  EXPECT_EQ(CFDictionaryGetCount(all), 2);
  CFRelease(all);
  CFStringRef method = CFHTTPMessageCopyRequestMethod(m);
  EXPECT_EQ(text(method), "POST");
  CFRelease(method);
  EXPECT_EQ(CFHTTPMessageCopyResponseStatusLine(m), nullptr);
  CFRelease(m);
}

TEST(CFHTTPMessage, TextThatWouldReshapeTheMessageIsRefused) {
  EXPECT_EQ(request("GET\r\nX: y", "http://127.0.0.1/"), nullptr);
  EXPECT_EQ(request("GE T", "http://127.0.0.1/"), nullptr);
  EXPECT_EQ(request("", "http://127.0.0.1/"), nullptr);
  CFHTTPMessageRef m = request("GET", "http://127.0.0.1/");
  ASSERT_TRUE(m);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-A", "v\r\nInjected: 1"}, {"X-B", "v\nw"}, {"Bad Name", "v"}, {"X:C", "v"}, {"", "v"}};
  for (auto &b : bad) {
    setField(m, b.first, b.second);
    EXPECT_EQ(field(m, b.first), "(none)") << b.first;
  }
  CFDictionaryRef all = CFHTTPMessageCopyAllHeaderFields(m);
  EXPECT_EQ(CFDictionaryGetCount(all), 0);
  CFRelease(all);
  CFRelease(m);
}

TEST(CFHTTPMessage, BodyIsCopiedAndResponsesHaveAStatusLine) {
  CFHTTPMessageRef m = request("PUT", "http://127.0.0.1/");
  CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
  CFDataAppendBytes(d, reinterpret_cast<const UInt8 *>("abc"), 3);
  CFHTTPMessageSetBody(m, d);
  CFDataAppendBytes(d, reinterpret_cast<const UInt8 *>("def"), 3);  // after: not in the body
  CFDataRef body = CFHTTPMessageCopyBody(m);
  EXPECT_EQ(CFDataGetLength(body), 3);
  CFRelease(body);
  CFRelease(d);
  CFRelease(m);

  CFHTTPMessageRef r =
      CFHTTPMessageCreateResponse(nullptr, 404, CFSTR("Not Found"), kCFHTTPVersion1_1);
  CFStringRef line = CFHTTPMessageCopyResponseStatusLine(r);
  EXPECT_EQ(text(line), "HTTP/1.1 404 Not Found");
  CFRelease(line);
  EXPECT_FALSE(CFHTTPMessageIsRequest(r));
  EXPECT_EQ(CFReadStreamCreateForHTTPRequest(nullptr, r), nullptr) << "a response is no request";
  CFRelease(r);
  EXPECT_EQ(CFHTTPMessageCreateResponse(nullptr, 42, nullptr, kCFHTTPVersion1_1), nullptr);
  EXPECT_EQ(CFReadStreamCreateForHTTPRequest(nullptr, nullptr), nullptr);
}

// ---- The stream on the wire ----

TEST(CFHTTPStream, SendsTheMessageAsItIsAndDeliversOnlyTheBody) {
  Server server([](const Request &) { return answer(200, "OK", "hello body", "X-Y: z\r\n"); });
  CFHTTPMessageRef m = request("GET", server.url("/a/b?q=1"));
  setField(m, "User-Agent", "Test/1");
  setField(m, "Accept", "text/html");
  setField(m, "X-Empty", "");
  setField(m, "X-Blank", " \t");  // blanks only: an empty value, still sent
  Result r = perform(m);
  CFRelease(m);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.body, "hello body");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  Request got = server.requests()[0];
  EXPECT_EQ(got.line, "GET /a/b?q=1 HTTP/1.1");
  EXPECT_EQ(got.fieldNames(),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "X-Empty", "X-Blank"}));
  EXPECT_EQ(got.field("X-Blank"), "");
  EXPECT_EQ(got.field("Host"), server.base());
  EXPECT_EQ(got.body, "");
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front(), kCFStreamEventOpenCompleted);
  EXPECT_EQ(r.events.back(), kCFStreamEventEndEncountered);
}

TEST(CFHTTPStream, BodiesGoOutWithTheMethodAsWritten) {
  struct Case {
    const char *method;
    const char *body;        // nullptr: none
    bool contentType;        // the message names one
    const char *wantLength;  // Content-Length on the wire, nullptr: none
  } cases[] = {
      {"GET", "a=1&b=2", false, "7"},  // a GET with a body keeps its method and sends the body
      {"POST", "x=y", true, "3"},
      {"POST", nullptr, false, nullptr},  // no body: no Content-Length at all
      {"PUT", "", false, "0"},
      {"DELETE", nullptr, false, nullptr},
  };
  Server server([](const Request &) { return answer(200, "OK", "k"); });
  for (const Case &c : cases) {
    CFHTTPMessageRef m = request(c.method, server.url("/p"));
    if (c.contentType) setField(m, "Content-Type", "application/x-www-form-urlencoded");
    if (c.body) {
      CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(c.body),
                                 static_cast<CFIndex>(strlen(c.body)));
      CFHTTPMessageSetBody(m, d);
      CFRelease(d);
    }
    Result r = perform(m);
    CFRelease(m);
    EXPECT_EQ(r.body, "k") << c.method;
    Request got = server.requests().back();
    EXPECT_EQ(got.line, std::string(c.method) + " /p HTTP/1.1");
    EXPECT_EQ(got.body, c.body ? c.body : "") << c.method;
    bool has = false;
    std::string len = got.field("Content-Length", &has);
    EXPECT_EQ(has, c.wantLength != nullptr) << c.method;
    EXPECT_EQ(len, c.wantLength ? c.wantLength : "") << c.method;
    got.field("Content-Type", &has);
    EXPECT_EQ(has, c.contentType) << c.method << ": no Content-Type of libcurl's own";
    got.field("Expect", &has);
    EXPECT_FALSE(has);
  }
}

TEST(CFHTTPStream, BodiesArriveWholeInAnyReadSize) {
  const std::string big = patternBytes(3 * 1000 * 1000 + 17);
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nHello\r\n1;ext=1\r\n,\r\n7\r\n world!\r\n0\r\n\r\n";
  const std::string mid = patternBytes(100000, 2);
  Server server([&](const Request &q) {
    if (q.line.find("/chunked") != std::string::npos) return qkhttptest::raw(chunked);
    if (q.line.find("/empty") != std::string::npos) return answer(204, "No Content", "");
    if (q.line.find("/missing") != std::string::npos) return answer(404, "Not Found", "no page");
    if (q.line.find("/moved") != std::string::npos)
      return answer(302, "Found", "see other", "Location: /big\r\n");
    if (q.line.find("/mid") != std::string::npos) return answer(200, "OK", mid);
    return answer(200, "OK", big);
  });
  struct Case {
    const char *path;
    CFIndex readSize;
    const std::string &want;
    CFIndex status;
  };
  const std::string hello = "Hello, world!", none, page = "no page", moved = "see other";
  const Case cases[] = {
      {"/big", 1 << 20, big, 200},  {"/big", 2048, big, 200},    {"/mid", 7, mid, 200},
      {"/chunked", 3, hello, 200},  {"/empty", 2048, none, 204}, {"/missing", 2048, page, 404},
      {"/moved", 2048, moved, 302},
  };
  for (const Case &c : cases) {
    size_t before = server.requests().size();
    CFHTTPMessageRef m = request("GET", server.url(c.path));
    Result r = perform(m, c.readSize);
    CFRelease(m);
    EXPECT_TRUE(r.ended) << c.path;
    EXPECT_EQ(r.error.domain, 0) << c.path;
    EXPECT_EQ(r.body.size(), c.want.size()) << c.path;
    EXPECT_TRUE(r.body == c.want) << c.path << " read size " << c.readSize;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(server.requests().size(), before + 1) << c.path << ": no redirect followed";
  }
}

TEST(CFHTTPStream, HeadWithABodySendsItAndReadsNoAnswerBody) {
  // The answer announces the length a GET would have, as HEAD answers do, and sends no body.
  Server server([](const Request &) {
    return qkhttptest::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  });
  CFHTTPMessageRef m = request("HEAD", server.url("/h"));
  CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>("a=1"), 3);
  CFHTTPMessageSetBody(m, d);
  CFRelease(d);
  Result r = perform(m);
  CFRelease(m);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.error.domain, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].line, "HEAD /h HTTP/1.1");
  EXPECT_EQ(server.requests()[0].body, "a=1");
}

TEST(CFHTTPStream, AnAnswerWithTensOfThousandsOfFieldsKeepsThemAll) {
  // Close to the most fields libcurl lets through; names repeat in other capitals.
  const int kFields = 20000;
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < kFields; ++i)
    head += "F" + std::to_string(i) + ": " + (i % 2 ? "o" : "e") + "\r\n";
  head += "f7: again\r\nBad Name: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  Server server([&](const Request &) { return qkhttptest::raw(head); });
  CFHTTPMessageRef m = request("GET", server.url("/"));
  CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, m);
  CFRelease(m);
  ASSERT_TRUE(CFReadStreamOpen(s));
  UInt8 buf[16];
  std::string body;
  CFIndex n;
  while ((n = CFReadStreamRead(s, buf, sizeof buf)) > 0)
    body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  EXPECT_EQ(body, "ok");
  CFHTTPMessageRef resp =
      (CFHTTPMessageRef)CFReadStreamCopyProperty(s, kCFStreamPropertyHTTPResponseHeader);
  ASSERT_TRUE(resp);
  CFDictionaryRef all = CFHTTPMessageCopyAllHeaderFields(resp);
  EXPECT_EQ(CFDictionaryGetCount(all), kFields + 2);  // with Content-Length and Connection
  CFRelease(all);
  EXPECT_EQ(field(resp, "F7"), "again") << "a repeated name replaces the value in place";
  EXPECT_EQ(field(resp, "f19999"), "o");
  EXPECT_EQ(field(resp, "F19998"), "e");
  EXPECT_EQ(field(resp, "Bad Name"), "(none)");
  CFRelease(resp);
  CFReadStreamClose(s);
  CFRelease(s);
}

// ---- Failures ----

TEST(CFHTTPStream, FailuresGiveTheErrorEventWithTheirDomain) {
  qkhttptest::RefusingPort idle;
  ASSERT_NE(idle.port(), 0);
  const std::string refused = "http://" + idle.hostAndPort() + "/";

  const std::string partial =
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'p');
  Server server([&](const Request &q) {
    if (q.line.find("/chunk-cut") != std::string::npos) {
      Reply r = qkhttptest::raw(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n");
      return r;
    }
    if (q.line.find("/garbage") != std::string::npos)
      return qkhttptest::raw("NOT HTTP AT ALL\r\n\r\n");
    if (q.line.find("/head-cut") != std::string::npos)
      return qkhttptest::raw("HTTP/1.1 200 OK\r\nContent-Le");
    if (q.line.find("/only-1xx") != std::string::npos)
      return qkhttptest::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n");
    return qkhttptest::raw(partial);
  });
  struct Case {
    std::string url;
    CFIndex domain;
    SInt32 code;  // 0: any
    std::string bodySoFar;
  } cases[] = {
      {refused, kCFStreamErrorDomainPOSIX, ECONNREFUSED, ""},
      {"http://no-such-host.invalid/", kCFStreamErrorDomainNetDB, EAI_NONAME, ""},
      {server.url("/cut"), kCFStreamErrorDomainPOSIX, 0, std::string(5000, 'p')},
      {server.url("/chunk-cut"), kCFStreamErrorDomainPOSIX, 0, "0123456789abcdef"},
      {server.url("/garbage"), kCFStreamErrorDomainCustom, 0, ""},
      // The connection closes inside the header block: a cut-off answer, not an empty one.
      {server.url("/head-cut"), kCFStreamErrorDomainPOSIX, ECONNRESET, ""},
      {server.url("/only-1xx"), kCFStreamErrorDomainPOSIX, ECONNRESET, ""},
  };
  for (const Case &c : cases) {
    CFHTTPMessageRef m = request("GET", c.url);
    Result r = perform(m);
    CFRelease(m);
    EXPECT_FALSE(r.ended) << c.url;
    EXPECT_EQ(r.error.domain, c.domain) << c.url << " code " << r.error.error;
    if (c.code) {
      EXPECT_EQ(r.error.error, c.code) << c.url;
    }
    EXPECT_NE(r.error.error, 0) << c.url;
    EXPECT_EQ(r.body, c.bodySoFar) << c.url << ": bytes before the failure are delivered";
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back(), kCFStreamEventErrorOccurred) << c.url;
  }
}

TEST(CFHTTPStream, AServerThatNeverAnswersGivesNoEventAndCloseEndsTheTransfer) {
  Server server([](const Request &) {
    Reply r;
    r.hang = true;
    return r;
  });
  CFHTTPMessageRef m = request("GET", server.url("/"));
  CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, m);
  CFRelease(m);
  Client c;
  c.attach(s);
  ASSERT_TRUE(CFReadStreamOpen(s));
  // The request reaches the server first, so what the bounded run then shows (no answer, no
  // event) is about a transfer in flight.
  EXPECT_TRUE(qktest::runLoopUntil([&] { return server.requests().size() == 1; }))
      << "the request did not go out";
  c.run(0.5);  // the test's own bound: the stream sets none
  EXPECT_FALSE(c.finished);
  for (auto e : c.events) EXPECT_EQ(e, kCFStreamEventOpenCompleted);
  EXPECT_EQ(server.requests().size(), 1u);
  CFReadStreamClose(s);  // mid-transfer: the sanitizer build sees anything left behind
  EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusClosed);
  CFRelease(s);
  server.stop();
}

// ---- Slow readers, waiting reads, early close ----

TEST(CFHTTPStream, AReaderThatFallsBehindPausesTheTransfer) {
  const std::string big = patternBytes(48u << 20, 7);
  Server server([&](const Request &) { return answer(200, "OK", big); });
  CFHTTPMessageRef m = request("GET", server.url("/"));
  CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, m);
  CFRelease(m);
  Client c;
  c.readSize = 0;  // takes nothing for now
  c.attach(s);
  ASSERT_TRUE(CFReadStreamOpen(s));
  // The loop runs until the transfer stalls: the bytes sent stay the same for 300 ms. With the
  // pause that happens once the kernel buffers on loopback are full (a few MiB); without it
  // the whole body would be taken into the stream first, however fast the machine.
  size_t sent = 0;
  auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(qktest::runLoopUntil(
      [&] {
        const size_t now = server.bytesSent();
        if (now != sent) {
          sent = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return sent > 0 &&
               std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(300);
      },
      std::chrono::seconds(120)))
      << "the transfer never stalled; " << server.bytesSent() << " bytes sent";
  EXPECT_LT(server.bytesSent(), big.size() / 2);
  EXPECT_TRUE(CFReadStreamHasBytesAvailable(s));
  // The event it left unanswered is not repeated: the reader takes a first read itself, and
  // the events follow its reads from then on.
  UInt8 first[1000];
  CFIndex n = CFReadStreamRead(s, first, sizeof first);
  ASSERT_EQ(n, 1000);
  c.body.assign(reinterpret_cast<char *>(first), 1000);
  c.readSize = 65536;
  c.run(60);
  EXPECT_TRUE(c.saw(kCFStreamEventEndEncountered));
  EXPECT_EQ(c.body.size(), big.size());
  EXPECT_TRUE(c.body == big);
  CFReadStreamClose(s);
  CFRelease(s);
}

TEST(CFHTTPStream, ReadsWithoutARunLoopWaitForTheTransfer) {
  const std::string body = patternBytes(700000, 3);
  Server server([&](const Request &) { return answer(200, "OK", body); });
  CFHTTPMessageRef m = request("GET", server.url("/"));
  CFReadStreamRef s = CFReadStreamCreateForHTTPRequest(nullptr, m);
  CFRelease(m);
  ASSERT_TRUE(CFReadStreamOpen(s));
  std::string got;
  UInt8 buf[5000];
  CFIndex n;
  while ((n = CFReadStreamRead(s, buf, sizeof buf)) > 0)
    got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusAtEnd);
  EXPECT_TRUE(got == body);
  CFReadStreamClose(s);
  CFRelease(s);

  // A waiting read that meets a failure reports it with the transfer's own error.
  m = request("GET", "http://no-such-host.invalid/");
  s = CFReadStreamCreateForHTTPRequest(nullptr, m);
  CFRelease(m);
  ASSERT_TRUE(CFReadStreamOpen(s));
  EXPECT_EQ(CFReadStreamRead(s, buf, sizeof buf), -1);
  EXPECT_EQ(CFReadStreamGetStatus(s), kCFStreamStatusError);
  EXPECT_EQ(CFReadStreamGetError(s).domain, kCFStreamErrorDomainNetDB);
  CFRelease(s);  // released without close: the stream closes itself
}

TEST(CFHTTPStream, ClosedFromItsOwnCallbackMidBody) {
  const std::string body = patternBytes(5u << 20, 5);
  Server server([&](const Request &) { return answer(200, "OK", body); });
  struct Closer {
    CFReadStreamRef s;
    size_t got = 0;
    static void cb(CFReadStreamRef s, CFStreamEventType t, void *info) {
      Closer *c = static_cast<Closer *>(info);
      if (t != kCFStreamEventHasBytesAvailable) return;
      UInt8 buf[2048];
      CFIndex n = CFReadStreamRead(s, buf, sizeof buf);
      if (n > 0) c->got += static_cast<size_t>(n);
      if (c->got > 100000) {
        CFReadStreamClose(s);
        CFRelease(s);
        c->s = nullptr;
      }
    }
  } closer;
  CFHTTPMessageRef m = request("GET", server.url("/"));
  closer.s = CFReadStreamCreateForHTTPRequest(nullptr, m);
  CFRelease(m);
  CFStreamClientContext ctx{0, &closer, nullptr, nullptr, nullptr};
  CFReadStreamSetClient(closer.s, kCFStreamEventHasBytesAvailable, &Closer::cb, &ctx);
  CFReadStreamScheduleWithRunLoop(closer.s, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(CFReadStreamOpen(closer.s));
  EXPECT_TRUE(qktest::runLoopUntil([&] { return closer.s == nullptr; }));
  EXPECT_GT(closer.got, 100000u);
  // The loop keeps running without the stream's sockets and timer; the engine's idle close
  // of the connection is the last thing it does.
  EXPECT_TRUE(qktest::runLoopUntil([] {
    return CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false) == kCFRunLoopRunFinished;
  }));
}

// ---- What the stream decides, whatever the message or the environment says ----

// No proxy variable of the environment reaches a transfer: the proxy server sees nothing, and
// the request goes where its URL says (an https URL to a refusing port: refused directly,
// where a proxy would have been sent a CONNECT).
TEST(CFHTTPStream, ProxyVariablesOfTheEnvironmentAreIgnored) {
  Server origin([](const Request &) { return answer(200, "OK", "from the origin"); });
  Server proxy([](const Request &) { return answer(200, "OK", "from the proxy"); });
  qkhttptest::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string viaProxy = "http://" + proxy.base();
  const std::string plain = origin.url("/x"), tls = "https://" + refusing.hostAndPort() + "/";
  struct Case {
    std::vector<std::pair<const char *, std::string>> env;
    std::string url;
  } cases[] = {
      {{{"http_proxy", viaProxy}}, plain},
      {{{"ALL_PROXY", viaProxy}}, plain},
      {{{"all_proxy", viaProxy}}, plain},
      {{{"http_proxy", viaProxy}, {"NO_PROXY", "example.org"}}, plain},
      {{{"HTTPS_PROXY", viaProxy}}, tls},
      {{{"https_proxy", viaProxy}}, tls},
      {{{"ALL_PROXY", viaProxy}, {"NO_PROXY", ""}}, tls},
  };
  for (const Case &c : cases) {
    std::string names;
    for (auto &e : c.env) {
      setenv(e.first, e.second.c_str(), 1);
      names += std::string(e.first) + " ";
    }
    CFHTTPMessageRef m = request("GET", c.url);
    Result r = perform(m);
    CFRelease(m);
    for (auto &e : c.env) unsetenv(e.first);
    EXPECT_TRUE(proxy.requests().empty()) << names << proxy.requests().front().line;
    if (c.url == plain) {
      EXPECT_TRUE(r.ended) << names;
      EXPECT_EQ(r.body, "from the origin") << names;
    } else {
      EXPECT_EQ(r.error.domain, kCFStreamErrorDomainPOSIX) << names;
      EXPECT_EQ(r.error.error, ECONNREFUSED) << names;
    }
  }
}

// A message's own Content-Length or Transfer-Encoding never decides where its body ends on
// the wire: the server reads exactly the body, announced with its true length.
TEST(CFHTTPStream, TheBodysLengthIsTheStreamsToState) {
  Server server([](const Request &) { return answer(200, "OK", "fine"); });
  const std::string hidden = "a=1GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char *method;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string *body;  // nullptr: none
  } cases[] = {
      {"POST", {{"Content-Length", "3"}}, &hidden},     // would end the body before the hidden one
      {"POST", {{"content-length", "9999"}}, &hidden},  // would wait for bytes never sent
      {"PUT", {{"Transfer-Encoding", "chunked"}}, &hidden},  // would frame it in chunks
      {"POST", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}, &hidden},
      {"GET", {{"Content-Length", "5"}}, nullptr},  // no body: no length at all
      {"GET", {{"Transfer-Encoding", "chunked"}}, nullptr},
  };
  for (const Case &c : cases) {
    const std::string label = std::string(c.method) + " " + c.fields[0].first;
    CFHTTPMessageRef m = request(c.method, server.url("/upload"));
    for (auto &f : c.fields) setField(m, f.first, f.second);
    setField(m, "X-After", "kept");
    if (c.body) {
      CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(c.body->data()),
                                 static_cast<CFIndex>(c.body->size()));
      CFHTTPMessageSetBody(m, d);
      CFRelease(d);
    }
    const size_t before = server.requests().size();
    Result r = perform(m, 2048, 5);
    CFRelease(m);
    EXPECT_EQ(r.body, "fine") << label;
    std::vector<Request> got = server.requests();
    ASSERT_EQ(got.size(), before + 1) << label;
    const Request &q = got.back();
    bool hasLength = false, hasCoding = false;
    std::string length = q.field("Content-Length", &hasLength);
    q.field("Transfer-Encoding", &hasCoding);
    EXPECT_FALSE(hasCoding) << label;
    EXPECT_EQ(q.field("X-After"), "kept") << label;
    int lengths = 0;
    for (const std::string &n : q.fieldNames())
      lengths += strcasecmp(n.c_str(), "Content-Length") == 0;
    EXPECT_EQ(lengths, c.body ? 1 : 0) << label;
    if (c.body) {
      EXPECT_EQ(length, std::to_string(c.body->size())) << label;
      EXPECT_EQ(q.body, *c.body) << label;
    } else {
      EXPECT_FALSE(hasLength) << label << ": " << length;
      EXPECT_EQ(q.body, "") << label;
    }
  }
}

// Content-Length fields that disagree or hold no valid length are a framing error: the error
// event in the HTTP domain, no byte of the body; lists of one value and repeats are one length.
// (A negative or empty value libcurl refuses itself, as a weird reply: kCFStreamErrorDomainCustom.)
TEST(CFHTTPStream, ContentLengthsThatDisagreeOrOverflowFail) {
  struct Case {
    std::string fields;
    std::string body;
    bool good;
  } cases[] = {
      {"Content-Length: 5\r\nContent-Length: 10\r\n", "0123456789", false},
      {"Content-Length: 10\r\nContent-Length: 5\r\n", "0123456789", false},
      {"Content-Length: 99999999999999999999999\r\n", "0123456789", false},
      {"Content-Length: 9223372036854775808\r\n", "0123456789", false},  // 2^63
      {"Content-Length: 5, 6\r\n", "012345", false},
      {"Content-Length: 5x\r\n", "01234", false},
      {"Content-Length: 5, 5\r\n", "01234", true},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", "01234", true},
  };
  for (const Case &c : cases) {
    Server server([&](const Request &) {
      return qkhttptest::raw("HTTP/1.1 200 OK\r\n" + c.fields + "Connection: close\r\n\r\n" +
                             c.body);
    });
    CFHTTPMessageRef m = request("GET", server.url("/"));
    Result r = perform(m, 2048, 10);
    CFRelease(m);
    if (c.good) {
      EXPECT_TRUE(r.ended) << c.fields;
      EXPECT_EQ(r.body, "01234") << c.fields;
      continue;
    }
    EXPECT_FALSE(r.ended) << c.fields;
    EXPECT_EQ(r.error.domain, kCFStreamErrorDomainHTTP) << c.fields;
    EXPECT_EQ(r.error.error, kCFStreamErrorHTTPParseFailure) << c.fields;
    EXPECT_EQ(r.body, "") << c.fields;
  }
}

// Finished transfers leave their connections for reuse, at most 8, and those close soon
// after the thread's last transfer while the thread runs its run loop.
TEST(CFHTTPStream, IdleConnectionsAreCappedAndCloseAfterTheLastTransfer) {
  // Answers that keep the connection (no "Connection: close"); the server then closes its
  // end, so a connection libcurl keeps holds a descriptor here until libcurl closes it.
  Server server([](const Request &q) {
    if (q.line.find("/warm") != std::string::npos) return answer(200, "OK", "ok");
    return qkhttptest::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  CFHTTPMessageRef warm = request("GET", server.url("/warm"));
  ASSERT_EQ(perform(warm).body, "ok");  // the run loop's and the engine's own descriptors
  CFRelease(warm);
  const int baseline = qktest::openDescriptors();

  const int kTransfers = 40;
  std::vector<CFReadStreamRef> streams;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTransfers; ++i) {
    CFHTTPMessageRef m = request("GET", server.url("/keep"));
    streams.push_back(CFReadStreamCreateForHTTPRequest(nullptr, m));
    CFRelease(m);
    clients.emplace_back(new Client);
    clients.back()->attach(streams.back());
    ASSERT_TRUE(CFReadStreamOpen(streams.back()));
  }
  EXPECT_TRUE(qktest::runLoopUntil([&] {
    for (auto &c : clients)
      if (!c->finished) return false;
    return true;
  }));
  for (CFReadStreamRef s : streams) {
    CFReadStreamClose(s);
    CFRelease(s);
  }
  for (auto &c : clients) EXPECT_EQ(c->body, "ok");
  // The cache holds at most 8; under load one more may still be on its way to being closed
  // when the last transfer ends (seen once in a full parallel suite: 9 above the baseline).
  EXPECT_LE(qktest::openDescriptors(), baseline + 9) << "the cache holds at most 8";
  EXPECT_TRUE(qktest::runLoopUntil([&] { return qktest::openDescriptors() <= baseline; },
                                   std::chrono::milliseconds(10000)))
      << qktest::openDescriptors() - baseline << " descriptors still open";
}

// An application that started libcurl itself with SSLKEYLOGFILE set has libcurl's key log
// open; the library's own TLS sessions still write nothing to it.
TEST(CFHTTPStream, TlsSessionsWriteNoKeyLogEvenWhenLibcurlHasOne) {
  if (system("python3 -c 'import ssl' >/dev/null 2>&1") != 0 ||
      system("openssl version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with ssl or the openssl tool is not available";
  qktest::ScopedTempDir dir("http_keylog");
  ASSERT_TRUE(qkhttptest::makeCertificates(dir.path()));
  std::ofstream(dir.file("page")) << "over TLS";
  qkhttptest::PythonServer server(dir.path(), dir.file("ip.pem"), dir.file("ip.key"));
  ASSERT_GT(server.port(), 0);
  const std::string keyLog = dir.file("keys.log");
  setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);  // as the application would, before the library
  unsetenv("SSLKEYLOGFILE");
  QKPlatformSetHTTPCAFile(dir.file("ca.pem").c_str(), true);
  CFHTTPMessageRef m =
      request("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/page");
  Result r = perform(m);
  CFRelease(m);
  QKPlatformSetHTTPCAFile(nullptr, true);
  curl_global_cleanup();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.body, "over TLS");
  struct stat st {};
  EXPECT_TRUE(stat(keyLog.c_str(), &st) != 0 || st.st_size == 0)
      << st.st_size << " bytes of session secrets";
}

}  // namespace
