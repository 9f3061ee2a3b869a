// qk_report.cpp: the line formats of the library's failure reports, and the one handler every
// line goes through (qk_report_handler.h). Each report formats its whole line first and hands
// it to the handler in one call, so a line never reaches a log in pieces; the default handler
// writes it where the library's forms say. errno is kept across every report.
#include "cf_helpers/qk_report.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "platform/base/qk_mutex.h"
#include "qkcore/cf_helpers/qk_report_handler.h"

namespace {

QKMutex gHandlerMutex;
QKReportHandler gHandler QK_GUARDED_BY(gHandlerMutex) = QKPlatformDefaultReportHandler;
void *gContext QK_GUARDED_BY(gHandlerMutex) = nullptr;

// Hands the line to the handler in use (read under the lock, called outside it, so a handler
// that takes long never holds up the one who sets another).
void deliver(QKReportKind kind, const std::string &line) {
  QKReportHandler handler;
  void *context;
  {
    QKMutexLock lock(gHandlerMutex);
    handler = gHandler;
    context = gContext;
  }
  handler(kind, line.c_str(), line.size(), context);
}

// The printf-style text of format and ap.
std::string formatted(const char *format, va_list ap) {
  char small[512];
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, format, ap);
  std::string out;
  if (n < 0) {
    // A format the C library refuses: nothing to print.
  } else if ((size_t)n < sizeof small) {
    out.assign(small, (size_t)n);
  } else {
    out.resize((size_t)n + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize((size_t)n);
  }
  va_end(again);
  return out;
}

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = formatted(format, ap);
  va_end(ap);
  return out;
}

// The full stop after the message, unless the message ends with one already (a text such as
// "Folder for the special stream socket file not found." would otherwise end in two).
const char *stopAfter(const char *message) {
  size_t n = strlen(message);
  return n > 0 && message[n - 1] == '.' ? "" : ".";
}

// Keeps errno as it was when the report began.
struct KeepErrno {
  int saved = errno;
  ~KeepErrno() { errno = saved; }
};

// Hands the printf-style text of format and ap, then suffix, to the handler as one line.
void deliverFormatted(QKReportKind kind, const char *format, va_list ap, const char *suffix) {
  KeepErrno keep;
  deliver(kind, formatted(format, ap) + suffix);
}

}  // namespace

extern "C" {

void QKPlatformSetReportHandler(QKReportHandler handler, void *context) {
  QKMutexLock lock(gHandlerMutex);
  gHandler = handler != nullptr ? handler : QKPlatformDefaultReportHandler;
  gContext = handler != nullptr ? context : nullptr;
}

void QKPlatformGetReportHandler(QKReportHandler *handler, void **context) {
  QKMutexLock lock(gHandlerMutex);
  if (handler != nullptr) *handler = gHandler;
  if (context != nullptr) *context = gContext;
}

void QKPlatformDefaultReportHandler(QKReportKind kind, const char *line, size_t length, void *) {
  FILE *out = kind == kQKReportStatus ? stdout : stderr;
  fwrite(line, 1, length, out);  // a failed print is ignored: reports never fail twice
  if (kind == kQKReportAssertion) fflush(stderr);
}

void qkReportException(const char *message, const char *unit, int line) {
  KeepErrno keep;
  deliver(kQKReportException,
          formatted("EXCEPTION: %s%s In %s, line %d.\n", message, stopAfter(message), unit, line));
}

void qkReportCoreError(const char *message, const char *unit, int line) {
  KeepErrno keep;
  deliver(kQKReportCoreError,
          formatted("Core error: %s%s In %s, line %d.\n", message, stopAfter(message), unit, line));
}

void qkReportCoreErrorDetail(const char *unit, int line, const char *format, ...) {
  KeepErrno keep;
  std::string text = formatted("Core error: In %s, line %d. ", unit, line);
  va_list ap;
  va_start(ap, format);
  text += formatted(format, ap);
  va_end(ap);
  deliver(kQKReportCoreError, text + "\n");
}

void qkReportSubFolderError(const char *unit, int line, int code) {
  KeepErrno keep;
  deliver(kQKReportSubFolderError,
          formatted("ERROR: In %s, line %d. Error create sub folder: Error code=%d\n", unit, line,
                    code));
}

void qkReportStatusLine(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  deliverFormatted(kQKReportStatus, format, ap, "");
  va_end(ap);
}

void qkReportSystemError(const char *prefix) {
  KeepErrno keep;
  // As perror writes it: the prefix, ": " and the description, or the description alone.
  std::string text = prefix != nullptr && prefix[0] != '\0' ? std::string(prefix) + ": " : "";
  char buf[256];
  text += strerror_r(keep.saved, buf, sizeof buf);
  deliver(kQKReportSystemError, text + "\n");
}

void qkReportSystemErrorDetail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  deliverFormatted(kQKReportSystemError, format, ap, "\n");
  va_end(ap);
}

void qkAssertFailed(const char *unit, unsigned line, const char *expression) {
  deliver(kQKReportAssertion, formatted("%s:%u: failed assertion `%s'\n", unit, line, expression));
  fflush(stderr);
  abort();
}

}  // extern "C"
