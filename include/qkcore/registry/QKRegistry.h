// QKRegistry.h: the registry, qkcore's hierarchical settings store kept in one file.
//
// A registry is a tree of dictionaries addressed by "/"-separated key paths, bound to one file
// (an XML property list, encrypted when the creator supplies a key callback; a plain file may
// also be a binary property list written elsewhere, which is read, and saved back as XML).
// Callers hold an opaque, reference-counted QKRegistry handle. A handle, its tree and its count are
// used by one thread at a time and take no lock; callers that share a handle serialise their calls.
// lastErrorCode is process-wide and unsynchronised: after concurrent failures it holds the code
// of whichever failure wrote last.
//
// The file holds the root dictionary as an XML property list (version 1.0, UTF-8): exactly
// that text for a plain registry, or the secure-stream encryption of that text when a key
// callback is given. It is rewritten whole on every save, atomically: the new text goes to a
// temporary file beside the target, is flushed to disk, gets the file's mode (below) and is
// renamed over the target, so a crash or a full disk leaves the old file or the new one, never
// part of one.
// A plain file that does not parse is renamed aside with a ".corrupt" suffix, never deleted,
// and the registry starts empty. An encrypted file that does not decrypt to a registry is never
// set aside: creation fails with code 3 and the file stays as it is (a wrong key cannot be told
// from damage in this format, and a wrong key is the common case).
//
// Modes, by where the file is:
//   - In the user's domain (at or below the user's home folder, or one of the user domain's
//     standard folders, e.g. ~/.config): the file gets 0600 and every folder the registry
//     creates for it 0700, so no other user can read or change the settings.
//   - In the local and system domains, and anywhere else (/etc/qkcore, /var/lib/qkcore, /srv,
//     /tmp, ...): the folders the registry creates get 0755 and the file 0644 (0600 when the
//     registry is encrypted), owned by their creator and writable by nobody else, as /etc and
//     /var/lib are. A deployment that wants a group to share a registry makes its folder
//     group-writable itself.
//   - Nothing that exists is ever widened: a save gives the new file the place's mode narrowed
//     to the bits the file it replaces had (a 0640 file stays 0640, a 0666 or 0777 one becomes
//     0644), and a folder that already exists is never changed, whoever made it. A read (an
//     existence test, a creation, a close without changes) changes no mode at all.
// The folders of the path are opened one at a time without following links; a link on the way
// is followed only when nobody but the caller and root could have put it there (the link and
// the folder holding it are theirs and that folder is writable by nobody else, or sticky), so
// a folder another user replaced with a link never leads a save elsewhere (the save fails with
// code 5). Every mode change goes through a descriptor of the object that was checked.
// A symbolic link at the registry's name is followed only in the user's own folders: the file
// it names is read, and saves go beside that file, so the link stays and its target gets the
// changes. Elsewhere a link at the name is refused at creation (code 3) and replaced, never
// written through, by a save.
//
// Failures print the core error reports named per function (on standard error) and set the
// handle's code and lastErrorCode as stated; the codes are the kQKRegistryError* values below.
#ifndef QKCORE_REGISTRY_QKREGISTRY_H_
#define QKCORE_REGISTRY_QKREGISTRY_H_

#include <qkcore/cf_helpers/fun_helpers.h> /* qkFree, for the buffers it returns */
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The registry handle; its fields are private.
typedef struct QKRegistry QKRegistry;

// Supplies the registry's key bytes on every load and save. The registry calls it with the
// address of its own length variable (the callback stores the key's length in bytes there; it
// holds nothing meaningful before the call) and the registry's key context (NULL unless the
// application gave one with qkRegistryCreateWithURLAndKeyContext or
// qkRegistrySetKeyCallbackContext, so that one callback can serve registries keyed
// differently without globals), and hands the returned pointer
// and length at once to the secure stream, which derives its cipher key during that call; the
// bytes need to stay valid only until the callback's caller returns. The registry neither
// copies nor frees them. A NULL result means that no key is available.
typedef void *(*QKRegistryKeyCallback)(uint32_t *keyLength, void *context);

// The code of the last registry operation of any handle in the process (0 = no error; the
// codes and their texts are listed with qkRegistryErrorStr). Plain integer: last writer wins.
QK_EXPORT extern int lastErrorCode;

