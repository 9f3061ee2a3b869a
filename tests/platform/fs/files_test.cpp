// File references, catalog information, folder creation and deletion, and the errno map.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/Files.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/scoped_temp_dir.h"

namespace {

// Runs the FSRef calls on real files and checks them against what stat() and the paths say. The
// fixture supplies a temporary folder per test: path() names things inside it, touch() creates
// files, and ref() and refPath() convert between paths and references. References are compared
// through their paths, not their bytes. Because making a reference resolves links, comparing
// refPath() with path() also relies on the temporary folder's own path containing none.
class FilesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body. Without that, an empty root_
  // would turn path("d") into "/d", outside the temporary folder.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
  }

  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  // The five bytes written are the size the catalog test expects. The assertions leave only this
  // function, not the calling test.
  void touch(const std::string &rel) {
    int fd = open(path(rel).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
  }
  // EXPECT is used since a fatal assertion cannot be placed in a function that returns a value.
  // The path must exist, as a reference cannot be made to something missing.
  FSRef ref(const std::string &p) {
    FSRef r;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(p.c_str()), &r, nullptr), noErr) << p;
    return r;
  }
  std::string refPath(const FSRef &r) {
    UInt8 buf[4096];
    EXPECT_EQ(FSRefMakePath(&r, buf, sizeof buf), noErr);
    return reinterpret_cast<char *>(buf);
  }

  qktest::ScopedTempDir tmp_{"files_test"};
  std::string root_;
};

TEST(FilesErrno, OneMapForEveryErrno) {
  // Several errno values may share one code: EACCES, EPERM and EROFS all give afpAccessDenied, and
  // both EIO and ELOOP give ioErr. The map therefore cannot be reversed.
  struct Case {
    int errnum;
    OSErr err;
  } cases[] = {{0, noErr},
               {ENOENT, fnfErr},
               {ENOTDIR, dirNFErr},
               {EEXIST, dupFNErr},
               {EACCES, afpAccessDenied},
               {EPERM, afpAccessDenied},
               {EROFS, afpAccessDenied},
               {EINVAL, paramErr},
               {ENAMETOOLONG, bdNamErr},
               {ENOTEMPTY, fBsyErr},
               {ENOSPC, dskFulErr},
               {EIO, ioErr},
               {ELOOP, ioErr}};
  for (const Case &c : cases) EXPECT_EQ(QKPlatformOSErrFromErrno(c.errnum), c.err) << c.errnum;
}

TEST_F(FilesTest, PathMakeRefResolvesAndReportsKind) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  touch("d/f");
  ASSERT_EQ(symlink("d/f", path("link").c_str()), 0);

  FSRef r;
  Boolean isDir = FALSE;
  // Goes into d, back out and in again, so the result matches "d/f" only if the dots are really
  // resolved.
  std::string viaDots = root_ + "/d/../d/./f";
  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(viaDots.c_str()), &r, &isDir), noErr);
  EXPECT_FALSE(isDir);
  EXPECT_EQ(refPath(r), path("d/f"));
  EXPECT_EQ(refPath(ref(path("link"))), path("d/f"));  // links resolved

  ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(path("d").c_str()), &r, &isDir), noErr);
  EXPECT_TRUE(isDir);

  // The second path uses the plain file d/f as a folder, which is a different error from a name
  // that is simply not there.
  struct Case {
    std::string p;
    OSStatus err;
  } bad[] = {{path("missing"), fnfErr}, {path("d/f/x"), dirNFErr}};
  for (const Case &c : bad)
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(c.p.c_str()), &r, nullptr), c.err);
  // The link itself exists, but a reference names the target, and there is none.
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8 *>(path("dangling").c_str()), &r, nullptr),
            fnfErr);
  EXPECT_EQ(FSPathMakeRef(nullptr, &r, nullptr), paramErr);
}

TEST_F(FilesTest, RefMakePathNeedsRoomForTheTerminator) {
  FSRef r = ref(root_);
  std::string p = refPath(r);
  UInt8 buf[4096];
  // Filled with a non-zero byte so that the zero found after the failed call must have been
  // written by it.
  memset(buf, 'x', sizeof buf);
  // Room for the text but not for its NUL: the call fails and leaves an empty string, not a cut
  // path. One byte more is enough.
  EXPECT_EQ(FSRefMakePath(&r, buf, static_cast<UInt32>(p.size())), paramErr);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(FSRefMakePath(&r, buf, static_cast<UInt32>(p.size() + 1)), noErr);
  EXPECT_EQ(p, reinterpret_cast<char *>(buf));
  EXPECT_EQ(FSCompareFSRefs(&r, &r), noErr);
}

