// report_log.cpp: sends the library's printed lines to the application's own log instead of
// the standard streams (the README's example). Run as `report_log LOGFILE`: the line of a
// failing call lands in LOGFILE with its kind, and nothing reaches standard error.
#include <qkcore/cf_helpers/qk_report_handler.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>

static void toLog(QKReportKind kind, const char *line, size_t length, void *context) {
  FILE *log = static_cast<FILE *>(context);
  const char *name = kind == kQKReportStatus        ? "status"
                     : kind == kQKReportSystemError ? "system"
                     : kind == kQKReportAssertion   ? "assert"
                                                    : "error";
  fprintf(log, "qkcore %s: %.*s", name, (int)length, line);
  if (length == 0 || line[length - 1] != '\n') fputc('\n', log);  // some status lines have none
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: report_log LOGFILE\n");
    return 2;
  }
  FILE *log = fopen(argv[1], "a");
  if (log == nullptr) return 1;
  QKPlatformSetReportHandler(toLog, log);

  // A call that fails and reports: "Core error: Invalid registry. In ..." goes to the log.
  const int rc = qkRegistryClose(nullptr);

  QKPlatformSetReportHandler(nullptr, nullptr);  // the standard streams again
  fclose(log);
  return rc == kQKRegistryErrorInvalidRegistry ? 0 : 1;
}
