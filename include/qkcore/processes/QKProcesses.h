// QKProcesses.h: looks up running processes by command name or by process id.
//
// Each query walks the kernel's list of all processes, in ascending process id order (the
// kernel's own order), and stops at the first match. Names are the kernel's 15-byte short
// names: on Linux a process's `comm` (/proc/PID/comm), at most 15 bytes cut from the
// executable's file name or from the name a kernel thread was given. A longer name is
// therefore never found whole, only by a part of its first 15 bytes, and getNameProcessWithPid
// gives those 15 bytes. Tools may show more: `ps` prints the full name of a kernel worker
// thread ("kworker/R-rcu_gp", "pool_workqueue_release") whose short name is its first 15 bytes
// ("kworker/R-rcu_g", "pool_workqueue_"); such a process is found by those 15 bytes, or by a
// part of them with getPidProcessLikeName. Comparisons are byte for byte and case-sensitive. A
// process that ends while the list is read is left out.
//
// Threads: no locks. One object serves one thread at a time (its name and pid are the scratch
// state of the last query); separate objects are independent.
#ifndef QKCORE_PROCESSES_QKPROCESSES_H_
#define QKCORE_PROCESSES_QKPROCESSES_H_

#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include "qkcore/platform/ProcessList.h"

class QK_EXPORT QKProcesses {
 public:
  // The kernel's record of one process: p_pid and p_comm are used.
  typedef QKPlatformProcessRecord ProcessRecord;
  // A predicate over one record, its index in the list and the walk's context.
  typedef bool (QKProcesses::*Predicate)(const ProcessRecord *record, int index, void *ctx);

  // No name, pid 0.
  QKProcesses();
  // Frees the name.
  ~QKProcesses();
  // Copies pid only; the new object holds no name (names are never shared).
  QKProcesses(const QKProcesses &other);
  // Copies pid only; the target's name is freed and becomes null.
  QKProcesses &operator=(const QKProcesses &other);

  // Calls predicate(record, index, ctx) for each process in the kernel's order until it
  // returns true. Throws "Error get list of processes." (after the exception report) when the
  // list cannot be read.
  void processes(Predicate predicate, void *ctx);

  // True, and pid := the record's id, when the record's command name equals name exactly.
  bool isEqualName(const ProcessRecord *record, int index, void *ctx);
  // True, and pid := the record's id, when name occurs anywhere in the record's command name.
  bool isLikeName(const ProcessRecord *record, int index, void *ctx);
  // True, and name := a copy of the record's command name (the previous name is freed), when
  // the record's id equals pid.
  bool isEqualPid(const ProcessRecord *record, int index, void *ctx);

  // The id of the first process whose command name equals name, or -1 (also for a NULL name).
  // Throws as processes().
  int32_t getPidProcessWithName(const char *name);
  // The id of the first process whose command name contains text, or -1 ("" matches the first
  // process of the list; NULL matches nothing). Throws as processes().
  int32_t getPidProcessLikeName(const char *text);
  // The command name of process pid, or NULL when no process has that id. The text belongs to
  // the object and stays valid until its next query or its destruction. Throws as processes().
  const char *getNameProcessWithPid(int32_t pid);

 private:
  void freeName();

  char *name;   // the name searched for or found (qkMalloc'd), or NULL
  int32_t pid;  // the id searched for or found; -1 when a name search found nothing
};

#endif  // QKCORE_PROCESSES_QKPROCESSES_H_
