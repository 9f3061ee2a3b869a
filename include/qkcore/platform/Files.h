// Files.h: file references, catalog information and folder creation of the platform layer.
//
// A file reference (FSRef) is a fixed-size value holding the resolved absolute path (symbolic
// links and "."/".." resolved) of an object that existed when the reference was made. The
// functions here are thin wrappers over POSIX calls; their results are OSErr codes, and errno
// becomes a code in one place (QKPlatformOSErrFromErrno). Nothing here keeps state: every
// function may be called from any thread, and an FSRef is a plain value that may be copied.
// None of these functions print anything.
#ifndef QKCORE_PLATFORM_FILES_H_
#define QKCORE_PLATFORM_FILES_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

// ---- Result codes ----
typedef SInt16 OSErr;
typedef SInt32 OSStatus;

enum {
  noErr = 0,
  dskFulErr = -34,         // no space left on the device (ENOSPC, EDQUOT)
  nsvErr = -35,            // no such volume / folder domain
  ioErr = -36,             // any other I/O failure
  bdNamErr = -37,          // a bad name: empty, ".", "..", holding "/" or NUL, too long
  fnfErr = -43,            // no such file or folder (ENOENT)
  fBsyErr = -47,           // busy, or a folder that is not empty (EBUSY, ENOTEMPTY)
  dupFNErr = -48,          // the name exists already (EEXIST)
  paramErr = -50,          // a bad argument (EINVAL, a NULL pointer, a buffer too small)
  permErr = -54,           // kept for callers that test it; the layer returns afpAccessDenied
  memFullErr = -108,       // out of memory (ENOMEM)
  dirNFErr = -120,         // a path component is not a folder (ENOTDIR)
  afpAccessDenied = -5000  // no permission (EACCES, EPERM, EROFS) or an unsafe folder
};

// The OSErr for an errno value: ENOENT fnfErr, ENOTDIR dirNFErr, EEXIST dupFNErr, EACCES /
// EPERM / EROFS afpAccessDenied, EINVAL paramErr, ENAMETOOLONG bdNamErr, ENOTEMPTY / EBUSY
// fBsyErr, ENOSPC / EDQUOT dskFulErr, ENOMEM memFullErr, 0 noErr, anything else ioErr.
QK_EXPORT OSErr QKPlatformOSErrFromErrno(int errnum);

// ---- File references ----
enum { kQKPlatformFSRefMaxPath = 4096 };  // the longest path a reference holds, terminator included

// Opaque: use the functions below to read it.
typedef struct FSRef {
  UInt8 hidden[kQKPlatformFSRefMaxPath];
} FSRef;
typedef FSRef *FSRefPtr;

// Never used by the layer; functions that take one accept NULL only.
typedef struct FSSpec FSSpec;
typedef FSSpec *FSSpecPtr;

typedef UInt32 UniCharCount;
typedef UInt32 FSCatalogInfoBitmap;
typedef UInt64 FSVolumeRefNum;  // the volume's device number (st_dev)

// A NUL-terminated UTF-8 path to *ref. The object must exist (a dangling link does not).
// noErr: *ref holds the resolved path. Failure: fnfErr, dirNFErr, afpAccessDenied, bdNamErr
// (the resolved path does not fit), paramErr (NULL arguments); *ref is unchanged.
QK_EXPORT OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory);

// The reference's path, NUL-terminated, into path (maxPathSize bytes). noErr, or paramErr when
// the path and its terminator do not fit (path[0] is then NUL when maxPathSize > 0) or an
// argument is NULL. The object is not checked again.
QK_EXPORT OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize);

// Compares the paths of two references: noErr when they are the same, paramErr otherwise.
QK_EXPORT OSErr FSCompareFSRefs(const FSRef *ref1, const FSRef *ref2);

// A reference for a file URL's object (resolved against the URL's base). True when the URL is
// a file URL whose object exists (FSPathMakeRef gives noErr); false otherwise (*fsRef is then
// unchanged).
QK_EXPORT Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef);

