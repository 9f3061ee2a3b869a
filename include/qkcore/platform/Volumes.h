// Volumes.h: volume information of the platform layer: the mounted file system a catalog
// information's volume number names, and its label.
//
// A volume is a mounted file system, named by its device number (FSCatalogInfo.volume, the
// st_dev of its files). The mount is looked up in /proc/self/mountinfo below the platform's
// system root (SystemRoot.h); its name is the file system's label: FS_IOC_GETFSLABEL on the
// mount point (live system only), else the /dev/disk/by-label link that points at the mount's
// device. A file system without a label has an empty name.
//
// Threads: any thread; nothing here keeps state. Nothing here prints.
#ifndef QKCORE_PLATFORM_VOLUMES_H_
#define QKCORE_PLATFORM_VOLUMES_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/ValueSource.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef UInt32 ItemCount;
typedef UInt32 FSVolumeInfoBitmap;
enum { kFSVolInfoNone = 0x0000, kFSVolInfoSizes = 0x0004 };
enum { kFSInvalidVolumeRefNum = 0 };

typedef struct FSVolumeInfo {
  UInt64 totalBytes;  // the file system's size (statvfs)
  UInt64 freeBytes;   // bytes free for unprivileged users
  UInt32 blockSize;   // its fragment size
} FSVolumeInfo;

// Information about the volume `volume` (volumeIndex must be 0: volumes are not counted).
// Each out argument may be NULL: *actualVolume := volume; *info gets what whichInfo asks for;
// *volumeName the label as UTF-16 (at most 255 units, length 0 when the file system has no
// label); *rootDirectory a reference to the mount point.
// noErr; nsvErr when no mount has that device number; paramErr for a volumeIndex other than 0;
// the errno code of a failing statvfs or reference.
QK_EXPORT OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex,
                                FSVolumeRefNum *actualVolume, FSVolumeInfoBitmap whichInfo,
                                FSVolumeInfo *info, HFSUniStr255 *volumeName, FSRef *rootDirectory);

// Where FSGetVolumeInfo's name of `volume` comes from: kQKPlatformSourceRead with the call or link
// it was read from, or kQKPlatformSourceNotPresent (no such mount, or a file system without a
// label) with what was looked at. *where (when not NULL) receives a new string the caller releases.
QK_EXPORT QKPlatformSourceKind QKPlatformFSCopyVolumeNameSource(FSVolumeRefNum volume,
                                                                CFStringRef *where);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_VOLUMES_H_
