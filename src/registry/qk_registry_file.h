// qk_registry_file.h: how the registry puts its file on disk and moves a damaged one aside
// (private to src/registry/).
//
// A save never writes over the registry file in place. The new content goes to a temporary
// file in the same folder, ".<name>.tmp-<pid>-<16 random hex digits>" (created exclusively,
// links refused), written in full, flushed with fsync, given the registry's mode, and renamed
// over the target; then the folder is flushed so the rename itself is on disk. A crash, a full
// disk or a failed write at any moment leaves either the old file or the new one, never part
// of one, and a failed save removes its temporary file. The temporary file of a writer that
// was killed stays behind; the next save of the same registry removes every one whose process
// no longer exists (the pid in its name tells which).
//
// Loading reads the file through one descriptor, and a damaged file is moved aside only while
// the path still names that same file (device and inode), so a file another process saved or
// moved meanwhile is never the one set aside.
//
// Every system call of these functions goes through qkRegistryFileSyscalls, a table a test may
// point at its own functions (to fail the Nth write, say) and restore afterwards; nothing else
// may change it while a registry saves. The functions keep no other state and print nothing:
// they return errno values, and the registry reports them.
#ifndef QKCORE_SRC_REGISTRY_QK_REGISTRY_FILE_H_
#define QKCORE_SRC_REGISTRY_QK_REGISTRY_FILE_H_

#include <stddef.h>
#include <sys/stat.h>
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

// Where an atomic write stopped: creating the temporary file, a later step before the rename,
// or after the rename (the target is the new file; only the folder's flush is left).
enum QKRegistryWriteStage {
  kQKRegistryWriteCreate = 1,
  kQKRegistryWriteData = 2,
  kQKRegistryWriteRenamed = 3
};

// Replaces the file at path with length bytes, atomically as described above, with mode set on
// the new file before it takes the target's name; first removes the stale temporary files of
// path (qkRegistryRemoveStaleTemporaries). 0 on success, *stage (when not NULL) then
// kQKRegistryWriteRenamed. Otherwise the errno of the failing call, with *stage telling where:
// kQKRegistryWriteCreate or kQKRegistryWriteData: the target is untouched and the temporary
// file is gone; kQKRegistryWriteRenamed: the new file has replaced the target and only the
// flush of the folder failed, so the save itself has happened. *written (when not NULL) gets
// the new file's identity, taken from its descriptor before the rename: device, inode and size
// are those of the file this call put at path, whatever takes the name after it.
int qkRegistryWriteFileAtomically(const char *path, const void *bytes, size_t length, mode_t mode,
                                  QKRegistryWriteStage *stage, struct stat *written = nullptr);

// Removes the temporary files of the registry file at path left by writers that no longer run:
// names ".<name>.tmp-<pid>-..." in its folder whose pid names no process (kill(pid, 0) gives
// ESRCH). Files of live processes, of other users' live processes and names of any other form
// stay. Returns how many were removed.
int qkRegistryRemoveStaleTemporaries(const char *path);

// Opens the file at path for reading as qkRegistryReadFile does (only a regular file, never
// waiting, a link followed only with followLinks): 0 with the descriptor in *fd (the caller
// closes it) and its device and inode in *identity, or the errno of the failure (*fd -1).
int qkRegistryOpenFile(const char *path, bool followLinks, int *fd, struct stat *identity);

// Reads the whole file at path through one descriptor: its bytes into *bytes (at most limit + 1
// bytes, so a caller can tell a file longer than limit) and its device and inode into
// *identity. Only a regular file is read: the open never waits (a FIFO planted at the path
// gives EINVAL at once, as do a device and a socket; a folder gives EISDIR), and a symbolic
// link at path is followed only with followLinks (else ELOOP). 0, or the errno of the failure
// (ENOENT when there is no file).
int qkRegistryReadFile(const char *path, size_t limit, bool followLinks, std::string *bytes,
                       struct stat *identity);

// The result of qkRegistryMoveAsideIfSame.
enum QKRegistryAsideResult {
  kQKRegistryAsideMoved = 0,  // the file that was read is now at *newPath
  kQKRegistryAsideGone = 1,   // path no longer names that file (saved over, or already
                              // moved aside by another process): nothing was moved
  kQKRegistryAsideFailed = 2  // the rename failed; *err holds its errno, the file stays
};

// Moves the file at path aside as qkRegistryMoveAside does, but only while path still names
// the file identity describes (st_dev, st_ino; for a symbolic link at path, the file it leads
// to: the link is what goes aside, the file it names stays untouched). Should another file take the
// name between the check and the rename, that file is put back (or, when yet another save took the
// name in the meantime, dropped as the older of the two) and the result is kQKRegistryAsideGone.
QKRegistryAsideResult qkRegistryMoveAsideIfSame(const char *path, const struct stat &identity,
                                                std::string *newPath, int *err);

// Renames the file at path aside to path + ".corrupt", or, when that name is taken, to
// path + ".corrupt-<UTC time stamp>" (with "-2", "-3", ... appended while taken), without ever
// replacing an existing file. 0 with the new name in *newPath, or the errno of the failure
// (the file then stays where it was).
int qkRegistryMoveAside(const char *path, std::string *newPath);

#endif  // QKCORE_SRC_REGISTRY_QK_REGISTRY_FILE_H_
