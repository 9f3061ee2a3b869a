// module_file.h (private): the information section (".modinfo") of a Linux kernel module file,
// plain or compressed with xz, gzip or zstd, read with bounded memory.
//
// A module file is an ELF object whose ".modinfo" section holds "key=value" texts, each ended
// by a NUL. Only the ELF header, the section table, the section-name table and that section
// are read: a plain file by offset, a compressed one by decompressing from its start no further
// than the last byte needed, and never beyond kMaxModuleBytes of decompressed data, so a small
// file that expands to gigabytes costs at most that much memory and time. The file is opened
// as every system file is (qk_system_file.h): a FIFO or a folder under a module's name is
// refused at once.
//
// Threads: plain functions without state; safe everywhere.
#ifndef QKCORE_SRC_PLATFORM_SYSTEM_MODULE_FILE_H_
#define QKCORE_SRC_PLATFORM_SYSTEM_MODULE_FILE_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace qk_modfile {

// Decompressed bytes of one module examined at most (far above any real module without its
// debugging information), and the largest information section read.
const uint64_t kMaxModuleBytes = 128ull << 20;
const uint64_t kMaxInfoBytes = 4ull << 20;

// The "key=value" texts of a section, in their order (texts without '=' left out).
typedef std::vector<std::pair<std::string, std::string>> Fields;

// Reads the information section of the module file at path (an absolute path as it is) into
// fields. "" when it was read; otherwise a short text saying why the file is no readable module
// ("empty file", "not a regular file", "not an ELF object nor xz, gzip or zstd data",
// "truncated", "no .modinfo section", "more than 128 MiB when decompressed", the open's error
// text, ...), and fields is empty.
std::string readModuleInfo(const std::string &path, Fields &fields);

}  // namespace qk_modfile

#endif  // QKCORE_SRC_PLATFORM_SYSTEM_MODULE_FILE_H_