// ---- Error codes (qkRegistryError) and their texts (qkRegistryErrorStr) ----
enum {
  kQKRegistryErrorNone = 0,              // (text "Undefined fatal error", as for unknown codes)
  kQKRegistryErrorInvalidRegistry = 1,   // "Invalid registry": closing a NULL handle
  kQKRegistryErrorInvalidPath = 2,       // "Invalid path": a NULL path or URL; no standard folder
  kQKRegistryErrorFormat = 3,            // "Format error": the file does not parse
  kQKRegistryErrorCreate = 4,            // "Create error": the empty tree cannot be made
  kQKRegistryErrorPathNotValid = 5,      // "Path not valid": the folder cannot be made
  kQKRegistryErrorWriteStream = 6,       // "Write stream error": writing the file failed
  kQKRegistryErrorCreateStream = 7,      // "Create stream error": no file to write, or no key
  kQKRegistryErrorReleased = 8,          // "Registry released": a close left references
  kQKRegistryErrorInvalidValueType = 9,  // "Invalid value type": a value that is not storable
  kQKRegistryErrorInvalidValue = 10,     // "Invalid value": a NULL value
  kQKRegistryErrorInvalidKeyPath = 11,   // "Invalid key path": a NULL or empty key path
  kQKRegistryErrorValueExists = 12,      // "Value already exists": add over a value
  kQKRegistryErrorFatal = 13,            // "Fatal error": the tree refused a write; no key at load
  kQKRegistryErrorStreamNotReady = 14,   // "Stream not ready" (never set by the registry)
  kQKRegistryErrorReadStream = 15        // "Error read data from stream" (never set)
};

// ---- Locating and existence ----

// New URL of <standard folder>/<subFolder>/<registryName>, or NULL. domain and folderType are
// the folder manager's (Folders.h), passed through; the standard folder is created when
// missing. NULL subFolder or registryName: report "Invalid parameters for subFolder or
// registryName". A failed folder lookup prints "Core error: In <unit>, line <n>. FSFindFolder
// error: <OSErr>" and a blank line. The caller releases the result.
QK_EXPORT CFURLRef buildURLFromComponents(SInt16 domain, UInt32 folderType, CFStringRef subFolder,
                                          CFStringRef registryName);

// True when the folder that holds the file at url exists or was made (missing folders get
// 0700 or 0755 by place, see Modes; an existing one keeps its mode). False,
// with lastErrorCode 5 and the report "Registry path not valid", otherwise.
QK_EXPORT Boolean validateRegistryPathURL(CFURLRef url);

// True when url resolves to an existing object whose catalog dates can be read. NULL: false.
QK_EXPORT Boolean coreURLIsExists(CFURLRef url);

// True when the registry file at url exists. Changes no mode (a read). When the file is
// absent, makes sure its folder exists (creating missing folders as a side effect, see Modes)
// and tests again. NULL: lastErrorCode 2, "Invalid registry path", false.
QK_EXPORT Boolean qkRegistryURLIsExists(CFURLRef url);
// The same for an absolute POSIX path (NULL: code 2, "Invalid registry path", false).
QK_EXPORT Boolean qkRegistryIsExists(CFStringRef path);
// The same for the URL buildURLFromComponents makes (false when it cannot be made).
QK_EXPORT Boolean qkRegistryIsExistsEx(SInt16 domain, UInt32 folderType, CFStringRef subFolder,
                                       CFStringRef registryName);

// ---- Lifecycle ----

