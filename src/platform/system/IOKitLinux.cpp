// IOKitLinux.cpp: fills a hardware registry snapshot from sysfs and procfs below the system
// root.
//
// Divisions: reading files; the platform expert (model, serial); network interfaces and their
// controllers; processors; memory; the snapshot and class sources. Every value is recorded with
// the system path it came from, and every value that could not be read with why.
#include <dirent.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <math.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/qk_system_file.h"
#include "platform/system/iokit_model.h"
#include "platform/system/qk_text.h"
#include "qkcore/platform/CFData.h"
#include "qkcore/platform/CFNumber.h"
#include "qkcore/platform/CFString.h"
#include "qkcore/platform/IOKitLib.h"
#include "qkcore/platform/SystemRoot.h"

namespace qk_iokit {
namespace {

// ---- Reading files ----

// Reads the system file `path` (below the root) into out. 0, or the errno of the failure.
int readFile(const std::string &path, std::string &out) {
  return qkplatform::readSystemFile(path, out);
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(QKPlatformSystemPath(path.c_str()).c_str(), &st) == 0;
}

// Values under /sys and /proc/device-tree may end in NULs as well as white space.
std::string trim(const std::string &s) {
  return qkplatform::trimmed(s, std::string_view(" \t\n\v\f\r\0", 7));
}

std::vector<std::string> listDir(const std::string &path) {
  std::vector<std::string> names;
  DIR *d = opendir(QKPlatformSystemPath(path.c_str()).c_str());
  if (!d) return names;
  while (struct dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace((unsigned char)line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !isspace((unsigned char)line[i])) ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

bool parseUnsigned(const std::string &s, int base, unsigned long long &v) {
  std::string t = trim(s);
  if (t.empty()) return false;
  errno = 0;
  char *end = nullptr;
  v = strtoull(t.c_str(), &end, base);
  return errno == 0 && end && *end == '\0' && t[0] != '-';
}

CFDataRef newData(const void *bytes, size_t n) {
  return CFDataCreate(kCFAllocatorDefault, (const UInt8 *)bytes, (CFIndex)n);
}

// A text property as the registry keeps it: data holding NUL-terminated Mac Roman text (what
// readers decode it as), or the bytes as they are when the text has no Mac Roman form.
CFDataRef newTextData(const std::string &text) {
  std::string bytes = text;
  CFStringRef s =
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
  if (s) {
    std::vector<char> roman(text.size() * 2 + 1);
    if (CFStringGetCString(s, roman.data(), (CFIndex)roman.size(), kCFStringEncodingMacRoman)) {
      bytes = roman.data();
    }
    CFRelease(s);
  }
  return newData(bytes.c_str(), bytes.size() + 1);
}

CFStringRef newText(const std::string &text) {
  CFStringRef s =
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
  if (!s)
    s = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingISOLatin1);
  return s;
}

void setOwned(Entry *e, const std::string &key, CFTypeRef v, const std::string &where) {
  e->set(key, v, where);
  CFRelease(v);
}

// Why a file could not be read, for its source.
void recordUnreadable(Entry *e, const std::string &key, const std::string &path, int err) {
  if (err == EACCES || err == EPERM) {
    e->absent(key, kQKPlatformSourceNeedsPrivilege, path);
  } else if (err == ENOENT || err == ENOTDIR) {
    e->absent(key, kQKPlatformSourceNotPresent, path);
  } else {
    e->absent(key, kQKPlatformSourceNotPresent, path + " (" + strerror(err) + ")");
  }
}

// ---- The platform expert ----

// How much a failure to read says: a value that needs privilege over one that failed to read,
// over an empty one, over one that is not there at all.
int failureRank(int err) {
  if (err == EACCES || err == EPERM) return 3;
  if (err == ENOENT || err == ENOTDIR) return 0;
  return err == ENODATA ? 1 : 2;
}

// Reads the first readable, non-empty text of paths. On failure records why, naming the most
// telling failure.
bool readFirstText(Entry *e, const std::string &key, const std::vector<std::string> &paths,
                   std::string &value, std::string &from) {
  int worst = ENOENT;
  std::string worstPath;
  for (const std::string &p : paths) {
    std::string text;
    int err = readFile(p, text);
    if (err == 0) {
      value = trim(text);
      if (!value.empty()) {
        from = p;
        return true;
      }
      err = ENODATA;
    }
    if (worstPath.empty() || failureRank(err) > failureRank(worst)) {
      worst = err;
      worstPath = p;
    }
  }
  if (failureRank(worst) == 0) {
    std::string all;
    for (const std::string &p : paths) all += (all.empty() ? "" : ", ") + p;
    e->absent(key, kQKPlatformSourceNotPresent, all);
  } else if (worst == ENODATA) {
    e->absent(key, kQKPlatformSourceNotPresent, worstPath + " (empty)");
  } else {
    recordUnreadable(e, key, worstPath, worst);
  }
  return false;
}

void fillPlatformExpert(Entry *root) {
  root->origin = Source{kQKPlatformSourceRead, "/sys/class/dmi/id, /proc/device-tree"};
  std::string value, from;
  if (readFirstText(root, "model", {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"},
                    value, from)) {
    setOwned(root, "model", newTextData(value), from);
  }
  if (readFirstText(root, kIOPlatformSerialNumberKey,
                    {"/sys/class/dmi/id/product_serial", "/proc/device-tree/serial-number"}, value,
                    from)) {
    if (CFStringRef s = newText(value)) setOwned(root, kIOPlatformSerialNumberKey, s, from);
  }
}

// ---- Network interfaces ----

bool parseMac(const std::string &text, unsigned char mac[6]) {
  std::string t = trim(text);
  unsigned v[6];
  char tail;
  if (t.size() != 17 || sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3],
                               &v[4], &v[5], &tail) != 6) {
    return false;
  }
  bool any = false;
  for (int i = 0; i < 6; ++i) {
    mac[i] = (unsigned char)v[i];
    any = any || v[i] != 0;
  }
  return any;
}

// The permanent address the kernel holds for a wired interface, from the live system only (a
// fixture tree has no kernel to ask).
bool permanentAddress(const std::string &ifname, unsigned char mac[6]) {
  if (strcmp(QKPlatformGetSystemRoot(), "/") != 0 || ifname.size() >= IFNAMSIZ) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The request is a header followed by room for the address.
  union {
    struct ethtool_perm_addr head;
    unsigned char bytes[sizeof(struct ethtool_perm_addr) + 32];
  } req;
  memset(&req, 0, sizeof req);
  req.head.cmd = ETHTOOL_GPERMADDR;
  req.head.size = 32;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
  ifr.ifr_data = (char *)&req;
  bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && req.head.size == 6;
  close(fd);
  if (!ok) return false;
  bool any = false;
  for (int i = 0; i < 6; ++i) {
    mac[i] = req.head.data[i];
    any = any || mac[i] != 0;
  }
  return any;
}

struct DefaultRoute {
  std::string ifname;  // empty: none
  std::string from;    // the table read, or the tables looked at
  int error = 0;       // EACCES or EPERM when a table could not be read for lack of privilege
};

DefaultRoute defaultRoute() {
  DefaultRoute r;
  std::string text;
  unsigned long long bestMetric = ~0ULL;
  int err = readFile("/proc/net/route", text);
  if (err == 0) {
    std::vector<std::string> ls = lines(text);
    for (size_t i = 1; i < ls.size(); ++i) {
      std::vector<std::string> f = fields(ls[i]);
      unsigned long long flags, metric;
      if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
      if (!parseUnsigned(f[3], 16, flags) || !(flags & 0x1) || !parseUnsigned(f[6], 10, metric))
        continue;
      if (metric < bestMetric || r.ifname.empty()) {
        bestMetric = metric;
        r.ifname = f[0];
      }
    }
    if (!r.ifname.empty()) {
      r.from = "/proc/net/route";
      return r;
    }
  } else if (err == EACCES || err == EPERM) {
    r.error = err;
    r.from = "/proc/net/route";
  }
  err = readFile("/proc/net/ipv6_route", text);
  if (err == 0) {
    for (const std::string &l : lines(text)) {
      std::vector<std::string> f = fields(l);
      unsigned long long flags, metric;
      if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00") continue;
      if (!parseUnsigned(f[8], 16, flags) || !(flags & 0x1) || (flags & 0x200)) continue;
      if (!parseUnsigned(f[5], 16, metric) || f[9] == "lo") continue;
      if (metric < bestMetric || r.ifname.empty()) {
        bestMetric = metric;
        r.ifname = f[9];
      }
    }
    if (!r.ifname.empty()) {
      r.from = "/proc/net/ipv6_route";
      r.error = 0;
      return r;
    }
  } else if ((err == EACCES || err == EPERM) && r.error == 0) {
    r.error = err;
    r.from = "/proc/net/ipv6_route";
  }
  if (r.error == 0) r.from = "/proc/net/route, /proc/net/ipv6_route";
  return r;
}

struct NetInterface {
  std::string name;
  long index = 0;
  unsigned char current[6];
  bool wireless = false;
};

long interfaceIndex(const std::string &name) {
  std::string text;
  unsigned long long index;
  return readFile("/sys/class/net/" + name + "/ifindex", text) == 0 &&
                 parseUnsigned(text, 10, index)
             ? (long)index
             : 0;
}

// The interfaces below ifname: a bond's active slave first, then its slaves in their order,
// then a bridge's ports and every lower device (a VLAN's, a macvlan's, ...) by index.
std::vector<std::string> membersOf(const std::string &ifname) {
  const std::string base = "/sys/class/net/" + ifname;
  std::vector<std::string> out;
  auto add = [&out](const std::string &n) {
    if (!n.empty() && n.find('/') == std::string::npos &&
        std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  };
  std::string text;
  if (readFile(base + "/bonding/active_slave", text) == 0) add(trim(text));
  if (readFile(base + "/bonding/slaves", text) == 0) {
    for (const std::string &n : fields(text)) add(n);
  }
  std::vector<std::pair<long, std::string>> others;
  for (const std::string &n : listDir(base + "/brif")) others.push_back({interfaceIndex(n), n});
  for (const std::string &entry : listDir(base)) {
    if (entry.compare(0, 6, "lower_") == 0) {
      std::string n = entry.substr(6);
      others.push_back({interfaceIndex(n), n});
    }
  }
  std::sort(others.begin(), others.end());
  for (const auto &o : others) add(o.second);
  return out;
}

// The physical interface (one of found) that ifname stands for: itself, or the first one
// reached through its members, depth first. Empty when none (a tunnel, a veth).
std::string physicalBelow(const std::string &ifname, const std::vector<NetInterface> &found,
                          std::vector<std::string> &seen) {
  for (const NetInterface &n : found) {
    if (n.name == ifname) return ifname;
  }
  // Stacks are a few levels deep; the bound and the names seen keep a loop of links finite.
  if (seen.size() > 64 || std::find(seen.begin(), seen.end(), ifname) != seen.end()) return "";
  seen.push_back(ifname);
  for (const std::string &m : membersOf(ifname)) {
    std::string p = physicalBelow(m, found, seen);
    if (!p.empty()) return p;
  }
  return "";
}

// The primary interface and why it is: the default route's interface followed down to a
// physical member; without a route, or with one over no physical interface, the first wired
// physical interface by index (a built-in port is primary whatever the routing). Empty when
// neither gives one (only wireless interfaces, or none).
std::string choosePrimary(const std::vector<NetInterface> &found, const DefaultRoute &route,
                          std::string &why) {
  if (!route.ifname.empty()) {
    std::vector<std::string> seen;
    std::string p = physicalBelow(route.ifname, found, seen);
    if (p == route.ifname) {
      why = route.from + " (default route on " + p + ")";
      return p;
    }
    if (!p.empty()) {
      why = route.from + " (default route on " + route.ifname + ", over " + p + ")";
      return p;
    }
  }
  std::string because = route.error != 0       ? route.from + " needs privilege"
                        : route.ifname.empty() ? route.from + " (no default route)"
                                               : route.from + " (default route on " + route.ifname +
                                                     ", over no physical interface)";
  for (const NetInterface &n : found) {
    if (!n.wireless) {
      why = because + "; " + n.name + " is the first wired physical interface";
      return n.name;
    }
  }
  why = because + "; no wired physical interface";
  return "";
}

void fillNetwork(Snapshot &snap) {
  std::vector<NetInterface> found;
  for (const std::string &name : listDir("/sys/class/net")) {
    std::string base = "/sys/class/net/" + name;
    std::string text;
    unsigned long long type, index;
    NetInterface n;
    n.name = name;
    // Bridges, veth, tun and the like have no device below them.
    if (!exists(base + "/device")) continue;
    if (readFile(base + "/type", text) != 0 || !parseUnsigned(text, 10, type) || type != 1)
      continue;
    if (readFile(base + "/address", text) != 0 || !parseMac(text, n.current)) continue;
    n.index =
        readFile(base + "/ifindex", text) == 0 && parseUnsigned(text, 10, index) ? (long)index : 0;
    n.wireless = exists(base + "/phy80211") || exists(base + "/wireless");
    found.push_back(n);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const NetInterface &a, const NetInterface &b) { return a.index < b.index; });
  DefaultRoute route = found.empty() ? DefaultRoute() : defaultRoute();
  std::string why;
  const std::string primaryName = found.empty() ? "" : choosePrimary(found, route, why);
  // A route table that could not be read leaves the choice open: with privilege it might
  // have named another interface.
  const QKPlatformSourceKind choice =
      route.error != 0 ? kQKPlatformSourceNeedsPrivilege : kQKPlatformSourceRead;
  for (const NetInterface &n : found) {
    std::string base = "/sys/class/net/" + n.name;
    Entry *ctl = snap.add("IOEthernetController", n.name, snap.root, kIOServicePlane);
    ctl->origin = Source{kQKPlatformSourceRead, base};
    CFStringRef cls = CFStringCreateWithCString(
        kCFAllocatorDefault, n.wireless ? "QKAirPortController" : "QKEthernetController",
        kCFStringEncodingUTF8);
    setOwned(ctl, kIOClassKey, cls, n.wireless ? base + "/phy80211" : base + "/device");
    char link[4096];
    ssize_t len = readlink(QKPlatformSystemPath((base + "/device/driver").c_str()).c_str(), link,
                           sizeof link - 1);
    if (len > 0) {
      link[len] = '\0';
      const char *slash = strrchr(link, '/');
      if (CFStringRef d = newText(slash ? slash + 1 : link)) {
        setOwned(ctl, "driver", d, base + "/device/driver");
      }
    }
    unsigned char mac[6];
    std::string text, from;
    if (n.wireless && readFile(base + "/phy80211/macaddress", text) == 0 && parseMac(text, mac)) {
      from = base + "/phy80211/macaddress";
    } else if (!n.wireless && permanentAddress(n.name, mac)) {
      from = "ioctl ETHTOOL_GPERMADDR on " + n.name;
    } else {
      memcpy(mac, n.current, 6);
      from = base + "/address";
    }
    setOwned(ctl, kIOMACAddress, newData(mac, 6), from);

    Entry *itf = snap.add("IOEthernetInterface", n.name, ctl, kIOServicePlane);
    itf->origin = Source{kQKPlatformSourceRead, base};
    if (CFStringRef bsd = newText(n.name)) setOwned(itf, kIOBSDNameKey, bsd, base);
    itf->set(kIOPrimaryInterface, n.name == primaryName ? kCFBooleanTrue : kCFBooleanFalse, why);
    itf->sources[kIOPrimaryInterface].kind = choice;
  }
}

// ---- Processors ----

// Most processors a list may name, as many as one range may span: a longer list is no list of
// this machine's processors (and would make one registry entry per item).
const size_t kMaxCpus = 65537;

// "0-3,5" -> {0,1,2,3,5}. False for text that is not such a list.
bool parseCpuList(const std::string &text, std::vector<unsigned> &cpus) {
  std::string t = trim(text);
  if (t.empty()) return true;
  size_t b = 0;
  while (b <= t.size()) {
    size_t e = t.find(',', b);
    if (e == std::string::npos) e = t.size();
    std::string part = t.substr(b, e - b);
    size_t dash = part.find('-');
    unsigned long long lo, hi;
    if (dash == std::string::npos) {
      if (!parseUnsigned(part, 10, lo)) return false;
      hi = lo;
    } else if (!parseUnsigned(part.substr(0, dash), 10, lo) ||
               !parseUnsigned(part.substr(dash + 1), 10, hi)) {
      return false;
    }
    if (hi < lo || hi - lo > 65536 || hi > 1u << 20) return false;
    if (cpus.size() + (hi - lo + 1) > kMaxCpus) return false;
    for (unsigned long long c = lo; c <= hi; ++c) cpus.push_back((unsigned)c);
    b = e + 1;
  }
  return true;
}

typedef std::map<std::string, std::string> CpuInfoBlock;

// /proc/cpuinfo's blocks by processor number, in file order.
std::vector<std::pair<unsigned, CpuInfoBlock>> parseCpuInfo(const std::string &text) {
  std::vector<std::pair<unsigned, CpuInfoBlock>> blocks;
  CpuInfoBlock cur;
  auto flush = [&]() {
    unsigned long long n;
    auto it = cur.find("processor");
    if (it != cur.end() && parseUnsigned(it->second, 10, n)) blocks.push_back({(unsigned)n, cur});
    cur.clear();
  };
  for (const std::string &l : lines(text)) {
    size_t colon = l.find(':');
    if (trim(l).empty()) {
      flush();
      continue;
    }
    if (colon == std::string::npos) continue;
    cur[trim(l.substr(0, colon))] = trim(l.substr(colon + 1));
  }
  flush();
  return blocks;
}

void fillProcessors(Snapshot &snap) {
  std::string text;
  std::string cpuinfoText;
  const int cpuinfoError = readFile("/proc/cpuinfo", cpuinfoText);
  const bool haveCpuinfo = cpuinfoError == 0;
  auto privilege = [](int err) { return err == EACCES || err == EPERM; };
  std::vector<std::pair<unsigned, CpuInfoBlock>> info = parseCpuInfo(cpuinfoText);
  std::vector<unsigned> cpus;
  std::string listFrom;
  if (readFile("/sys/devices/system/cpu/online", text) == 0 && parseCpuList(text, cpus)) {
    listFrom = "/sys/devices/system/cpu/online";
  } else if (haveCpuinfo) {
    cpus.clear();
    for (const auto &b : info) cpus.push_back(b.first);
    listFrom = "/proc/cpuinfo";
  }
#if defined(__powerpc__) || defined(__ppc__)
  const char *cls = "IOPlatformDevice", *deviceType = "cpu";
#else
  const char *cls = "IOACPIPlatformDevice", *deviceType = "processor";
#endif
  for (unsigned n : cpus) {
    const CpuInfoBlock *block = nullptr;
    for (const auto &b : info) {
      if (b.first == n) block = &b.second;
    }
    Entry *cpu = snap.add(cls, "CPU" + std::to_string(n), snap.root, kIOServicePlane);
    cpu->origin = Source{kQKPlatformSourceRead, listFrom};
    if (CFStringRef t = newText(deviceType)) setOwned(cpu, "device_type", t, listFrom);

    const char *nameKeys[] = {"model name", "cpu", "Processor"};
    bool named = false;
    for (const char *k : nameKeys) {
      if (!block || named) break;
      auto it = block->find(k);
      if (it != block->end() && !it->second.empty()) {
        setOwned(cpu, "name", newTextData(it->second), "/proc/cpuinfo (" + std::string(k) + ")");
        named = true;
      }
    }
    if (!named && privilege(cpuinfoError)) {
      cpu->absent("name", kQKPlatformSourceNeedsPrivilege, "/proc/cpuinfo");
    } else if (!named) {
      cpu->absent("name", kQKPlatformSourceNotPresent, "/proc/cpuinfo (no model name)");
    }

    std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/cpufreq/";
    unsigned long long hz = 0;
    std::string from;
    unsigned long long khz;
    std::string unreadable;  // a source that needs privilege, named when nothing else answers
    if (privilege(cpuinfoError)) unreadable = "/proc/cpuinfo";
    // A figure in kHz whose hertz do not fit 64 bits is no reading.
    auto readKHz = [&](const std::string &file) {
      int err = readFile(dir + file, text);
      if (privilege(err) && unreadable.empty()) unreadable = dir + file;
      return err == 0 && parseUnsigned(text, 10, khz) && khz && khz <= UINT64_MAX / 1000;
    };
    if (readKHz("cpuinfo_max_freq")) {
      hz = khz * 1000;
      from = dir + "cpuinfo_max_freq";
    } else if (readKHz("base_frequency")) {
      hz = khz * 1000;
      from = dir + "base_frequency";
    } else if (block && block->count("cpu MHz")) {
      char *end = nullptr;
      const std::string &mhz = block->at("cpu MHz");
      double v = strtod(mhz.c_str(), &end);
      if (end != mhz.c_str() && *end == '\0' && v > 0 && v < 1e9) {
        hz = (unsigned long long)llround(v * 1e6);
        from = "/proc/cpuinfo (cpu MHz)";
      }
    }
    if (hz) {
      uint32_t low = (uint32_t)hz;
      uint64_t full = hz;
      setOwned(cpu, "clock-frequency", newData(&low, sizeof low), from);
      setOwned(cpu, "clock-frequency64", newData(&full, sizeof full), from);
    } else if (!unreadable.empty()) {
      cpu->absent("clock-frequency", kQKPlatformSourceNeedsPrivilege, unreadable);
      cpu->absent("clock-frequency64", kQKPlatformSourceNeedsPrivilege, unreadable);
    } else {
      std::string looked =
          dir + "cpuinfo_max_freq, " + dir + "base_frequency, /proc/cpuinfo (cpu MHz)";
      cpu->absent("clock-frequency", kQKPlatformSourceNotPresent, looked);
      cpu->absent("clock-frequency64", kQKPlatformSourceNotPresent, looked);
    }
  }
}

// ---- Memory ----

const uint64_t kMaxPiece = 0x80000000ULL;  // 2 GiB: every size word stays below 2^32
// The largest physical address space of any processor Linux runs on (52 bits, 4 PiB): a figure
// above it is no reading of this machine, and in pieces of 2 GiB it would take more memory than
// the machine has.
const uint64_t kMaxMemory = 1ULL << 52;

void appendRange(std::vector<uint32_t> &reg, uint64_t base, uint64_t size) {
  while (size > 0) {
    uint64_t piece = size < kMaxPiece ? size : kMaxPiece;
    reg.push_back((uint32_t)base);
    reg.push_back((uint32_t)piece);
    base += piece;
    size -= piece;
  }
}

uint32_t bigEndianWord(const std::string &bytes, size_t at) {
  const unsigned char *p = (const unsigned char *)bytes.data() + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The device tree's cell count property (big-endian), or fallback.
unsigned cellCount(const std::string &path, unsigned fallback) {
  std::string bytes;
  if (readFile(path, bytes) != 0 || bytes.size() != 4) return fallback;
  return bigEndianWord(bytes, 0);
}

// The device tree's memory node (/proc/device-tree/memory or memory@...): its "reg" in the
// registry's form. With one address and one size cell the words are taken over as they are
// (a trailing word without its pair too, as the node holds it); wider cells become pieces.
// The system path read, or "" when there is no such node.
std::string deviceTreeMemory(std::vector<uint32_t> &reg) {
  const std::string tree = "/proc/device-tree";
  for (const std::string &name : listDir(tree)) {
    if (name != "memory" && name.compare(0, 7, "memory@") != 0) continue;
    std::string bytes, path = tree + "/" + name + "/reg";
    if (readFile(path, bytes) != 0 || bytes.size() < 4) continue;
    unsigned ac = cellCount(tree + "/#address-cells", 2), sc = cellCount(tree + "/#size-cells", 1);
    if (ac == 1 && sc == 1) {
      for (size_t i = 0; i + 4 <= bytes.size(); i += 4) reg.push_back(bigEndianWord(bytes, i));
      return path;
    }
    if (ac == 0 || sc == 0 || ac > 2 || sc > 2) continue;
    size_t tuple = 4 * (ac + sc);
    std::vector<uint32_t> node;
    uint64_t total = 0;
    bool sound = true;
    for (size_t i = 0; sound && i + tuple <= bytes.size(); i += tuple) {
      uint64_t base = 0, size = 0;
      for (unsigned c = 0; c < ac; ++c) base = base << 32 | bigEndianWord(bytes, i + 4 * c);
      for (unsigned c = 0; c < sc; ++c) size = size << 32 | bigEndianWord(bytes, i + 4 * (ac + c));
      sound = size <= kMaxMemory - total;
      total += sound ? size : 0;
      if (sound) appendRange(node, base, size);
    }
    if (!sound) continue;
    reg.insert(reg.end(), node.begin(), node.end());
    return path;
  }
  return std::string();
}

void fillMemory(Snapshot &snap) {
  const std::string dir = "/sys/devices/system/memory";
  bool haveBlocks = exists(dir);
  std::string meminfo;
  bool haveMeminfo = readFile("/proc/meminfo", meminfo) == 0;
  std::vector<uint32_t> treeReg;
  std::string treeFrom = deviceTreeMemory(treeReg);
  if (!haveBlocks && treeFrom.empty() && !haveMeminfo) return;
  Entry *mem = snap.add("IOMemoryDevice", "memory", snap.root, kIODeviceTreePlane);
  mem->origin = Source{kQKPlatformSourceRead, haveBlocks          ? dir
                                              : !treeFrom.empty() ? treeFrom
                                                                  : "/proc/meminfo"};
  if (CFStringRef t = newText("memory")) setOwned(mem, "device_type", t, mem->origin.where);

  std::vector<uint32_t> reg;
  std::string from;
  std::string text;
  unsigned long long blockSize;
  if (haveBlocks && readFile(dir + "/block_size_bytes", text) == 0 &&
      parseUnsigned(text, 16, blockSize) && blockSize && blockSize <= kMaxMemory) {
    std::vector<unsigned long long> online;
    for (const std::string &name : listDir(dir)) {
      unsigned long long n;
      if (name.compare(0, 6, "memory") != 0 || !parseUnsigned(name.substr(6), 10, n)) continue;
      if (readFile(dir + "/" + name + "/state", text) == 0 && trim(text) == "online") {
        online.push_back(n);
      }
    }
    std::sort(online.begin(), online.end());
    // More online memory than any machine has: the blocks are no reading.
    if (online.size() > kMaxMemory / blockSize) online.clear();
    for (size_t i = 0; i < online.size();) {
      size_t j = i + 1;
      while (j < online.size() && online[j] == online[j - 1] + 1) ++j;
      appendRange(reg, online[i] * blockSize, (online[j - 1] - online[i] + 1) * blockSize);
      i = j;
    }
    if (!online.empty()) {
      char buf[160];
      snprintf(buf, sizeof buf, "%s (%zu online blocks of 0x%llx bytes)", dir.c_str(),
               online.size(), blockSize);
      from = buf;
    }
  }
  if (from.empty() && !treeFrom.empty()) {
    reg = treeReg;
    from = treeFrom;
  }
  if (from.empty() && haveMeminfo) {
    for (const std::string &l : lines(meminfo)) {
      std::vector<std::string> f = fields(l);
      unsigned long long kb;
      if (f.size() >= 2 && f[0] == "MemTotal:" && parseUnsigned(f[1], 10, kb) && kb &&
          kb <= kMaxMemory / 1024) {
        appendRange(reg, 0, kb * 1024);
        from = "/proc/meminfo (MemTotal)";
        break;
      }
    }
  }
  if (from.empty()) {
    mem->absent("reg", kQKPlatformSourceNotPresent,
                dir + ", /proc/device-tree, /proc/meminfo (no online memory and no MemTotal)");
    return;
  }
  setOwned(mem, "reg", newData(reg.data(), reg.size() * sizeof(uint32_t)), from);
}

}  // namespace

std::shared_ptr<Snapshot> buildSnapshot() {
  std::shared_ptr<Snapshot> snap(new Snapshot);
  snap->add("IOPlatformExpertDevice", "", nullptr, kIOServicePlane);
  fillPlatformExpert(snap->root);
  fillNetwork(*snap);
  fillProcessors(*snap);
  fillMemory(*snap);
  return snap;
}

Source classSource(const std::string &className) {
  if (className == "IOEthernetInterface" || className == "IOEthernetController") {
    return exists("/sys/class/net") ? Source{kQKPlatformSourceRead,
                                             "/sys/class/net (physical interfaces with an address)"}
                                    : Source{kQKPlatformSourceNotPresent, "/sys/class/net"};
  }
  if (className == "IOACPIPlatformDevice" || className == "IOPlatformDevice") {
    if (exists("/sys/devices/system/cpu/online")) {
      return Source{kQKPlatformSourceRead, "/sys/devices/system/cpu/online"};
    }
    if (exists("/proc/cpuinfo")) return Source{kQKPlatformSourceRead, "/proc/cpuinfo"};
    return Source{kQKPlatformSourceNotPresent, "/sys/devices/system/cpu/online, /proc/cpuinfo"};
  }
  if (className == "IOPlatformExpertDevice") {
    return Source{kQKPlatformSourceRead, "the registry's root"};
  }
  return Source{kQKPlatformSourceNotPresent, "the registry builds no " + className + " entries"};
}

}  // namespace qk_iokit
