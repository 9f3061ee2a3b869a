// QKHardware.cpp: machine facts over the hardware registry, a kernel setting and the volume
// information of "/".
#include "qkcore/hardware/QKHardware.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cf_helpers/qk_report.h"
#include "qkcore/platform/CFData.h"
#include "qkcore/platform/CFDictionary.h"
#include "qkcore/platform/CFNumber.h"
#include "qkcore/platform/CFURL.h"
#include "qkcore/platform/Files.h"
#include "qkcore/platform/Sysctl.h"
#include "qkcore/platform/Volumes.h"

namespace {

// Processor entries: PowerPC machines list them as "cpu" devices, every other machine as ACPI
// "processor" devices.
#if defined(__powerpc__) || defined(__ppc__)
const bool kPowerPC = true;
// Answers questions about the machine (network address, model, serial number, processors, memory,
// startup volume) from registry entries, a sysctl value and the catalog information of "/". A
// typical getter finds an entry, copies one property, releases the entry and converts the bytes.
// The processor getters share an iterator and count that get_cpu_info fills once per object, and
// firstProcessor rewinds that iterator after use. Failures come back as NULL or 0, or as a thrown
// constant text from QK_RAISE. getSource walks similar lookups but returns where a value comes
// from, and turns a thrown text into a result.
const char kProcessorClass[] = "IOPlatformDevice";
const char kProcessorType[] = "cpu";
#else
const bool kPowerPC = false;
const char kProcessorClass[] = "IOACPIPlatformDevice";
const char kProcessorType[] = "processor";
#endif

const uint32_t kFamilyCore2 = 0x426F69EF;
const uint32_t kFamilyCoreSoloDuo = 0x73D67300;

// NULL and text that cannot be converted both give an empty string.
std::string text(CFStringRef s) {
  if (!s) return std::string();
  CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
  std::string buf((size_t)max + 1, '\0');
  if (!CFStringGetCString(s, &buf[0], max + 1, kCFStringEncodingUTF8)) return std::string();
  // The buffer was sized for the worst case; this drops the unused zero bytes so that later
  // appends follow the text directly.
  buf.resize(strlen(buf.c_str()));
  return buf;
}

// A property source as the caller sees it; where is consumed.
QKHardwareSource takeSource(QKPlatformSourceKind kind, CFStringRef where) {
  QKHardwareSource s{kind, text(where)};
  if (where) CFRelease(where);
  return s;
}

QKHardwareSource propertySource(io_registry_entry_t entry, CFStringRef key) {
  // Starts as NULL so that takeSource yields an empty text if the call stores nothing.
  CFStringRef where = NULL;
  QKPlatformSourceKind kind = QKPlatformIORegistryEntryCopyPropertySource(entry, key, &where);
  return takeSource(kind, where);
}

QKHardwareSource classSource(const char *className) {
  CFStringRef where = NULL;
  QKPlatformSourceKind kind = QKPlatformIORegistryCopyClassSource(className, &where);
  return takeSource(kind, where);
}

// An iterator over the Ethernet interfaces, primary ones only when primaryOnly.
io_iterator_t searchInterfaces(bool primaryOnly) {
  CFMutableDictionaryRef matching = IOServiceMatching("IOEthernetInterface");
  if (matching == NULL) {
    QK_RAISE("Ethernet interfaces can not be found. IOServiceMatching returned a NULL dictionary");
  }
  CFMutableDictionaryRef propertyMatch = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // For the wider search the property dictionary stays empty.
  if (primaryOnly) CFDictionarySetValue(propertyMatch, CFSTR(kIOPrimaryInterface), kCFBooleanTrue);
  CFDictionarySetValue(matching, CFSTR(kIOPropertyMatchKey), propertyMatch);
  // The matching dictionary holds its own reference from here on.
  CFRelease(propertyMatch);
  io_iterator_t iterator = IO_OBJECT_NULL;
  // This call consumes the reference to matching, on failure too, so matching is not released
  // here.
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &iterator) != KERN_SUCCESS) {
    QK_RAISE("Ethernet interfaces can not be found");
  }
  return iterator;
}