TEST_F(FilesTest, CatalogInfoReadsFlagsDatesSizesNameAndParent) {
  touch("file");
  // The first entry is the access time, the second the modification time. They differ, so a swap
  // of the two fields would show.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("file").c_str(), times, 0), 0);
  FSRef r = ref(path("file"));

  FSCatalogInfo info;
  // The pattern makes any requested field that the call did not fill stand out.
  memset(&info, 0xAB, sizeof info);
  HFSUniStr255 name;
  FSRef parent;
  ASSERT_EQ(FSGetCatalogInfo(&r,
                             kFSCatInfoNodeFlags | kFSCatInfoAllDates | kFSCatInfoDataSizes |
                                 kFSCatInfoVolume | kFSCatInfoPermissions,
                             &info, &name, nullptr, &parent),
            noErr);
  EXPECT_EQ(info.nodeFlags & kFSNodeIsDirectoryMask, 0);
  EXPECT_EQ(info.accessDate.seconds, 1000000000);
  EXPECT_EQ(info.contentModDate.seconds, 1200000000);
  EXPECT_EQ(info.contentModDate.nanoseconds, 500u);
  // utimensat() cannot set a creation time, so the test asks only for a plausible one.
  EXPECT_GT(info.createDate.seconds, 0);
  EXPECT_EQ(info.dataLogicalSize, 5u);
  struct stat st;
  ASSERT_EQ(stat(path("file").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(info.permissions.mode, st.st_mode & 07777);
  EXPECT_EQ(info.permissions.userID, st.st_uid);
  ASSERT_EQ(name.length, 4);
  EXPECT_EQ(name.unicode[0], 'f');
  EXPECT_EQ(refPath(parent), root_);

  // Fields that were not asked for are left alone.
  FSCatalogInfo only;
  memset(&only, 0xAB, sizeof only);
  ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoNodeFlags, &only, nullptr, nullptr, nullptr), noErr);
  // Eight untouched bytes of 0xAB: the size was not requested, so the call may not write to it.
  EXPECT_EQ(only.dataLogicalSize, 0xABABABABABABABABull);

  FSRef top = ref("/");
  ASSERT_EQ(FSGetCatalogInfo(&top, kFSCatInfoNodeFlags, &info, &name, nullptr, &parent), noErr);
  EXPECT_NE(info.nodeFlags & kFSNodeIsDirectoryMask, 0);
  EXPECT_EQ(refPath(parent), "/");  // the root is its own parent

  // A reference outlives its object; the next read reports the loss.
  ASSERT_EQ(unlink(path("file").c_str()), 0);
  // Even with nothing requested and no outputs, the call looks the object up, so it can serve as a
  // check for existence.
  EXPECT_EQ(FSGetCatalogInfo(&r, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), fnfErr);
}

// The volume is the device number stat() reports, on every file system (a disk, a memory or a
// kernel file system) so that two objects on one volume compare equal by it.
TEST_F(FilesTest, CatalogVolumeIsTheDeviceNumber) {
  touch("file");
  for (std::string p :
       {path("file"), root_, std::string("/"), std::string("/proc/self"), std::string("/dev")}) {
    SCOPED_TRACE(p);
    struct stat st;
    // A path that is absent is skipped, since system folders differ between environments.
    if (stat(p.c_str(), &st) != 0) continue;  // not in this container
    FSRef r = ref(p);
    FSCatalogInfo info;
    ASSERT_EQ(FSGetCatalogInfo(&r, kFSCatInfoVolume, &info, nullptr, nullptr, nullptr), noErr);
    // Both sides go through the same conversion to FSVolumeRefNum, so the comparison holds
    // whatever the width of st_dev.
    EXPECT_EQ(info.volume, static_cast<FSVolumeRefNum>(st.st_dev));
  }
}

