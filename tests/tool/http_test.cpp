// http_test.cpp: `qkcore http`, run as a program against a server the test starts on
// 127.0.0.1: the body on standard output, the status on standard error, the data file, the
// time-out of the run loop, the exit statuses, the stream's errors, --fail and --cacert, and
// an environment (proxies, a TLS key log) that must not matter, also to a set-user-ID copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qkhttptest::answer;
using qkhttptest::Reply;
using qkhttptest::Request;
using qkhttptest::Server;
using qktooltest::runTool;

class HttpToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty());
  }
  qktest::ScopedTempDir tmp_{"httptool", "/tmp"};  // the set-user-ID case runs as nobody here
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

const char kOk[] = "HTTP/1.1 200 OK\nstatus 0: OK\n";

TEST_F(HttpToolTest, BodyGoesToStandardOutputAndTheStatusToStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    int status;
    std::string out, err, line, body;
  } cases[] = {
      {{"http", "BASE"}, "", 0, "body of GET / HTTP/1.1", kOk, "GET / HTTP/1.1", ""},
      {{"http", "--path", "a/b", "BASE"},
       "",
       0,
       "body of GET /a/b HTTP/1.1",
       kOk,
       "GET /a/b HTTP/1.1",
       ""},
      {{"http", "--method", "POST", "--data-file", "-", "--path", "form", "BASE"},
       "k=v&x=1",
       0,
       "body of POST /form HTTP/1.1",
       kOk,
       "POST /form HTTP/1.1",
       "k=v&x=1"},
      {{"http", "--data-file", "-", "BASE"},
       "q=1",
       0,
       "body of GET /?q=1 HTTP/1.1",
       kOk,
       "GET /?q=1 HTTP/1.1",
       "q=1"},
      // An error page is an answer: its body, status 0.
      {{"http", "--path", "missing", "BASE"},
       "",
       0,
       "gone",
       "HTTP/1.1 404 Not Found\nstatus 0: OK\n",
       "GET /missing HTTP/1.1",
       ""},
  };
  for (Case &c : cases) {
    for (auto &a : c.args)
      if (a == "BASE") a = server_.base();
    auto r = runTool(dir_, c.args, c.stdinData);
    EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_EQ(server_.requests().back().line, c.line);
    EXPECT_EQ(server_.requests().back().body, c.body) << c.line;
  }
}

TEST_F(HttpToolTest, FailuresAndTimeOutsExitWithOne) {
  auto silent = runTool(dir_, {"http", "--timeout", "0.3", "--path", "silent", server_.base()});
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("status 7168: No answer within the time limit\n"), std::string::npos)
      << silent.err;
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

// Each failure says what the stream reported: its domain and code and libcurl's words, so a
// refused port, an unknown host, a certificate nobody trusts and a header block past libcurl's
// limit read differently.
TEST_F(HttpToolTest, FailuresSayWhatTheStreamReported) {
  qkhttptest::RefusingPort idle;
  ASSERT_NE(idle.port(), 0);
  Server bigHeader([](const Request &) {
    return qkhttptest::raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(300000, 'a') +
                           "\r\nContent-Length: 2\r\n\r\nok");
  });
  qktest::ScopedTempDir certs("http_tool_tls");
  const bool tls = system(
                       "python3 -c 'import ssl' >/dev/null 2>&1 && openssl version "
                       ">/dev/null 2>&1") == 0 &&
                   qkhttptest::makeCertificates(certs.path());
  std::unique_ptr<qkhttptest::PythonServer> https;
  if (tls)
    https.reset(
        new qkhttptest::PythonServer(certs.path(), certs.file("ip.pem"), certs.file("ip.key")));
  struct Case {
    std::string base, says;
  } cases[] = {
      {idle.hostAndPort(), "qkcore: POSIX error 111 (Connection refused): Failed to connect"},
      {"no-such-host.invalid", "qkcore: NetDB error "},
      {bigHeader.base(),
       "qkcore: POSIX error 12 (Cannot allocate memory): the answer's header block is too large"},
      {tls ? "https://127.0.0.1:" + std::to_string(https->port()) : "", "qkcore: SSL error 60: "},
  };
  for (const Case &c : cases) {
    if (c.base.empty()) continue;  // no TLS peer on this machine
    auto r = runTool(dir_, {"http", c.base});
    EXPECT_EQ(r.status, 1) << c.base;
    EXPECT_EQ(r.out, "") << c.base;
    EXPECT_EQ(r.err.find("status 6144: Error reading from the stream\n"), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  if (!tls) GTEST_SKIP() << "python3 with ssl or the openssl tool is not available";
  // The same server with its CA trusted: the page; a CA file that does not exist: refused.
  std::ofstream(certs.file("page")) << "over TLS";
  const std::string base = "https://127.0.0.1:" + std::to_string(https->port());
  auto trusted = runTool(dir_, {"http", "--cacert", certs.file("ca.pem"), "--path", "page", base});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "over TLS");
  auto missing = runTool(dir_, {"http", "--cacert", certs.file("none.pem"), base});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "qkcore: " + certs.file("none.pem") + ": No such file or directory\n");
}

