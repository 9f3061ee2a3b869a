// cmd_http.cpp: `qkcore http`, one HTTP request through QKHttpRequest on the tool's run loop.
//
//   qkcore http [--method M] [--data-file F] [--path P] [--timeout S] [--cacert FILE] [--fail]
//               BASE
//
// BASE is the base address ("host:port", "http://..." or "https://..."); --path is appended
// after a "/"; --data-file gives the data ("-" is standard input), sent as the query and the
// body of a GET and as the body of other methods. The answer's body goes to standard output as
// it arrives (in bounded memory, also the bytes that came before a failure); the answer's
// status line and then the request's status code and text ("status <code>: <text>") go to
// standard error, and after a failure the stream's error (domain, code, libcurl's text). The
// request sets no time-out; --timeout S gives up after S seconds. --cacert FILE trusts the CA
// certificates of FILE instead of the system's store; --fail makes an answer of 400 or above a
// failure whose body is not written. Exit 0 only when the request finished with status 0 (and,
// under --fail, an answer below 400), 1 on any failure, 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/http_request/QKHttpRequest.h"
#include "qkcore/platform/CFHTTPStream.h"
#include "qkcore/platform/CFRunLoop.h"

namespace {

using namespace qktool;

const char kUsage[] =
    "http [--method M] [--data-file F] [--path P] [--timeout S] [--cacert FILE] [--fail] BASE";
const char kSummary[] = "send one HTTP request and print the body of the answer";
const CFIndex kChunk = 256 * 1024;  // one read per has-bytes event, written out at once

// Writes the body to standard output as it arrives instead of keeping it, and remembers what
// the stream said before the request closes it.
class ToolRequest : public QKHttpRequest {
 public:
  ToolRequest(const char *base, const char *method, bool failOnError)
      : QKHttpRequest(base, method), failOnError_(failOnError) {}

  std::string statusLine;  // the answer's, once its header was in ("HTTP/1.1 200 OK")
  long httpStatus = 0;     // its code
  CFStreamError error{0, 0};
  std::string errorText;       // libcurl's words for the failure
  bool refusedStatus = false;  // --fail and an answer of 400 or above
  int writeErrno = 0;          // standard output failed with this errno

  void handleHasBytesAvailable() override {
    if (!stream) return;
    takeHeader();
    if (refusedStatus) return;
    static UInt8 buffer[kChunk];  // one request per run of the tool
    CFIndex n = CFReadStreamRead(stream, buffer, kChunk);
    if (n < 0) {
      handleErrorOccurred();
      return;
    }
    if (n > 0 && fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
      writeErrno = errno ? errno : EIO;
      close();
    }
  }
  void handleErrorOccurred() override {
    if (stream) {
      takeHeader();
      error = CFReadStreamGetError(stream);
      CFStringRef text = static_cast<CFStringRef>(
          CFReadStreamCopyProperty(stream, kQKStreamPropertyHTTPErrorDescription));
      errorText = utf8(text);
      if (text) CFRelease(text);
    }
    QKHttpRequest::handleErrorOccurred();
  }
  void handleEndEncountered() override {
    if (stream) takeHeader();
    QKHttpRequest::handleEndEncountered();
  }

 private:
  // The answer's status line, once: an answer refused under --fail ends the request here.
  void takeHeader() {
    if (!statusLine.empty()) return;
    CFHTTPMessageRef head =
        (CFHTTPMessageRef)(CFReadStreamCopyProperty(stream, kCFStreamPropertyHTTPResponseHeader));
    if (!head) return;
    CFStringRef line = CFHTTPMessageCopyResponseStatusLine(head);
    statusLine = utf8(line);
    if (line) CFRelease(line);
    httpStatus = static_cast<long>(CFHTTPMessageGetResponseStatusCode(head));
    CFRelease(head);
    if (failOnError_ && httpStatus >= 400) {
      refusedStatus = true;
      close();
    }
  }

