// QKKextCollector.cpp: the kernel extension collector: the loaded-module index, the scan of
// bundle folders (plug-ins depth first on the scanning thread, one executor task per bundle
// with an identifier), the module locations, the version cache and the dependency check.
//
// Locks: collector_mtx guards the collection and the version cache, active_collector_mtx the
// lookups in the loaded index; no thread holds both, and none is held while a record is built.
// The loaded index is filled before the first task starts and only read while tasks run.
#include "qkcore/os_components/QKKextCollector.h"

#include <string.h>
#include <sys/stat.h>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/platform/CFArray.h"
#include "qkcore/platform/Folders.h"

namespace {

// One task: a bundle or a module dictionary (retained for the task), the module location's
// kernel release (retained, or NULL), the collector, the executor.
struct _QKKextProcessContext {
  CFTypeRef item;
  CFStringRef release;
  QKKextCollector *collector;
  QKCountDownExecutorService *executor;
  uint64_t order;  // its place in the scan: of two records of one identifier the earlier stays
};

// The collection's key for an identifier: its UTF-8 text (the ASCII text for the identifiers
// bundles carry), so distinct identifiers never share a key.
std::string keyOf(CFStringRef identifier) {
  if (identifier == nullptr) return std::string();
  char *bytes = getUTF8Str(identifier);
  std::string key = bytes != nullptr ? bytes : "";
  qkFree(bytes);
  return key;
}

// The folder of (domain, extensions) in the folder table, or "" when it does not exist.
std::string extensionFolder(SInt16 domain) {
  FSRef ref;
  if (FSFindFolder(domain, kExtensionFolderType, kDontCreateFolder, &ref) != noErr) return "";
  UInt8 buf[4096];
  if (FSRefMakePath(&ref, buf, sizeof buf) != noErr) return "";
  return reinterpret_cast<char *>(buf);
}

}  // namespace

struct QKKextCollectorTask {
  static void process(const _QKKextProcessContext *ctx) {
    if (CFGetTypeID(ctx->item) == CFBundleGetTypeID()) {
      ctx->collector->processBundle((CFBundleRef)ctx->item, ctx->order);
    } else {
      ctx->collector->processModule(static_cast<CFDictionaryRef>(ctx->item), ctx->release,
                                    ctx->order);
    }
  }
};

void *_process_kext_run(void *arg) {
  _QKKextProcessContext *ctx = static_cast<_QKKextProcessContext *>(arg);
  QKKextCollectorTask::process(ctx);
  CFRelease(ctx->item);
  if (ctx->release != nullptr) CFRelease(ctx->release);
  QKCountDownExecutorService *executor = ctx->executor;
  delete ctx;
  executor->countDown();
  return nullptr;
}

// ---- Iterator ----

QKKextIterator::QKKextIterator(const QKKextCollection *c) : collection(c), position(c->begin()) {}

bool QKKextIterator::hasNext() const { return position != collection->end(); }

QKKext *QKKextIterator::next() {
  if (position == collection->end()) return nullptr;
  QKKext *k = position->second;
  ++position;
  return k;
}

void QKKextIterator::reset() { position = collection->begin(); }

size_t QKKextIterator::count() const { return collection->size(); }

// ---- Lifecycle ----

QKKextCollector::QKKextCollector()
    : currentIterator(nullptr),
      loadedList(nullptr),
      loadedListSize(0),
      loadedCount(0),
      executor(nullptr),
      nextScanOrder(0) {
  QK_ASSERT(pthread_mutex_init(&collector_mtx, NULL) == 0);
  QK_ASSERT(pthread_mutex_init(&active_collector_mtx, NULL) == 0);
}

QKKextCollector::QKKextCollector(const QKKextCollector &) { QK_RAISE("Not supported"); }

QKKextCollector &QKKextCollector::operator=(const QKKextCollector &) { QK_RAISE("Not supported"); }

