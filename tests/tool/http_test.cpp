// http_test.cpp: `qkcore http`, run as a program against a server the test starts on
// 127.0.0.1: the body on standard output, the status on standard error, the data file, the
// time-out of the run loop, and the exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/http_server.h"
#include "tool/tool_runner.h"

namespace {

using qkhttptest::answer;
using qkhttptest::Reply;
using qkhttptest::Request;
using qkhttptest::Server;
using qktooltest::runTool;

// Runs the tool as a child process and checks both ends of the exchange: the exit status and
// output it leaves, and the requests the server recorded. The fixture gives each test its own
// folder and server, and the server picks its reply by looking for a path in the request line.
// Requests add up over a test, so the table-driven test reads the newest one after each run.
class HttpToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qkhttptool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The negation uses the result of system, since a cast to void alone does not quiet GCC's
  // unused-result warning. GoogleTest also calls this after a failed SetUp; dir_ is then empty and
  // rm -f ignores the empty name.
  void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
  Server server_{[](const Request &q) {
    if (q.line.find("/missing") != std::string::npos) return answer(404, "Not Found", "gone");
    if (q.line.find("/silent") != std::string::npos) {
      Reply r;
      r.hang = true;
      return r;
    }
    return answer(200, "OK", "body of " + q.line);
  }};
};

TEST_F(HttpToolTest, BodyGoesToStandardOutputAndTheStatusToStandardError) {
  // Data sent without --method is expected twice, in the request line as /?q=1 and in the body as
  // q=1; with POST it is expected in the body only.
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    int status;
    std::string out, err, line, body;
  } cases[] = {
      {{"http", "BASE"}, "", 0, "body of GET / HTTP/1.1", "status 0: OK\n", "GET / HTTP/1.1", ""},
      {{"http", "--path", "a/b", "BASE"},
       "",
       0,
       "body of GET /a/b HTTP/1.1",
       "status 0: OK\n",
       "GET /a/b HTTP/1.1",
       ""},
      {{"http", "--method", "POST", "--data-file", "-", "--path", "form", "BASE"},
       "k=v&x=1",
       0,
       "body of POST /form HTTP/1.1",
       "status 0: OK\n",
       "POST /form HTTP/1.1",
       "k=v&x=1"},
      {{"http", "--data-file", "-", "BASE"},
       "q=1",
       0,
       "body of GET /?q=1 HTTP/1.1",
       "status 0: OK\n",
       "GET /?q=1 HTTP/1.1",
       "q=1"},
      // An error page is an answer: its body, status 0.
      {{"http", "--path", "missing", "BASE"},
       "",
       0,
       "gone",
       "status 0: OK\n",
       "GET /missing HTTP/1.1",
       ""},
  };
  for (Case &c : cases) {
    // Replaces the placeholder inside the case itself, so the loop needs a non-const reference.
    for (auto &a : c.args)
      if (a == "BASE") a = server_.base();
    auto r = runTool(dir_, c.args, c.stdinData);
    EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    // Calling back() on an empty list is undefined, so this check has to stop the test. The
    // request lines of the rows all differ, so a run that sent nothing would show up as the
    // previous row's line.
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().back().line, c.line);
    EXPECT_EQ(server_.requests().back().body, c.body) << c.line;
  }
}

TEST_F(HttpToolTest, FailuresAndTimeOutsExitWithOne) {
  qkhttptest::RefusingPort idle;
  ASSERT_NE(idle.port(), 0);
  auto refused = runTool(dir_, {"http", idle.hostAndPort()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "status 6144: Error reading from the stream\n");

  // The stream status is still 0 here; the time-out alone turns the exit status into 1, so both
  // messages are looked for.
  auto silent = runTool(dir_, {"http", "--timeout", "0.3", "--path", "silent", server_.base()});
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("status 0: OK\n"), std::string::npos) << silent.err;
  EXPECT_NE(silent.err.find("qkcore: no answer within 0.3 seconds"), std::string::npos)
      << silent.err;

  auto badMethod = runTool(dir_, {"http", "--method", "BAD METHOD", server_.base()});
  EXPECT_EQ(badMethod.status, 1);
  EXPECT_NE(badMethod.err.find("status 2048: Creating the request failed"), std::string::npos)
      << badMethod.err;
}

TEST_F(HttpToolTest, UsageErrorsExitWithTwo) {
  // Covers a missing address, a zero and a non-numeric time-out, an option without its value, an
  // unknown option and a second address.
  const std::vector<std::vector<std::string>> bad = {
      {"http"},
      {"http", "--timeout", "0", "h"},
      {"http", "--timeout", "x", "h"},
      {"http", "--method"},
      {"http", "--frobnicate", "h"},
      {"http", "h1", "h2"},
  };
  for (auto &args : bad) {
    auto r = runTool(dir_, args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
