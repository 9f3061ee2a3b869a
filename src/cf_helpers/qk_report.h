// qk_report.h: the one way the library reports failures.
//
// Every subsystem reports through these macros and nothing else prints
// errors. Each form captures the source unit (the file's path below src/
// without extension, e.g. "registry/qk_registry_core", given to every source
// by the build as QK_SOURCE_UNIT) and the line:
//
//   QK_RAISE(msg)             "EXCEPTION: %s. In %s, line %d.\n" on stderr, then
//                             throws the constant text msg (a const char*).
//   QK_CORE_ERROR(msg)        "Core error: %s. In %s, line %d.\n" on stderr. The
//                             caller sets its last-error code first and returns
//                             its failure value after.
//   QK_CORE_ERROR_DETAIL(fmt, ...)
//                             "Core error: In %s, line %d. " fmt "\n" on stderr.
//   QK_SUBFOLDER_ERROR(code)  "ERROR: In %s, line %d. Error create sub folder:
//                             Error code=%d\n" on stderr.
//   QK_ASSERT(expr)           when expr is false: "%s:%u: failed assertion `%s'\n"
//                             on stderr, flush, abort().
//   QK_STATUS_LINE(fmt, ...)  the owning module's status line on stdout.
//   QK_SYSTEM_ERROR(prefix)   as perror(prefix): prefix, ": ", the errno text, on stderr.
//   QK_SYSTEM_ERROR_DETAIL(fmt, ...)
//                             fmt "\n" on stderr: a system call's failure in the caller's
//                             words, for a call whose error is its result code, not errno.
//   QK_NOT_COPYABLE(Class)    copy constructor and copy assignment that raise
//                             "Not supported".
//
// Every line goes, whole and with its kind, through the one report handler of the library
// (qkcore/cf_helpers/qk_report_handler.h, QKPlatformSetReportHandler); the default writes it
// where the forms above say: status lines on stdout, all others on stderr.
// Reports never fail the operation a second time: print errors are ignored, and errno is the
// same afterwards. Lines from concurrent threads reach the handler one whole line at a time.
#ifndef QKCORE_CF_HELPERS_QK_REPORT_H_
#define QKCORE_CF_HELPERS_QK_REPORT_H_

#include <stdio.h>
#include <stdlib.h>

#ifndef QK_SOURCE_UNIT
#define QK_SOURCE_UNIT __FILE__
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the exception report line (it does not throw: QK_RAISE does). */
void qkReportException(const char *message, const char *unit, int line);
/* Prints the core error report line. */
void qkReportCoreError(const char *message, const char *unit, int line);
/* Prints "Core error: In <unit>, line <line>. " then the formatted detail and "\n". */
void qkReportCoreErrorDetail(const char *unit, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Prints the sub-folder creation error line. */
void qkReportSubFolderError(const char *unit, int line, int code);
/* Prints a module's status line (printf-style; the line break is the format's own). */
void qkReportStatusLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Prints prefix, ": " and the description of errno, as perror does. */
void qkReportSystemError(const char *prefix);
/* Prints the formatted text and "\n" as a system-error line. */
void qkReportSystemErrorDetail(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Prints the assertion line, flushes stderr and aborts. */
__attribute__((noreturn)) void qkAssertFailed(const char *unit, unsigned line,
                                              const char *expression);

#ifdef __cplusplus
}
#endif

#define QK_CORE_ERROR(msg) qkReportCoreError((msg), QK_SOURCE_UNIT, __LINE__)
#define QK_CORE_ERROR_DETAIL(...) qkReportCoreErrorDetail(QK_SOURCE_UNIT, __LINE__, __VA_ARGS__)
#define QK_SUBFOLDER_ERROR(code) qkReportSubFolderError(QK_SOURCE_UNIT, __LINE__, (code))
// A statement, not an expression: clang's thread-safety analysis follows a lock taken in the
// condition of an if (QK_ASSERT(pthread_mutex_lock(&m) == 0) holds m after it) but not in a ?:.
#define QK_ASSERT(expr)                                                     \
  do {                                                                      \
    if (!(expr)) qkAssertFailed(QK_SOURCE_UNIT, (unsigned)__LINE__, #expr); \
  } while (0)
#define QK_STATUS_LINE(...) qkReportStatusLine(__VA_ARGS__)
#define QK_SYSTEM_ERROR(prefix) qkReportSystemError(prefix)
#define QK_SYSTEM_ERROR_DETAIL(...) qkReportSystemErrorDetail(__VA_ARGS__)

#ifdef __cplusplus
#define QK_RAISE(msg)                                           \
  do {                                                          \
    const char *qk_raise_msg_ = (msg);                          \
    qkReportException(qk_raise_msg_, QK_SOURCE_UNIT, __LINE__); \
    throw qk_raise_msg_;                                        \
  } while (0)

#define QK_NOT_COPYABLE(Class)                        \
  Class(const Class &) { QK_RAISE("Not supported"); } \
  Class &operator=(const Class &) { QK_RAISE("Not supported"); }
#endif

#endif  // QKCORE_CF_HELPERS_QK_REPORT_H_
