// cmd_http.cpp: `qkcore http`, one HTTP request through QKHttpRequest on the tool's run loop.
//
//   qkcore http [--method M] [--data-file F] [--path P] [--timeout S] BASE
//
// BASE is the base address ("host:port", "http://..." or "https://..."); --path is appended
// after a "/"; --data-file gives the data ("-" is standard input), sent as the query and the
// body of a GET and as the body of other methods. The answer's body goes to standard output
// (also the bytes that came before a failure), the status code and text to standard error as
// "status <code>: <text>". The request sets no time-out; --timeout S stops the run loop after S
// seconds and fails. Exit 0 only when the request finished with status 0, 1 on any failure, 2
// on a usage error.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "command.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/http_request/QKHttpRequest.h"
#include "qkcore/platform/CFRunLoop.h"

namespace {

using namespace qktool;

const char kUsage[] = "http [--method M] [--data-file F] [--path P] [--timeout S] BASE";
const char kSummary[] = "send one HTTP request and print the body of the answer";

// Stops the run loop when the request ends, either way.
class ToolRequest : public QKHttpRequest {
 public:
  ToolRequest(const char *base, CFStringRef method) : QKHttpRequest(base, method) {}
  bool done = false;
  void handleErrorOccurred() override {
    QKHttpRequest::handleErrorOccurred();
    finish();
  }
  void handleEndEncountered() override {
    QKHttpRequest::handleEndEncountered();
    finish();
  }

 private:
  void finish() {
    done = true;
    CFRunLoopStop(CFRunLoopGetCurrent());
  }
};

int printStatus(QKHttpRequest &r) {
  char *text = r.getStatusString();
  fprintf(stderr, "status %d: %s\n", static_cast<int>(r.getStatus()), text ? text : "");
  qkFree(text);
  return r.getStatus() == QK_REQUEST_OK ? kExitOk : kExitFailure;
}

const std::vector<OptionDef> kOptions = {
    {"method", true, nullptr},
    {"data-file", true, nullptr},
    {"path", true, nullptr},
    {"timeout", true, nullptr},
};

int runHttp(const std::vector<std::string> &args) {
  static const Command cmd = {"http", kUsage, kSummary, nullptr};
  ParsedOptions opts;
  int status = kExitOk;
  if (parseOptions(cmd, kOptions, args, opts, &status) == kParseDone) return status;
  const std::string method = opts.get("method", "GET"), dataFile = opts.get("data-file");
  const std::string path = opts.get("path");
  const bool hasPath = opts.has("path"), hasTimeout = opts.has("timeout");
  double timeout = 0;
  if (method.empty()) return usageError(cmd, "--method needs a method");
  if (opts.has("data-file") && dataFile.empty()) return usageError(cmd, "--data-file needs a file");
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

  CFStringRef m = CFStringCreateWithCString(nullptr, method.c_str(), kCFStringEncodingUTF8);
  if (!m) return usageError(cmd, "the method is not UTF-8 text");
  ToolRequest request(base.c_str(), m);
  CFRelease(m);
  if (hasPath) request.setPath(path.c_str());
  if (!dataFile.empty()) request.setData(data.data(), data.size());
  try {
    request.execute();
  } catch (const char *) {  // the exception line is printed already
    printStatus(request);
    return kExitFailure;
  }
  const double end = CFAbsoluteTimeGetCurrent() + (hasTimeout ? timeout : 1e10);
  while (!request.done) {
    double left = end - CFAbsoluteTimeGetCurrent();
    if (left <= 0) break;
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, left, false);
  }
  unsigned int length = 0;
  unsigned char *body = request.getResponse(&length);
  if (body) fwrite(body, 1, length, stdout);
  fflush(stdout);
  qkFree(body);
  if (!request.done) {
    request.close();
    printStatus(request);
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", timeout);
    return fail(std::string("no answer within ") + seconds + " seconds");
  }
  return printStatus(request);
}

const char kHelp[] =
    "Sends one HTTP/1.1 request to BASE (\"host:port\", \"http://...\" or \"https://...\",\n"
    "TLS verified) and writes the body of the answer to standard output, also the bytes\n"
    "that came before a failure; the status code and its text go to standard error as\n"
    "\"status <code>: <text>\".\n"
    "\n"
    "Options:\n"
    "  --method M       the method (default GET)\n"
    "  --data-file F    the data (\"-\": standard input): the query and the body of a GET,\n"
    "                   the body of other methods\n"
    "  --path P         appended to BASE after a \"/\"\n"
    "  --timeout S      give up after S seconds (the request itself sets no time-out)\n"
    "  --help           this text\n"
    "\n"
    "Examples:\n"
    "  qkcore http 127.0.0.1:8080 --path status\n"
    "  qkcore http --method POST --data-file form.txt https://example.org --timeout 10\n";

QK_TOOL_COMMAND("http", kUsage, kSummary, runHttp, kHelp);

}  // namespace
