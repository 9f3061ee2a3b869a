// sysctl_internal.h: a typed integer read of a kernel setting, for the library's own callers
// (private to the library and its tests).
//
// The BSD calls carry no type: a text setting whose text with its NUL is exactly 4 bytes long
// ("bbr", "1\t0") fills a 4-byte buffer as an int would. A caller that wants an integer asks
// here instead, and text is refused.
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

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_SRC_PLATFORM_SYSCTL_INTERNAL_H_
