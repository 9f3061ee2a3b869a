// SystemRoot.h: the folder below which the platform layer reads the running system.
//
// Everything the layer learns about the machine from the kernel's file systems (/proc, /sys,
// and the hardware registry and module list built on them) is read below one settable root,
// so that tests and tools can point the layer at a fixture tree that looks like a real system.
// By default the root is the real system ("/").
//
// Threads: every function here may be called from any thread. A change of the root is seen by
// calls that start after it; a call that is already reading keeps the root it started with.

#ifndef QKCORE_PLATFORM_SYSTEMROOT_H_
#define QKCORE_PLATFORM_SYSTEMROOT_H_

#include <qkcore/qkcore_export.h>
#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// Sets the system root. NULL, "" and "/" select the real system; any other value is the folder
// that stands for "/" (trailing slashes are ignored). The folder need not exist yet: reads
// below a missing root fail as the missing files they are.
QK_EXPORT void QKPlatformSetSystemRoot(const char *root);

// The current system root: "/" for the real system, otherwise the folder set, without trailing
// slashes. The text is owned by the layer and stays valid for the life of the process, even
// after a later QKPlatformSetSystemRoot.
QK_EXPORT const char *QKPlatformGetSystemRoot(void);

// Writes the path of the absolute system path `path` (for example "/proc/sys/kernel/ostype")
// below the current root into buf (at most size bytes, always NUL-terminated when size > 0).
// Result: the length of the whole path without its NUL, which may be >= size when buf was too
// small (nothing else is wrong then: call again with a larger buffer); -1 when path is NULL or
// does not begin with '/'.
QK_EXPORT long QKPlatformCopySystemPath(const char *path, char *buf, size_t size);

#ifdef __cplusplus
}  // extern "C"

// The same path as a string; empty when path is NULL or relative.
QK_EXPORT std::string QKPlatformSystemPath(const char *path);
#endif

#endif  // QKCORE_PLATFORM_SYSTEMROOT_H_
