// Sysctl.h: kernel settings by dotted name and by numeric path, the BSD calls over Linux.
//
// A setting's dotted name ("kernel.ostype", "net.ipv4.tcp_wmem") is its path below
// /proc/sys under the platform's system root (SystemRoot.h), with dots for slashes; a '/'
// inside a name component stands for a '.' in the file name, as procps writes it
// ("net.ipv4.conf.eth0/100.forwarding"). Components that would climb out of /proc/sys ("..")
// are not names. A few BSD names that callers use are mapped onto their Linux settings:
//
//   net.inet.tcp.sendspace       the middle field (the default) of net.ipv4.tcp_wmem
//   net.inet.tcp.recvspace       the middle field (the default) of net.ipv4.tcp_rmem
//   net.local.stream.sendspace   net.core.wmem_default
//   net.local.stream.recvspace   net.core.rmem_default
//
// Every other name below net.inet and net.local (net.inet.tcp.slowlink_wsize among them) has
// no Linux setting and is unknown (ENOENT).
//
// Values are exchanged as the BSD calls exchange them: a setting whose text is one integer
// that fits in an int is an int (4 bytes); a larger one is 8 bytes (int64_t, or uint64_t for
// values above INT64_MAX); anything else (several fields, words) is its text without the
// trailing line feed, NUL-terminated. A mapped middle field is an int. A new value for an
// integer setting is an int (newlen 4) or a 64-bit integer (newlen 8); for a text setting it is
// newlen bytes of text (a NUL ends it early). A write-only integer setting takes 4 or 8 bytes.
//
// Numeric paths are synthetic: qk_sysctlnametomib gives each prefix of a name ("net",
// "net.ipv4", "net.ipv4.tcp_wmem") an id from a process-wide table, so a name of n components
// has an n-level path. Ids stay valid for the life of the process and mean the same name under
// any system root.
//
// Results: 0 on success; -1 with errno on failure: ENOENT unknown name or id, EINVAL a bad
// argument or a new value of the wrong size, ENOMEM a buffer (oldp or mibp) too small, EISDIR
// a value asked of a node that has children, and the errors of the kernel's files as they come
// (EACCES for a setting that cannot be written, EINVAL for a value the kernel refuses, ...).
//
// Threads: every function may be called from any thread. Writes of this process are
// serialised, so the read-modify-write of a mapped middle field does not lose a concurrent
// write made through these calls (other processes are not held off).

#ifndef QKCORE_PLATFORM_SYSCTL_H_
#define QKCORE_PLATFORM_SYSCTL_H_

#include <qkcore/qkcore_export.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads and/or writes the setting `name`.
//   oldp, oldlenp: when oldlenp is not NULL, the current value is asked for. With oldp NULL
//     only its size is stored in *oldlenp. Otherwise *oldlenp holds the capacity of oldp; on
//     success the value is copied there and *oldlenp is its size. A value larger than the
//     capacity: as many bytes as fit are copied, *oldlenp keeps the capacity, the result is
//     -1 with ENOMEM and nothing is written. oldp without oldlenp is EINVAL.
//   newp, newlen: when newp is not NULL, the new value (see above) is written after the old
//     one was read.
QK_EXPORT int qk_sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                              size_t newlen);

// Converts `name` into its numeric path. *sizep holds the capacity of mibp in ints; on
// success the path is stored and *sizep is its number of levels (the name's number of
// components). A name that no setting or node has: ENOENT. A path longer than the capacity:
// ENOMEM, nothing stored. The name must exist under the current system root.
QK_EXPORT int qk_sysctlnametomib(const char *name, int *mibp, size_t *sizep);

// qk_sysctlbyname for the setting whose numeric path is name[0 .. namelen-1], as given by
// qk_sysctlnametomib. An id that is not known, or a path that is not the whole chain of one
// name's prefixes, is ENOENT; namelen 0 or NULL name is EINVAL.
QK_EXPORT int qk_sysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
                        const void *newp, size_t newlen);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_PLATFORM_SYSCTL_H_
