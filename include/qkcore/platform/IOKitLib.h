// IOKitLib.h: a small model of the hardware registry, filled from sysfs and procfs.
//
// The registry is a tree of entries, each with a class name, a name, properties (platform
// objects) and a parent in each plane it belongs to. The model is built afresh from the Linux
// sources below the platform's system root (SystemRoot.h) by every query that looks entries up
// (IOServiceGetMatchingService(s), IORegistryEntryFromPath); the handles a query returns keep
// that snapshot alive, so entries and their properties never change under a caller.
//
// What the model holds:
//   IOPlatformExpertDevice   the root of both planes ("IOService:/" and "IODeviceTree:/").
//       "model"                  data, NUL-terminated text: /sys/class/dmi/id/product_name, else
//                                /proc/device-tree/model (absent when neither can be read)
//       "IOPlatformSerialNumber" string: /sys/class/dmi/id/product_serial (readable by root
//                                only), else /proc/device-tree/serial-number (else absent)
//   IOEthernetController     one per physical network interface with a 6-byte hardware
//                            address (a /sys/class/net/X/device link, type 1, not all zeros),
//                            in interface index order; child of the root.
//       "IOClass"                string: "QKEthernetController", or for a wireless interface
//                                (phy80211 or wireless/ present) "QKAirPortController"
//       "IOMACAddress"           data, 6 bytes: the permanent address where the kernel reports
//                                one (phy80211/macaddress, or ETHTOOL_GPERMADDR on the live
//                                system), else the current address (/sys/class/net/X/address)
//       "driver"                 string, the kernel driver's name, when the device has one
//   IOEthernetInterface      the controller's only child.
//       "BSD Name"               string, the interface name ("eth0")
//       "IOPrimaryInterface"     boolean: true on one interface at most: the default route's
//                                (/proc/net/route, else /proc/net/ipv6_route) followed down
//                                to a physical member (a bond's active slave, else its first
//                                slave; a bridge's ports and a VLAN's lower device by index);
//                                with no default route, or one over no physical interface (a
//                                tunnel, veths), the first wired interface by index; false
//                                elsewhere. Its source says why; its kind is
//                                kQKPlatformSourceNeedsPrivilege when a route table could not
//                                be read for lack of privilege (the choice may then differ).
//   IOACPIPlatformDevice     one per online processor (/sys/devices/system/cpu/online, else
//                            the processor entries of /proc/cpuinfo); child of the root.
//       "device_type"            string "processor"
//       "name"                   data, NUL-terminated text: /proc/cpuinfo's model name
//                                (absent, needing privilege, when /proc/cpuinfo cannot be
//                                read for lack of it; so is the clock when no other source
//                                answers)
//       "clock-frequency"        data, 4 bytes, host order: the clock in hertz modulo 2^32,
//                                from cpufreq/cpuinfo_max_freq, else cpufreq/base_frequency,
//                                else /proc/cpuinfo's "cpu MHz"
//       "clock-frequency64"      data, 8 bytes, host order: the same clock, not cut
//   memory (IODeviceTree:/memory) present when /sys/devices/system/memory, the device tree's
//                            memory node or /proc/meminfo is.
//       "reg"                    data: 8-byte pairs of 32-bit words in host order, base then
//                                size; the online memory blocks, each range cut into pieces
//                                of at most 2 GiB; else the device tree's memory node (with
//                                one address and one size cell its words as they are, a
//                                trailing odd word included); else MemTotal from base 0. A
//                                base holds the low 32 bits of the piece's physical start.
//                                A source whose total passes 2^52 bytes (4 PiB, the widest
//                                physical address space) is no reading: the next one answers.
// A processor list naming more than 65,537 processors is no list either (/proc/cpuinfo then
// answers). A value that cannot be read is absent, never invented;
// QKPlatformIORegistryEntryCopyPropertySource tells why.
//
// Objects (entries and iterators) are 32-bit handles with a reference count. Every handle a
// function returns is a new reference that the caller releases with IOObjectRelease. A
// released or unknown handle is refused (kIOReturnBadArgument), never followed.
//
// Threads: every function may be called from any thread. An iterator is one position shared by
// everyone holding its handle: use one iterator from one thread at a time.
#ifndef QKCORE_PLATFORM_IOKITLIB_H_
#define QKCORE_PLATFORM_IOKITLIB_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/ValueSource.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef UInt32 mach_port_t;
typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_service_t;
typedef io_object_t io_registry_entry_t;
typedef UInt32 IOOptionBits;
typedef int boolean_t;
typedef char io_name_t[128];
typedef char io_string_t[512];

#define MACH_PORT_NULL ((mach_port_t)0)
#define IO_OBJECT_NULL ((io_object_t)0)
// The default master port: every function taking a master port accepts it.
#define kIOMasterPortDefault ((mach_port_t)0)

enum {
  KERN_SUCCESS = 0,
  kIOReturnSuccess = 0,
  kIOReturnError = 0x2bc,        // a source of the model could not be read
  kIOReturnNoMemory = 0x2bd,     // out of memory
  kIOReturnBadArgument = 0x2c2,  // a NULL argument, or a handle that is not live
  kIOReturnNoDevice = 0x2c0,     // no such entry (a parent in a plane where there is none)
  kIOReturnNotFound = 0x2f0      // no such property or class
};

