// ProcessList.cpp: the process list from /proc/<pid>/comm below the system root.
#include "qkcore/platform/ProcessList.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs/qk_system_file.h"
#include "qkcore/platform/SystemRoot.h"

namespace {

// The ids of the numeric entries of /proc, ascending. -1 with errno when /proc cannot be read.
int listPids(const std::string &procDir, std::vector<int32_t> &pids) {
  pids.clear();
  DIR *dir = opendir(procDir.c_str());
  if (!dir) return -1;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry) {
      if (errno != 0) {
        int e = errno;
        closedir(dir);
        errno = e;
        return -1;
      }
      break;
    }
    const char *name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(name, &end, 10);
    if (*end != '\0' || errno == ERANGE || pid > INT32_MAX) continue;
    pids.push_back((int32_t)pid);
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return 0;
}

// Reads the short name of one process. True when read; false when it cannot be (the process
// has ended, is hidden from us, or its file cannot be read for any other reason): such a
// process is left out of the list, as one that ended during the walk is.
bool readComm(const std::string &procDir, int32_t pid, char comm[QK_PLATFORM_PROCESS_COMM_SIZE]) {
  std::string text;
  // The kernel writes at most 15 bytes and a line end; more is no short name.
  if (qkplatform::readRegularFile(procDir + "/" + std::to_string(pid) + "/comm", 64, text) != 0)
    return false;
  size_t len = text.size();
  if (len > 0 && text[len - 1] == '\n') --len;
  if (len > QK_PLATFORM_PROCESS_COMM_SIZE - 1) len = QK_PLATFORM_PROCESS_COMM_SIZE - 1;
  memset(comm, 0, QK_PLATFORM_PROCESS_COMM_SIZE);
  memcpy(comm, text.data(), len);
  return true;
}

}  // namespace

int QKPlatformGetProcessList(QKPlatformProcessRecord *buf, size_t *sizep) {
  if (!sizep) {
    errno = EINVAL;
    return -1;
  }
  std::string procDir = QKPlatformSystemPath("/proc");
  std::vector<int32_t> pids;
  if (listPids(procDir, pids) != 0) return -1;
  if (!buf) {
    *sizep = pids.size() * sizeof(QKPlatformProcessRecord);
    return 0;
  }
  size_t capacity = *sizep / sizeof(QKPlatformProcessRecord);
  size_t count = 0;
  for (int32_t pid : pids) {
    QKPlatformProcessRecord record;
    record.p_pid = pid;
    if (!readComm(procDir, pid, record.p_comm)) continue;
    if (count == capacity) {
      errno = ENOMEM;
      return -1;
    }
    buf[count++] = record;
  }
  *sizep = count * sizeof(QKPlatformProcessRecord);
  return 0;
}
