// ProcessList.h: the kernel's list of running processes, from /proc below the system root.
//
// One record per process (thread-group leader): its id and its short command name. The short
// name is Linux's `comm` (/proc/PID/comm): at most 15 bytes that the kernel cuts from the
// executable's file name at exec (or that the process set for itself), NUL-terminated in a
// 16-byte field. Records come in ascending process id order, which is the order the kernel
// walks its process table in. A process that ends while the list is read is left out, and so
// is one whose name cannot be read for any other reason (hidden from this process, an error of
// its own, or under a fixture root something that is not a regular file): one process never
// makes the whole list fail.
//
// The call follows the BSD process-list convention: ask for the size first, allocate, ask for
// the list; when processes were started in between, the buffer is too small (ENOMEM) and the
// caller asks again.
//
// Threads: any thread; the call keeps no state. Each call takes a fresh snapshot.

#ifndef QKCORE_PLATFORM_PROCESSLIST_H_
#define QKCORE_PLATFORM_PROCESSLIST_H_

#include <qkcore/qkcore_export.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length of the short command name field, with its NUL.
#define QK_PLATFORM_PROCESS_COMM_SIZE 16

typedef struct QKPlatformProcessRecord {
  int32_t p_pid;                               // the process id
  char p_comm[QK_PLATFORM_PROCESS_COMM_SIZE];  // the short command name, NUL-terminated
} QKPlatformProcessRecord;

// Reads the process list.
//   buf NULL: stores in *sizep the number of bytes a list read now would need (an upper
//     bound: processes that end before the read make the list shorter). Result 0.
//   buf not NULL: *sizep holds the capacity of buf in bytes; on success buf holds the records
//     and *sizep is their total size (a multiple of sizeof(QKPlatformProcessRecord)). When
//     there are more records than fit: -1 with ENOMEM (buf's content is then undefined).
// Failure: -1 with errno (ENOENT when /proc is missing below the system root, EINVAL when
// sizep is NULL, the errors of reading /proc).
QK_EXPORT int QKPlatformGetProcessList(QKPlatformProcessRecord *buf, size_t *sizep);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_PLATFORM_PROCESSLIST_H_
