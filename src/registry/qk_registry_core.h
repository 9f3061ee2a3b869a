// qk_registry_core.h: the registry's tree of dictionaries addressed by key paths and the rules
// on storable values (private to src/registry/). The folder services the registry uses
// (validatePath, repairPermissions, the modes by place) are in cf_helpers/qk_folder_chain.h.
//
// Key paths are "/"-separated; every component but the last names a dictionary to descend
// into; empty components ("/a", "a//b") are skipped; the last component is the key inside the
// final container. Keys compare exactly. Values are stored by reference (retained, never
// copied). None of these functions locks: a tree is used by one thread at a time. They report
// nothing.
#ifndef QKCORE_SRC_REGISTRY_QK_REGISTRY_CORE_H_
#define QKCORE_SRC_REGISTRY_QK_REGISTRY_CORE_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>

#ifdef __cplusplus
extern "C" {
#endif

// The node that holds the path's last component, or NULL. Descends from root through every
// component but the last; an absent component is created as a new empty mutable dictionary
// when create is true (the parent holds the only reference), else the result is NULL; a node
// that is not a dictionary where one must be descended into gives NULL. On success the last
// component (a new string; possibly empty) goes to *lastComponent when it is not NULL (the
// caller releases it); on failure nothing is stored there. The result is borrowed from the
// tree. REQUIRES: root and keyPath not NULL.
CFTypeRef locateEntryByPath(CFMutableDictionaryRef root, CFStringRef keyPath,
                            CFStringRef *lastComponent, Boolean create);

// The stored value with one more reference (the caller releases it), or NULL. An empty last
// component reads the node itself ("a/b/" is the value at a/b, "/" the root). Inside an array
// the last component is read as a decimal index (optional sign, leading digits; none reads as
// 0): inside the array gives that element, anything else NULL.
CFTypeRef getTreeNode(CFMutableDictionaryRef root, CFStringRef keyPath);

// Stores value under the last component, creating missing intermediate dictionaries; the
// dictionary retains value and releases any earlier one. False when no node is found, the node
// is not a dictionary, the last component is empty, or value is NULL. Intermediate
// dictionaries created before a failure remain. REQUIRES: every dictionary written into is
// mutable (the tree's own are; so are those loaded with mutable containers). An immutable
// dictionary a caller stored cannot be told apart yet, and writing into it aborts in the
// platform layer.
Boolean setTreeNode(CFMutableDictionaryRef root, CFStringRef keyPath, CFTypeRef value);

// True when the parent dictionary exists (the key is removed when present); false when it is
// missing or not a dictionary. Creates nothing.
Boolean removeTreeEntry(CFMutableDictionaryRef root, CFStringRef keyPath);

// True for a string or a number.
Boolean validBaseType(CFTypeRef value);

// True for a storable value: a string, a number, a dictionary (whatever it holds), or an array
// whose every element is storable (nested arrays too, walked without recursion, each array once;
// an empty array is storable). Booleans, data, dates, null and NULL are not.
Boolean validRegistryType(CFTypeRef value);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_SRC_REGISTRY_QK_REGISTRY_CORE_H_
