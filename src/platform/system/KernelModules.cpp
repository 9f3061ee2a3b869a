// KernelModules.cpp: the loaded-module list from /proc/modules in the kernel interface's
// records, and the installed modules of a modules folder with their information sections
// (module_file.h). Memory handed out by kmod_get_info is remembered (under a mutex) until
// vm_deallocate gives it back, so a wrong address or size is refused instead of freeing
// something else.
#include <ctype.h>
#include <errno.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/platform/SystemRoot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/qk_mutex.h"
#include "platform/fs/qk_system_file.h"
#include "platform/objects/cf_object.h"
#include "platform/system/module_file.h"
#include "platform/system/qk_text.h"

namespace {

const mach_port_t kHostPort = 1;
const mach_port_t kTaskPort = 2;

QKMutex gHandedOutMutex;
// The module arrays kmod_get_info handed out and vm_deallocate has not taken back: their sizes.
std::map<vm_address_t, vm_size_t> &handedOut() QK_REQUIRES(gHandedOutMutex) {
  static std::map<vm_address_t, vm_size_t> map;
  return map;
}

// One line of /proc/modules: "name size refcount deps state address [taints]". False for a
// line that does not start with a name, a size and a reference count.
bool parseModuleLine(const std::string &line, kmod_info_t *rec) {
  std::istringstream in(line);
  std::string name, size, refs, deps, state, address;
  if (!(in >> name >> size >> refs)) return false;
  in >> deps >> state >> address;
  if (name.empty() || name.size() >= KMOD_MAX_NAME) return false;
  // strtoull takes a sign and negates; the kernel writes these figures as bare digits.
  auto digits = [](const char *s) { return *s >= '0' && *s <= '9'; };
  if (!digits(size.c_str())) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long sz = strtoull(size.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  memset(rec, 0, sizeof *rec);
  memcpy(rec->name, name.data(), name.size());
  rec->info_version = KMOD_INFO_VERSION;
  rec->size = (vm_size_t)sz;
  // "-" when the kernel does not count references.
  long r = strtol(refs.c_str(), &end, 10);
  rec->reference_count = (*end == '\0' && r >= 0 && r <= INT32_MAX) ? (int)r : 0;
  if (address.compare(0, 2, "0x") == 0 && isxdigit((unsigned char)address[2])) {
    rec->address = (vm_address_t)strtoull(address.c_str() + 2, &end, 16);
    if (*end != '\0') rec->address = 0;
  }
  return true;
}

kern_return_t kernFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return KERN_NOT_SUPPORTED;
    case EACCES:
    case EPERM:
      return KERN_NO_ACCESS;
    case ENOMEM:
      return KERN_RESOURCE_SHORTAGE;
    default:
      return KERN_FAILURE;
  }
}

// The module name of a file: its base name up to the first ".", "-" written "_".
std::string moduleNameOfPath(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  base = base.substr(0, base.find('.'));
  for (char &c : base) {
    if (c == '-') c = '_';
  }
  return base;
}

void setString(CFMutableDictionaryRef dict, CFStringRef key, const std::string &value) {
  CFStringRef s = qkcf::createString(value);
  if (s == nullptr) return;  // not UTF-8: left out
  CFDictionarySetValue(dict, key, s);
  CFRelease(s);
}

// Splits "a,b,,c" into its non-empty parts.
void appendDepends(CFMutableArrayRef array, const char *value) {
  std::string item;
  for (const char *p = value;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) {
        CFStringRef s = qkcf::createString(item);
        if (s != nullptr) {
          CFArrayAppendValue(array, s);
          CFRelease(s);
        }
      }
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
}

CFDictionaryRef copyModule(const std::string &path) {
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFMutableArrayRef depends = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  qk_modfile::Fields fields;
  std::string why = qk_modfile::readModuleInfo(path, fields);
  if (!why.empty()) setString(dict, kQKPlatformKernelModuleErrorKey, why);
  for (const auto &f : fields) {
    if (f.first == "version" && !CFDictionaryContainsKey(dict, kQKPlatformKernelModuleVersionKey))
      setString(dict, kQKPlatformKernelModuleVersionKey, f.second);
    else if (f.first == "vermagic" &&
             !CFDictionaryContainsKey(dict, kQKPlatformKernelModuleVermagicKey))
      setString(dict, kQKPlatformKernelModuleVermagicKey, f.second);
    else if (f.first == "depends")
      appendDepends(depends, f.second.c_str());
  }
  setString(dict, kQKPlatformKernelModuleNameKey, moduleNameOfPath(path));
  setString(dict, kQKPlatformKernelModulePathKey, path);
  CFDictionarySetValue(dict, kQKPlatformKernelModuleDependsKey, depends);
  CFRelease(depends);
  return dict;
}

}  // namespace