TEST_F(FilesTest, CreateDirectoryUnicode) {
  FSRef parent = ref(root_);
  // The length passed is 3 because it counts UTF-16 units; on disk the name takes four bytes, as
  // the accented letter needs two in UTF-8.
  const UniChar name[] = {'n', 0x00E9, 'w'};  // "néw"
  FSRef made;
  UInt32 dirID = 0;
  ASSERT_EQ(
      FSCreateDirectoryUnicode(&parent, 3, name, kFSCatInfoNone, nullptr, &made, nullptr, &dirID),
      noErr);
  EXPECT_EQ(refPath(made), path("n\xC3\xA9w"));
  struct stat st;
  ASSERT_EQ(stat(path("n\xC3\xA9w").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The directory ID is the inode number reduced to 32 bits.
  EXPECT_EQ(dirID, static_cast<UInt32>(st.st_ino));
  // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
  // process, and a thread creating files between the two calls would get the wrong mode.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);  // the default mode

  // Asked-for permissions are set exactly, whatever the umask.
  FSCatalogInfo info;
  // A mode passed to mkdir() is reduced by the umask: with 027, for example, 0751 would become
  // 0750. The exact value needs a separate step.
  info.permissions.mode = 0751;
  const UniChar name2[] = {'p'};
  ASSERT_EQ(FSCreateDirectoryUnicode(&parent, 1, name2, kFSCatInfoPermissions, &info, nullptr,
                                     nullptr, nullptr),
            noErr);
  ASSERT_EQ(stat(path("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751);

  EXPECT_EQ(FSCreateDirectoryUnicode(&parent, 1, name2, 0, nullptr, nullptr, nullptr, nullptr),
            dupFNErr);
  touch("plain");
  // A plain file cannot be a parent, and this is reported as a missing folder, not as a bad name.
  FSRef file = ref(path("plain"));
  EXPECT_EQ(FSCreateDirectoryUnicode(&file, 1, name2, 0, nullptr, nullptr, nullptr, nullptr),
            dirNFErr);
}

TEST_F(FilesTest, CreateDirectoryRefusesNamesThatLeaveTheParent) {
  FSRef parent = ref(root_);
  // A separator or dot name would reach a place other than a direct child. A NUL would cut the
  // name short in C calls, and the lone surrogate 0xD800 has no UTF-8 form.
  struct Case {
    std::u16string name;
  } bad[] = {{u""},
             {u"."},
             {u".."},
             {u"a/b"},
             {u"../x"},
             {std::u16string(1, u'\0')},
             {std::u16string(1, static_cast<char16_t>(0xD800))}};
  for (const Case &c : bad) {
    EXPECT_EQ(FSCreateDirectoryUnicode(&parent, static_cast<UniCharCount>(c.name.size()),
                                       reinterpret_cast<const UniChar *>(c.name.data()), 0, nullptr,
                                       nullptr, nullptr, nullptr),
              bdNamErr);
  }
  struct stat st;
  // Confirms that "../x" created nothing beside the temporary folder.
  EXPECT_NE(stat((root_ + "/../x").c_str(), &st), 0);
}

TEST_F(FilesTest, DeleteObject) {
  ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
  touch("full/f");
  // This reference is used again after the failed delete: the failure leaves both the folder and
  // the reference usable.
  FSRef full = ref(path("full"));
  EXPECT_EQ(FSDeleteObject(&full), fBsyErr);
  FSRef f = ref(path("full/f"));
  EXPECT_EQ(FSDeleteObject(&f), noErr);
  // The reference still names the old path, so a second delete reports the file as missing.
  EXPECT_EQ(FSDeleteObject(&f), fnfErr);
  EXPECT_EQ(FSDeleteObject(&full), noErr);
  struct stat st;
  EXPECT_NE(stat(path("full").c_str(), &st), 0);
}

TEST_F(FilesTest, UrlsAndReferences) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  CFStringRef p = CFStringCreateWithCString(nullptr, path("d").c_str(), kCFStringEncodingUTF8);
  // FALSE on purpose: the URL claims not to be a folder, and the reference must find out from the
  // disk what it is.
  CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, FALSE);
  FSRef r;
  ASSERT_TRUE(CFURLGetFSRef(url, &r));
  EXPECT_EQ(refPath(r), path("d"));
  CFURLRef back = CFURLCreateFromFSRef(nullptr, &r);
  EXPECT_TRUE(CFURLHasDirectoryPath(back));  // a folder now
  CFStringRef backPath = CFURLCopyFileSystemPath(back, kCFURLPOSIXPathStyle);
  // The path string carries no trailing slash even though the URL now does, so it equals the one
  // started from.
  EXPECT_EQ(CFStringCompare(backPath, p, 0), kCFCompareEqualTo);
  CFRelease(backPath);
  CFRelease(back);
  CFRelease(url);
  CFRelease(p);

  CFStringRef missing =
      CFStringCreateWithCString(nullptr, path("nope").c_str(), kCFStringEncodingUTF8);
  CFURLRef murl = CFURLCreateWithFileSystemPath(nullptr, missing, kCFURLPOSIXPathStyle, FALSE);
  EXPECT_FALSE(CFURLGetFSRef(murl, &r));
  CFRelease(murl);
  CFRelease(missing);
  // Its path would read as "/d", but only file URLs can name an object on disk.
  CFURLRef http = CFURLCreateWithString(nullptr, CFSTR("http://example.com/d"), nullptr);
  EXPECT_FALSE(CFURLGetFSRef(http, &r));
  CFRelease(http);
}

}  // namespace
