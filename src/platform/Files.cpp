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
#include <unistd.h>

#include <string>

#include "platform/qk_files_internal.h"

namespace {

// An FSRef here is nothing but a path: hidden holds a NUL-terminated absolute path, written by
// setRefPath. No descriptor or inode is kept, so a ref names whatever now stands at that path and
// goes stale when the object is moved.
const char *refPath(const FSRef *ref) { return reinterpret_cast<const char *>(ref->hidden); }

// Stores path (absolute, already resolved) in *ref. False when it does not fit.
bool setRefPath(FSRef *ref, const std::string &path) {
  // The extra byte is for the terminator. On false *ref is unchanged; on success the zero fill
  // supplies the terminator and clears what a longer, earlier path left.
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
  // "/a/b" splits at offset 2 into "/a" and "b". "/tmp" has its last slash at 0, where substr
  // would give an empty parent, so "/" is put in instead. Either output may be null.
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

// Strict, unlike utf8ToUtf16: an unpaired surrogate fails the whole conversion, and out then holds
// only the part converted so far.
bool utf16ToUtf8(const UniChar *units, size_t count, std::string *out) {
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Joins a surrogate pair and steps over its second unit: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Lenient, so a name that is not UTF-8 still gets a result. Writes at most max units without a
// terminator and returns how many it wrote; the rest of a longer name is dropped.
size_t utf8ToUtf16(const std::string &in, UniChar *out, size_t max) {
  size_t n = 0;
  for (size_t i = 0; i < in.size() && n < max;) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    uint32_t c;
    int extra;
    if (b < 0x80) {
      c = b, extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, extra = 3;
    } else {
      c = 0xFFFD, extra = 0;  // a stray byte of a name that is not UTF-8
    }
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
      // The byte that breaks a sequence is not consumed, so the outer loop decodes it afresh: C3
      // 41 gives FFFD and then 'A'.
      if (i >= in.size() || (static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(in[i]) & 0x3F);
    }
    if (c >= 0x10000) {
      // Stops rather than write half a surrogate pair when only one unit of room is left.
      if (n + 2 > max) break;
      c -= 0x10000;
      out[n++] = static_cast<UniChar>(0xD800 + (c >> 10));
      out[n++] = static_cast<UniChar>(0xDC00 + (c & 0x3FF));
    } else {
      out[n++] = static_cast<UniChar>(c);
    }
  }
  return n;
}

OSErr makeRefFromPath(const char *path, FSRef *ref) {
  char resolved[PATH_MAX];
  // realpath needs an existing object and removes symbolic links, "." and "..", so different
  // spellings of one path give the same text. FSCompareFSRefs relies on that.
  if (realpath(path, resolved) == nullptr) return QKPlatformOSErrFromErrno(errno);
  if (!setRefPath(ref, resolved)) return bdNamErr;
  return noErr;
}

}  // namespace qkplatform

extern "C" {

// Errors without a case of their own become ioErr, so a non-zero errno never turns into noErr.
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

// The ref is built in a local and copied out last, so a failure, even of the stat, leaves *ref as
// it was.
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
  // n excludes the terminator, so a path of 10 bytes needs room for 11. When it does not fit, the
  // caller gets an empty string, provided there is room for one byte.
  if (n + 1 > maxPathSize) {
    if (maxPathSize > 0) path[0] = 0;
    return paramErr;
  }
  memcpy(path, ref->hidden, n + 1);
  return noErr;
}

// Compares path text, not file identity: two hard links to one file count as different. Different
// refs and null arguments both give paramErr.
OSErr FSCompareFSRefs(const FSRef *ref1, const FSRef *ref2) {
  if (ref1 == nullptr || ref2 == nullptr) return paramErr;
  return strncmp(refPath(ref1), refPath(ref2), sizeof ref1->hidden) == 0 ? noErr : paramErr;
}

// Every failure becomes FALSE, including a URL whose file does not exist, since FSPathMakeRef
// resolves the path on disk.
Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef) {
  if (url == nullptr || fsRef == nullptr) return FALSE;
  UInt8 path[kQKFSRefMaxPath];
  if (!CFURLGetFileSystemRepresentation(url, TRUE, path, sizeof path)) return FALSE;
  return FSPathMakeRef(path, fsRef, nullptr) == noErr ? TRUE : FALSE;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef) {
  if (fsRef == nullptr) return nullptr;
  const char *p = refPath(fsRef);
  struct stat st;
  // A failed stat does not stop the URL from being made; it is then marked as not a directory.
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
  // Runs even when only the name or parent is wanted, so a ref whose object has gone reports an
  // error instead of a split path.
  if (statx(AT_FDCWD, path, 0, mask, &sx) != 0) return QKPlatformOSErrFromErrno(errno);

  if (catalogInfo != nullptr && whichInfo != kFSCatInfoNone) {
    if (whichInfo & kFSCatInfoNodeFlags)
      catalogInfo->nodeFlags = S_ISDIR(sx.stx_mode) ? kFSNodeIsDirectoryMask : 0;
    // Major number in the high half, minor in the low: device 8:1 gives 0x0000000800000001. The
    // cast must come before the shift, which would otherwise overflow 32 bits.
    if (whichInfo & kFSCatInfoVolume)
      catalogInfo->volume = (static_cast<UInt64>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    if (whichInfo & kFSCatInfoNodeID) catalogInfo->nodeID = sx.stx_ino;
    // Not every file system records a birth time; stx_mask tells whether this one did, and if not
    // the status-change time stands in.
    if (whichInfo & kFSCatInfoCreateDate)
      catalogInfo->createDate = dateOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    if (whichInfo & kFSCatInfoContentMod) catalogInfo->contentModDate = dateOf(sx.stx_mtime);
    if (whichInfo & kFSCatInfoAttrMod) catalogInfo->attributeModDate = dateOf(sx.stx_ctime);
    if (whichInfo & kFSCatInfoAccessDate) catalogInfo->accessDate = dateOf(sx.stx_atime);
    if (whichInfo & kFSCatInfoPermissions) {
      catalogInfo->permissions.userID = sx.stx_uid;
      catalogInfo->permissions.groupID = sx.stx_gid;
      // Drops the file-type bits: 040755 becomes 0755.
      catalogInfo->permissions.mode = static_cast<UInt16>(sx.stx_mode & 07777);
    }
    if (whichInfo & kFSCatInfoDataSizes) {
      catalogInfo->dataLogicalSize = sx.stx_size;
      // stx_blocks counts 512-byte units whatever the file system's block size, so 8 means 4096
      // bytes. A sparse file can have less physical than logical size.
      catalogInfo->dataPhysicalSize = sx.stx_blocks * 512ull;
    }
  }
  std::string parent, name;
  splitPath(path, &parent, &name);
  if (outName != nullptr) {
    outName->length = static_cast<UInt16>(qkplatform::utf8ToUtf16(name, outName->unicode, 255));
  }
  // The parent is never longer than the path it came from, so it fits. Both strings are copies by
  // now, so parentRef may be the same object as ref.
  if (parentRef != nullptr) setRefPath(parentRef, parent);
  return noErr;
}

OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                               FSRef *newRef, FSSpecPtr newSpec, UInt32 *newDirID) {
  // A null name with length 0 passes here and is answered with bdNamErr below.
  if (parentRef == nullptr || (name == nullptr && nameLength > 0) || newSpec != nullptr)
    return paramErr;
  if ((whichInfo & kFSCatInfoPermissions) && catalogInfo == nullptr) return paramErr;
  std::string leaf;
  if (nameLength == 0 || !qkplatform::utf16ToUtf8(name, nameLength, &leaf)) return bdNamErr;
  // One component only: a name must not reach outside the parent folder.
  if (leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
      leaf.find('\0') != std::string::npos || leaf.size() > NAME_MAX)
    return bdNamErr;
  std::string parent = refPath(parentRef);
  // The root already ends in a slash; joining it like other parents would give "//leaf" and break
  // the resolved form that refs are compared by.
  std::string path = parent == "/" ? "/" + leaf : parent + "/" + leaf;
  if (mkdir(path.c_str(), 0777) != 0) return QKPlatformOSErrFromErrno(errno);
  if (whichInfo & kFSCatInfoPermissions) {
    // mkdir's mode is cut down by the process umask, while chmod sets exactly the bits asked for.
    if (chmod(path.c_str(), catalogInfo->permissions.mode & 07777) != 0) {
      // The error is taken before rmdir, which may overwrite errno. The new folder is removed so
      // that a failed chmod leaves nothing behind.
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
  // lstat, so a symbolic link now standing at the path is itself unlinked and its target is left
  // alone.
  if (lstat(path, &st) != 0) return QKPlatformOSErrFromErrno(errno);
  int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
  // POSIX lets rmdir report a non-empty folder as EEXIST or ENOTEMPTY. Unmapped, EEXIST would come
  // out as dupFNErr; this way both give fBsyErr.
  if (rc != 0) return QKPlatformOSErrFromErrno(errno == EEXIST ? ENOTEMPTY : errno);
  return noErr;
}

}  // extern "C"