  bool failOnError_;
};

// "POSIX error 111 (Connection refused)", "NetDB error -2 (Name or service not known)", ...
std::string describeError(const CFStreamError &e) {
  std::string code = std::to_string(static_cast<long>(e.error));
  switch (e.domain) {
    case kCFStreamErrorDomainPOSIX:
      return "POSIX error " + code + " (" + strerror(static_cast<int>(e.error)) + ")";
    case kCFStreamErrorDomainNetDB:
      return "NetDB error " + code + " (" + gai_strerror(static_cast<int>(e.error)) + ")";
    case kCFStreamErrorDomainSSL:
      return "SSL error " + code;
    case kCFStreamErrorDomainHTTP:
      return "HTTP error " + code;
    default:
      return "error " + code + " in domain " + std::to_string(static_cast<long>(e.domain));
  }
}

int printStatus(QKHttpRequest &r) {
  char *text = r.getStatusString();
  fprintf(stderr, "status %d: %s\n", static_cast<int>(r.getStatus()), text ? text : "");
  qkFree(text);
  return r.getStatus() == QK_REQUEST_OK ? kExitOk : kExitFailure;
}

const std::vector<OptionDef> kOptions = {
    {"method", true, nullptr},  {"data-file", true, nullptr}, {"path", true, nullptr},
    {"timeout", true, nullptr}, {"cacert", true, nullptr},    {"fail", false, nullptr},
};

int runHttp(const std::vector<std::string> &args) {
  static const Command cmd = {"http", kUsage, kSummary, nullptr};
  ParsedOptions opts;
  int status = kExitOk;
  if (parseOptions(cmd, kOptions, args, opts, &status) == kParseDone) return status;
  const std::string method = opts.get("method", "GET"), dataFile = opts.get("data-file");
  const std::string path = opts.get("path"), caFile = opts.get("cacert");
  const bool hasPath = opts.has("path"), hasTimeout = opts.has("timeout");
  double timeout = 0;
  if (method.empty()) return usageError(cmd, "--method needs a method");
  if (opts.has("data-file") && dataFile.empty()) return usageError(cmd, "--data-file needs a file");
  if (opts.has("cacert") && caFile.empty()) return usageError(cmd, "--cacert needs a file");
  if (hasTimeout) {
    const std::string v = opts.get("timeout");
    char *end = nullptr;
    timeout = strtod(v.c_str(), &end);
    if (end == v.c_str() || *end || !(timeout > 0))
      return usageError(cmd, "--timeout needs a positive number of seconds");
  }
  if (opts.operands.empty()) return usageError(cmd, "no BASE address given");
  if (opts.operands.size() > 1) return usageError(cmd, "more than one BASE given");
  const std::string base = opts.operands[0];
  if (base.empty()) return usageError(cmd, "no BASE address given");

  std::string data, err;
  if (!dataFile.empty() && !readWholeFile(dataFile, data, err)) return fail(err);
  if (!caFile.empty()) {
    int fd = open(caFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(caFile + ": " + strerror(errno));
    ::close(fd);
    QKPlatformSetHTTPCAFile(caFile.c_str(), false);
  }

  ToolRequest request(base.c_str(), method.c_str(), opts.has("fail"));
  if (!request.getMethod()) return usageError(cmd, "the method is not UTF-8 text");
  if (hasPath) request.setPath(path.c_str());
  if (!dataFile.empty()) request.setData(data.data(), data.size());
  try {
    request.executeAndWait(hasTimeout ? timeout : 1e10);
  } catch (const char *) {  // the exception line is printed already
    printStatus(request);
    return kExitFailure;
  }
  if (fflush(stdout) != 0 && !request.writeErrno) request.writeErrno = errno ? errno : EIO;
  // Output that could not be written is the failure, in one line, as in every command.
  if (request.writeErrno)
    return fail(std::string("standard output: ") + strerror(request.writeErrno));
  if (!request.statusLine.empty()) fprintf(stderr, "%s\n", request.statusLine.c_str());
  int result = printStatus(request);
  if (request.getStatus() == QK_REQUEST_TIMED_OUT) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", timeout);
    return fail(std::string("no answer within ") + seconds + " seconds");
  }
  if (request.getStatus() == QK_REQUEST_READ_FAILED && request.error.domain != 0)
    return fail(describeError(request.error) +
                (request.errorText.empty() ? "" : ": " + request.errorText));
  if (result == kExitOk && request.refusedStatus)
    return fail("the server answered " + request.statusLine + " (--fail)");
  return result;
}

const char kHelp[] =
    "Sends one HTTP/1.1 request to BASE (\"host:port\", \"http://...\" or \"https://...\",\n"
    "TLS verified) and writes the body of the answer to standard output as it arrives, in\n"
    "bounded memory, also the bytes that came before a failure. Standard error gets the\n"
    "answer's status line (\"HTTP/1.1 200 OK\"), then the request's status code and text as\n"
    "\"status <code>: <text>\", and after a failure what the stream reported (its error\n"
    "domain, code and libcurl's text). Any answer, an error page included, is a success\n"
    "unless --fail is given. No environment variable (http_proxy, SSLKEYLOGFILE, ...) changes\n"
    "what the request does: it goes straight to BASE.\n"
    "\n"
    "Options:\n"
    "  --method M       the method (default GET)\n"
    "  --data-file F    the data (\"-\": standard input): the query and the body of a GET,\n"
    "                   the body of other methods\n"
    "  --path P         appended to BASE after a \"/\"; its %XX escapes are kept\n"
    "  --timeout S      give up after S seconds (the request itself sets no time-out)\n"
    "  --cacert FILE    trust the CA certificates of the PEM file FILE instead of the\n"
    "                   system's store (https)\n"
    "  --fail           an answer with status 400 or above is a failure: its body is not\n"
    "                   written and the status line is reported\n"
    "  --help           this text\n"
    "\n"
    "Examples:\n"
    "  qkcore http 127.0.0.1:8080 --path status\n"
    "  qkcore http --fail --cacert ca.pem https://127.0.0.1:8443 --path big.iso > big.iso\n"
    "  qkcore http --method POST --data-file form.txt https://example.org --timeout 10\n";

QK_TOOL_COMMAND("http", kUsage, kSummary, runHttp, kHelp);

}  // namespace
