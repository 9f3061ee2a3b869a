// QKProcesses.cpp: process lookup over the platform's process list.
#include "qkcore/processes/QKProcesses.h"

#include <errno.h>
#include <string.h>

#include "cf_helpers/qk_report.h"
#include "qkcore/cf_helpers/fun_helpers.h"

// Looks up a process by name, by part of a name or by pid. A query stores what it seeks in name or
// pid and walks the process list with a matching predicate, which writes the answer into the other
// field. Both fields are thus input and result, so a new query replaces the last one's.
QKProcesses::QKProcesses() : name(NULL), pid(0) {}

QKProcesses::~QKProcesses() { freeName(); }

// The name is not copied, so two objects never free the same buffer.
QKProcesses::QKProcesses(const QKProcesses &other) : name(NULL), pid(other.pid) {}

QKProcesses &QKProcesses::operator=(const QKProcesses &other) {
  pid = other.pid;
  freeName();
  return *this;
}

void QKProcesses::freeName() {
  if (name) qkFree(name);
  name = NULL;
}

void QKProcesses::processes(Predicate predicate, void *ctx) {
  for (;;) {
    size_t size = 0;
    if (QKPlatformGetProcessList(NULL, &size) != 0) QK_RAISE("Error get list of processes.");
    ProcessRecord *list = (ProcessRecord *)qkMalloc((uint32_t)size);
    if (QKPlatformGetProcessList(list, &size) != 0) {
      // Saved first, since freeing the list may change errno.
      int e = errno;
      qkFree(list);
      if (e == ENOMEM) continue;  // processes were started in between: ask again
      QK_RAISE("Error get list of processes.");
    }
    size_t count = size / sizeof(ProcessRecord);
    for (size_t i = 0; i < count; ++i) {
      // A predicate that returns true ends the walk, so the first match in list order wins.
      if ((this->*predicate)(&list[i], (int)i, ctx)) break;
    }
    qkFree(list);
    return;
  }
}

bool QKProcesses::isEqualName(const ProcessRecord *record, int, void *) {
  if (name == NULL || strcmp(record->p_comm, name) != 0) return false;
  pid = record->p_pid;
  return true;
}

bool QKProcesses::isLikeName(const ProcessRecord *record, int, void *) {
  if (name == NULL || strstr(record->p_comm, name) == NULL) return false;
  pid = record->p_pid;
  return true;
}

bool QKProcesses::isEqualPid(const ProcessRecord *record, int, void *) {
  if (record->p_pid != pid) return false;
  freeName();  // a walk started directly after a name query still holds that name
  name = copyStr(record->p_comm);
  return true;
}

int32_t QKProcesses::getPidProcessWithName(const char *searched) {
  freeName();
  name = copyStr(searched);
  // Stays -1 when no process matches.
  pid = -1;
  processes(&QKProcesses::isEqualName, NULL);
  return pid;
}

int32_t QKProcesses::getPidProcessLikeName(const char *text) {
  freeName();
  name = copyStr(text);
  pid = -1;
  processes(&QKProcesses::isLikeName, NULL);
  return pid;
}

// The object owns the returned text: its next query, assignment or destruction frees it. NULL when
// no process has this pid.
const char *QKProcesses::getNameProcessWithPid(int32_t id) {
  freeName();
  pid = id;
  processes(&QKProcesses::isEqualPid, NULL);
  return name;
}
