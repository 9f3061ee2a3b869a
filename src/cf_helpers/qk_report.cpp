// qk_report.cpp: the line formats of the library's failure reports.
// Stateless and reentrant; stdio does the locking it does.
#include "cf_helpers/qk_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

extern "C" {

// The full stop after the message, unless the message ends with one already (a text such as
// "Folder for the special stream socket file not found." would otherwise end in two).
static const char *stopAfter(const char *message) {
  size_t n = strlen(message);
  return n > 0 && message[n - 1] == '.' ? "" : ".";
}

void qkReportException(const char *message, const char *unit, int line) {
  fprintf(stderr, "EXCEPTION: %s%s In %s, line %d.\n", message, stopAfter(message), unit, line);
}

void qkReportCoreError(const char *message, const char *unit, int line) {
  fprintf(stderr, "Core error: %s%s In %s, line %d.\n", message, stopAfter(message), unit, line);
}

void qkReportCoreErrorDetail(const char *unit, int line, const char *format, ...) {
  fprintf(stderr, "Core error: In %s, line %d. ", unit, line);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void qkReportSubFolderError(const char *unit, int line, int code) {
  fprintf(stderr, "ERROR: In %s, line %d. Error create sub folder: Error code=%d\n", unit, line,
          code);
}

void qkAssertFailed(const char *unit, unsigned line, const char *expression) {
  fprintf(stderr, "%s:%u: failed assertion `%s'\n", unit, line, expression);
  fflush(stderr);
  abort();
}

}  // extern "C"
