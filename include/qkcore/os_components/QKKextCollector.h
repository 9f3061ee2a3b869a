// QKKextCollector.h: the inventory of the machine's kernel extensions.
//
// A collector reads the kernel's loaded-module list, scans its locations for kernel extension
// bundles (folders with the extension "kext", and the ones nested in their plug-ins folders),
// makes one QKKext per bundle identifier, and then checks every record's dependencies. Each
// bundle is read on a task of a count-down executor (one thread per bundle while the system
// grants threads; see QKCountDownExecutorService.h), and the scan waits for every task before
// the dependency check. Module locations list the installed Linux kernel modules of a modules
// folder as records too (one task per module).
//
// Lifecycle: construct; addLocation / addModuleLocation; collect; walk the records with
// iterator(); delete. createDefaultCollector() does the first three for the two standard
// extension folders. A second collect starts over: the records, the iterator, the loaded-module
// list and its index and the executor of the first are released and made afresh (the version
// cache is kept: its values never change).
//
// Threads: the collector is used by one thread; during collect its tasks share the collection
// and the version cache under collector_mtx and read the loaded index under
// active_collector_mtx, never holding both. Lock failures print on standard output, without a
// line end: "Error lock kext collector: Code = %d", "Error unlock collector: Code = %d",
// "Error lock active kext collector: Code = %d", "Error unlock active collector: Code = %d".
#ifndef QKCORE_OS_COMPONENTS_QKKEXTCOLLECTOR_H_
#define QKCORE_OS_COMPONENTS_QKKEXTCOLLECTOR_H_

#include <pthread.h>
#include <qkcore/os_components/QKKext.h>
#include <qkcore/platform/CFBundle.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/qkcore_export.h>
#include <qkcore/qkcore_thread_annotations.h>
#include <qkcore/threads/QKCountDownExecutorService.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What collect gathers. Every value collects the same records; 255 is the one in use.
enum QK_KEXT_FILTER { QK_KEXT_FILTER_ALL = 255 };

// The records in the collector's order: identifier -> record.
typedef std::map<std::string, QKKext *> QKKextCollection;

// Walks a collector's records in ascending byte order of their identifiers; callers name it
// QKKextCollector::QKKextIterator.
//   while (QKKext *k = it->next()) { ... }
// The iterator belongs to its collector and is valid until the next iterator(), clean(),
// collect() or the collector's destruction.
class QK_EXPORT QKKextIterator {
 public:
  explicit QKKextIterator(const QKKextCollection *collection);
  // True when next() would give a record.
  bool hasNext() const;
  // The record at the position, and the position moves on; NULL after the last.
  QKKext *next();
  // Back to the first record.
  void reset();
  // The number of records walked over.
  size_t count() const;

 private:
  const QKKextCollection *collection;
  QKKextCollection::const_iterator position;
};

class QK_EXPORT QKKextCollector {
 public:
  typedef QKKextCollection Collection;

  // The iterator over the records (declared below the collector).
  typedef ::QKKextIterator QKKextIterator;

  // Empty: no locations, records, iterator, loaded-module list or executor.
  QKKextCollector();
  // Raise the exception report "Not supported".
  QKKextCollector(const QKKextCollector &);
  QKKextCollector &operator=(const QKKextCollector &);
  // Releases everything it owns, the records and the iterator included.
  ~QKKextCollector();

  // A new collector (the caller deletes it) over the system domain's and the local domain's
  // extension folders (FSFindFolder with kExtensionFolderType: /usr/lib/qkcore/extensions and
  // /var/lib/qkcore/extensions by default), collected with QK_KEXT_FILTER_ALL. A folder that
  // does not exist is left out.
  static QKKextCollector *createDefaultCollector();

  // Appends path to the bundle locations when its status can be read; ignores it silently
  // otherwise (NULL included).
  void addLocation(const char *path);
  // Appends a kernel modules folder ("/lib/modules/<release>", holding modules.dep) to the
  // module locations when its status can be read; the records of its modules get
  // kernelRelease (NULL: the running kernel's release) as the version of last resort.
  void addModuleLocation(const char *modulesFolder, CFStringRef kernelRelease = NULL);