// New handle (reference count 1, clean) for the registry file at url, or NULL. The file's
// folder is made when missing (else NULL, code 5). An existing file is loaded; a missing one
// gives an empty tree and nothing is written until the first save after a change (a file
// another process saves right after this look is not read: the later of the two saves wins, as
// for any two handles). With a callback the file is encrypted: a callback that gives no key
// makes creation fail with code 13, and a file that does not decrypt to a registry (another
// key, or damage) makes it fail with code 3 after the format-error line; in both cases the file
// stays as it is. A plain file that does not parse, or whose root is not a dictionary, is
// reported ("Delete corrupted registry"), renamed aside to <file>.corrupt (or
// <file>.corrupt-<UTC stamp>[-n] when taken; the report "Corrupted registry kept as <path>"
// names it) and the registry starts empty with lastErrorCode 0; when it cannot be moved aside,
// creation fails with code 3 and the file stays. A valid binary property list that holds values
// XML cannot carry (text with U+0000, dates outside the years 0-9999, UIDs) loads; a save,
// which writes XML, then fails with code 6 and leaves the file as it was. A file that cannot be
// read at all (no permission), or one beyond the reader's bounds (longer, deeper or larger in
// memory than the kQKPlatformPropertyListMax* bounds allow; it may be valid), also fails with
// code 3 and stays, as does anything but a regular
// file at the name (a FIFO or a device: refused at once, never waited on) and, in a folder
// outside the user's domain, a symbolic link (see Modes). NULL url: code 2, "Invalid registry
// path".
// lastErrorCode is 0 after success. Only the file that was read is moved aside: when another
// process saved over it or moved it meanwhile, the file now at the path is read instead (a
// file already moved aside by another process is not an error). When the secure read stream
// cannot be made, the reports "Error create secure read stream for registry file" are printed
// and the result is NULL with code 7; no exception escapes.
QK_EXPORT QKRegistry *qkRegistryCreateWithURL(CFURLRef url, QKRegistryKeyCallback callback);
// As qkRegistryCreateWithURL, with keyContext handed to the callback on the load and on every
// later save (until qkRegistrySetKeyCallbackContext changes it). The registry neither reads
// nor frees the context; it must stay valid while the handle may call the callback.
QK_EXPORT QKRegistry *qkRegistryCreateWithURLAndKeyContext(CFURLRef url,
                                                           QKRegistryKeyCallback callback,
                                                           void *keyContext);
// Sets the context the handle hands its key callback from now on (NULL by default). A NULL
// handle does nothing.
QK_EXPORT void qkRegistrySetKeyCallbackContext(QKRegistry *reg, void *keyContext);
// As qkRegistryCreateWithURL, but a plain file that does not parse is neither moved aside nor
// replaced either: creation fails with code 3 after the format-error line. For tools that must
// never set a file aside.
QK_EXPORT QKRegistry *qkRegistryCreateWithURLKeepingDamaged(CFURLRef url,
                                                            QKRegistryKeyCallback callback);
// The same for an absolute POSIX path (NULL: code 2, "Invalid registry path", NULL).
QK_EXPORT QKRegistry *qkRegistryCreateWithAbsolutePath(CFStringRef path,
                                                       QKRegistryKeyCallback callback);
// The same for the URL buildURLFromComponents makes; lastErrorCode stays 2 when it cannot be
// made.
QK_EXPORT QKRegistry *qkRegistryCreate(SInt16 domain, UInt32 folderType, CFStringRef subFolder,
                                       CFStringRef registryName, QKRegistryKeyCallback callback);

// Loads the file at url: its root dictionary with mutable containers and leaves (the caller
// releases it), or NULL. Never moves or changes the file. No key from the callback: code 13,
// "failed to fetch registry encryption key from keychain". A file that cannot be read (reason
// "the file cannot be read (<why>)": not a regular file, a link in a shared folder, an error),
// does not parse, or whose root is not a dictionary ("the root of the property list is a
// <type>, not a dictionary"): code 3 and "Core error: In <unit>, line <n>. Registry format
// error. <reason>: <file URL>". Internal
// to the creation, offered for tools that want to look before they open.
QK_EXPORT CFMutableDictionaryRef
qkRegistryCreateWithAlreadyExistingURL(CFURLRef url, QKRegistryKeyCallback callback);

// Saves a modified registry (a clean one: 0 at once, nothing written, no code changed). 0 on
// success (both codes 0, the handle clean). Failures leave the previous file as it was and the
// handle modified: 5 when the folder cannot be made or reached (lastErrorCode only); 7 when the
// temporary file cannot be created ("Error create write stream with file"; encrypted: "Error
// create secure write stream with file", also when the callback gives no key), followed by
// "Registry file <path> cannot be created: <reason>"; 6 when writing, flushing or renaming
// fails (encrypted: "Error create advanced write stream with file" first; then, plain or
// encrypted, "Error write registry to stream. <reason>"), or when the tree holds what XML cannot
// carry or is larger than the reader takes back (kQKPlatformPropertyListMaxInputLength bytes of
// text, kQKPlatformPropertyListMaxObjectBytes of charged memory): then nothing is written and
// the line is "Core error: In <unit>, line <n>. Error write registry to stream. <reason>".
// Once the new file has replaced the old one the save has happened: a failing flush of the folder
// after that only prints "Registry saved, but flushing its folder failed: <reason>" and the result
// is 0. Temporary files that earlier saves of killed processes left beside the file are removed. No
// exception escapes: one thrown below (no private folder for an encrypted registry's stream socket)
// gives 7 after its report line. A NULL handle gives 1.
QK_EXPORT int qkRegistrySynchronize(QKRegistry *reg);

