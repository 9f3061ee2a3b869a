// qk_registry_handle.h: the fields of the registry handle and the argument checks shared by
// the registry's value functions (private to src/registry/).
//
// A handle is used by one thread at a time; the checks write the handle's code and the
// process-wide lastErrorCode without a lock.
#ifndef QKCORE_SRC_REGISTRY_QK_REGISTRY_HANDLE_H_
#define QKCORE_SRC_REGISTRY_QK_REGISTRY_HANDLE_H_

#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdint.h>
#include <sys/stat.h>

// The handle, fields in their fixed order.
struct QKRegistry {
  int32_t errorCode;                  // last error of operations on this handle; 0 after success
  int32_t refCount;                   // starts at 1; retain adds one, close takes one
  CFMutableDictionaryRef root;        // the settings tree, owned by the handle
  CFURLRef fileURL;                   // the registry file, retained by the handle
  QKRegistryKeyCallback keyCallback;  // supplies the key on every load and save; NULL: plain
  int32_t modified;                   // set by a successful add, set or remove; cleared by a save
  void *keyContext;                   // handed to keyCallback; NULL unless the application set one
};

// The error codes (kQKRegistryError*) are in QKRegistry.h.

#ifdef __cplusplus
extern "C" {
#endif

// True for a non-NULL path of at least one unit. Otherwise sets the handle's code (when reg is
// not NULL) and lastErrorCode to 11, prints the core error report "Invalid registry key path"
// and returns false.
Boolean validateKeyPath(QKRegistry *reg, CFStringRef keyPath);

// True for a non-NULL storable value (validRegistryType); no code changes. A NULL value sets
// both codes to 10 with the report "Invalid value"; a value that is not storable sets both to
// 9 with "Invalid value type"; false. Callers check the value before the key path.
Boolean validateValue(QKRegistry *reg, CFTypeRef value);

// Reads the handle's file again as creation does, but never sets a damaged file aside: the new
// root (the caller owns it), an empty root when there is no file, or NULL when the file cannot
// be read as a registry (damaged, another key, no key, unreadable), after the load's report.
CFMutableDictionaryRef qkRegistryReloadRoot(QKRegistry *reg);

// Called by a save of reg once its file has been replaced, with the identity of the file it
// wrote: the watches of reg note that file, so that its arrival is not taken for another
// writer's save (and a save of another writer that took the name meanwhile still is one).
void qkRegistryWatchNoteSave(QKRegistry *reg, const struct stat *written);

// Called by an add, set or remove of reg before it changes the tree: at the first unsaved
// change, the watches of reg keep a copy of the tree as the file holds it.
void qkRegistryWatchNoteChange(QKRegistry *reg);

#ifdef __cplusplus
}  // extern "C"

#include <string>

namespace qkregistry {

// The POSIX path of a file URL, or "" when it has none.
std::string pathOfURL(CFURLRef url);

// The UTF-8 text of s, "" for NULL.
std::string utf8Of(CFStringRef s);

}  // namespace qkregistry
#endif

#endif  // QKCORE_SRC_REGISTRY_QK_REGISTRY_HANDLE_H_
