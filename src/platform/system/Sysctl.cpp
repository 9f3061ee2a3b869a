// Sysctl.cpp: kernel settings by name over /proc/sys, with the BSD names mapped and synthetic
// numeric paths.
//
// A call resolves its name to a target (a file below /proc/sys, or a field of one, or a node),
// reads the file's text into a value of the form the BSD calls exchange (int, 64-bit integer
// or text) and, for a write, formats the new value back as text. errno carries every failure;
// the kernel's own errors (EACCES, EINVAL, ...) pass up unchanged.
#include "qkcore/platform/Sysctl.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/qk_mutex.h"
#include "platform/fs/qk_system_file.h"
#include "platform/system/sysctl_hardware.h"
#include "qkcore/platform/SystemRoot.h"

namespace {

// ---- Names ----

// A BSD name and the Linux setting that answers it; field -1 is the whole setting, otherwise
// the whitespace-separated field of that index.
struct BsdName {
  const char *bsd;
  const char *linuxName;
  int field;
};

const BsdName kBsdNames[] = {
    {"net.inet.tcp.sendspace", "net.ipv4.tcp_wmem", 1},
    {"net.inet.tcp.recvspace", "net.ipv4.tcp_rmem", 1},
    {"net.local.stream.sendspace", "net.core.wmem_default", -1},
    {"net.local.stream.recvspace", "net.core.rmem_default", -1},
};

// BSD subtrees that have no Linux counterpart beyond the names above.
const char *const kBsdOnlyTrees[] = {"net.inet", "net.local"};

// Largest value file read; /proc/sys files are far smaller.
const size_t kMaxValueBytes = 1 << 20;
// Deepest numeric path accepted by QKPlatformSysctl.
const unsigned kMaxLevels = 64;
// First synthetic id; well away from the small constants of the BSD trees.
const int kFirstId = 0x10000;

bool startsWithTree(const std::string &name, const char *tree) {
  size_t n = strlen(tree);
  return name.compare(0, n, tree) == 0 && (name.size() == n || name[n] == '.');
}

// Splits a dotted name into components. False for an empty name or an empty component.
bool splitName(const std::string &name, std::vector<std::string> &parts) {
  parts.clear();
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string part =
        name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return false;
    parts.push_back(part);
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// The path below /proc/sys of a Linux dotted name, or false when the name cannot be one
// (empty components, or a component that reads "." or ".." as a file name).
bool linuxRelativePath(const std::string &name, std::string &rel) {
  std::vector<std::string> parts;
  if (!splitName(name, parts)) return false;
  rel.clear();
  for (std::string &part : parts) {
    for (char &c : part) {
      if (c == '/') c = '.';
    }
    if (part == "." || part == "..") return false;
    rel += '/';
    rel += part;
  }
  return true;
}

// What a name stands for under the current system root.
struct Target {
  std::string path;       // the file (or folder) below the system root
  int field = -1;         // -1 the whole file, else the field's index
  bool node = false;      // a folder of settings (or a BSD node), which has no value
  bool computed = false;  // a setting the layer computes (sysctl_hardware.h)
};

// Resolves name to a target that exists now. -1 with errno when it does not.
int resolve(const std::string &name, Target &target) {
  target = Target();
  if (qk_sysctl_hw::isComputed(name, &target.node)) {
    target.computed = true;
    return 0;
  }
  std::string linuxName = name;
  for (const BsdName &b : kBsdNames) {
    if (name == b.bsd) {
      linuxName = b.linuxName;
      target.field = b.field;
      break;
    }
  }
  if (linuxName == name) {
    for (const char *tree : kBsdOnlyTrees) {
      if (!startsWithTree(name, tree)) continue;
      // A prefix of a mapped name is a node; everything else below these trees is unknown.
      for (const BsdName &b : kBsdNames) {
        std::string bsd = b.bsd;
        if (bsd.size() > name.size() && bsd.compare(0, name.size(), name) == 0 &&
            bsd[name.size()] == '.') {
          target.node = true;
          return 0;
        }
      }
      errno = ENOENT;
      return -1;
    }
  }
  std::string rel;
  if (!linuxRelativePath(linuxName, rel)) {
    errno = ENOENT;
    return -1;
  }
  target.path = QKPlatformSystemPath(("/proc/sys" + rel).c_str());
  struct stat st;
  if (stat(target.path.c_str(), &st) != 0) {
    if (errno == ENOTDIR || errno == ENAMETOOLONG) errno = ENOENT;
    return -1;
  }
  target.node = S_ISDIR(st.st_mode);
  if (target.node && target.field >= 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// ---- The numeric path table ----

QKMutex gTableMutex;
std::unordered_map<std::string, int> gIds QK_GUARDED_BY(gTableMutex);  // prefix name -> id
std::vector<std::string> gNames QK_GUARDED_BY(gTableMutex);  // id - kFirstId -> prefix name

int idFor(const std::string &prefix) QK_REQUIRES(gTableMutex) {
  auto it = gIds.find(prefix);
  if (it != gIds.end()) return it->second;
  int id = kFirstId + (int)gNames.size();
  gNames.push_back(prefix);
  gIds.emplace(prefix, id);
  return id;
}

// The name whose chain of prefix ids is mib[0 .. n-1], or false.
bool nameForPath(const int *mib, unsigned n, std::string &name) {
  QKMutexLock lock(gTableMutex);
  int last = mib[n - 1];
  if (last < kFirstId || (size_t)(last - kFirstId) >= gNames.size()) return false;
  name = gNames[last - kFirstId];
  std::vector<std::string> parts;
  if (!splitName(name, parts) || parts.size() != n) return false;
  std::string prefix;
  for (unsigned i = 0; i < n; ++i) {
    if (i) prefix += '.';
    prefix += parts[i];
    auto it = gIds.find(prefix);
    if (it == gIds.end() || it->second != mib[i]) return false;
  }
  return true;
}

// ---- Values ----

enum ValueType { kInt32, kInt64, kUInt64, kText };

struct Value {
  ValueType type = kText;
  std::string bytes;  // what the caller receives
};

// The file's text, or -1 with errno (EFBIG beyond kMaxValueBytes; EINVAL for a file that is
// not a regular one, which no setting is).
int readFile(const std::string &path, std::string &text) {
  int err = qkplatform::readRegularFile(path, kMaxValueBytes, text);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

int writeFile(const std::string &path, const std::string &text) {
  int err = qkplatform::writeRegularFile(path, text);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string> splitFields(const std::string &text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// A decimal integer as the kernel prints one: an optional '-', then digits without a leading
// zero ("0" itself excepted). Leading zeros mark another form, the hexadecimal CPU masks
// ("0010", "00ff"), whose digits must not be read as a decimal number.
bool isIntegerToken(const std::string &s) {
  size_t i = (s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  if (s[i] == '0' && i + 1 < s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// True when every field of the text is a decimal integer (one or several, as kernel.printk
// "4\t4\t1\t7"): a setting of integers, which takes a new integer as decimal text.
bool holdsIntegers(const std::string &text) {
  std::vector<std::string> fields = splitFields(text);
  if (fields.empty()) return false;
  for (const std::string &f : fields) {
    if (!isIntegerToken(f)) return false;
  }
  return true;
}

// True when the new value's bytes up to its first NUL (or its end) can be text: no control
// byte but tab and line feed. An int or int64 holds such bytes only by chance, so this
// decides nothing alone; it keeps binary values out of text settings.
bool isText(const void *newp, size_t newlen) {
  const unsigned char *p = (const unsigned char *)newp;
  for (size_t i = 0; i < newlen && p[i] != 0; ++i) {
    if ((p[i] < 0x20 && p[i] != '\t' && p[i] != '\n') || p[i] == 0x7F) return false;
  }
  return true;
}

// The integer forms a setting's value takes, narrowest first: a value read is stored in the
// first form whose range holds it, and a new value of `size` bytes is read back in the form of
// that size (of the two 8-byte forms, the unsigned one for a setting whose value is above
// INT64_MAX now). Stored as the native bytes of int32_t, int64_t or uint64_t.
struct IntegerForm {
  ValueType type;
  size_t size;
  long long min;           // the least value the form holds
  unsigned long long max;  // the greatest
};

const IntegerForm kIntegerForms[] = {
    {kInt32, sizeof(int32_t), INT32_MIN, INT32_MAX},
    {kInt64, sizeof(int64_t), INT64_MIN, INT64_MAX},
    {kUInt64, sizeof(uint64_t), 0, UINT64_MAX},
};

// The bytes of a value in form f; bits is the value as two's complement 64 bits.
void storeInteger(const IntegerForm &f, uint64_t bits, Value &value) {
  value.type = f.type;
  if (f.size == sizeof(int32_t)) {
    int32_t narrow = (int32_t)(int64_t)bits;  // the value is in the form's range
    value.bytes.assign((const char *)&narrow, sizeof narrow);
  } else {
    value.bytes.assign((const char *)&bits, sizeof bits);
  }
}

// The value whose bytes in form f are at p, as two's complement 64 bits.
uint64_t loadInteger(const IntegerForm &f, const void *p) {
  if (f.size == sizeof(int32_t)) {
    int32_t narrow;
    memcpy(&narrow, p, sizeof narrow);
    return (uint64_t)(int64_t)narrow;
  }
  uint64_t bits;
  memcpy(&bits, p, sizeof bits);
  return bits;
}

// Parses one decimal integer token into its BSD form. False when it is not one, or is out of
// every 64-bit range.
bool parseInteger(const std::string &token, Value &value) {
  if (token.empty() || !isIntegerToken(token)) return false;
  errno = 0;
  const bool negative = token[0] == '-';
  long long v = 0;
  unsigned long long u = 0;
  if (negative) {
    v = strtoll(token.c_str(), nullptr, 10);
  } else {
    u = strtoull(token.c_str(), nullptr, 10);
  }
  if (errno == ERANGE) return false;
  for (const IntegerForm &f : kIntegerForms) {
    if (negative ? v >= f.min : u <= f.max) {
      storeInteger(f, negative ? (uint64_t)v : (uint64_t)u, value);
      return true;
    }
  }
  return false;  // not reached: the last form holds every value strtoull gives
}

// The value of the target from the file's text.
int valueFromText(const Target &target, const std::string &text, Value &value) {
  std::vector<std::string> fields = splitFields(text);
  if (target.field >= 0) {
    if ((size_t)target.field >= fields.size() || !parseInteger(fields[target.field], value) ||
        value.type != kInt32) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
  if (fields.size() == 1 && parseInteger(fields[0], value)) return 0;
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  value.type = kText;
  value.bytes = t;
  value.bytes.push_back('\0');
  return 0;
}

// The text to write for a new value of newlen bytes. isInteger: the setting holds integers
// (unsigned: its current value is above INT64_MAX).
int textForNewValue(bool isInteger, bool isUnsigned, const void *newp, size_t newlen,
                    std::string &text) {
  if (!isInteger) {
    const char *p = (const char *)newp;
    text.assign(p, strnlen(p, newlen));
    return 0;
  }
  for (const IntegerForm &f : kIntegerForms) {
    if (f.size != newlen || (f.size == sizeof(uint64_t) && (f.type == kUInt64) != isUnsigned))
      continue;
    const uint64_t bits = loadInteger(f, newp);
    char buf[32];
    if (f.min < 0) {
      snprintf(buf, sizeof buf, "%lld", (long long)(int64_t)bits);
    } else {
      snprintf(buf, sizeof buf, "%llu", (unsigned long long)bits);
    }
    text = buf;
    return 0;
  }
  errno = EINVAL;
  return -1;
}

std::mutex gWriteMutex;  // serialises this process's writes (and read-modify-writes)

// typeOut, when given, receives the type of the value read (computed settings are ints).
// intValue: the new value is an int, to be written as decimal text whatever its bytes spell.
int doSysctl(const std::string &name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen,
             ValueType *typeOut = nullptr, bool intValue = false) {
  if (oldp && !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  std::unique_lock<std::mutex> writeLock(gWriteMutex, std::defer_lock);
  if (newp) writeLock.lock();
  Target target;
  if (resolve(name, target) != 0) return -1;
  if (target.node) {
    if (oldlenp || newp) {
      errno = EISDIR;
      return -1;
    }
    return 0;
  }
  if (target.computed) {
    if (typeOut) *typeOut = kInt32;
    return qk_sysctl_hw::exchange(name, oldp, oldlenp, newp);
  }
  std::string text;
  Value value;
  bool haveValue = false;
  if (readFile(target.path, text) == 0) {
    if (valueFromText(target, text, value) != 0) return -1;
    haveValue = true;
    if (typeOut) *typeOut = value.type;
  } else if (oldlenp || target.field >= 0 || (errno != EACCES && errno != EPERM)) {
    // The old value was asked for, a field needs its neighbours, or the file is not merely
    // write-only.
    return -1;
  }
  if (oldlenp) {
    size_t size = value.bytes.size();
    if (!oldp) {
      *oldlenp = size;
    } else if (*oldlenp < size) {
      memcpy(oldp, value.bytes.data(), *oldlenp);
      errno = ENOMEM;
      return -1;
    } else {
      memcpy(oldp, value.bytes.data(), size);
      *oldlenp = size;
    }
  }
  if (!newp) return 0;
  std::string newText;
  if (target.field >= 0) {
    if (newlen != sizeof(int32_t)) {
      errno = EINVAL;
      return -1;
    }
    std::vector<std::string> fields = splitFields(text);
    int32_t v;
    memcpy(&v, newp, sizeof v);
    fields[target.field] = std::to_string(v);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) newText += '\t';
      newText += fields[i];
    }
  } else {
    // An int or int64 for a setting of integers (or one that cannot be read, so its type is
    // unknown) is written as decimal text, as `sysctl -w name=value` writes it; so is one for a
    // text setting when its bytes cannot be text. Anything else is text, whatever the setting
    // holds now; bytes that are neither an integer nor text are refused.
    bool integers = haveValue ? holdsIntegers(text) : true;
    bool intSized = (newlen == 4 || newlen == 8);
    bool isInteger = intSized && (intValue || integers || !isText(newp, newlen));
    if (!isInteger && !isText(newp, newlen)) {
      errno = EINVAL;
      return -1;
    }
    bool isUnsigned = haveValue && value.type == kUInt64;
    if (textForNewValue(isInteger, isUnsigned, newp, newlen, newText) != 0) return -1;
  }
  newText += '\n';
  return writeFile(target.path, newText);
}

// The dotted name of a numeric path. -1 with EINVAL for no path or one too deep, ENOENT for one
// that is no name's chain of prefixes.
int dottedNameOfPath(const int *name, unsigned int namelen, std::string &dotted) {
  if (!name || namelen == 0 || namelen > kMaxLevels) {
    errno = EINVAL;
    return -1;
  }
  if (!nameForPath(name, namelen, dotted)) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

}  // namespace

int QKPlatformSysctlByName(const char *name, void *oldp, size_t *oldlenp, const void *newp,
                           size_t newlen) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  return doSysctl(name, oldp, oldlenp, newp, newlen);
}

int QKPlatformSysctlNameToMIB(const char *name, int *mibp, size_t *sizep) {
  if (!name || !mibp || !sizep) {
    errno = EINVAL;
    return -1;
  }
  std::string n = name;
  Target target;
  if (resolve(n, target) != 0) return -1;
  std::vector<std::string> parts;
  splitName(n, parts);  // resolve() accepted the name, so its components are sound
  if (parts.size() > *sizep) {
    errno = ENOMEM;
    return -1;
  }
  QKMutexLock lock(gTableMutex);
  std::string prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) prefix += '.';
    prefix += parts[i];
    mibp[i] = idFor(prefix);
  }
  *sizep = parts.size();
  return 0;
}

int QKPlatformSysctl(const int *name, unsigned int namelen, void *oldp, size_t *oldlenp,
                     const void *newp, size_t newlen) {
  std::string dotted;
  if (dottedNameOfPath(name, namelen, dotted) != 0) return -1;
  return doSysctl(dotted, oldp, oldlenp, newp, newlen);
}

int QKPlatformSysctlReadInt(const int *name, unsigned int namelen, int *value) {
  std::string dotted;
  if (!value) {
    errno = EINVAL;
    return -1;
  }
  if (dottedNameOfPath(name, namelen, dotted) != 0) return -1;
  ValueType type = kInt32;  // set by the read once the setting's value is known
  int read = 0;             // *value is left as it was on every failure
  size_t size = sizeof read;
  if (doSysctl(dotted, &read, &size, nullptr, 0, &type) != 0) {
    if (errno == ENOMEM && type == kText) errno = EINVAL;  // a text longer than an int
    return -1;
  }
  if (type != kInt32 || size != sizeof read) {
    errno = EINVAL;
    return -1;
  }
  *value = read;
  return 0;
}

int QKPlatformSysctlWriteInt(const int *name, unsigned int namelen, int value) {
  std::string dotted;
  if (dottedNameOfPath(name, namelen, dotted) != 0) return -1;
  return doSysctl(dotted, nullptr, nullptr, &value, sizeof value, nullptr, true);
}