QKKextCollector::~QKKextCollector() {
  pthread_mutex_destroy(&collector_mtx);
  pthread_mutex_destroy(&active_collector_mtx);
  delete currentIterator;
  currentIterator = nullptr;
  releaseLoaded();
  delete executor;
  clean();
  for (ModuleLocation &m : moduleLocations) {
    if (m.release != nullptr) CFRelease(m.release);
  }
}

// Before the first task starts or after the last has finished: the collecting thread alone.
void QKKextCollector::releaseLoaded() QK_NO_THREAD_SAFETY_ANALYSIS {
  if (loadedList != nullptr) {
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(loadedList), loadedListSize);
  }
  loadedList = nullptr;
  loadedListSize = 0;
  loadedCount = 0;
  loadedIndex.clear();
}

QKKextCollector *QKKextCollector::createDefaultCollector() {
  QKKextCollector *c = new QKKextCollector();
  std::string system = extensionFolder(kSystemDomain);
  std::string local = extensionFolder(kLocalDomain);
  if (!system.empty()) c->addLocation(system.c_str());
  if (!local.empty()) c->addLocation(local.c_str());
  c->collect(QK_KEXT_FILTER_ALL);
  return c;
}

void QKKextCollector::addLocation(const char *path) {
  struct stat st;
  if (path != nullptr && stat(path, &st) == 0) locations.push_back(path);
}

void QKKextCollector::addModuleLocation(const char *modulesFolder, CFStringRef kernelRelease) {
  struct stat st;
  if (modulesFolder == nullptr || stat(modulesFolder, &st) != 0) return;
  if (kernelRelease != nullptr) CFRetain(kernelRelease);
  moduleLocations.push_back({modulesFolder, kernelRelease});
}

// ---- The scan ----

void QKKextCollector::collect(QK_KEXT_FILTER) {
  // A second run starts over: what the first one built is released first.
  clean();
  scannedFolders.clear();
  nextScanOrder = 0;
  delete executor;
  executor = new QKCountDownExecutorService();
  collectLoadedKext();
  for (const std::string &location : locations) collectKextInLocation(location);
  for (const ModuleLocation &m : moduleLocations) collectModulesInLocation(m.folder, m.release);
  executor->waitForFinish();
  checkDependencies();
}

// Fills the loaded index before the first task starts: no task reads it yet.
void QKKextCollector::collectLoadedKext() QK_NO_THREAD_SAFETY_ANALYSIS {
  releaseLoaded();
  host_t host = mach_host_self();
  kmod_info_array_t array = 0;
  mach_msg_type_number_t size = 0;
  kern_return_t kr = kmod_get_info(host, &array, &size);
  if (kr != KERN_SUCCESS) {
    QK_SYSTEM_ERROR_DETAIL("QKKextCollector: couldn't get list of loaded kexts from kernel - %s",
                           mach_error_string(kr));
    mach_port_deallocate(mach_task_self(), host);
    return;
  }
  loadedList = reinterpret_cast<kmod_info_t *>(array);
  loadedListSize = size;
  // The records up to and including the first without a next one (never past the array).
  const int32_t capacity = (int32_t)(size / sizeof(kmod_info_t));
  loadedCount = 0;
  while (loadedCount < capacity) {
    ++loadedCount;
    if (loadedList[loadedCount - 1].next == nullptr) break;
  }
  for (int32_t i = 0; i < loadedCount; ++i) {
    std::string name(loadedList[i].name, strnlen(loadedList[i].name, KMOD_MAX_NAME));
    loadedIndex.emplace(name, (uint32_t)i);  // a name seen before keeps its first position
  }
  mach_port_deallocate(mach_task_self(), host);
}

void QKKextCollector::collectKextInLocation(const std::string &location) {
  CFStringRef s = getCFStrFromBytes(location.c_str());
  if (s == nullptr) return;
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, s, kCFURLPOSIXPathStyle, true);
  CFRelease(s);
  if (url == nullptr) return;
  collectKextInURL(url);
  CFRelease(url);
}