// findEthernetIf, also telling whether the primary search found something.
void findInterfaces(io_iterator_t *iterator, bool *primary) {
  io_iterator_t it = searchInterfaces(true);
  unsigned count = 0;
  // Walks the whole iterator only to learn whether it holds anything; each object it hands out
  // carries a reference that must be released.
  while (io_object_t o = IOIteratorNext(it)) {
    ++count;
    IOObjectRelease(o);
  }
  if (count > 0) {
    // The count left the iterator at its end, so it is rewound before the caller, who now owns it,
    // starts reading.
    IOIteratorReset(it);
    *iterator = it;
    *primary = true;
    return;
  }
  // The empty iterator is given up before the second search replaces it.
  IOObjectRelease(it);
  *iterator = searchInterfaces(false);
  *primary = false;
}

bool hasAirPortClass(io_registry_entry_t controller) {
  CFTypeRef cls =
      IORegistryEntryCreateCFProperty(controller, CFSTR(kIOClassKey), kCFAllocatorDefault, 0);
  // The property may be of any CF type, so the type is checked before the cast. The search is
  // case-sensitive and matches "AirPort" anywhere in the class name.
  bool airport = cls && CFGetTypeID(cls) == CFStringGetTypeID() &&
                 CFStringFind((CFStringRef)cls, CFSTR("AirPort"), 0).location != kCFNotFound;
  if (cls) CFRelease(cls);
  return airport;
}

// A data property's bytes, or false when absent or not data.
bool dataProperty(io_registry_entry_t entry, CFStringRef key, std::string &bytes) {
  CFTypeRef v = IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0);
  if (!v) return false;
  bool ok = CFGetTypeID(v) == CFDataGetTypeID();
  if (ok) {
    // Copied by length, since the data may contain zero bytes. When the function returns false,
    // bytes keeps its old content; a true result can still be empty, so callers check the size
    // they need.
    bytes.assign((const char *)CFDataGetBytePtr((CFDataRef)v),
                 (size_t)CFDataGetLength((CFDataRef)v));
  }
  CFRelease(v);
  return ok;
}

// Data holding a NUL-terminated text, as a Mac OS Roman string.
CFStringRef stringFromTextData(const std::string &bytes) {
  // The bound covers data without a terminator, which is then used to its end.
  size_t n = strnlen(bytes.data(), bytes.size());
  return CFStringCreateWithBytes(kCFAllocatorDefault, (const UInt8 *)bytes.data(), (CFIndex)n,
                                 kCFStringEncodingMacRoman, false);
}

// hw.cpufamily through its numeric path. False with errno after the system-error line.
bool readCpuFamily(int32_t &family, bool report) {
  int mib[4];
  // On entry the capacity of mib, on return the number of elements filled in, which the second
  // call needs.
  size_t mibLength = 4;
  size_t size = sizeof family;
  if (QKPlatformSysctlNameToMIB("hw.cpufamily", mib, &mibLength) != 0 ||
      QKPlatformSysctl(mib, (unsigned)mibLength, &family, &size, NULL, 0) != 0) {
    if (report) {
      // Printing can change errno, and the caller is promised the value of the failed sysctl.
      int e = errno;
      QK_SYSTEM_ERROR("sysctl");
      errno = e;
    }
    return false;
  }
  return true;
}

// The processor count matters for one family only: there 2 gives "Intel Core Duo", 1 gives "Intel
// Core Solo", and any other count, 0 included, gives the Pentium-M name. An unknown family gives
// NULL.
const char *procTypeName(uint32_t family, unsigned cpuCount) {
  if (family == kFamilyCore2) return "Intel Core 2 Duo";
  if (family == kFamilyCoreSoloDuo) {
    if (cpuCount == 2) return "Intel Core Duo";
    if (cpuCount == 1) return "Intel Core Solo";
    return "32-bit Pentium-M";
  }
  return NULL;
}

// The volume of "/", or false.
bool rootVolume(FSVolumeRefNum &volume) {
  CFURLRef rootUrl =
      CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/"), kCFURLPOSIXPathStyle, true);
  QK_ASSERT(rootUrl != NULL);
  FSRef ref;
  bool ok = CFURLGetFSRef(rootUrl, &ref);
  CFRelease(rootUrl);
  if (!ok) return false;
  FSCatalogInfo info;
  if (FSGetCatalogInfo(&ref, kFSCatInfoVolume, &info, NULL, NULL, NULL) != noErr) return false;
  volume = info.volume;
  return true;
}

}  // namespace

