// SysctlHardware.cpp: the computed hardware settings (hw.cpufamily).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/fs/qk_system_file.h"
#include "platform/system/qk_text.h"
#include "platform/system/sysctl_hardware.h"
#include "qkcore/platform/SystemRoot.h"

namespace qk_sysctl_hw {

namespace {

const uint32_t kCore2Family = 0x426F69EF;
const uint32_t kCoreSoloDuoFamily = 0x73D67300;

// The vendor, family and model of /proc/cpuinfo's first processor. 0 or an errno.
int readCpuInfo(std::string &vendor, long &family, long &model) {
  vendor.clear();
  family = model = -1;
  std::string text;
  if (int err = qkplatform::readSystemFile("/proc/cpuinfo", text)) return err;
  bool seenBlock = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    start = end + 1;
    if (qkplatform::trimmed(l).empty()) {
      if (seenBlock) break;  // the first processor's block has ended
      continue;
    }
    seenBlock = true;
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = qkplatform::trimmed(l.substr(0, colon)),
                value = qkplatform::trimmed(l.substr(colon + 1));
    char *end2 = nullptr;
    if (key == "vendor_id") {
      vendor = value;
    } else if (key == "cpu family") {
      long v = strtol(value.c_str(), &end2, 10);
      if (end2 != value.c_str() && *end2 == '\0') family = v;
    } else if (key == "model") {
      long v = strtol(value.c_str(), &end2, 10);
      if (end2 != value.c_str() && *end2 == '\0') model = v;
    }
  }
  return 0;
}

}  // namespace

int cpuFamilyFor(const std::string &vendor, long family, long model) {
  if (vendor != "GenuineIntel" || family != 6) return 0;
  if (model == 15 || model == 22 || model == 23) return (int)kCore2Family;
  if (model == 14) return (int)kCoreSoloDuoFamily;
  return 0;
}

bool isComputed(const std::string &name, bool *node) {
  if (name == "hw") {
    *node = true;
    return true;
  }
  if (name == "hw.cpufamily") {
    *node = false;
    return true;
  }
  return false;
}

int exchange(const std::string &, void *oldp, size_t *oldlenp, const void *newp) {
  if (newp) {
    errno = EPERM;
    return -1;
  }
  if (!oldlenp) return 0;
  std::string vendor;
  long family = -1, model = -1;
  int err = readCpuInfo(vendor, family, model);
  if (err != 0) {
    errno = err;
    return -1;
  }
  int32_t value = cpuFamilyFor(vendor, family, model);
  if (!oldp) {
    *oldlenp = sizeof value;
    return 0;
  }
  if (*oldlenp < sizeof value) {
    memcpy(oldp, &value, *oldlenp);
    errno = ENOMEM;
    return -1;
  }
  memcpy(oldp, &value, sizeof value);
  *oldlenp = sizeof value;
  return 0;
}

}  // namespace qk_sysctl_hw
