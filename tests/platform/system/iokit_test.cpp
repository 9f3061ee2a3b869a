// iokit_test.cpp: the hardware registry model's handles, matching, paths and sources, the
// computed hw.cpufamily setting, and volume information, over fixture trees.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/hw_fixture.h"
#include "qkcore/platform/CFData.h"
#include "qkcore/platform/CFNumber.h"
#include "qkcore/platform/IOKitLib.h"
#include "qkcore/platform/Sysctl.h"
#include "qkcore/platform/Volumes.h"

namespace {

// Each test lays out a small fake system through qktest::HardwareTree, then asks the registry,
// sysctl and volume calls about it and compares the answers. For the registry, match turns a class
// and an optional property into an iterator, and names drains that iterator into one string, so a
// whole result is checked by a single comparison. Fixture files must be written before the query
// that should see them, because entries answer from the state their query read. Handles and Core
// Foundation objects are counted by hand, so a test releases what it was given.
class IOKitTest : public qktest::HardwareTree {
 protected:
  // An iterator over entries of className whose property key equals value (no match: NULL).
  io_iterator_t match(const char *className, CFStringRef key = NULL, CFTypeRef value = NULL) {
    CFMutableDictionaryRef m = IOServiceMatching(className);
    if (key) {
      CFMutableDictionaryRef pm = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
      CFDictionarySetValue(pm, key, value);
      // The property test sits in a dictionary of its own, nested under the match key beside the
      // class. The outer dictionary retains it through the type callbacks, which is why pm can be
      // released straight away.
      CFDictionarySetValue(m, CFSTR(kIOPropertyMatchKey), pm);
      CFRelease(pm);
    }
    io_iterator_t it = IO_OBJECT_NULL;
    // The matching call takes over the reference to m, as is the rule in IOKit, so m must be
    // neither released nor used after this. An empty result is still a success with a real
    // iterator, which the caller has to release.
    EXPECT_EQ(kIOReturnSuccess, IOServiceGetMatchingServices(kIOMasterPortDefault, m, &it));
    return it;
  }
  // The names of the iterator's remaining entries, "," separated; releases each entry.
  std::string names(io_iterator_t it) {
    std::string out;
    // The loop ends on the null handle and leaves the iterator at its end. A second call therefore
    // gives an empty string until IOIteratorReset; the iterator itself stays the caller's to
    // release.
    while (io_object_t o = IOIteratorNext(it)) {
      io_name_t n;
      EXPECT_EQ(kIOReturnSuccess, IORegistryEntryGetName(o, n));
      out += (out.empty() ? "" : ",") + std::string(n);
      EXPECT_EQ(kIOReturnSuccess, IOObjectRelease(o));
    }
    return out;
  }
};

TEST_F(IOKitTest, MatchingByClassAndPropertyWithIteratorsThatReset) {
  netif("eth0", 2, "02:00:00:00:00:01");
  netif("wlan0", 3, "02:00:00:00:00:02", true, true);
  netif("docker0", 4, "02:00:00:00:00:03", false);
  // The default route is what makes wlan0, and not eth0, the primary interface in the property
  // match below. docker0, written with false, must stay out of every result, even when asked for
  // by name.
  defaultRoute("wlan0");
  io_iterator_t all = match("IOEthernetInterface");
  EXPECT_TRUE(IOIteratorIsValid(all));
  EXPECT_EQ("eth0,wlan0", names(all));
  EXPECT_EQ("", names(all));  // at the end
  IOIteratorReset(all);
  EXPECT_EQ("eth0,wlan0", names(all));
  io_iterator_t primary = match("IOEthernetInterface", CFSTR(kIOPrimaryInterface), kCFBooleanTrue);
  EXPECT_EQ("wlan0", names(primary));
  io_iterator_t none = match("IOEthernetInterface", CFSTR(kIOBSDNameKey), CFSTR("docker0"));
  EXPECT_EQ("", names(none));
  io_iterator_t controllers = match("IOEthernetController");
  EXPECT_EQ("eth0,wlan0", names(controllers));
  for (io_iterator_t it : {all, primary, none, controllers}) EXPECT_EQ(0, IOObjectRelease(it));

  // A dictionary without a class, and NULL arguments, are refused.
  CFMutableDictionaryRef noClass = CFDictionaryCreateMutable(
      NULL, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // Starts as a nonzero number so that the check below proves the refused call wrote the null
  // handle itself.
  io_iterator_t it = 99;
  EXPECT_EQ(kIOReturnBadArgument, IOServiceGetMatchingServices(0, noClass, &it));
  EXPECT_EQ(IO_OBJECT_NULL, it);
  EXPECT_EQ(kIOReturnBadArgument, IOServiceGetMatchingServices(0, NULL, &it));
  EXPECT_EQ(nullptr, IOServiceMatching(NULL));
  EXPECT_EQ(IO_OBJECT_NULL, IOServiceGetMatchingService(0, IOServiceMatching("NoSuchClass")));
}

TEST_F(IOKitTest, ReleasedAndUnknownHandlesAreRefused) {
  io_service_t root = IOServiceGetMatchingService(0, IOServiceMatching("IOPlatformExpertDevice"));
  ASSERT_NE(IO_OBJECT_NULL, root);
  // Matching gave one reference and this adds a second. The first release leaves one, so the class
  // can still be read; the next release takes the count to zero and ends the handle.
  EXPECT_EQ(kIOReturnSuccess, IOObjectRetain(root));
  EXPECT_EQ(kIOReturnSuccess, IOObjectRelease(root));
  io_name_t cls;
  EXPECT_EQ(kIOReturnSuccess, IOObjectGetClass(root, cls));
  EXPECT_STREQ("IOPlatformExpertDevice", cls);
  EXPECT_EQ(kIOReturnSuccess, IOObjectRelease(root));
  // The last reference is gone: every use of the number is refused, a second release too.
  EXPECT_EQ(kIOReturnBadArgument, IOObjectRelease(root));
  EXPECT_EQ(kIOReturnBadArgument, IOObjectGetClass(root, cls));
  EXPECT_EQ(nullptr, IORegistryEntryCreateCFProperty(root, CFSTR("model"), NULL, 0));
  EXPECT_EQ(IO_OBJECT_NULL, IOIteratorNext(root));
  EXPECT_EQ(kIOReturnBadArgument, IOObjectRelease(IO_OBJECT_NULL));
  EXPECT_EQ(kIOReturnBadArgument, IOObjectRetain(0x7fffffff));
  CFStringRef where = NULL;
  EXPECT_EQ(kQKPlatformSourceNotPresent,
            QKPlatformIORegistryEntryCopyPropertySource(root, NULL, &where));
  EXPECT_EQ(nullptr, where);
}

TEST_F(IOKitTest, PathsParentsAndPropertySearch) {
  netif("eth0", 2, "02:00:5e:10:20:3f");
  file("/sys/class/dmi/id/product_serial", "SER-1\n");
  file("/proc/meminfo", "MemTotal: 4 kB\n");
  mach_port_t master = MACH_PORT_NULL;
  ASSERT_EQ(kIOReturnSuccess, IOMasterPort(MACH_PORT_NULL, &master));
  EXPECT_NE(MACH_PORT_NULL, master);
  EXPECT_EQ(kIOReturnBadArgument, IOMasterPort(MACH_PORT_NULL, NULL));

  struct {
    const char *path;
    const char *cls;  // nullptr: no entry
  } paths[] = {
      {"IOService:/", "IOPlatformExpertDevice"},
      {"IODeviceTree:/", "IOPlatformExpertDevice"},
      {"IODeviceTree:/memory", "IOMemoryDevice"},
      {"IODeviceTree://memory/", "IOMemoryDevice"},
      {"IOService:/eth0", "IOEthernetController"},
      {"IOService:/eth0/eth0", "IOEthernetInterface"},
      {"IOService:/memory", nullptr},
      {"IODeviceTree:/eth0", nullptr},
      {"IOPower:/", nullptr},
      {"IOService", nullptr},
      {"", nullptr},
      {"IOService:memory", nullptr},
  };
  // The prefix picks the plane, and each plane has its own children: memory is found only under
  // IODeviceTree and eth0 only under IOService. Doubled and trailing slashes are ignored, but a
  // path without both the colon and the first slash finds nothing.
  for (const auto &p : paths) {
    SCOPED_TRACE(p.path);
    io_registry_entry_t e = IORegistryEntryFromPath(master, p.path);
    if (!p.cls) {
      EXPECT_EQ(IO_OBJECT_NULL, e);
      continue;
    }
    ASSERT_NE(IO_OBJECT_NULL, e);
    io_name_t cls;
    EXPECT_EQ(kIOReturnSuccess, IOObjectGetClass(e, cls));
    EXPECT_STREQ(p.cls, cls);
    IOObjectRelease(e);
  }

  // Controller and interface share the name eth0, so the repeated part is a real second level:
  // interface, then controller, then root, which the two parent calls climb in that order.
  io_registry_entry_t itf = IORegistryEntryFromPath(master, "IOService:/eth0/eth0");
  io_registry_entry_t ctl = IO_OBJECT_NULL, root = IO_OBJECT_NULL, none = 5;
  ASSERT_EQ(kIOReturnSuccess, IORegistryEntryGetParentEntry(itf, kIOServicePlane, &ctl));
  ASSERT_EQ(kIOReturnSuccess, IORegistryEntryGetParentEntry(ctl, kIOServicePlane, &root));
  EXPECT_EQ(kIOReturnNoDevice, IORegistryEntryGetParentEntry(root, kIOServicePlane, &none));
  EXPECT_EQ(IO_OBJECT_NULL, none);
  // A parent is looked up within the named plane: the interface has one in the service plane but
  // none in the device tree plane.
  EXPECT_EQ(kIOReturnNoDevice, IORegistryEntryGetParentEntry(itf, kIODeviceTreePlane, &none));

  // The serial is on the root: found there, from below only with the parents option.
  CFStringRef key = CFSTR(kIOPlatformSerialNumberKey);
  CFTypeRef v = IORegistryEntrySearchCFProperty(root, kIOServicePlane, key, NULL, 0);
  ASSERT_NE(nullptr, v);
  EXPECT_TRUE(CFEqual(v, CFSTR("SER-1")));
  CFRelease(v);
  EXPECT_EQ(nullptr, IORegistryEntrySearchCFProperty(itf, kIOServicePlane, key, NULL, 0));
  // Recursion on its own goes down to children, so starting at the interface it cannot reach the
  // root's serial.
  EXPECT_EQ(nullptr, IORegistryEntrySearchCFProperty(itf, kIOServicePlane, key, NULL,
                                                     kIORegistryIterateRecursively));
  v = IORegistryEntrySearchCFProperty(itf, kIOServicePlane, key, NULL,
                                      kIORegistryIterateRecursively | kIORegistryIterateParents);
  ASSERT_NE(nullptr, v);
  CFRelease(v);
  // And the controller's address from the root, recursively through the children.
  v = IORegistryEntrySearchCFProperty(root, kIOServicePlane, CFSTR(kIOMACAddress), NULL,
                                      kIORegistryIterateRecursively);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(CFDataGetTypeID(), CFGetTypeID(v));
  const unsigned char mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x3f};
  // The address is stored as six raw bytes, not as the text in the fixture file: "5e" becomes the
  // single byte 0x5e.
  EXPECT_EQ(0, memcmp(mac, CFDataGetBytePtr((CFDataRef)v), 6));
  CFRelease(v);
  for (io_object_t o : {itf, ctl, root}) EXPECT_EQ(0, IOObjectRelease(o));
}

// Handles keep the snapshot their query built: a later change of the system does not show
// through them, and a new query sees it.
TEST_F(IOKitTest, EntriesKeepTheirSnapshot) {
  file("/sys/class/dmi/id/product_name", "First\n");
  io_service_t a = IOServiceGetMatchingService(0, IOServiceMatching("IOPlatformExpertDevice"));
  file("/sys/class/dmi/id/product_name", "Second\n");
  io_service_t b = IOServiceGetMatchingService(0, IOServiceMatching("IOPlatformExpertDevice"));
  CFDataRef ma = (CFDataRef)IORegistryEntryCreateCFProperty(a, CFSTR("model"), NULL, 0);
  CFDataRef mb = (CFDataRef)IORegistryEntryCreateCFProperty(b, CFSTR("model"), NULL, 0);
  ASSERT_NE(nullptr, ma);
  ASSERT_NE(nullptr, mb);
  // The model property is data that includes a closing zero byte, so the lengths are one more than
  // the letters: 6 for "First" and 7 for "Second".
  EXPECT_EQ(std::string("First", 6), std::string((const char *)CFDataGetBytePtr(ma), 6));
  EXPECT_EQ(std::string("Second", 7), std::string((const char *)CFDataGetBytePtr(mb), 7));
  CFRelease(ma);
  CFRelease(mb);
  IOObjectRelease(a);
  IOObjectRelease(b);
}

TEST_F(IOKitTest, ProcessorEntriesAndTheirSources) {
  cpus(3, "GenuineIntel", 6, 23, 2833000);
  file("/sys/devices/system/cpu/online", "0,2-3\n");  // cpu 1 offline
  io_iterator_t it = match("IOACPIPlatformDevice", CFSTR("device_type"), CFSTR("processor"));
  // The online list decides which processors exist, not cpuinfo. cpuinfo describes 0 to 2 and the
  // list says 0,2-3, so CPU1 disappears and CPU3 appears without a description.
  EXPECT_EQ("CPU0,CPU2,CPU3", names(it));
  IOIteratorReset(it);
  io_object_t cpu0 = IOIteratorNext(it);
  CFDataRef clock =
      (CFDataRef)IORegistryEntryCreateCFProperty(cpu0, CFSTR("clock-frequency"), NULL, 0);
  ASSERT_NE(nullptr, clock);
  ASSERT_EQ(4, CFDataGetLength(clock));
  uint32_t hz;
  memcpy(&hz, CFDataGetBytePtr(clock), 4);
  // The fixture gives the clock in kHz and the property holds Hz: 2833000 times 1000 is
  // 2833000000. That is above the largest signed 32-bit value, hence the unsigned type.
  EXPECT_EQ(2833000000u, hz);
  CFRelease(clock);
  CFStringRef where = NULL;
  EXPECT_EQ(kQKPlatformSourceRead,
            QKPlatformIORegistryEntryCopyPropertySource(cpu0, CFSTR("name"), &where));
  EXPECT_TRUE(CFEqual(where, CFSTR("/proc/cpuinfo (model name)")));
  CFRelease(where);
  // cpu 3 has no cpuinfo block and no cpufreq folder: no name, no clock, and said why.
  io_object_t cpu2 = IOIteratorNext(it), cpu3 = IOIteratorNext(it);
  EXPECT_EQ(nullptr, IORegistryEntryCreateCFProperty(cpu3, CFSTR("clock-frequency"), NULL, 0));
  // The source string is optional: with NULL only the status comes back.
  EXPECT_EQ(kQKPlatformSourceNotPresent,
            QKPlatformIORegistryEntryCopyPropertySource(cpu3, CFSTR("clock-frequency"), NULL));
  EXPECT_EQ(kQKPlatformSourceNotPresent,
            QKPlatformIORegistryEntryCopyPropertySource(cpu3, CFSTR("nothing"), NULL));
  EXPECT_EQ(kQKPlatformSourceRead,
            QKPlatformIORegistryCopyClassSource("IOACPIPlatformDevice", &where));
  EXPECT_TRUE(CFEqual(where, CFSTR("/sys/devices/system/cpu/online")));
  CFRelease(where);
  for (io_object_t o : {cpu0, cpu2, cpu3, it}) IOObjectRelease(o);

  // Without the online list, /proc/cpuinfo's processors are the list.
  unlink((root + "/sys/devices/system/cpu/online").c_str());
  it = match("IOACPIPlatformDevice", CFSTR("device_type"), CFSTR("processor"));
  EXPECT_EQ("CPU0,CPU1,CPU2", names(it));
  IOObjectRelease(it);
}

TEST_F(IOKitTest, HwCpufamilyIsComputedFromCpuinfo) {
  struct {
    const char *vendor;
    int family, model;
    int32_t value;
  } cases[] = {
      {"GenuineIntel", 6, 15, 0x426F69EF}, {"GenuineIntel", 6, 22, 0x426F69EF},
      {"GenuineIntel", 6, 23, 0x426F69EF}, {"GenuineIntel", 6, 14, 0x73D67300},
      {"GenuineIntel", 6, 13, 0},          {"GenuineIntel", 15, 15, 0},
      {"AuthenticAMD", 6, 15, 0},
  };
  // Vendor, family and model all count. Intel family 6 with model 15 gives a value, while the same
  // model in family 15, or the same numbers from AMD, gives 0. An unlisted processor is thus a
  // successful read of 0, not an error.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.model));
    cpus(2, c.vendor, c.family, c.model);
    // Starts at -1 so that an expected 0 must have been written by the call.
    int32_t v = -1;
    size_t len = sizeof v;
    ASSERT_EQ(0, QKPlatformSysctlByName("hw.cpufamily", &v, &len, NULL, 0)) << strerror(errno);
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(sizeof v, len);
  }
  // The numeric path works, the setting is read only and "hw" is a node.
  int mib[4];
  // On entry n is the room in mib, on return the number of parts used, here 2; the numeric call
  // below needs that second meaning.
  size_t n = 4;
  ASSERT_EQ(0, QKPlatformSysctlNameToMIB("hw.cpufamily", mib, &n));
  EXPECT_EQ(2u, n);
  int32_t v = 0;
  size_t len = sizeof v;
  EXPECT_EQ(0, QKPlatformSysctl(mib, (unsigned)n, &v, &len, NULL, 0));
  EXPECT_EQ(0, v);  // the last case, AMD
  // Cleared so that EPERM must come from the next call. Each error expected after it differs from
  // the one before, so a stale errno would be noticed.
  errno = 0;
  EXPECT_EQ(-1, QKPlatformSysctlByName("hw.cpufamily", NULL, NULL, &v, sizeof v));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(-1, QKPlatformSysctlByName("hw", &v, &len, NULL, 0));
  EXPECT_EQ(EISDIR, errno);
  EXPECT_EQ(-1, QKPlatformSysctlByName("hw.ncpu", &v, &len, NULL, 0));
  EXPECT_EQ(ENOENT, errno);
  // Two bytes cannot hold the four-byte value, so the read is refused instead of cut short.
  len = 2;
  EXPECT_EQ(-1, QKPlatformSysctlByName("hw.cpufamily", &v, &len, NULL, 0));
  EXPECT_EQ(ENOMEM, errno);
  // Without /proc/cpuinfo the read fails as the file does.
  unlink((root + "/proc/cpuinfo").c_str());
  // Restores the full size; with the 2 left in place, a short buffer could be the reason for the
  // failure instead of the missing file.
  len = sizeof v;
  EXPECT_EQ(-1, QKPlatformSysctlByName("hw.cpufamily", &v, &len, NULL, 0));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(IOKitTest, VolumeInformationByDeviceNumber) {
  rootMount("/dev/vda1");
  file("/dev/vda1", "");
  // The doubled backslashes put the escapes into the link's name as plain characters. Decoded,
  // \xc3\xa9 is the UTF-8 form of one letter, U+00E9, so the name has 6 UTF-16 units although it
  // takes 7 bytes. The relative target leads back to /dev/vda1, the device mounted as root.
  symlinkAt("/dev/disk/by-label/r\\xc3\\xa9seau", "../../vda1");
  struct stat st;
  ASSERT_EQ(0, stat("/", &st));
  // The volume number is the device number of the real root folder on the machine running the
  // test, not of the fixture folder.
  FSVolumeRefNum volume = st.st_dev;
  HFSUniStr255 name;
  FSVolumeRefNum actual = 0;
  ASSERT_EQ(noErr, FSGetVolumeInfo(volume, 0, &actual, kFSVolInfoNone, NULL, &name, NULL));
  EXPECT_EQ(volume, actual);
  ASSERT_EQ(6, name.length);
  EXPECT_EQ(0xe9, name.unicode[1]);  // the label's escaped UTF-8, decoded
  // A nonzero index together with a volume number is a bad parameter, even though the volume
  // exists.
  EXPECT_EQ(paramErr, FSGetVolumeInfo(volume, 1, NULL, kFSVolInfoNone, NULL, &name, NULL));
  EXPECT_EQ(nsvErr, FSGetVolumeInfo(volume + 1, 0, NULL, kFSVolInfoNone, NULL, &name, NULL));
  CFStringRef where = NULL;
  // A source string is handed out here even though the volume is not present, and the caller owns
  // it.
  EXPECT_EQ(kQKPlatformSourceNotPresent, QKPlatformFSCopyVolumeNameSource(volume + 1, &where));
  CFRelease(where);
}

}  // namespace
