// QKHardware.h: facts about the machine: its network hardware address and an identifier made
// from it, the model, the serial number, the processor type, count and clock, the installed
// memory and the name of the startup volume.
//
// Every answer is read from the hardware registry (qkcore/platform/IOKitLib.h), a kernel
// setting or the file system when it is asked for; only the list of processors is kept, built
// by the first call that needs it and reused (reset to its start after every use). Failures
// are exceptions: the constant message text (a const char*) after the library's exception line.
//
// Results whose names begin with copy are new strings the caller releases (CFRelease).
//
// 32-bit results: getTotalMem and getProcSpeed return unsigned 32-bit figures, so memory of
// 4 GiB or more and clocks of 4.295 GHz or more wrap modulo 2^32, as the interface has always
// done. Callers that want the real figures use getTotalMem64 and getProcSpeed64.
//
// Sources: getSource tells, for each answer, the file or call it was read from, or why it is
// absent (not present on this machine, not readable without privilege, not applicable).
//
// Threads: no locks. One object belongs to one thread at a time (its processor list is
// iterated and reset in place); copies share one processor list, so they stay on that thread
// too. Separate objects are independent.
#ifndef QKCORE_HARDWARE_QKHARDWARE_H_
#define QKCORE_HARDWARE_QKHARDWARE_H_

#include <qkcore/platform/CFString.h>
#include <qkcore/platform/IOKitLib.h>
#include <qkcore/platform/ValueSource.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include <string>

// The answers getSource describes.
enum QKHardwareValue {
  kQKHardwareID,            // copyHWID (and getMACAddress)
  kQKHardwareMachineModel,  // copyMachineModel
  kQKHardwareSerialNumber,  // copySerialNumber
  kQKHardwareProcType,      // copyProcType
  kQKHardwareCPUCount,      // getCPUCount
  kQKHardwareProcSpeed,     // getProcSpeed, getProcSpeed64
  kQKHardwareTotalMem,      // getTotalMem, getTotalMem64
  kQKHardwareStartupVolume  // copyStartupVolumeName
};

struct QKHardwareSource {
  QKPlatformSourceKind kind;  // read, or why absent
  std::string where;          // the file or call, or the places looked at
};

class QK_EXPORT QKHardware {
 public:
  // No processor list yet.
  QKHardware();
  // Releases this object's reference to the processor list.
  ~QKHardware();
  // Copy the cpu count and the processor list handle. The copies share the list: each holds
  // a reference of its own, so the list is released once, by the last of them.
  QKHardware(const QKHardware &other);
  QKHardware &operator=(const QKHardware &other);

  // Stores in *iterator a new iterator (the caller releases it) over the Ethernet interfaces
  // marked primary, or when there is none, over every Ethernet interface.
  // Throws "Ethernet interfaces can not be found. IOServiceMatching returned a NULL
  // dictionary" or "Ethernet interfaces can not be found".
  void findEthernetIf(unsigned int *iterator);

  // Zeroes buffer[0 .. length-1], then writes the chosen interface's 6-byte hardware address
  // into buffer[0 .. 5]: the primary interface's controller, else the first controller whose
  // "IOClass" contains "AirPort"; with neither the buffer stays zero. The first argument is
  // not read. REQUIRES: buffer holds at least 6 bytes.
  // Throws as findEthernetIf, and "Error get etherner controller object",
  // "QKHardware: Error get MAC Address".
  void getMACAddress(unsigned int unused, unsigned char *buffer, unsigned char length);

  // The machine identifier: the 6 address bytes of getMACAddress as 12 lower-case hexadecimal
  // digits ("02005e10203f"; twelve zeros without an address). Throws as getMACAddress.
  CFStringRef copyHWID();

  // The platform device's "model" text (decoded as Mac OS Roman), or NULL when the device has
  // no model. Throws "Platform expert device can not be found. IOServiceMatching returned a
  // NULL dictionary" or "Platform expert can not ne found".
  CFStringRef copyMachineModel();

  // The platform serial number, or NULL (no master port, no such property).
  CFStringRef copySerialNumber();

  // Builds the processor list when there is none yet; true. Throws "CPU Info can not be
  // found. IOServiceMatching returned a NULL dictionary" or "CPU can not be found".
  bool get_cpu_info();

  // A processor type name from the kernel setting hw.cpufamily and the cpu count: 0x426F69EF
  // "Intel Core 2 Duo"; 0x73D67300 "Intel Core Solo" (1 processor), "Intel Core Duo" (2),
  // "32-bit Pentium-M" (any other count); NULL for any other family. A failing setting read
  // prints "sysctl: <error>" on stderr and gives NULL. Throws as get_cpu_info.
  CFStringRef copyProcType();

  // The number of processor entries (0 when there are none; the search is then not repeated).
  // Throws as get_cpu_info.
  unsigned int getCPUCount();

  // The installed memory in bytes modulo 2^32: the sum of the "reg" size words of the memory
  // entry (whole 8-byte pairs only). 0 when the entry has no "reg".
  // Throws "QKHardware: Memory service can not be found".
  unsigned int getTotalMem();
  // The same sum without the wrap.
  uint64_t getTotalMem64();

  // The first processor's clock in hertz modulo 2^32 ("clock-frequency"); 0 without a
  // processor entry or without the property. Throws as get_cpu_info.
  unsigned int getProcSpeed();
  // The same clock without the wrap.
  uint64_t getProcSpeed64();

  // The name of the volume holding "/", or NULL (its volume cannot be found, or it has no
  // name: an empty label is no name).
  CFStringRef copyStartupVolumeName();

  // Where the answer `which` comes from, as the operations above would give it now. For the
  // identifier, kQKPlatformSourceNeedsPrivilege when the default route could not be read (the
  // address is then the first wired interface's, and with privilege it might be another's).
  // Never
  // throws: a failure that the answer would throw (its exception line is printed all the same)
  // becomes a source of kind kQKPlatformSourceNotPresent whose text is the exception's.
  QKHardwareSource getSource(QKHardwareValue which);

 private:
  // The chosen controller (a new reference, or IO_OBJECT_NULL when none is chosen), its
  // interface's name into ifname, whether the search was primary, and the source of the
  // interface's primary flag into choice (when given).
  io_registry_entry_t chooseController(std::string *ifname, bool *primary,
                                       QKHardwareSource *choice = NULL);
  // The first processor entry (a new reference) or IO_OBJECT_NULL; the list is reset.
  io_registry_entry_t firstProcessor();
  // Sum of the memory entry's "reg" size words, 64-bit.
  uint64_t sumMemory();
  QKHardwareSource sourceOf(QKHardwareValue which);

  unsigned int cpuCount;  // processor entries found; 0 until the list is built
  unsigned int cpuList;   // iterator over them; 0 until built
};

#endif  // QKCORE_HARDWARE_QKHARDWARE_H_
