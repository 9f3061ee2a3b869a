/* qk_report_handler.h: where the library's printed lines go.
 *
 * The library reports failures in a few fixed line forms (exception reports, core error
 * reports, status lines with a platform code, system-error lines, assertions). By default each
 * line is written exactly as the library has always written it: status lines on standard
 * output, every other form on standard error. An application that keeps its own log, or whose
 * standard output carries data (a secret, a document), sets one handler for the whole library:
 * it then receives every line, with its kind, instead of the standard streams.
 *
 *   static void toLog(QKReportKind kind, const char *line, size_t length, void *log) {
 *     appendToLog((Log *)log, kind, line, length);
 *   }
 *   QKPlatformSetReportHandler(toLog, &myLog);
 *   ...
 *   QKPlatformSetReportHandler(NULL, NULL);  // back to the standard streams
 *
 * Threads: lines come from whichever thread reports, the stream workers' threads included, so
 * a handler may be called on several threads at once and must be safe for that. Setting the
 * handler is safe at any time; a line being reported while it changes goes to either the old
 * or the new handler, whole. A handler must not set the handler itself. errno is the same
 * after a report as before it.
 */
#ifndef QKCORE_CF_HELPERS_QK_REPORT_HANDLER_H_
#define QKCORE_CF_HELPERS_QK_REPORT_HANDLER_H_

#include <qkcore/qkcore_export.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of printed lines (the values are part of the interface). */
typedef enum QKReportKind {
  kQKReportException = 1,      /* "EXCEPTION: <message>. In <unit>, line <n>.\n": standard error */
  kQKReportCoreError = 2,      /* "Core error: ..." in both of its forms: standard error */
  kQKReportSubFolderError = 3, /* "ERROR: In <unit>, line <n>. Error create sub folder: ...":
                                  standard error */
  kQKReportAssertion = 4,      /* "<unit>:<n>: failed assertion `<expr>'\n": standard error; the
                                  process aborts once the handler returns */
  kQKReportStatus = 5,         /* a module's status line with a platform code: standard output */
  kQKReportSystemError = 6     /* "<prefix>: <description of errno>\n", or a failed call's
                                  own words for its result code ("QKKextCollector: couldn't
                                  get list of loaded kexts from kernel - <text>\n"): standard
                                  error */
} QKReportKind;

/* Receives one line: length bytes at line (also NUL-terminated there), exactly as the default
 * writes them, line break included where the form has one (a few status lines have none). The
 * bytes are valid only during the call. context is the one given with the handler. */
typedef void (*QKReportHandler)(QKReportKind kind, const char *line, size_t length, void *context);

/* Sends every line the library prints to handler, with context; NULL restores the default
 * (QKPlatformDefaultReportHandler). */
QK_EXPORT void QKPlatformSetReportHandler(QKReportHandler handler, void *context);

/* The handler and context in use (the default and NULL unless one was set). Either pointer may
 * be NULL. */
QK_EXPORT void QKPlatformGetReportHandler(QKReportHandler *handler, void **context);

/* The default: writes the line to standard output for kQKReportStatus and to standard error
 * for every other kind, as the library's forms say; standard error is flushed after an
 * assertion line. A handler may call it for the lines it does not keep itself. */
QK_EXPORT void QKPlatformDefaultReportHandler(QKReportKind kind, const char *line, size_t length,
                                              void *context);

#ifdef __cplusplus
}
#endif

#endif /* QKCORE_CF_HELPERS_QK_REPORT_HANDLER_H_ */