// New file URL for the reference's path, a directory URL when the object is a folder now.
// NULL when fsRef is NULL. The caller releases the result.
QK_EXPORT CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef);

// ---- Catalog information ----

// Seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
typedef struct UTCDateTime {
  SInt64 seconds;
  UInt32 nanoseconds;
} UTCDateTime;

enum {
  kFSCatInfoNone = 0x00000000,
  kFSCatInfoNodeFlags = 0x00000002,
  kFSCatInfoVolume = 0x00000004,
  kFSCatInfoNodeID = 0x00000010,
  kFSCatInfoCreateDate = 0x00000020,
  kFSCatInfoContentMod = 0x00000040,
  kFSCatInfoAttrMod = 0x00000080,
  kFSCatInfoAccessDate = 0x00000100,
  kFSCatInfoPermissions = 0x00000400,
  kFSCatInfoDataSizes = 0x00004000,
  kFSCatInfoAllDates = 0x000001E0,
  kFSCatInfoGettableInfo = 0x000045F6
};

enum { kFSNodeIsDirectoryBit = 4, kFSNodeIsDirectoryMask = 0x0010 };

// The owner, group and mode (the st_mode permission bits: 0777 plus set-id and sticky bits).
typedef struct FSPermissionInfo {
  UInt32 userID;
  UInt32 groupID;
  UInt16 mode;
} FSPermissionInfo;

typedef struct FSCatalogInfo {
  UInt16 nodeFlags;              // kFSNodeIsDirectoryMask for a folder
  FSVolumeRefNum volume;         // the device the object lives on
  UInt64 nodeID;                 // the inode number
  UTCDateTime createDate;        // birth time where the file system keeps one, else ctime
  UTCDateTime contentModDate;    // mtime
  UTCDateTime attributeModDate;  // ctime
  UTCDateTime accessDate;        // atime
  FSPermissionInfo permissions;
  UInt64 dataLogicalSize;   // st_size
  UInt64 dataPhysicalSize;  // allocated bytes (st_blocks * 512)
} FSCatalogInfo;

// The name of an object as UTF-16 units (at most 255; longer names are cut).
typedef struct HFSUniStr255 {
  UInt16 length;
  UniChar unicode[255];
} HFSUniStr255;

// Reads what whichInfo asks for into *catalogInfo (other fields are left as they are), the
// object's last path component into *outName ("/" for the root), and its parent folder's
// reference into *parentRef (the root is its own parent). Each out argument may be NULL;
// fsSpec must be NULL. The object is stat()ed (links followed) again now.
// noErr, or the errno code (fnfErr when the object has gone), or paramErr.
QK_EXPORT OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo,
                                 FSCatalogInfo *catalogInfo, HFSUniStr255 *outName,
                                 FSSpecPtr fsSpec, FSRef *parentRef);

// ---- Creating and deleting ----

// Creates the folder named by nameLength UTF-16 units inside parentRef's folder. The mode is
// 0777 reduced by the process umask, unless whichInfo holds kFSCatInfoPermissions: then
// catalogInfo->permissions.mode (its 07777 bits) is used, set with chmod after creation so the
// umask does not narrow it; other catalog bits are ignored. The name must be a single
// component: empty, ".", "..", or holding "/", NUL or invalid UTF-16 gives bdNamErr.
// noErr: *newRef (when not NULL) references the new folder and *newDirID (when not NULL) holds
// its inode number cut to 32 bits. newSpec must be NULL. Failure: dupFNErr when the name
// exists, dirNFErr when the parent is not a folder, afpAccessDenied, the errno code, paramErr.
QK_EXPORT OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength,
                                         const UniChar *name, FSCatalogInfoBitmap whichInfo,
                                         const FSCatalogInfo *catalogInfo, FSRef *newRef,
                                         FSSpecPtr newSpec, UInt32 *newDirID);

// Deletes the file or empty folder. noErr; fBsyErr for a folder that is not empty; fnfErr
// when it has gone; afpAccessDenied; paramErr for NULL.
QK_EXPORT OSErr FSDeleteObject(const FSRef *ref);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_FILES_H_