void QKKextCollector::collectKextInURL(CFURLRef folder) {
  // Each folder once: links between plug-ins folders and locations can form loops, and a loop
  // through two bundles doubles the walk at every turn.
  UInt8 path[4096];
  struct stat st;
  if (CFURLGetFileSystemRepresentation(folder, true, path, sizeof path) &&
      stat(reinterpret_cast<char *>(path), &st) == 0 &&
      !scannedFolders.insert(std::make_pair(st.st_dev, st.st_ino)).second) {
    return;
  }
  CFArrayRef bundles = CFBundleCreateBundlesFromDirectory(nullptr, folder, CFSTR("kext"));
  if (bundles == nullptr) return;
  for (CFIndex i = 0; i < CFArrayGetCount(bundles); ++i) {
    processKextBundle((CFBundleRef)CFArrayGetValueAtIndex(bundles, i));
  }
  CFRelease(bundles);  // releases the bundles; tasks hold their own references
}

void QKKextCollector::processKextBundle(CFBundleRef bundle) {
  if (CFBundleGetIdentifier(bundle) != nullptr) startProcessBundle(bundle);
  CFURLRef plugins = CFBundleCopyBuiltInPlugInsURL(bundle);
  if (plugins != nullptr) {
    collectKextInURL(plugins);  // depth first, on this thread, identifier or not
    CFRelease(plugins);
  }
}

void QKKextCollector::startTask(CFTypeRef item, CFStringRef release) {
  CFRetain(item);
  if (release != nullptr) CFRetain(release);
  _QKKextProcessContext *ctx =
      new _QKKextProcessContext{item, release, this, executor, nextScanOrder++};
  executor->execute(_process_kext_run, ctx);
}

void QKKextCollector::startProcessBundle(CFBundleRef bundle) { startTask(bundle, nullptr); }

void QKKextCollector::processOneBundle(CFBundleRef bundle) { processBundle(bundle, UINT64_MAX); }

void QKKextCollector::processBundle(CFBundleRef bundle, uint64_t order) {
  if (isCollectedBefore(keyOf(CFBundleGetIdentifier(bundle)), order)) return;
  QKKext *record = new QKKext(bundle, this);
  record->scanOrder = order;
  addToCollection(record);
}

void QKKextCollector::collectModulesInLocation(const std::string &modulesFolder,
                                               CFStringRef kernelRelease) {
  CFArrayRef modules = QKPlatformCopyInstalledKernelModules(modulesFolder.c_str());
  if (modules == nullptr) return;
  CFStringRef release = kernelRelease != nullptr ? (CFStringRef)CFRetain(kernelRelease)
                                                 : QKPlatformCopyKernelRelease();
  for (CFIndex i = 0; i < CFArrayGetCount(modules); ++i) {
    startTask(CFArrayGetValueAtIndex(modules, i), release);
  }
  if (release != nullptr) CFRelease(release);
  CFRelease(modules);
}

void QKKextCollector::processOneModule(CFDictionaryRef module, CFStringRef kernelRelease) {
  processModule(module, kernelRelease, UINT64_MAX);
}

void QKKextCollector::processModule(CFDictionaryRef module, CFStringRef kernelRelease,
                                    uint64_t order) {
  CFTypeRef name = CFDictionaryGetValue(module, kQKPlatformKernelModuleNameKey);
  if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return;
  if (isCollectedBefore(keyOf(static_cast<CFStringRef>(name)), order)) return;
  QKKext *record = new QKKext(module, kernelRelease, this);
  record->scanOrder = order;
  addToCollection(record);
}

// After waitForFinish: every task has counted down, the collection is this thread's alone.
void QKKextCollector::checkDependencies() QK_NO_THREAD_SAFETY_ANALYSIS {
  for (auto &entry : collection) entry.second->checkDependencies();
  // A record of a cycle may have been found satisfied on the provisional answer of a member
  // that failed afterwards: failures are carried to every record that needs a failed one (a
  // loaded one excepted), along the reversed dependencies, each record failing at most once.
  std::map<QKKext *, std::vector<QKKext *>> neededBy;
  std::vector<QKKext *> failed;
  for (auto &entry : collection) {
    QKKext *record = entry.second;
    if (!record->dependenciesValid) {
      failed.push_back(record);
    } else if (!record->active) {
      for (QKKext *dep : record->collectedLibraries()) neededBy[dep].push_back(record);
    }
  }
  while (!failed.empty()) {
    QKKext *dep = failed.back();
    failed.pop_back();
    auto it = neededBy.find(dep);
    if (it == neededBy.end()) continue;
    for (QKKext *record : it->second) {
      if (!record->dependenciesValid) continue;
      record->dependenciesValid = false;
      failed.push_back(record);
    }
  }
}