// Zero in both fields means "not looked up yet" to get_cpu_info.
QKHardware::QKHardware() : cpuCount(0), cpuList(0) {}

QKHardware::~QKHardware() {
  if (cpuList != 0) IOObjectRelease(cpuList);
}

// The copy refers to the same iterator, so both objects share its position; the extra reference
// balances the release in each destructor.
QKHardware::QKHardware(const QKHardware &other) : cpuCount(other.cpuCount), cpuList(other.cpuList) {
  if (cpuList != 0) IOObjectRetain(cpuList);
}

QKHardware &QKHardware::operator=(const QKHardware &other) {
  if (other.cpuList != 0) IOObjectRetain(other.cpuList);  // first, for self-assignment
  if (cpuList != 0) IOObjectRelease(cpuList);
  cpuCount = other.cpuCount;
  cpuList = other.cpuList;
  return *this;
}

// The caller receives the iterator with its reference and has to release it.
void QKHardware::findEthernetIf(unsigned int *iterator) {
  bool primary;
  findInterfaces(iterator, &primary);
}

io_registry_entry_t QKHardware::chooseController(std::string *ifname, bool *primary,
                                                 QKHardwareSource *choice) {
  io_iterator_t it;
  findInterfaces(&it, primary);
  while (io_object_t itf = IOIteratorNext(it)) {
    io_registry_entry_t controller = IO_OBJECT_NULL;
    if (IORegistryEntryGetParentEntry(itf, kIOServicePlane, &controller) != KERN_SUCCESS) {
      IOObjectRelease(itf);
      IOObjectRelease(it);
      QK_RAISE("Error get etherner controller object");
    }
    if (*primary || hasAirPortClass(controller)) {
      if (ifname) {
        io_name_t name;
        *ifname = IORegistryEntryGetName(itf, name) == KERN_SUCCESS ? name : "";
      }
      if (choice) *choice = propertySource(itf, CFSTR(kIOPrimaryInterface));
      IOObjectRelease(itf);
      IOObjectRelease(it);
      return controller;
    }
    IOObjectRelease(controller);
    IOObjectRelease(itf);
  }
  IOObjectRelease(it);
  return IO_OBJECT_NULL;
}

void QKHardware::getMACAddress(unsigned int, unsigned char *buffer, unsigned char length) {
  memset(buffer, 0, length);
  bool primary;
  io_registry_entry_t controller = chooseController(NULL, &primary);
  // A machine without a suitable controller is no error: the buffer stays all zero. A controller
  // without a usable address raises below.
  if (controller == IO_OBJECT_NULL) return;
  std::string mac;
  bool ok = dataProperty(controller, CFSTR(kIOMACAddress), mac) && mac.size() >= 6;
  // Released before the check, because QK_RAISE would skip a later release.
  IOObjectRelease(controller);
  if (!ok) QK_RAISE("QKHardware: Error get MAC Address");
  memcpy(buffer, mac.data(), 6);
}

