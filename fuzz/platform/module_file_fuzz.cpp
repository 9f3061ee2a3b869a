// module_file_fuzz: the information section of a kernel module file of any bytes, plain or
// (when the input starts with the magic of one) compressed.
//
// The input is written to an in-memory file and read back through its /proc/self/fd name, as
// the module reader reads a file of a modules folder. Checked: no crash, no overread (the
// sanitizers), and either fields or a reason, never both. The seeds are a module compressed
// with xz and with gzip (a plain ELF object is no source file, so it is not kept as a seed);
// module_file.dict gives the magics and names.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/system/module_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = memfd_create("module_file_fuzz", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) abort();
  if (size > 0 && pwrite(fd, data, size, 0) != (ssize_t)size) abort();
  qk_modfile::Fields fields;
  std::string why = qk_modfile::readModuleInfo(path, fields);
  if (!why.empty() && !fields.empty()) {
    fprintf(stderr, "module_file_fuzz: fields and a reason (%s)\n", why.c_str());
    abort();
  }
  return 0;
}
