// QKKext.h: one kernel extension: its identity and versions from its bundle's information
// dictionary, whether it is loaded in the running kernel (and where), whether its files pass
// the ownership check, and whether the extensions it depends on are present in compatible
// versions. A record may also describe an installed Linux kernel module (see the module
// constructor), whose dependencies are the modules it names, without versions.
//
// Records are made by a QKKextCollector, which they keep a pointer to (not owned): through it
// they find the loaded-module entry of their identifier, parse version texts once (its version
// cache) and look up the records they depend on. Applications read records through the
// collector's iterator.
//
// Threads: a record is filled completely by its constructor, on one thread (the constructor
// calls the collector's locked services); afterwards only checkDependencies() changes it, and
// the collector calls that on one thread after every record exists. Reading a finished record
// from several threads is safe. String results are borrowed: valid while the record lives.
//
// Failures are not raised: a missing identifier, missing name and executable name, missing
// bundle version or a failed ownership check make the record invalid. A file status that cannot
// be read prints a system-error line ("QKKext error: " for the modification date, "Kext check
// failed: " for the ownership check) on standard error. Values of the information dictionary
// of the wrong type (a number where a string belongs) count as absent. File paths are used in
// their UTF-8 form, so a bundle whose path is not ASCII is checked like any other.
#ifndef QKCORE_OS_COMPONENTS_QKKEXT_H_
#define QKCORE_OS_COMPONENTS_QKKEXT_H_

#include <qkcore/platform/CFBundle.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

#include <vector>

class QKKextCollector;

class QK_EXPORT QKKext {
 public:
  // A record for the bundle at path (a POSIX path). The path is kept (retained); a directory
  // URL and a bundle are made from it and released after coreInit. When path names no folder
  // (nothing there, or a file), the record is filled as for a bundle without an information
  // dictionary: it keeps its path, has no identifier and is invalid; the modification date is
  // read as for any record (a missing path prints its "QKKext error: " line).
  // REQUIRES: collector exists and outlives the record.
  QKKext(CFStringRef path, QKKextCollector *collector);
  // A record for bundle: the path is the bundle's URL as a POSIX path; then coreInit(bundle).
  QKKext(CFBundleRef bundle, QKKextCollector *collector);
  // A record for an installed kernel module: module is one dictionary of
  // QKPlatformCopyInstalledKernelModules. identifier and name := the module name; version and
  // kext version := its "version" field, else the first word of its "vermagic" (the kernel
  // release it was built for), else kernelRelease; path := the module file; valid := the
  // ownership check of that file; active, load address, size and references come from the
  // loaded-module entry of its name; libraries := its "depends" (each needs no version). The
  // dependency check then asks only that every module needed is collected and itself has its
  // dependencies satisfied; names needed compare as the kernel's tools compare them, "-" and
  // "_" alike ("twofish-x86_64" is the module twofish_x86_64). A module whose file could not be
  // read (its "error") is invalid, has no version and no libraries, and that error is its
  // invalid reason.
  QKKext(CFDictionaryRef module, CFStringRef kernelRelease, QKKextCollector *collector);
  // Raise the exception report "Not supported".
  QKKext(const QKKext &);
  QKKext &operator=(const QKKext &);
  ~QKKext();