// Saves, then drops one reference. 0 when that was the last one: the handle is freed (do not
// use the pointer again) and lastErrorCode is 0. 8 when references remain (both codes 8). A
// failed save returns its code after "Core error: In <unit>, line <n>. Error synchronize
// registry. Error code = <code>"; the handle, its count and its modified flag stay, so the
// caller may try again. NULL: lastErrorCode 1, "Invalid registry", 1.
QK_EXPORT int qkRegistryClose(QKRegistry *reg);

// Drops one reference without saving, for a caller that gives up on a save that keeps failing:
// changes since the last save are lost. 0 when that was the last reference (the handle is
// freed; do not use the pointer again), 8 when references remain (both codes 8). NULL:
// lastErrorCode 1, "Invalid registry", 1.
QK_EXPORT int qkRegistryCloseDiscardingChanges(QKRegistry *reg);

// Adds one reference and returns reg (NULL for NULL). Every retain is matched by one close.
QK_EXPORT QKRegistry *qkRegistryRetain(QKRegistry *reg);

// Prints the description of the whole tree to standard error; nothing for NULL.
QK_EXPORT void qkRegistryDump(QKRegistry *reg);

// ---- Change watches ----
// A watch tells a handle's owner when another handle or process saves the registry's file.
// The file's folder is watched with inotify through a source on the run loop of the thread
// that adds the watch; when that thread runs its run loop (any mode of the common modes) after
// a save, the handle reads the file again (with its key callback, for an encrypted registry)
// and each watch whose key path has a changed value at or below it gets one call for that
// reload, however many keys changed. Saves that come faster than the run loop runs are taken
// together: one reload for all that arrived. The handle's own saves are not reported.
//   kQKRegistryWatchChanged: the handle now holds the file's values; keyPath is the deepest
//     path that holds every change below the watched one (the watched path when several of its
//     branches changed).
//   kQKRegistryWatchConflict: the file changed while the handle has unsaved changes: the handle
//     keeps its values (its next save writes them over the other save); keyPath as above,
//     compared with what the handle holds. Whether a watch is called depends on what the save
//     changed from the file the handle last read or wrote, not on the handle's own changes.
//   kQKRegistryWatchDamaged: the new file cannot be read as a registry (damaged, written with
//     another key): the handle keeps its values and the file stays where it is; keyPath is
//     the watched path.
// A reload replaces the handle's tree: values borrowed from it (qkRegistryArrayValue) are
// valid only until the thread's run loop runs again. The handle, its watches and the run loop
// belong to one thread. A removed file counts as an empty registry.
typedef enum {
  kQKRegistryWatchChanged = 0,
  kQKRegistryWatchConflict = 1,
  kQKRegistryWatchDamaged = 2
} QKRegistryWatchEvent;

typedef struct QKRegistryWatch QKRegistryWatch;

// Called on the watching thread's run loop: the handle, the key path (a borrowed string),
// what happened, and the context given to qkRegistryWatch.
typedef void (*QKRegistryWatchCallback)(QKRegistry *reg, CFStringRef keyPath,
                                        QKRegistryWatchEvent event, void *context);

// Adds a watch of keyPath ("" or "/" for the whole tree) for reg on the calling thread's run
// loop; the watch holds a reference to reg (qkRegistryRetain) until qkRegistryUnwatch, so a
// qkRegistryClose meanwhile saves and keeps the handle. The watch, or NULL: reg NULL (code 1,
// "Invalid registry"), keyPath or callback NULL (code 11, "Invalid registry key path"), or the
// folder cannot be watched (code 5, "Registry path not valid", with the system's reason).
QK_EXPORT QKRegistryWatch *qkRegistryWatch(QKRegistry *reg, CFStringRef keyPath,
                                           QKRegistryWatchCallback callback, void *context);

// Removes the watch (on the thread that added it) and drops its reference to the handle (as
// qkRegistryCloseDiscardingChanges: nothing is saved; the handle is freed when that was its
// last reference). NULL does nothing.
QK_EXPORT void qkRegistryUnwatch(QKRegistryWatch *watch);

