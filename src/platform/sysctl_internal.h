// sysctl_internal.h: typed integer reads and writes of kernel settings, for the library's own
// callers (private to the library and its tests).
//
// The BSD calls carry no type: a text setting whose text with its NUL is exactly 4 bytes long
// ("bbr", "1\t0") fills a 4-byte buffer as an int would, and an int whose bytes are printable
// up to a NUL would be written to a text setting as that text. A caller that means an integer
// asks here instead: text is refused on reading, and an int is always written as a number.
#ifndef QKCORE_SRC_PLATFORM_SYSCTL_INTERNAL_H_
#define QKCORE_SRC_PLATFORM_SYSCTL_INTERNAL_H_

#ifdef __cplusplus
extern "C" {
#endif

// Reads the setting whose numeric path is name[0 .. namelen-1] (as QKPlatformSysctl) into
// *value. 0 when it holds one integer that fits an int; -1 with errno otherwise: EINVAL when
// its value is text (several fields included), ENOMEM when it is an integer wider than an int,
// and the errors of QKPlatformSysctl.
int qkPlatformSysctlReadInt(const int *name, unsigned int namelen, int *value);

// Writes value to the setting whose numeric path is name[0 .. namelen-1] as its decimal text
// (a mapped field: that field), also for a text setting, whose new text an int's bytes could
// otherwise spell (65 would be "A"). 0, or -1 with errno as QKPlatformSysctl.
int qkPlatformSysctlWriteInt(const int *name, unsigned int namelen, int value);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_SRC_PLATFORM_SYSCTL_INTERNAL_H_
