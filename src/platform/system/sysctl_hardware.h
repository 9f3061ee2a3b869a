// sysctl_hardware.h: kernel settings that Linux has no file for, computed by the layer.
//
// hw.cpufamily: the processor family as one 32-bit number, from /proc/cpuinfo's vendor,
// family and model below the system root:
//   GenuineIntel family 6, models 15, 22 and 23 (Core 2 class)   0x426F69EF
//   GenuineIntel family 6, model 14 (Core Solo and Duo class)      0x73D67300
//   every other processor                                          0 (no known family)
// /proc/cpuinfo missing or unreadable: the read fails with its errno. The setting is read
// only (EPERM on a write). "hw" is its node.
//
// Threads: any thread; nothing is kept between calls.
#ifndef QKCORE_SRC_PLATFORM_SYSCTL_HARDWARE_H_
#define QKCORE_SRC_PLATFORM_SYSCTL_HARDWARE_H_

#include <stddef.h>

#include <string>

namespace qk_sysctl_hw {

// Whether name is one of the computed settings or nodes; *node says which.
bool isComputed(const std::string &name, bool *node);

// Reads (and refuses to write) the computed setting name, with the conventions of
// QKPlatformSysctlByName. REQUIRES: isComputed(name) and not a node.
int exchange(const std::string &name, void *oldp, size_t *oldlenp, const void *newp);

// The hw.cpufamily value for a vendor, family and model (the table above).
int cpuFamilyFor(const std::string &vendor, long family, long model);

}  // namespace qk_sysctl_hw

#endif  // QKCORE_SRC_PLATFORM_SYSCTL_HARDWARE_H_