  // The whole scan: a new executor, the loaded modules, every bundle location then every module
  // location in the order added (each folder once, by device and inode, however many links
  // lead to it), the wait for every task, the dependency check. After the check a record
  // that needs one whose dependencies failed fails too, cycles included, whatever the order.
  void collect(QK_KEXT_FILTER filter);

  // A new iterator at the first record; the previous one is deleted.
  QKKextIterator *iterator();
  // Destroys every record and empties the collection (and deletes the current iterator, which
  // walks it). Safe to call again, and before the destructor.
  void clean();
  // The number of records. For use after collect (no task runs then): no lock.
  size_t count() const QK_NO_THREAD_SAFETY_ANALYSIS { return collection.size(); }

  // ---- Services for the records (any task thread during collect) ----

  // The loaded-module entry whose name is identifier (a pointer into the loaded-module list,
  // valid until the next collect or the destruction), or NULL.
  kmod_info_t *getKernelInfo(CFStringRef identifier);
  // The version number of text (parseVersionString, parsed once per text); 0 when the cache
  // cannot be locked.
  long double cacheVersion(const char *text);
  // The record with that identifier, or NULL. No lock: for use after the tasks have finished.
  QKKext *getCollectedWithID(CFStringRef identifier);
  // True when a record carries the bundle's identifier.
  bool isCollected(CFBundleRef bundle);
  // Adds record under its identifier. When a record of that identifier is there already, the
  // one earlier in the scan stays and the other is destroyed (so which of several bundles of
  // one identifier is kept does not depend on which task ends first: the first in the order of
  // the locations, of the names in a folder, a bundle before its plug-ins, bundles before
  // modules); of records made outside a scan, the one added first stays. A record without an
  // identifier, or one met when the collection cannot be locked, is destroyed.
  void addToCollection(QKKext *record);

  // ---- The steps of collect ----

  void collectLoadedKext();
  void collectKextInLocation(const std::string &location);
  void collectKextInURL(CFURLRef folder);
  void processKextBundle(CFBundleRef bundle);
  void startProcessBundle(CFBundleRef bundle);
  void processOneBundle(CFBundleRef bundle);
  void collectModulesInLocation(const std::string &modulesFolder, CFStringRef kernelRelease);
  void processOneModule(CFDictionaryRef module, CFStringRef kernelRelease);
  void checkDependencies();

 private:
  struct ModuleLocation {
    std::string folder;
    CFStringRef release;  // retained; NULL: the running kernel's
  };
  friend struct QKKextCollectorTask;  // the executor's task of one bundle or module
  void startTask(CFTypeRef item, CFStringRef release);
  void releaseLoaded();
  // True when a record of key is there that is not later in the scan than order.
  bool isCollectedBefore(const std::string &key, uint64_t order);
  void processBundle(CFBundleRef bundle, uint64_t order);
  void processModule(CFDictionaryRef module, CFStringRef kernelRelease, uint64_t order);

  // While tasks run, under the mutexes; before the first starts and after the last has
  // finished, by the thread that collects alone.
  Collection collection QK_GUARDED_BY(collector_mtx);
  std::map<std::string, uint32_t> loadedIndex QK_GUARDED_BY(active_collector_mtx);
  std::map<std::string, long double> versionCache QK_GUARDED_BY(collector_mtx);
  std::vector<std::string> locations;
  QKKextIterator *currentIterator;
  QKPthreadMutex collector_mtx;         // guards collection and versionCache
  QKPthreadMutex active_collector_mtx;  // guards lookups in loadedIndex
  kmod_info_t *loadedList;
  uint32_t loadedListSize;
  int32_t loadedCount;
  QKCountDownExecutorService *executor;
  std::vector<ModuleLocation> moduleLocations;
  // The folders scanned by this collect, by device and inode: a plug-ins folder that links
  // back to a folder already scanned is not scanned again (the scanning thread only).
  std::set<std::pair<dev_t, ino_t>> scannedFolders;
  uint64_t nextScanOrder;  // the scan position of the next task (the scanning thread only)
};

#endif  // QKCORE_OS_COMPONENTS_QKKEXTCOLLECTOR_H_
