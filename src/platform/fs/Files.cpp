// Files.cpp: file references, catalog information and folder creation over POSIX calls.
// Stateless; every function may run on any thread. errno becomes an OSErr only in
// QKPlatformOSErrFromErrno.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <qkcore/platform/Files.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/fs/qk_files_internal.h"
#include "platform/objects/Utf.h"

namespace {

const char *refPath(const FSRef *ref) { return reinterpret_cast<const char *>(ref->hidden); }

// Stores path (absolute, already resolved) in *ref. False when it does not fit.
bool setRefPath(FSRef *ref, const std::string &path) {
  if (path.size() + 1 > sizeof ref->hidden) return false;
  memset(ref->hidden, 0, sizeof ref->hidden);
  memcpy(ref->hidden, path.data(), path.size());
  return true;
}

UTCDateTime dateOf(const struct statx_timestamp &t) {
  UTCDateTime d;
  d.seconds = t.tv_sec;
  d.nanoseconds = t.tv_nsec;
  return d;
}

// The last component of an absolute, resolved path ("/" for the root) and its parent.
void splitPath(const std::string &path, std::string *parent, std::string *name) {
  size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string::npos) {
    if (parent) *parent = "/";
    if (name) *name = "/";
    return;
  }
  if (parent) *parent = slash == 0 ? "/" : path.substr(0, slash);
  if (name) *name = path.substr(slash + 1);
}

}  // namespace

namespace qkplatform {

size_t utf8ToUtf16(const std::string &in, UniChar *out, size_t max) {
  std::u16string units;
  utf::utf8ToUtf16(reinterpret_cast<const unsigned char *>(in.data()), in.size(), &units,
                   utf::Malformed::kReplace);
  size_t n = units.size() < max ? units.size() : max;
  // Never end on the first half of a pair.
  if (n > 0 && n < units.size() && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
  for (size_t i = 0; i < n; ++i) out[i] = units[i];
  return n;
}

OSErr makeRefFromPath(const char *path, FSRef *ref) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return QKPlatformOSErrFromErrno(errno);
  if (!setRefPath(ref, resolved)) return bdNamErr;
  return noErr;
}

}  // namespace qkplatform

extern "C" {

OSErr QKPlatformOSErrFromErrno(int errnum) {
  switch (errnum) {
    case 0:
      return noErr;
    case ENOENT:
      return fnfErr;
    case ENOTDIR:
      return dirNFErr;
    case EEXIST:
      return dupFNErr;
    case EACCES:
    case EPERM:
    case EROFS:
      return afpAccessDenied;
    case EINVAL:
      return paramErr;
    case ENAMETOOLONG:
      return bdNamErr;
    case ENOTEMPTY:
    case EBUSY:
      return fBsyErr;
    case ENOSPC:
    case EDQUOT:
      return dskFulErr;
    case ENOMEM:
      return memFullErr;
    default:
      return ioErr;
  }
}

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) {
  if (path == nullptr || ref == nullptr) return paramErr;
  FSRef made;
  OSErr err = qkplatform::makeRefFromPath(reinterpret_cast<const char *>(path), &made);
  if (err != noErr) return err;
  if (isDirectory) {
    struct stat st;
    if (stat(refPath(&made), &st) != 0) return QKPlatformOSErrFromErrno(errno);
    *isDirectory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
  }
  memcpy(ref, &made, sizeof made);
  return noErr;
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 maxPathSize) {
  if (ref == nullptr || path == nullptr) return paramErr;
  size_t n = strnlen(refPath(ref), sizeof ref->hidden);
  if (n + 1 > maxPathSize) {
    if (maxPathSize > 0) path[0] = 0;
    return paramErr;
  }
  memcpy(path, ref->hidden, n + 1);
  return noErr;
}

OSErr FSCompareFSRefs(const FSRef *ref1, const FSRef *ref2) {
  if (ref1 == nullptr || ref2 == nullptr) return paramErr;
  return strncmp(refPath(ref1), refPath(ref2), sizeof ref1->hidden) == 0 ? noErr : paramErr;
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef) {
  if (url == nullptr || fsRef == nullptr) return FALSE;
  UInt8 path[kQKPlatformFSRefMaxPath];
  if (!CFURLGetFileSystemRepresentation(url, TRUE, path, sizeof path)) return FALSE;
  return FSPathMakeRef(path, fsRef, nullptr) == noErr ? TRUE : FALSE;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef) {
  if (fsRef == nullptr) return nullptr;
  const char *p = refPath(fsRef);
  struct stat st;
  Boolean isDir = (stat(p, &st) == 0 && S_ISDIR(st.st_mode)) ? TRUE : FALSE;
  return CFURLCreateFromFileSystemRepresentation(allocator, reinterpret_cast<const UInt8 *>(p),
                                                 static_cast<CFIndex>(strlen(p)), isDir);
}

OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                       HFSUniStr255 *outName, FSSpecPtr fsSpec, FSRef *parentRef) {
  if (ref == nullptr || fsSpec != nullptr) return paramErr;
  const char *path = refPath(ref);
  struct statx sx;
  unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
  if (statx(AT_FDCWD, path, 0, mask, &sx) != 0) return QKPlatformOSErrFromErrno(errno);

  if (catalogInfo != nullptr && whichInfo != kFSCatInfoNone) {
    if (whichInfo & kFSCatInfoNodeFlags)
      catalogInfo->nodeFlags = S_ISDIR(sx.stx_mode) ? kFSNodeIsDirectoryMask : 0;
    if (whichInfo & kFSCatInfoVolume)
      catalogInfo->volume = makedev(sx.stx_dev_major, sx.stx_dev_minor);  // st_dev
    if (whichInfo & kFSCatInfoNodeID) catalogInfo->nodeID = sx.stx_ino;
    if (whichInfo & kFSCatInfoCreateDate)
      catalogInfo->createDate = dateOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    if (whichInfo & kFSCatInfoContentMod) catalogInfo->contentModDate = dateOf(sx.stx_mtime);
    if (whichInfo & kFSCatInfoAttrMod) catalogInfo->attributeModDate = dateOf(sx.stx_ctime);
    if (whichInfo & kFSCatInfoAccessDate) catalogInfo->accessDate = dateOf(sx.stx_atime);
    if (whichInfo & kFSCatInfoPermissions) {
      catalogInfo->permissions.userID = sx.stx_uid;
      catalogInfo->permissions.groupID = sx.stx_gid;
      catalogInfo->permissions.mode = static_cast<UInt16>(sx.stx_mode & 07777);
    }
    if (whichInfo & kFSCatInfoDataSizes) {
      catalogInfo->dataLogicalSize = sx.stx_size;
      catalogInfo->dataPhysicalSize = sx.stx_blocks * 512ull;
    }
  }
  std::string parent, name;
  splitPath(path, &parent, &name);
  if (outName != nullptr) {
    outName->length = static_cast<UInt16>(qkplatform::utf8ToUtf16(name, outName->unicode, 255));
  }
  if (parentRef != nullptr) setRefPath(parentRef, parent);
  return noErr;
}

OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                               FSRef *newRef, FSSpecPtr newSpec, UInt32 *newDirID) {
  if (parentRef == nullptr || (name == nullptr && nameLength > 0) || newSpec != nullptr)
    return paramErr;
  if ((whichInfo & kFSCatInfoPermissions) && catalogInfo == nullptr) return paramErr;
  std::string leaf;
  std::u16string units(name, name + nameLength);
  if (nameLength == 0 || !qkplatform::utf::utf16ToUtf8(units.data(), units.size(), &leaf,
                                                       qkplatform::utf::Malformed::kRefuse))
    return bdNamErr;
  // One component only: a name must not reach outside the parent folder.
  if (leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
      leaf.find('\0') != std::string::npos || leaf.size() > NAME_MAX)
    return bdNamErr;
  std::string parent = refPath(parentRef);
  std::string path = parent == "/" ? "/" + leaf : parent + "/" + leaf;
  if (mkdir(path.c_str(), 0777) != 0) return QKPlatformOSErrFromErrno(errno);
  if (whichInfo & kFSCatInfoPermissions) {
    if (chmod(path.c_str(), catalogInfo->permissions.mode & 07777) != 0) {
      OSErr err = QKPlatformOSErrFromErrno(errno);
      rmdir(path.c_str());
      return err;
    }
  }
  if (newRef != nullptr || newDirID != nullptr) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return QKPlatformOSErrFromErrno(errno);
    if (newDirID != nullptr) *newDirID = static_cast<UInt32>(st.st_ino);
    if (newRef != nullptr && !setRefPath(newRef, path)) return bdNamErr;
  }
  return noErr;
}

OSErr FSDeleteObject(const FSRef *ref) {
  if (ref == nullptr) return paramErr;
  const char *path = refPath(ref);
  struct stat st;
  if (lstat(path, &st) != 0) return QKPlatformOSErrFromErrno(errno);
  int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
  if (rc != 0) return QKPlatformOSErrFromErrno(errno == EEXIST ? ENOTEMPTY : errno);
  return noErr;
}

}  // extern "C"