extern "C" {

const CFStringRef kQKPlatformKernelModuleNameKey = qkcf::constantString("name");
const CFStringRef kQKPlatformKernelModulePathKey = qkcf::constantString("path");
const CFStringRef kQKPlatformKernelModuleVersionKey = qkcf::constantString("version");
const CFStringRef kQKPlatformKernelModuleVermagicKey = qkcf::constantString("vermagic");
const CFStringRef kQKPlatformKernelModuleDependsKey = qkcf::constantString("depends");
const CFStringRef kQKPlatformKernelModuleErrorKey = qkcf::constantString("error");

host_t mach_host_self(void) { return kHostPort; }
vm_map_t mach_task_self(void) { return kTaskPort; }
kern_return_t mach_port_deallocate(vm_map_t, mach_port_t) { return KERN_SUCCESS; }

const char *mach_error_string(mach_error_t error_value) {
  switch (error_value) {
    case KERN_SUCCESS:
      return "(os/kern) successful";
    case KERN_INVALID_ADDRESS:
      return "(os/kern) invalid address";
    case KERN_INVALID_ARGUMENT:
      return "(os/kern) invalid argument";
    case KERN_FAILURE:
      return "(os/kern) failure";
    case KERN_RESOURCE_SHORTAGE:
      return "(os/kern) resource shortage";
    case KERN_NO_ACCESS:
      return "(os/kern) protection failure";
    case KERN_NOT_SUPPORTED:
      return "(os/kern) not supported";
    default:
      return "(os/kern) unknown error code";
  }
}

kern_return_t vm_deallocate(vm_map_t, vm_address_t address, vm_size_t size) {
  if (size == 0) return KERN_SUCCESS;
  QKMutexLock lock(gHandedOutMutex);
  auto it = handedOut().find(address);
  if (it == handedOut().end() || it->second != size) return KERN_INVALID_ADDRESS;
  handedOut().erase(it);
  free(reinterpret_cast<void *>(address));
  return KERN_SUCCESS;
}

kern_return_t kmod_get_info(host_t, kmod_info_array_t *modules,
                            mach_msg_type_number_t *modulesCnt) {
  if (modules == nullptr || modulesCnt == nullptr) return KERN_INVALID_ARGUMENT;
  *modules = 0;
  *modulesCnt = 0;
  std::string text;
  if (int err = qkplatform::readSystemFile("/proc/modules", text)) return kernFromErrno(err);
  std::vector<kmod_info_t> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    kmod_info_t rec;
    if (parseModuleLine(line, &rec)) records.push_back(rec);
  }
  if (records.empty()) return KERN_SUCCESS;
  size_t bytes = records.size() * sizeof(kmod_info_t);
  if (bytes > UINT32_MAX) return KERN_RESOURCE_SHORTAGE;
  kmod_info_t *array = static_cast<kmod_info_t *>(malloc(bytes));
  if (array == nullptr) return KERN_RESOURCE_SHORTAGE;
  for (size_t i = 0; i < records.size(); ++i) {
    array[i] = records[i];
    array[i].id = (unsigned int)(i + 1);
    array[i].next = i + 1 < records.size() ? &array[i + 1] : nullptr;
  }
  {
    QKMutexLock lock(gHandedOutMutex);
    handedOut()[reinterpret_cast<vm_address_t>(array)] = bytes;
  }
  *modules = reinterpret_cast<kmod_info_array_t>(array);
  *modulesCnt = (mach_msg_type_number_t)bytes;
  return KERN_SUCCESS;
}

CFArrayRef QKPlatformCopyInstalledKernelModules(const char *modulesFolder) {
  if (modulesFolder == nullptr || modulesFolder[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  std::string folder = modulesFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // 64 MiB: twenty times the modules.dep of a kernel with every driver built as a module.
  std::string text;
  if (int err = qkplatform::readRegularFile(folder + "/modules.dep", 64u << 20, text)) {
    errno = err;
    return nullptr;
  }
  CFMutableArrayRef result = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  std::set<std::string> seen;
  std::istringstream dep(text);
  std::string line;
  while (std::getline(dep, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string rel = qkplatform::trimmed(line.substr(0, colon));
    if (rel.empty()) continue;
    std::string path = rel[0] == '/' ? rel : folder + "/" + rel;
    if (!seen.insert(moduleNameOfPath(path)).second) continue;
    CFDictionaryRef module = copyModule(path);
    CFArrayAppendValue(result, module);
    CFRelease(module);
  }
  return result;
}

CFStringRef QKPlatformCopyKernelRelease(void) {
  std::string release;
  if (qkplatform::readSystemFile("/proc/sys/kernel/osrelease", release, 4096) == 0) {
    release = qkplatform::trimmed(release.substr(0, release.find('\n')));
    if (!release.empty()) return qkcf::createString(release);
  }
  struct utsname u;
  if (uname(&u) == 0 && u.release[0] != '\0') return qkcf::createString(u.release);
  return nullptr;
}

}  // extern "C"
