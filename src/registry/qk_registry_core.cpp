// qk_registry_core.cpp: the registry tree (locate, read, write, remove by key path), the
// storable-value rules, the folder chain check and the permission repair. No locks: a tree is
// used by one thread at a time; the folder services touch only the file system.
#include "registry/qk_registry_core.h"

#include <errno.h>
#include <fcntl.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/Files.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "cf_helpers/qk_report.h"

namespace {

bool isDictionary(CFTypeRef v) { return v != NULL && CFGetTypeID(v) == CFDictionaryGetTypeID(); }
bool isArray(CFTypeRef v) { return v != NULL && CFGetTypeID(v) == CFArrayGetTypeID(); }

CFMutableDictionaryRef newDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

// Creates the missing folder F inside its existing parent (one level); prints the sub-folder
// error line and returns false when that fails. ref is scratch space for the parent's reference.
Boolean createOneFolder(CFURLRef folder, FSRef *ref) {
  CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, folder);
  CFStringRef name = CFURLCopyLastPathComponent(folder);
  OSErr err = fnfErr;
  if (parent != NULL && name != NULL && CFURLGetFSRef(parent, ref)) {
    CFIndex len = CFStringGetLength(name);
    std::vector<UniChar> units(static_cast<size_t>(len) + 1);
    CFStringGetCharacters(name, CFRangeMake(0, len), units.data());
    err = FSCreateDirectoryUnicode(ref, static_cast<UniCharCount>(len), units.data(),
                                   kFSCatInfoNone, NULL, NULL, NULL, NULL);
  }
  if (name != NULL) CFRelease(name);
  if (parent != NULL) CFRelease(parent);
  if (err != noErr) {
    QK_SUBFOLDER_ERROR(err);
    return FALSE;
  }
  return TRUE;
}

// Makes folder F exist; see validatePath. The climb to the deepest existing ancestor is a loop
// (not a recursion), so a path of thousands of missing levels cannot exhaust the stack.
Boolean validateFolder(CFURLRef folder) {
  std::unique_ptr<FSRef> ref(new FSRef);  // a file reference is large: keep it off the stack
  if (CFURLGetFSRef(folder, ref.get())) {
    repairPermissions(folder);  // the asked-for folder; ancestors keep their modes
    return TRUE;
  }
  // missing[0] is F, missing.back() the highest missing ancestor (each retained).
  std::vector<CFURLRef> missing(1, static_cast<CFURLRef>(CFRetain(folder)));
  Boolean ok = FALSE;
  for (;;) {
    CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(kCFAllocatorDefault, missing.back());
    if (parent == NULL) break;  // no existing ancestor: fail
    if (CFURLGetFSRef(parent, ref.get())) {
      CFRelease(parent);
      ok = TRUE;
      break;
    }
    missing.push_back(parent);
  }
  // From the top down, one level a step; the folders made before a failure remain.
  for (size_t i = missing.size(); ok && i-- > 0;) ok = createOneFolder(missing[i], ref.get());
  for (CFURLRef url : missing) CFRelease(url);
  return ok;
}

}  // namespace

extern "C" {

CFTypeRef locateEntryByPath(CFMutableDictionaryRef root, CFStringRef keyPath,
                            CFStringRef *lastComponent, Boolean create) {
  CFIndex n = CFStringGetLength(keyPath);
  std::vector<UniChar> u(static_cast<size_t>(n) + 1);
  CFStringGetCharacters(keyPath, CFRangeMake(0, n), u.data());

  CFTypeRef node = root;
  CFIndex start = 0;
  for (CFIndex i = 0; i < n; ++i) {
    if (u[i] != '/') continue;
    CFIndex len = i - start;
    CFIndex headStart = start;
    start = i + 1;
    if (len == 0) continue;  // "/a" and "a//b": empty components are skipped
    if (!isDictionary(node)) return NULL;
    CFStringRef head = CFStringCreateWithCharacters(kCFAllocatorDefault, &u[headStart], len);
    const void *child = NULL;
    if (!CFDictionaryGetValueIfPresent(static_cast<CFDictionaryRef>(node), head, &child)) {
      if (!create) {
        CFRelease(head);
        return NULL;
      }
      CFMutableDictionaryRef made = newDictionary();
      CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(
                               static_cast<CFDictionaryRef>(node)),
                           head, made);
      CFRelease(made);  // the parent holds the only reference
      child = made;
    }
    CFRelease(head);
    node = child;
  }
  if (lastComponent != NULL)
    *lastComponent = CFStringCreateWithCharacters(kCFAllocatorDefault, &u[start], n - start);
  return node;
}