// The address as 12 lower-case hex digits without separators; bytes 00 1B 63 begin the text
// "001b63". Without a controller the result is twelve zeros. The caller releases the string.
CFStringRef QKHardware::copyHWID() {
  unsigned char mac[6];
  getMACAddress(0, mac, sizeof mac);
  return CFStringCreateWithFormat(kCFAllocatorDefault, NULL, CFSTR("%02x%02x%02x%02x%02x%02x"),
                                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

CFStringRef QKHardware::copyMachineModel() {
  CFMutableDictionaryRef matching = IOServiceMatching("IOPlatformExpertDevice");
  if (matching == NULL) {
    QK_RAISE(
        "Platform expert device can not be found. IOServiceMatching returned a NULL dictionary");
  }
  // Consumes matching, so only the returned service needs a release.
  io_service_t platform = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
  if (platform == IO_OBJECT_NULL) QK_RAISE("Platform expert can not ne found");
  std::string model;
  bool ok = dataProperty(platform, CFSTR("model"), model);
  IOObjectRelease(platform);
  // A missing platform expert raises, but a missing model, or one that is not data, gives NULL.
  return ok ? stringFromTextData(model) : NULL;
}

// Every failure here gives NULL; nothing is raised.
CFStringRef QKHardware::copySerialNumber() {
  mach_port_t master;
  if (IOMasterPort(MACH_PORT_NULL, &master) != KERN_SUCCESS) return NULL;
  io_registry_entry_t root = IORegistryEntryFromPath(master, "IOService:/");
  if (root == IO_OBJECT_NULL) return NULL;
  CFTypeRef serial = IORegistryEntrySearchCFProperty(
      root, kIOServicePlane, CFSTR(kIOPlatformSerialNumberKey), kCFAllocatorDefault, 0);
  IOObjectRelease(root);
  // Only a string may reach the cast below; any other type is released and reported as absent.
  if (serial && CFGetTypeID(serial) != CFStringGetTypeID()) {
    CFRelease(serial);
    serial = NULL;
  }
  return (CFStringRef)serial;
}

bool QKHardware::get_cpu_info() {
  // The search runs once per object. A search that found no processors leaves the count at 0 but
  // still stores an iterator, so testing both fields keeps it from being repeated.
  if (cpuCount != 0 || cpuList != 0) return true;
  CFMutableDictionaryRef matching = IOServiceMatching(kProcessorClass);
  if (matching == NULL) {
    QK_RAISE("CPU Info can not be found. IOServiceMatching returned a NULL dictionary");
  }
  CFMutableDictionaryRef propertyMatch = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef type =
      CFStringCreateWithCString(kCFAllocatorDefault, kProcessorType, kCFStringEncodingASCII);
  CFDictionarySetValue(propertyMatch, CFSTR("device_type"), type);
  CFRelease(type);
  // The result matches entries of kProcessorClass whose device_type equals kProcessorType.
  CFDictionarySetValue(matching, CFSTR(kIOPropertyMatchKey), propertyMatch);
  CFRelease(propertyMatch);
  io_iterator_t list = IO_OBJECT_NULL;
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &list) != KERN_SUCCESS) {
    QK_RAISE("CPU can not be found");
  }
  unsigned count = 0;
  while (io_object_t o = IOIteratorNext(list)) {
    ++count;
    IOObjectRelease(o);
  }
  // Counting used up the iterator; firstProcessor relies on finding it at the start.
  IOIteratorReset(list);
  // Stored only after everything succeeded, so after a raise the fields are still zero and the
  // next call searches again.
  cpuList = list;
  cpuCount = count;
  return true;
}

io_registry_entry_t QKHardware::firstProcessor() {
  get_cpu_info();
  io_registry_entry_t cpu = IOIteratorNext(cpuList);
  // Rewinding at once makes each call return the same first entry. The caller releases that entry,
  // which is IO_OBJECT_NULL when there are no processors.
  IOIteratorReset(cpuList);
  return cpu;
}

CFStringRef QKHardware::copyProcType() {
  // procTypeName below needs cpuCount, which is 0 until this has run.
  get_cpu_info();
  if (kPowerPC) {
    io_registry_entry_t cpu = firstProcessor();
    if (cpu == IO_OBJECT_NULL) return NULL;
    std::string name;
    bool ok = dataProperty(cpu, CFSTR("name"), name);
    IOObjectRelease(cpu);
    return ok ? stringFromTextData(name) : NULL;
  }
  int32_t family;
  if (!readCpuFamily(family, true)) return NULL;
  const char *name = procTypeName((uint32_t)family, cpuCount);
  // A family without a known name gives NULL, the same as a failed read.
  return name ? CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingMacRoman)
              : NULL;
}

unsigned int QKHardware::getCPUCount() {
  get_cpu_info();
  return cpuCount;
}

