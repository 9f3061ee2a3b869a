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
// hw.cpufamily (read only) is computed from /proc/cpuinfo's first processor: GenuineIntel family
// 6 models 15, 22 and 23 give 0x426F69EF, model 14 gives 0x73D67300, any other processor 0.
//
// Values are exchanged as the BSD calls exchange them. Reading: a setting whose text is one
// decimal integer that fits in an int is an int (4 bytes); a larger one is 8 bytes (int64_t, or
// uint64_t for values above INT64_MAX); anything else is its text without the trailing line
// feed, NUL-terminated. A mapped middle field is an int.
//   - A setting of several integers (kernel.printk "4\t4\t1\t7", net.ipv4.ip_local_port_range)
//     is text: a read of it into a buffer shorter than the text with its NUL fails with ENOMEM,
//     so QKSysctlHelper::getSysctlIntValue (4 bytes) throws for it; no read ever gives one
//     field of several as if it were the whole setting. A text that fits the buffer with its
//     NUL (kernel.printk "4\t4\t1\t7" is 8 bytes) is returned as text: the call carries no
//     type, so a text of exactly 4 or 8 bytes with its NUL cannot be told from an integer by
//     its bytes alone (the read-side twin of the write-side ambiguity below).
//   - A mask is text: the kernel prints CPU masks in hexadecimal with leading zeros
//     (net.core.rps_default_mask "0010", "00000000,00000001"), and a number written with a
//     leading zero is never taken as a decimal integer. A one-digit mask ("0", "4") is that
//     number, which means the same in either base below 10; callers that want masks read them
//     as text and parse them as hexadecimal.
// Writing (newp, newlen):
//   - An int (newlen 4) or int64_t (newlen 8) for a setting that holds integers now (one or
//     several), or for a write-only one, is written as its decimal text, as `sysctl -w
//     name=value` does; for a setting of several integers the kernel sets its first field.
//     The same holds for a text setting when the 4 or 8 bytes cannot be text (a control byte
//     before the first NUL).
//   - Any other new value is text: the newlen bytes up to the first NUL, for any setting,
//     whether or not its current value looks like a number. (Text of exactly 4 or 8 bytes for
//     a setting that holds integers now is taken as an integer: pass a longer newlen, with
//     NULs after the text, to write it as text.)
//   - Bytes that are neither (a size other than 4 or 8 holding control bytes) are refused
//     with EINVAL, and nothing is written.
//
// Numeric paths are synthetic: QKPlatformSysctlNameToMIB gives each prefix of a name ("net",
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
QK_EXPORT int QKPlatformSysctlByName(const char *name, void *oldp, size_t *oldlenp,
                                     const void *newp, size_t newlen);

// Converts `name` into its numeric path. *sizep holds the capacity of mibp in ints; on
// success the path is stored and *sizep is its number of levels (the name's number of
// components). A name that no setting or node has: ENOENT. A path longer than the capacity:
// ENOMEM, nothing stored. The name must exist under the current system root.
QK_EXPORT int QKPlatformSysctlNameToMIB(const char *name, int *mibp, size_t *sizep);

// QKPlatformSysctlByName for the setting whose numeric path is name[0 .. namelen-1], as given by
// QKPlatformSysctlNameToMIB. An id that is not known, or a path that is not the whole chain of one
// name's prefixes, is ENOENT; namelen 0 or NULL name is EINVAL.
QK_EXPORT int QKPlatformSysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
                               const void *newp, size_t newlen);

// Typed integer reads and writes through a numeric path, for callers that mean an integer.
// The calls above carry no type: a text setting whose text with its NUL is exactly 4 bytes
// long ("bbr", "1\t0") fills a 4-byte buffer as an int would, and an int whose bytes are
// printable up to a NUL is written to a text setting as that text (65 would be "A").
//
// QKPlatformSysctlReadInt: 0 when the setting holds one integer that fits an int, stored in
// *value; -1 with errno otherwise, *value untouched: EINVAL when its value is text of any
// length (several fields included), ENOMEM when it is a wider integer, and the errors of
// QKPlatformSysctl.
QK_EXPORT int QKPlatformSysctlReadInt(const int *name, unsigned int namelen, int *value);
// QKPlatformSysctlWriteInt: writes value as its decimal text (a mapped field: that field), also
// to a setting that holds text now. 0, or -1 with errno as QKPlatformSysctl.
QK_EXPORT int QKPlatformSysctlWriteInt(const int *name, unsigned int namelen, int value);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_PLATFORM_SYSCTL_H_