// --fail: an answer of 400 or above is a failure whose body is not written; below 400 it
// changes nothing.
TEST_F(HttpToolTest, FailTurnsErrorAnswersIntoFailures) {
  auto missing = runTool(dir_, {"http", "--fail", "--path", "missing", server_.base()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "HTTP/1.1 404 Not Found\nstatus 0: OK\n"
            "qkcore: the server answered HTTP/1.1 404 Not Found (--fail)\n");
  auto good = runTool(dir_, {"http", "--fail", "--path", "page", server_.base()});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "body of GET /page HTTP/1.1");
}

// A body that cannot be written is the failure, in one line, as in every command.
TEST_F(HttpToolTest, OutputThatCannotBeWrittenIsTheFailure) {
  auto r = runTool(dir_, {"http", server_.base()}, "", {}, [] {
    int full = open("/dev/full", O_WRONLY);
    if (full >= 0) dup2(full, 1);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qkcore: standard output: No space left on device\n");
}

// What the environment says about proxies and TLS key logs changes nothing: the request goes
// to BASE, and no key log file appears. Run as a plain process, and (as root) as a set-user-ID
// copy of the tool run by another user, where the loader reports AT_SECURE.
class HttpToolEnvironment : public HttpToolTest {
 protected:
  struct Run {
    std::vector<std::string> args;
    std::string out;
  };
  void SetUp() override {
    HttpToolTest::SetUp();
    tls_ =
        system("python3 -c 'import ssl' >/dev/null 2>&1 && openssl version >/dev/null 2>&1") == 0 &&
        qkhttptest::makeCertificates(dir_);
    if (tls_) {
      std::ofstream(dir_ + "/page") << "over TLS";
      https_.reset(new qkhttptest::PythonServer(dir_, dir_ + "/ip.pem", dir_ + "/ip.key"));
    }
  }
  std::vector<std::string> environment() const {
    const std::string p = "http://" + proxy_.base();
    return {"http_proxy=" + p, "HTTPS_PROXY=" + p,     "https_proxy=" + p,         "ALL_PROXY=" + p,
            "all_proxy=" + p,  "NO_PROXY=example.org", "SSLKEYLOGFILE=" + keyLog()};
  }
  std::string keyLog() const { return dir_ + "/keys.log"; }
  std::vector<Run> runs() const {
    std::vector<Run> r = {
        {{"http", "--path", "plain", server_.base()}, "body of GET /plain HTTP/1.1"}};
    if (tls_)
      r.push_back({{"http", "--cacert", dir_ + "/ca.pem", "--path", "page",
                    "https://127.0.0.1:" + std::to_string(https_->port())},
                   "over TLS"});
    return r;
  }
  bool tls_ = false;
  std::unique_ptr<qkhttptest::PythonServer> https_;
  Server proxy_{[](const Request &) { return answer(200, "OK", "from the proxy"); }};
};

TEST_F(HttpToolEnvironment, ProxiesAndKeyLogsOfTheEnvironmentChangeNothing) {
  for (const Run &run : runs()) {
    auto r = runTool(dir_, run.args, "", environment());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run.out);
  }
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_NE(access(keyLog().c_str(), F_OK), 0) << "a key log was written";
  if (!tls_) GTEST_SKIP() << "python3 with ssl or the openssl tool is not available: no TLS run";
}

TEST_F(HttpToolEnvironment, ASetUserIDCopyIgnoresThemToo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID copy run by another user";
  // The copy lives in the test's folder, which the other user may enter; it runs as root.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string copy = dir_ + "/qkcore-setuid";
  ASSERT_EQ(system(("cp '" QK_TOOL_PATH "' '" + copy + "'").c_str()), 0);
  ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  for (const Run &run : runs()) {
    std::vector<std::string> args = run.args;
    auto r = runTool(dir_, args, "", environment(), [&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
      std::vector<char *> argv{const_cast<char *>(copy.c_str())};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(copy.c_str(), argv.data());
      _exit(127);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run.out);
  }
  EXPECT_TRUE(proxy_.requests().empty());
  EXPECT_NE(access(keyLog().c_str(), F_OK), 0) << "the set-user-ID copy wrote a key log";
  if (!tls_) GTEST_SKIP() << "python3 with ssl or the openssl tool is not available: no TLS run";
}

// The demo's requests do not depend on the environment either (they used to go to the proxy
// and the demo then waited for ever for connections that never came).
TEST_F(HttpToolEnvironment, TheDemoIgnoresAProxyOfTheEnvironment) {
  qkhttptest::RefusingPort refusing;
  std::vector<std::string> env = {"HOME=" + dir_,
                                  "XDG_DATA_HOME=" + dir_ + "/data",
                                  "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "XDG_CACHE_HOME=" + dir_ + "/cache",
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                  "http_proxy=http://" + refusing.hostAndPort()};
  auto r = runTool(dir_, {"demo"}, "", env);
  EXPECT_NE(r.out.find("== HTTP requests =="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("you sent: GET /search?q=run+loops HTTP/1.1"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("section 'HTTP requests' failed"), std::string::npos) << r.err;
}

}  // namespace
