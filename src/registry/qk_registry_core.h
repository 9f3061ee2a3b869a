// qk_registry_core.h: the registry's tree of dictionaries addressed by key paths, the rules on
// storable values, and the two file-system services the registry and the advanced file
// streams share (making sure a folder chain exists; opening the permissions of the registry's
// file and folder).
//
// Key paths are "/"-separated; every component but the last names a dictionary to descend
// into; empty components ("/a", "a//b") are skipped; the last component is the key inside the
// final container. Keys compare exactly. Values are stored by reference (retained, never
// copied). None of these functions locks: a tree is used by one thread at a time. The tree
// functions report nothing; validatePath prints the sub-folder error line when a folder
// cannot be created.
#ifndef QKCORE_SRC_REGISTRY_QK_REGISTRY_CORE_H_
#define QKCORE_SRC_REGISTRY_QK_REGISTRY_CORE_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>

#ifdef __cplusplus
extern "C" {
#endif

// The permission value of the registry's file and folder.
enum { kQKRegistryPermissions = 0777 };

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
// whose every element is storable (checked recursively; an empty array is storable). Booleans,
// data, dates, null and NULL are not.
Boolean validRegistryType(CFTypeRef value);

// True when the folder named by folderURL exists or was created. When it exists, its mode is
// first set to 0777 (repairPermissions). When it does not, its missing ancestors are created
// from the deepest existing one downwards, one level per step; an ancestor that exists keeps
// its mode, and new folders get the default mode (0777 less the umask) until a later call finds
// the asked-for folder existing. A failed creation prints "ERROR: In <unit>, line <n>. Error
// create sub folder: Error code=<OSErr>" and gives false; folders made before it remain. A URL
// without a parent (the root) that does not exist gives false. REQUIRES: folderURL not NULL.
Boolean validatePath(CFURLRef folderURL);

// Sets mode 0777 on the file or folder at the URL's POSIX path. A symbolic link is never
// followed (its target keeps its mode): the folder is world-writable, so anyone could plant
// one. Returns 0, or -1 when the mode could not be set (callers ignore it).
int repairPermissions(CFURLRef url);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_SRC_REGISTRY_QK_REGISTRY_CORE_H_