// Options of IORegistryEntrySearchCFProperty.
enum { kIORegistryIterateRecursively = 0x1, kIORegistryIterateParents = 0x2 };

#define kIOServicePlane "IOService"
#define kIODeviceTreePlane "IODeviceTree"
#define kIOProviderClassKey "IOProviderClass"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIOClassKey "IOClass"
#define kIOBSDNameKey "BSD Name"
#define kIOPrimaryInterface "IOPrimaryInterface"
#define kIOMACAddress "IOMACAddress"
#define kIOPlatformSerialNumberKey "IOPlatformSerialNumber"

// ---- Ports and objects ----

// Stores the registry's master port (never MACH_PORT_NULL) in *masterPort. bootstrapPort is
// not read. kIOReturnSuccess, or kIOReturnBadArgument when masterPort is NULL.
QK_EXPORT kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t *masterPort);

// Adds a reference to a live object. kIOReturnSuccess or kIOReturnBadArgument.
QK_EXPORT kern_return_t IOObjectRetain(io_object_t object);
// Drops a reference; the object ends with its last one. kIOReturnSuccess, or
// kIOReturnBadArgument for IO_OBJECT_NULL and for a handle that is not live (a second release
// of a last reference is refused, not followed).
QK_EXPORT kern_return_t IOObjectRelease(io_object_t object);
// Writes the class name of a live entry (an iterator's is "IOIterator") into className.
// kIOReturnSuccess or kIOReturnBadArgument.
QK_EXPORT kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);

// ---- Matching ----

// A new matching dictionary { "IOProviderClass": name } that the caller owns (or passes to a
// function below, which consumes it). NULL when name is NULL.
QK_EXPORT CFMutableDictionaryRef IOServiceMatching(const char *name);

// Entries match a dictionary when their class equals its "IOProviderClass" and, if it holds an
// "IOPropertyMatch" dictionary, every key of that has an equal (CFEqual) property on the entry.
// Both functions consume one reference of matching, also when they fail.

// The first matching entry (a new reference), or IO_OBJECT_NULL when there is none or matching
// is NULL.
QK_EXPORT io_service_t IOServiceGetMatchingService(mach_port_t masterPort,
                                                   CFDictionaryRef matching);
// A new iterator over every matching entry, in registry order, stored in *existing (an empty
// iterator when nothing matches). kIOReturnSuccess; kIOReturnBadArgument for a NULL argument
// or a matching dictionary without a class (*existing is then IO_OBJECT_NULL).
QK_EXPORT kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort,
                                                     CFDictionaryRef matching,
                                                     io_iterator_t *existing);

// ---- Iterators ----

// The next entry (a new reference), or IO_OBJECT_NULL at the end or for a handle that is not a
// live iterator.
QK_EXPORT io_object_t IOIteratorNext(io_iterator_t iterator);
// Moves the iterator back to its first entry.
QK_EXPORT void IOIteratorReset(io_iterator_t iterator);
// True for a live iterator: a snapshot never becomes invalid.
QK_EXPORT boolean_t IOIteratorIsValid(io_iterator_t iterator);

// ---- Entries ----

// The entry at path "<plane>:/<name>/<name>..." ("IOService:/" is the root, and so is
// "IODeviceTree:/"; "IODeviceTree:/memory" the memory entry), a new reference, or
// IO_OBJECT_NULL when there is none.
QK_EXPORT io_registry_entry_t IORegistryEntryFromPath(mach_port_t masterPort,
                                                      const io_string_t path);
// The entry's parent in plane, a new reference in *parent. kIOReturnSuccess;
// kIOReturnNoDevice when it has none there (*parent is IO_OBJECT_NULL); kIOReturnBadArgument.
QK_EXPORT kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry,
                                                      const io_name_t plane,
                                                      io_registry_entry_t *parent);
// The entry's name ("" for the root). kIOReturnSuccess or kIOReturnBadArgument.
QK_EXPORT kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
// The entry's property key (a new reference the caller releases), or NULL when it has none or
// the arguments are bad. allocator and options are not read.
QK_EXPORT CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                                    CFAllocatorRef allocator, IOOptionBits options);
// The property key of entry; with kIORegistryIterateRecursively, else of its children in plane
// (depth first), or with kIORegistryIterateParents as well, of its parents upwards. A new
// reference, or NULL.
QK_EXPORT CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry,
                                                    const io_name_t plane, CFStringRef key,
                                                    CFAllocatorRef allocator, IOOptionBits options);

// ---- Where values came from (this model's own) ----

// The source of the entry's property key, also of one that is absent, or with key NULL the
// source the entry itself was built from. *where (when not NULL) receives a new string naming
// the file or call, or the places looked at (NULL for a bad handle). kQKPlatformSourceNotPresent
// for a bad handle.
QK_EXPORT QKPlatformSourceKind QKPlatformIORegistryEntryCopyPropertySource(
    io_registry_entry_t entry, CFStringRef key, CFStringRef *where);
// Where the entries of className are built from (for a count of them that may be zero): a new
// string in *where (when not NULL). kQKPlatformSourceRead when the source exists under the current
// system root, kQKPlatformSourceNotPresent otherwise or for a class the model does not build.
QK_EXPORT QKPlatformSourceKind QKPlatformIORegistryCopyClassSource(const char *className,
                                                                   CFStringRef *where);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_IOKITLIB_H_
