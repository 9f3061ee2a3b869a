// CFBundle.h: bundles, folders that carry an information dictionary about what they hold.
//
// A bundle is a folder. Its information dictionary is the property list (XML or binary) in
// "Contents/Info.plist" when the folder has one, else in "Info.plist" at its top. The file is
// read once, when the bundle is made; a bundle whose file is missing, is not a regular file,
// holds more than 4 MiB (a few megabytes are far beyond any real bundle's information, and a
// parse takes several times its input in memory), does not parse or does not hold a
// dictionary has no information dictionary (every lookup
// gives NULL) and is still a bundle. Bundles of the "Contents" form keep their plug-ins in
// "Contents/PlugIns", the others in "PlugIns" at their top.
//
// A bundle is immutable once made: it may be shared between threads, and every function here
// may be called from any thread. Ownership follows the create rule (Create/Copy: the caller
// releases); values of the information dictionary are borrowed from the bundle and live as
// long as it does. Each CFBundleCreate makes a new object: bundles are not shared by URL.
#ifndef QKCORE_PLATFORM_CFBUNDLE_H_
#define QKCORE_PLATFORM_CFBUNDLE_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef struct __CFBundle *CFBundleRef;

// The standard keys of an information dictionary: "CFBundleIdentifier", "CFBundleVersion",
// "CFBundleName", "CFBundleExecutable" and "CFBundleInfoDictionaryVersion".
QK_EXPORT extern const CFStringRef kCFBundleIdentifierKey;
QK_EXPORT extern const CFStringRef kCFBundleVersionKey;
QK_EXPORT extern const CFStringRef kCFBundleNameKey;
QK_EXPORT extern const CFStringRef kCFBundleExecutableKey;
QK_EXPORT extern const CFStringRef kCFBundleInfoDictionaryVersionKey;

QK_EXPORT CFTypeID CFBundleGetTypeID(void);

// A new bundle for the folder bundleURL names (a file URL; links are followed). NULL when the
// URL is NULL, is not a file URL, or does not name an existing folder. The allocator is
// ignored.
QK_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);

// A new array of new bundles, one for every item of the folder directoryURL whose name has the
// extension bundleType ("kext" matches "a.kext"; NULL or "" matches every item) and that is a
// folder (links followed), in ascending byte order of the items' names. "." and ".." are never
// items. An empty array when the folder is missing, cannot be read or holds no such item; NULL
// only for a NULL or non-file URL. The allocator is ignored.
QK_EXPORT CFArrayRef CFBundleCreateBundlesFromDirectory(CFAllocatorRef allocator,
                                                        CFURLRef directoryURL,
                                                        CFStringRef bundleType);

// The value of kCFBundleIdentifierKey when it is a string; NULL otherwise. Borrowed.
QK_EXPORT CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);

// The bundle's folder as a directory file URL (the URL it was made with, resolved). New.
QK_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

// The information dictionary, or NULL when the bundle has none. Borrowed.
QK_EXPORT CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);

// The value for key in the information dictionary (any property-list type), or NULL when the
// key is absent or the bundle has no information dictionary. Borrowed.
QK_EXPORT CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);

// The directory URL of the folder where the bundle keeps its plug-ins ("Contents/PlugIns" or
// "PlugIns"), whether or not that folder exists. New.
QK_EXPORT CFURLRef CFBundleCopyBuiltInPlugInsURL(CFBundleRef bundle);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFBUNDLE_H_