uint64_t QKHardware::sumMemory() {
  io_registry_entry_t memory =
      IORegistryEntryFromPath(kIOMasterPortDefault, "IODeviceTree:/memory");
  if (memory == IO_OBJECT_NULL) QK_RAISE("QKHardware: Memory service can not be found");
  std::string reg;
  bool ok = dataProperty(memory, CFSTR("reg"), reg);
  IOObjectRelease(memory);
  // A memory entry without usable "reg" data counts as 0 bytes, while a missing entry raises
  // above.
  if (!ok) return 0;
  uint64_t total = 0;
  // The data is taken as 8-byte records, and the 32-bit number in the second half of each is added
  // up. For 16 bytes those are bytes 4 to 7 and 12 to 15; two values of 0x40000000 give
  // 0x80000000. An incomplete record at the end is ignored.
  for (size_t i = 0; i + 8 <= reg.size(); i += 8) {
    uint32_t size;
    // Copied rather than read through a cast pointer, because the string's bytes need not be
    // aligned for a 32-bit read.
    memcpy(&size, reg.data() + i + 4, sizeof size);
    total += size;
  }
  return total;
}

// Keeps the low 32 bits of the sum, so 5 GiB comes back as 1 GiB; getTotalMem64 gives the full
// value.
unsigned int QKHardware::getTotalMem() { return (uint32_t)sumMemory(); }

uint64_t QKHardware::getTotalMem64() { return sumMemory(); }

unsigned int QKHardware::getProcSpeed() {
  io_registry_entry_t cpu = firstProcessor();
  if (cpu == IO_OBJECT_NULL) return 0;
  std::string clock;
  uint32_t hz = 0;
  // A missing, non-data or too short property leaves the speed at 0, the same answer as for no
  // processor.
  if (dataProperty(cpu, CFSTR("clock-frequency"), clock) && clock.size() >= 4) {
    memcpy(&hz, clock.data(), sizeof hz);
  }
  IOObjectRelease(cpu);
  return hz;
}

uint64_t QKHardware::getProcSpeed64() {
  io_registry_entry_t cpu = firstProcessor();
  if (cpu == IO_OBJECT_NULL) return 0;
  std::string clock;
  uint64_t hz = 0;
  // The 64-bit property wins; the 32-bit one is tried when it is absent or shorter than 8 bytes.
  if (dataProperty(cpu, CFSTR("clock-frequency64"), clock) && clock.size() >= 8) {
    memcpy(&hz, clock.data(), sizeof hz);
  } else if (dataProperty(cpu, CFSTR("clock-frequency"), clock) && clock.size() >= 4) {
    // Goes through a 32-bit variable: copying four bytes straight into hz would fill its upper
    // half on a big-endian machine.
    uint32_t low;
    memcpy(&low, clock.data(), sizeof low);
    hz = low;
  }
  IOObjectRelease(cpu);
  return hz;
}

CFStringRef QKHardware::copyStartupVolumeName() {
  FSVolumeRefNum volume;
  if (!rootVolume(volume)) return NULL;
  HFSUniStr255 name;
  if (FSGetVolumeInfo(volume, 0, NULL, kFSVolInfoNone, NULL, &name, NULL) != noErr) return NULL;
  if (name.length == 0) return NULL;
  // The name is counted, not terminated, so its length is passed along. An empty name was already
  // turned into NULL.
  return CFStringCreateWithCharacters(kCFAllocatorDefault, name.unicode, name.length);
}

QKHardwareSource QKHardware::getSource(QKHardwareValue which) {
  try {
    return sourceOf(which);
  } catch (const char *message) {
    return QKHardwareSource{kQKPlatformSourceNotPresent, message};
  }
}

