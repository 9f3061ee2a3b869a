// qk_system_file.h (private): the one way the platform layer opens and reads the files of the
// running system (/proc, /sys, the modules folder, bundles' information files).
//
// Such a path may hold anything another user or a broken mount put there: a FIFO (which blocks
// a plain open for ever), a device (which never ends), a folder, a file far larger than any
// real one. Every file is therefore opened with O_NONBLOCK (a FIFO opens at once), checked on
// the opened descriptor to be a regular file, and read up to a bound.
//
// Threads: plain functions without state; safe everywhere.
#ifndef QKCORE_SRC_PLATFORM_FS_QK_SYSTEM_FILE_H_
#define QKCORE_SRC_PLATFORM_FS_QK_SYSTEM_FILE_H_

#include <stddef.h>

#include <string>

namespace qkplatform {

// Bytes read from a /proc or /sys file unless its reader says otherwise: far above any such
// file of a real machine (a /proc/cpuinfo of 1,024 processors is about 2.5 MB).
const size_t kSystemFileMaxBytes = 16u << 20;

// Opens the file at path (an absolute path as it is, not below the system root) for reading
// (writing false) or for writing with O_TRUNC, without blocking and close-on-exec, and keeps
// it only when it is a regular file; the descriptor returned is blocking again. -1 with errno
// on failure: the open's own errno (ENOENT, EACCES, ENXIO for a FIFO without a reader when
// writing, ...), EISDIR for a folder, EINVAL for any other file that is not a regular file.
int openRegularFile(const std::string &path, bool writing = false);

// Reads the regular file at path whole into out (replaced). 0, or the errno of the failure:
// those of openRegularFile, a read's, EFBIG when the file holds more than maxBytes bytes. out
// holds nothing useful after a failure.
int readRegularFile(const std::string &path, size_t maxBytes, std::string &out);

// readRegularFile of the system path systemPath ("/proc/cpuinfo") below the system root.
int readSystemFile(const std::string &systemPath, std::string &out,
                   size_t maxBytes = kSystemFileMaxBytes);

// Writes text to the regular file at path (an absolute path as it is), opened as
// openRegularFile(path, true) does; one write call per chunk the kernel takes. 0, or the
// errno of the failure (the close's included, which is where /proc/sys reports some refusals).
int writeRegularFile(const std::string &path, const std::string &text);

}  // namespace qkplatform

#endif  // QKCORE_SRC_PLATFORM_FS_QK_SYSTEM_FILE_H_