  CFStringRef getID() const { return identifier; }
  CFStringRef getPath() const { return path; }
  CFStringRef getName() const { return name; }
  // "CFBundleShortVersionString", else the kext version.
  CFStringRef getVersion() const { return version; }
  // "OSBundleCompatibleVersion"; NULL when absent.
  CFStringRef getCompatibleVersion() const { return compatibleVersion; }
  // The bundle version (kCFBundleVersionKey).
  CFStringRef getKextVersion() const { return kextVersion; }
  // "CFBundleGetInfoString"; NULL when absent.
  CFStringRef getDescription() const { return description; }
  // "OSBundleLibraries" (identifier -> required version); NULL when absent or empty.
  CFDictionaryRef getLibraries() const { return libraries; }
  bool isValid() const { return valid; }
  // Why the record is invalid: the first reason found ("no bundle identifier", "no bundle
  // name and no executable name", "no bundle version", "ownership check failed", or for a
  // module the error of reading its file); NULL for a valid record.
  CFStringRef getInvalidReason() const { return invalidReason; }
  bool isActive() const { return active; }
  bool isDependenciesValid() const { return dependenciesValid; }
  // Last modification of the bundle folder, whole seconds since 1970-01-01; 0 when unknown.
  double getModificationDate() const { return modificationDate; }
  // The loaded module's load address (0 when not loaded, and 0 when the kernel hides kernel
  // addresses from this process), size in bytes and reference count; 0 when not loaded. The
  // address and size are kept at the machine's width (a 64-bit kernel's addresses do not fit
  // 32 bits).
  vm_address_t getLoadAddress() const { return loadAddress; }
  vm_size_t getLoadedSize() const { return loadedSize; }
  int32_t getRefsNum() const { return refsNum; }
  // The version numbers (parseVersionString; -1 for a text that is no version, 0 when absent).
  long double getVersionNumber() const { return versionNumber; }
  long double getCompatibleVersionNumber() const { return compatibleVersionNumber; }

  // Fills the record from bundle (NULL: as a bundle without information dictionary).
  void coreInit(CFBundleRef bundle);
  // The ownership check over the bundle's files (checkKextCompPath of the path).
  bool checkValidity();
  // The ownership check of one directory tree: the folder itself, then every entry in the
  // order the directory lists them (entries of unknown type and "." / ".." skipped; a folder
  // named "PlugIns" is checked alone, its contents being bundles of their own; other folders
  // recursively); the first failure ends the walk. True when every entry checked passed.
  bool checkKextCompPath(const char *path);
  // Decides, once, whether every dependency is present and compatible: for each library, a
  // record with that identifier exists, its own dependencies are satisfied, and its compatible
  // version number <= the required version number <= its version number (the required text
  // must parse to a non-zero number). While the check runs the record counts as satisfied, so a
  // cycle of dependencies ends. An invalid record, a loaded one and one checked before answer
  // at once. The chain is walked without recursion: its length takes no stack. REQUIRES: every
  // record of the collector exists (no lock is taken).
  bool checkDependencies();

 private:
  friend class QKKextCollector;

  void clear();
  void readModificationDate();
  // valid := false, keeping the first reason given.
  void invalidate(const char *why);
  // The record a library key names (module names with "-" and "_" alike), or NULL.
  QKKext *dependencyRecord(CFTypeRef key) const;
  bool dependenciesOpen() const;
  // The collected records of the libraries (those that exist), for the collector's pass that
  // carries failures through cycles after every record's check.
  std::vector<QKKext *> collectedLibraries() const;

  QKKextCollector *collector;
  CFStringRef identifier;
  CFStringRef version;
  CFStringRef compatibleVersion;
  CFStringRef kextVersion;
  CFStringRef name;
  CFStringRef path;
  bool valid;
  bool active;
  bool dependenciesValid;
  double modificationDate;
  CFStringRef description;
  vm_address_t loadAddress;
  int32_t refsNum;
  vm_size_t loadedSize;
  CFDictionaryRef libraries;
  bool dependenciesChecked;
  long double compatibleVersionNumber;
  long double versionNumber;
  bool module;                // an installed kernel module: dependencies carry no versions
  CFStringRef invalidReason;  // retained; NULL while valid
  uint64_t scanOrder;         // the collector's scan position of its bundle or module
};

// The ownership check of one file or folder (links followed): passes unless both its owner
// and its group are not root (owner 0 with any group passes, group 0 with any owner passes).
// A status that cannot be read prints "Kext check failed: : <reason>" and fails.
QK_EXPORT bool validateKextComp(const char *path);

#endif  // QKCORE_OS_COMPONENTS_QKKEXT_H_