CFTypeRef getTreeNode(CFMutableDictionaryRef root, CFStringRef keyPath) {
  CFStringRef last = NULL;
  CFTypeRef node = locateEntryByPath(root, keyPath, &last, FALSE);
  if (node == NULL) return NULL;
  CFTypeRef result = NULL;
  if (CFStringGetLength(last) == 0) {
    result = node;
  } else if (isDictionary(node)) {
    result = CFDictionaryGetValue(static_cast<CFDictionaryRef>(node), last);
  } else if (isArray(node)) {
    CFArrayRef array = static_cast<CFArrayRef>(node);
    SInt32 index = CFStringGetIntValue(last);
    if (index >= 0 && index < CFArrayGetCount(array)) result = CFArrayGetValueAtIndex(array, index);
  }
  CFRelease(last);
  if (result != NULL) CFRetain(result);
  return result;
}

Boolean setTreeNode(CFMutableDictionaryRef root, CFStringRef keyPath, CFTypeRef value) {
  if (value == NULL) return FALSE;
  CFStringRef last = NULL;
  CFTypeRef node = locateEntryByPath(root, keyPath, &last, TRUE);
  if (node == NULL) return FALSE;
  Boolean ok = FALSE;
  if (isDictionary(node) && CFStringGetLength(last) > 0) {
    CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(node)),
                         last, value);
    ok = TRUE;
  }
  CFRelease(last);
  return ok;
}

Boolean removeTreeEntry(CFMutableDictionaryRef root, CFStringRef keyPath) {
  CFStringRef last = NULL;
  CFTypeRef node = locateEntryByPath(root, keyPath, &last, FALSE);
  if (node == NULL) return FALSE;
  Boolean ok = FALSE;
  if (isDictionary(node)) {
    CFDictionaryRemoveValue(const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(node)),
                            last);
    ok = TRUE;
  }
  CFRelease(last);
  return ok;
}

Boolean validBaseType(CFTypeRef value) {
  if (value == NULL) return FALSE;
  CFTypeID t = CFGetTypeID(value);
  return t == CFStringGetTypeID() || t == CFNumberGetTypeID();
}

Boolean validRegistryType(CFTypeRef value) {
  if (value == NULL) return FALSE;
  if (validBaseType(value) || isDictionary(value)) return TRUE;
  if (!isArray(value)) return FALSE;
  CFArrayRef array = static_cast<CFArrayRef>(value);
  for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
    if (!validRegistryType(CFArrayGetValueAtIndex(array, i))) return FALSE;
  }
  return TRUE;
}

Boolean validatePath(CFURLRef folderURL) { return validateFolder(folderURL); }

int repairPermissions(CFURLRef url) {
  UInt8 path[kQKFSRefMaxPath];
  if (url == NULL || !CFURLGetFileSystemRepresentation(url, TRUE, path, sizeof path)) return -1;
  const char *p = reinterpret_cast<const char *>(path);
  // The mode goes on the object itself, never through a link someone planted in its place.
  struct stat st;
  if (lstat(p, &st) != 0 || S_ISLNK(st.st_mode)) return -1;
  // The special bits an item already has stay: a registry kept directly in a shared folder
  // such as /tmp must not take away that folder's sticky bit (which would let every user
  // delete every other user's files there).
  mode_t mode = kQKRegistryPermissions | (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX));
  if (fchmodat(AT_FDCWD, p, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return -1;
  return chmod(p, mode);
}

}  // extern "C"
