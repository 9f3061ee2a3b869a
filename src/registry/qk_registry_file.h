// qk_registry_file.h: how the registry puts its file on disk and moves a damaged one aside
// (private to src/registry/).
//
// A save never writes over the registry file in place. The new content goes to a temporary
// file with an unpredictable name in the same folder (created exclusively, links refused),
// written in full, flushed with fsync, given the registry's mode, and renamed over the target;
// then the folder is flushed so the rename itself is on disk. A crash, a full disk or a failed
// write at any moment leaves either the old file or the new one, never part of one, and a
// failed save removes its temporary file.
//
// Every system call of these functions goes through qkRegistryFileSyscalls, a table a test may
// point at its own functions (to fail the Nth write, say) and restore afterwards; nothing else
// may change it while a registry saves. The functions keep no other state and print nothing:
// they return errno values, and the registry reports them.
#ifndef QKCORE_SRC_REGISTRY_QK_REGISTRY_FILE_H_
#define QKCORE_SRC_REGISTRY_QK_REGISTRY_FILE_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

// The system calls of the file writer. Each member has the signature and the errno contract
// of the POSIX call it is named after.
struct QKRegistryFileSyscalls {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void *buffer, size_t count);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
};

// The live table, initialised with the system's calls. Tests replace members and restore the
// saved table afterwards (kQKRegistryFileSyscallsDefault holds the system's).
extern QKRegistryFileSyscalls qkRegistryFileSyscalls;
extern const QKRegistryFileSyscalls kQKRegistryFileSyscallsDefault;

// Where a failed atomic write stopped: creating the temporary file, or any later step.
enum QKRegistryWriteStage { kQKRegistryWriteCreate = 1, kQKRegistryWriteData = 2 };

// Replaces the file at path with length bytes, atomically as described above, with mode set on
// the new file before it takes the target's name. 0 on success. Otherwise the errno of the
// failing call, with *stage (when not NULL) telling whether the temporary file could not be
// created or a later step failed; the target is then untouched (or, when only the final flush
// of the folder failed, already the new file) and the temporary file is gone.
int qkRegistryWriteFileAtomically(const char *path, const void *bytes, size_t length, mode_t mode,
                                  QKRegistryWriteStage *stage);

// Renames the file at path aside to path + ".corrupt", or, when that name is taken, to
// path + ".corrupt-<UTC time stamp>" (with "-2", "-3", ... appended while taken), without ever
// replacing an existing file. 0 with the new name in *newPath, or the errno of the failure
// (the file then stays where it was).
int qkRegistryMoveAside(const char *path, std::string *newPath);

#endif  // QKCORE_SRC_REGISTRY_QK_REGISTRY_FILE_H_
