// qk_registry_core.cpp: the registry tree (locate, read, write, remove by key path) and the
// storable-value rules. No locks: a tree is used by one thread at a time.
#include "registry/qk_registry_core.h"

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFNumber.h>

#include <unordered_set>
#include <vector>

namespace {

// Resolves "/"-separated key paths against a tree of nested dictionaries, and judges which values
// may be stored there. Reading, writing and removing share one walk, which returns the container
// of the last component plus that component as a string; each caller then checks the container's
// type and releases the string. The walk gives back a borrowed node, while a read hands its caller
// a retained one. Storing does not call the value checks here.
bool isDictionary(CFTypeRef v) { return v != NULL && CFGetTypeID(v) == CFDictionaryGetTypeID(); }
bool isArray(CFTypeRef v) { return v != NULL && CFGetTypeID(v) == CFArrayGetTypeID(); }

CFMutableDictionaryRef newDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

}  // namespace

extern "C" {

CFTypeRef locateEntryByPath(CFMutableDictionaryRef root, CFStringRef keyPath,
                            CFStringRef *lastComponent, Boolean create) {
  CFIndex n = CFStringGetLength(keyPath);
  // The extra element keeps &u[start] valid when the path is empty or ends in "/", where start
  // equals n.
  std::vector<UniChar> u(static_cast<size_t>(n) + 1);
  CFStringGetCharacters(keyPath, CFRangeMake(0, n), u.data());

  CFTypeRef node = root;
  CFIndex start = 0;
  for (CFIndex i = 0; i < n; ++i) {
    if (u[i] != '/') continue;
    CFIndex len = i - start;
    CFIndex headStart = start;
    // Moves past the slash before the empty check, so a skipped component still advances. For
    // "a//b", start goes 0, 2, 3 and the last component is "b".
    start = i + 1;
    if (len == 0) continue;  // "/a" and "a//b": empty components are skipped
    // Applies with create too: a string or array in the middle of a path is never replaced by a
    // new dictionary.
    if (!isDictionary(node)) return NULL;
    CFStringRef head = CFStringCreateWithCharacters(kCFAllocatorDefault, &u[headStart], len);
    const void *child = NULL;
    if (!CFDictionaryGetValueIfPresent(static_cast<CFDictionaryRef>(node), head, &child)) {
      if (!create) {
        CFRelease(head);
        return NULL;
      }
      CFMutableDictionaryRef made = newDictionary();
      CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(node)),
                           head, made);
      CFRelease(made);  // the parent holds the only reference
      child = made;
    }
    CFRelease(head);
    node = child;
  }
  if (lastComponent != NULL)
    *lastComponent = CFStringCreateWithCharacters(kCFAllocatorDefault, &u[start], n - start);
  // The node's own type is unchecked here: for "a/b" with a string at a, that string is returned,
  // so callers must test it before use.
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
  // The lookups return borrowed references; the retain keeps the result alive if the entry is
  // later replaced or removed.
  if (result != NULL) CFRetain(result);
  return result;
}

Boolean setTreeNode(CFMutableDictionaryRef root, CFStringRef keyPath, CFTypeRef value) {
  if (value == NULL) return FALSE;
  CFStringRef last = NULL;
  CFTypeRef node = locateEntryByPath(root, keyPath, &last, TRUE);
  // No string was stored in last on this path, so there is nothing to release.
  if (node == NULL) return FALSE;
  Boolean ok = FALSE;
  // An array can be read by index but not written: "list/0" returns FALSE when list is an array.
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
  // An explicit stack and each array once: a caller's value may nest arrays deeper than the
  // thread's stack holds, or hold itself; the depth and cycles are judged when it is stored.
  std::vector<CFArrayRef> pending = {static_cast<CFArrayRef>(value)};
  std::unordered_set<CFArrayRef> seen = {pending.back()};
  while (!pending.empty()) {
    CFArrayRef array = pending.back();
    pending.pop_back();
    for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
      CFTypeRef element = CFArrayGetValueAtIndex(array, i);
      if (element == NULL) return FALSE;
      if (validBaseType(element) || isDictionary(element)) continue;
      if (!isArray(element)) return FALSE;
      CFArrayRef inner = static_cast<CFArrayRef>(element);
      // Arrays are told apart by pointer, not by content. If A holds B twice and B holds A, B is
      // pushed once, A is already in seen, and the loop ends.
      if (seen.insert(inner).second) pending.push_back(inner);
    }
  }
  return TRUE;
}

}  // extern "C"