// ---- Reading and cleaning ----

QKKextIterator *QKKextCollector::iterator() {
  delete currentIterator;
  currentIterator = new QKKextIterator(&collection);
  return currentIterator;
}

// Before a collect starts its tasks, or after they have finished: no task touches the records.
void QKKextCollector::clean() QK_NO_THREAD_SAFETY_ANALYSIS {
  delete currentIterator;
  currentIterator = nullptr;
  for (auto &entry : collection) delete entry.second;
  collection.clear();
}

// ---- Shared services ----

bool QKKextCollector::isCollectedBefore(const std::string &key, uint64_t order) {
  int rc = pthread_mutex_lock(&collector_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock kext collector: Code = %d", rc);
    return false;
  }
  auto it = collection.find(key);
  bool found = it != collection.end() && it->second->scanOrder <= order;
  rc = pthread_mutex_unlock(&collector_mtx);
  if (rc != 0) QK_STATUS_LINE("Error unlock collector: Code = %d", rc);
  return found;
}

bool QKKextCollector::isCollected(CFBundleRef bundle) {
  return isCollectedBefore(keyOf(CFBundleGetIdentifier(bundle)), UINT64_MAX);
}

void QKKextCollector::addToCollection(QKKext *record) {
  if (record->getID() == nullptr) {
    delete record;
    return;
  }
  std::string key = keyOf(record->getID());
  int rc = pthread_mutex_lock(&collector_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock kext collector: Code = %d", rc);
    delete record;
    return;
  }
  // Tasks finish in any order: of two records of one identifier the one earlier in the scan
  // stays, so the same folders give the same records every time.
  QKKext *dropped = record;
  auto it = collection.find(key);
  if (it == collection.end()) {
    collection.emplace(key, record);
    dropped = nullptr;
  } else if (record->scanOrder < it->second->scanOrder) {
    dropped = it->second;
    it->second = record;
  }
  rc = pthread_mutex_unlock(&collector_mtx);
  if (rc != 0) QK_STATUS_LINE("Error unlock collector: Code = %d", rc);
  delete dropped;
}

kmod_info_t *QKKextCollector::getKernelInfo(CFStringRef identifier) {
  std::string key = keyOf(identifier);
  int rc = pthread_mutex_lock(&active_collector_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock active kext collector: Code = %d", rc);
    return nullptr;
  }
  kmod_info_t *result = nullptr;
  auto it = loadedIndex.find(key);
  if (it != loadedIndex.end()) result = &loadedList[it->second];
  rc = pthread_mutex_unlock(&active_collector_mtx);
  if (rc != 0) QK_STATUS_LINE("Error unlock active collector: Code = %d", rc);
  return result;
}

long double QKKextCollector::cacheVersion(const char *text) {
  std::string key = text != nullptr ? text : "";
  int rc = pthread_mutex_lock(&collector_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock kext collector: Code = %d", rc);
    return 0;
  }
  long double number;
  auto it = versionCache.find(key);
  if (it != versionCache.end()) {
    number = it->second;
  } else {
    number = (long double)parseVersionString(key.c_str());
    versionCache.emplace(key, number);
  }
  rc = pthread_mutex_unlock(&collector_mtx);
  if (rc != 0) QK_STATUS_LINE("Error unlock collector: Code = %d", rc);
  return number;
}

// For use after the tasks have finished (the documented contract): no lock.
QKKext *QKKextCollector::getCollectedWithID(CFStringRef identifier) QK_NO_THREAD_SAFETY_ANALYSIS {
  auto it = collection.find(keyOf(identifier));
  return it != collection.end() ? it->second : nullptr;
}
