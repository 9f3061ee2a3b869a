// demo_http.cpp: the HTTP part of `qkcore demo`: a GET with a path and data and a POST, sent
// through QKHttpRequest to a small server this section starts on 127.0.0.1 (a thread that
// answers each request with what it received), then a page the server does not have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "command.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/http_request/QKHttpRequest.h"
#include "qkcore/platform/CFRunLoop.h"

namespace {

using namespace qktool;

const int kWaitMs = 10000;  // how long the server waits for each connection, and the requests

// Answers `count` requests: the request line and body are echoed back; "/missing" gets a 404.
// A connection that does not come within kWaitMs ends the server (the requests failed): it
// says so and returns, so the demo never waits for ever.
void echoServer(int listener, int count) {
  for (int i = 0; i < count; ++i) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) {
      printf("  the server saw %d of %d requests within %d s and stops waiting\n", i, count,
             kWaitMs / 1000);
      return;
    }
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    size_t headEnd;
    ssize_t n;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos &&
           (n = recv(c, buf, sizeof buf, 0)) > 0)
      in.append(buf, static_cast<size_t>(n));
    size_t lengthAt = in.find("Content-Length: ");
    size_t want =
        lengthAt == std::string::npos ? 0 : strtoul(in.c_str() + lengthAt + 16, nullptr, 10);
    while (headEnd != std::string::npos && in.size() < headEnd + 4 + want &&
           (n = recv(c, buf, sizeof buf, 0)) > 0)
      in.append(buf, static_cast<size_t>(n));
    std::string line = in.substr(0, in.find("\r\n"));
    bool missing = line.find(" /missing ") != std::string::npos;
    std::string body = missing ? "no such page\n"
                               : "you sent: " + line +
                                     (want ? "\nwith body: " + in.substr(headEnd + 4) : "") + "\n";
    std::string out = std::string(missing ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)!send(c, out.data(), out.size(), MSG_NOSIGNAL);
    close(c);
  }
}

// Sends one request and runs this thread's run loop until it is done (at most kWaitMs); a
// failure is said with its status.
bool demoRequest(const std::string &base, const char *method, const char *path, const char *data) {
  QKHttpRequest r(base.c_str(), method);
  r.setPath(path);
  if (data) r.setData(data, strlen(data));
  CFStringRef url = r.createURLString();
  char text[512] = "";
  if (url) CFStringGetCString(url, text, sizeof text, kCFStringEncodingUTF8);
  if (url) CFRelease(url);
  printf("%s %s\n", method, text);
  try {
    r.executeAndWait(kWaitMs / 1000.0);
  } catch (const char *) {
    printf("  the request could not be sent\n");
    return false;
  }
  char *status = r.getStatusString();
  unsigned int length = 0;
  unsigned char *body = r.getResponse(&length);
  printf("  status %d (%s), %u byte(s) of body:\n  %s", static_cast<int>(r.getStatus()),
         status ? status : "", length, body ? reinterpret_cast<char *>(body) : "(none)\n");
  qkFree(status);
  qkFree(body);
  return r.getStatus() == QK_REQUEST_OK;
}

int runHttpDemo(DemoContext &) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (listener >= 0) close(listener);
    return fail("cannot start the demo's server on 127.0.0.1");
  }
  const std::string base = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  printf("a server on %s answers with what it received\n", base.c_str());
  std::thread server(echoServer, listener, 3);
  bool ok = demoRequest(base, "GET", "search", "q=run+loops");
  ok = demoRequest(base, "POST", "form", "name=qkcore&lang=C%2B%2B") && ok;
  // An error page is an answer like any other: the request finishes with its body.
  ok = demoRequest(base, "GET", "missing", nullptr) && ok;
  server.join();
  close(listener);
  return ok ? kExitOk : kExitFailure;
}

QK_DEMO_SECTION(60, "HTTP requests", runHttpDemo);

}  // namespace