// ---- Values ----
// Every function takes an open handle first and a key path ("/"-separated). Values are stored
// by reference (retained, not copied); a read returns the stored object itself with one more
// reference, which the caller releases. Checks run value first, then key path, and only the
// first failing one reports: 10 "Invalid value" (NULL), 9 "Invalid value type", 11 "Invalid
// registry key path". A successful add or set sets both codes to 0 and marks the handle
// modified; reads, tests and removals leave the codes alone on success. An add or set never
// stores what no save could write: a value that holds a dictionary it would be stored in (the
// tree would contain itself), or one whose nesting together with the key path's dictionaries
// passes what a registry file holds (kQKPlatformPropertyListMaxDepth - 2 levels of non-empty
// dictionaries and arrays, the root included), fails with code 6 and "Core error: In <unit>,
// line <n>. Error write registry to stream. <reason>", and nothing is stored.

// Stores value where no value is (intermediate dictionaries are made). A value there (for a
// path ending in "/", the node itself): 12, "Value already exists". A tree that refuses the
// write: 13, "Registry fatal error. Error set node of tree.".
QK_EXPORT Boolean qkRegistryAddValue(QKRegistry *reg, CFStringRef keyPath, CFTypeRef value);
// Stores value, replacing any earlier one; one final "/" is dropped first ("a/b/" sets a/b).
// A tree that refuses the write: 13, "Registry fatal error. Error set node of tree".
QK_EXPORT Boolean qkRegistrySetValue(QKRegistry *reg, CFStringRef keyPath, CFTypeRef value);
// The stored value (one more reference) or NULL; an absent value changes no code.
QK_EXPORT CFTypeRef qkRegistryCopyValue(QKRegistry *reg, CFStringRef keyPath);
// True when a value is there.
QK_EXPORT Boolean qkRegistryContainsKey(QKRegistry *reg, CFStringRef keyPath);
// True when the parent dictionary exists (the key is removed when present; the handle is
// marked modified even when it was absent); false otherwise, with no code change.
QK_EXPORT Boolean qkRegistryRemoveKey(QKRegistry *reg, CFStringRef keyPath);

// Sets a string made from NUL-terminated UTF-8 text (text that is not UTF-8: code 10).
QK_EXPORT Boolean qkRegistrySetCStrValue(QKRegistry *reg, CFStringRef keyPath, const char *value);
// A new NUL-terminated buffer (free it with qkFree) with the ASCII form of the stored string
// (other characters become '?'), or NULL when there is none or the value is no string.
QK_EXPORT char *qkRegistryCopyCStrValue(QKRegistry *reg, CFStringRef keyPath);

// Typed numbers: booleans as signed 8-bit numbers, integers as signed 32-bit numbers, doubles
// as 64-bit floating point. A getter gives 0 (0.0) for no value, a value that is not a number,
// or a number that does not convert exactly (out of range, or a fraction read as an integer).
// Only a missing value leaves the codes alone: a value that is there but does not fit the
// getter's type (5000000000 read as an integer) sets both codes to 9 with the report "Invalid
// value type", so it is never taken for an absent one.
// The boolean getter also reads a platform boolean (true and false in a file written by
// another property-list writer) as 1 and 0.
QK_EXPORT Boolean qkRegistrySetBoolValue(QKRegistry *reg, CFStringRef keyPath, SInt8 value);
QK_EXPORT SInt8 qkRegistryCopyBoolValue(QKRegistry *reg, CFStringRef keyPath);
QK_EXPORT Boolean qkRegistrySetIntValue(QKRegistry *reg, CFStringRef keyPath, SInt32 value);
QK_EXPORT SInt32 qkRegistryCopyIntValue(QKRegistry *reg, CFStringRef keyPath);
QK_EXPORT Boolean qkRegistrySetDoubleValue(QKRegistry *reg, CFStringRef keyPath, double value);
QK_EXPORT double qkRegistryCopyDoubleValue(QKRegistry *reg, CFStringRef keyPath);

// The same as qkRegistrySetValue and qkRegistryCopyValue (the result is the caller's).
QK_EXPORT Boolean qkRegistrySetArrayValue(QKRegistry *reg, CFStringRef keyPath, CFArrayRef value);
QK_EXPORT CFArrayRef qkRegistryArrayValue(QKRegistry *reg, CFStringRef keyPath);

// ---- Errors ----

// The handle's code, or lastErrorCode for a NULL handle.
QK_EXPORT int qkRegistryError(QKRegistry *reg);
// A new string (the caller releases it) with the text of that code, from the table above.
QK_EXPORT CFStringRef qkRegistryErrorStr(QKRegistry *reg);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_REGISTRY_QKREGISTRY_H_
