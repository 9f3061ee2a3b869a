// open_descriptors.h: how many descriptors the test process has open (the entries of
// /proc/self/fd, less the one that reading the folder takes), for tests that check that what
// a call opened it closed again.
#ifndef QKCORE_TESTS_COMMON_OPEN_DESCRIPTORS_H_
#define QKCORE_TESTS_COMMON_OPEN_DESCRIPTORS_H_

#include <dirent.h>

namespace qktest {

// The count, or -1 when /proc/self/fd cannot be read.
inline int openDescriptors() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the folder's own descriptor
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_OPEN_DESCRIPTORS_H_