QKHardwareSource QKHardware::sourceOf(QKHardwareValue which) {
  switch (which) {
    case kQKHardwareID: {
      std::string ifname;
      bool primary;
      QKHardwareSource choice{kQKPlatformSourceRead, ""};
      io_registry_entry_t controller = chooseController(&ifname, &primary, &choice);
      if (controller == IO_OBJECT_NULL) {
        QKHardwareSource s = classSource("IOEthernetInterface");
        return QKHardwareSource{
            kQKPlatformSourceNotPresent,
            "no primary Ethernet interface and no AirPort controller in " + s.where};
      }
      QKHardwareSource s = propertySource(controller, CFSTR(kIOMACAddress));
      IOObjectRelease(controller);
      s.where += primary ? " (" + ifname + ", the primary interface)"
                         : " (" + ifname + ", the first AirPort controller; no primary interface)";
      // The default route could not be read: another interface may be the primary one.
      if (choice.kind == kQKPlatformSourceNeedsPrivilege && s.kind == kQKPlatformSourceRead) {
        s.kind = kQKPlatformSourceNeedsPrivilege;
        s.where += "; chosen without the default route: " + choice.where;
      }
      return s;
    }
    case kQKHardwareMachineModel: {
      io_service_t platform = IOServiceGetMatchingService(
          kIOMasterPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
      if (platform == IO_OBJECT_NULL) {
        return QKHardwareSource{kQKPlatformSourceNotPresent, "no platform expert device"};
      }
      QKHardwareSource s = propertySource(platform, CFSTR("model"));
      IOObjectRelease(platform);
      return s;
    }
    case kQKHardwareSerialNumber: {
      io_registry_entry_t root = IORegistryEntryFromPath(kIOMasterPortDefault, "IOService:/");
      if (root == IO_OBJECT_NULL)
        return QKHardwareSource{kQKPlatformSourceNotPresent, "no registry root"};
      QKHardwareSource s = propertySource(root, CFSTR(kIOPlatformSerialNumberKey));
      IOObjectRelease(root);
      return s;
    }
    case kQKHardwareProcType: {
      get_cpu_info();
      if (kPowerPC) {
        io_registry_entry_t cpu = firstProcessor();
        if (cpu == IO_OBJECT_NULL)
          return QKHardwareSource{kQKPlatformSourceNotPresent, "no processor entry"};
        QKHardwareSource s = propertySource(cpu, CFSTR("name"));
        IOObjectRelease(cpu);
        return s;
      }
      int32_t family;
      if (!readCpuFamily(family, false)) {
        int e = errno;
        return QKHardwareSource{e == EACCES || e == EPERM ? kQKPlatformSourceNeedsPrivilege
                                                          : kQKPlatformSourceNotPresent,
                                std::string("sysctl hw.cpufamily (") + strerror(e) + ")"};
      }
      char buf[128];
      if (procTypeName((uint32_t)family, cpuCount)) {
        snprintf(buf, sizeof buf, "sysctl hw.cpufamily = 0x%08X, %u processor entries",
                 (unsigned)family, cpuCount);
        return QKHardwareSource{kQKPlatformSourceRead, buf};
      }
      snprintf(buf, sizeof buf, "sysctl hw.cpufamily = 0x%08X (no type name for this family)",
               (unsigned)family);
      return QKHardwareSource{kQKPlatformSourceNotApplicable, buf};
    }
    case kQKHardwareCPUCount: {
      get_cpu_info();
      QKHardwareSource s = classSource(kProcessorClass);
      if (cpuCount == 0) {
        return QKHardwareSource{kQKPlatformSourceNotPresent,
                                "no processor entries (" + s.where + ")"};
      }
      return s;
    }
    case kQKHardwareProcSpeed: {
      io_registry_entry_t cpu = firstProcessor();
      if (cpu == IO_OBJECT_NULL) {
        return QKHardwareSource{kQKPlatformSourceNotPresent,
                                "no processor entry (" + classSource(kProcessorClass).where + ")"};
      }
      QKHardwareSource s = propertySource(cpu, CFSTR("clock-frequency"));
      IOObjectRelease(cpu);
      return s;
    }
    case kQKHardwareTotalMem: {
      io_registry_entry_t memory =
          IORegistryEntryFromPath(kIOMasterPortDefault, "IODeviceTree:/memory");
      if (memory == IO_OBJECT_NULL) {
        return QKHardwareSource{kQKPlatformSourceNotPresent,
                                "IODeviceTree:/memory (no memory entry)"};
      }
      QKHardwareSource s = propertySource(memory, CFSTR("reg"));
      IOObjectRelease(memory);
      return s;
    }
    case kQKHardwareStartupVolume: {
      FSVolumeRefNum volume;
      if (!rootVolume(volume)) {
        return QKHardwareSource{kQKPlatformSourceNotPresent, "the catalog information of /"};
      }
      CFStringRef where = NULL;
      QKPlatformSourceKind kind = QKPlatformFSCopyVolumeNameSource(volume, &where);
      return takeSource(kind, where);
    }
  }
  return QKHardwareSource{kQKPlatformSourceNotApplicable, "unknown value"};
}
