// Volumes.cpp: mounted file systems by device number, and their labels.
#include "qkcore/platform/Volumes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs/qk_system_file.h"
#include "qkcore/platform/SystemRoot.h"

namespace {

// One parsed line of mountinfo. The strings are already unescaped, and mountPoint does not include
// the system root, so it must go through QKPlatformSystemPath before it is used as a path.
struct Mount {
  unsigned major = 0, minor = 0;
  std::string root;        // the part of the file system mounted
  std::string mountPoint;  // where (a system path)
  std::string source;      // the device ("/dev/vda1") or a name
};

// mountinfo writes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 because \377 is 255, the largest byte. "\040" gives 0 * 64 + 4 *
    // 8 + 0 = 32, a blank. A backslash without three such digits after it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount of the device, preferring one that mounts the whole file system. False when none.
bool findMount(FSVolumeRefNum volume, Mount &found) {
  // 64 MiB: a hundred thousand mounts and more.
  std::string text;
  // An unreadable table gives the same answer as a table without the device.
  if (qkplatform::readSystemFile("/proc/self/mountinfo", text, 64u << 20) != 0) return false;
  unsigned wantMajor = major((dev_t)volume), wantMinor = minor((dev_t)volume);
  bool have = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fs;
    char *save = nullptr;
    for (char *t = strtok_r(&line[0], " ", &save); t; t = strtok_r(nullptr, " ", &save)) {
      fs.push_back(t);
    }
    // Fields 0 to 5 are fixed, then comes a varying number of optional ones, ended by "-". After
    // it stand the file system type and the source. In "36 35 98:0 / /mnt rw master:1 - ext4
    // /dev/sda1 rw" the dash is field 7 and the source field 9.
    size_t dash = 6;
    while (dash < fs.size() && fs[dash] != "-") ++dash;
    Mount m;
    if (fs.size() < 5 || dash + 2 >= fs.size() ||
        sscanf(fs[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) {
      continue;
    }
    if (m.major != wantMajor || m.minor != wantMinor) continue;
    // Unescaping must wait until the line is split, since an escaped blank in a path would
    // otherwise cut the field in two.
    m.root = unescape(fs[3]);
    m.mountPoint = unescape(fs[4]);
    m.source = unescape(fs[dash + 2]);
    // The first match stands unless it mounts only a subfolder and a later one mounts "/". A bind
    // mount of "/srv" thus gives way to the full mount, and a second full mount changes nothing.
    if (!have || (found.root != "/" && m.root == "/")) {
      found = m;
      have = true;
    }
  }
  return have;
}

// "/dev/disk/by-label" names escape bytes as \xHH.
std::string decodeLabel(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned v;
    // Exactly two characters are handed to sscanf, so "\x20b" gives a blank followed by "b". A
    // sequence that does not parse is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        sscanf(s.substr(i + 2, 2).c_str(), "%2x", &v) == 1) {
      out += (char)v;
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `target` of a link in folder dir, made absolute with "." and ".." folded.
std::string resolveLexically(const std::string &dir, const std::string &target) {
  // Works on the text alone and touches no file, so it also serves a tree below another system
  // root. "../../vda1" in "/dev/disk/by-label" becomes "/dev/vda1". A ".." at the top is dropped.
  std::string whole = target[0] == '/' ? target : dir + "/" + target;
  std::vector<std::string> parts;
  size_t b = 0;
  while (b <= whole.size()) {
    size_t e = whole.find('/', b);
    if (e == std::string::npos) e = whole.size();
    std::string p = whole.substr(b, e - b);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    b = e + 1;
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

struct Label {
  bool found = false;  // a source answered (the label may be empty)
  std::string text;
  std::string from;
};

// Asks the mounted file system first, then searches the by-label links for one that leads to the
// mount's device. When neither answers, found stays false and text empty.
Label readLabel(const Mount &m) {
  Label l;
  // With another system root the mount table describes a different tree, so the running kernel's
  // mounts and device nodes must not be consulted.
  bool live = strcmp(QKPlatformGetSystemRoot(), "/") == 0;
  if (live) {
    int fd = open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    // Another file system may be mounted over the same folder, and its label would be the wrong
    // one. The opened folder's device number must therefore match.
    if (fd >= 0 && fstat(fd, &st) == 0 && major(st.st_dev) == m.major &&
        minor(st.st_dev) == m.minor) {
      // The extra zeroed byte and strnlen keep the text bounded even when the label fills all its
      // room.
      char buf[FSLABEL_MAX + 1];
      memset(buf, 0, sizeof buf);
      if (ioctl(fd, FS_IOC_GETFSLABEL, buf) == 0) {
        l.found = true;
        l.text = std::string(buf, strnlen(buf, FSLABEL_MAX));
        l.from = "ioctl FS_IOC_GETFSLABEL on " + m.mountPoint;
      }
    }
    if (fd >= 0) close(fd);
    // An empty label is an answer too, and ends the search here.
    if (l.found) return l;
  }
  const char *byLabel = "/dev/disk/by-label";
  std::string dir = QKPlatformSystemPath(byLabel);
  DIR *d = opendir(dir.c_str());
  if (!d) return l;
  while (struct dirent *de = readdir(d)) {
    if (de->d_name[0] == '.') continue;
    std::string link = dir + "/" + de->d_name;
    char target[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    bool same = resolveLexically(byLabel, target) == m.source;
    struct stat st;
    // The source may name the device differently from the link, as with another alias of the same
    // node. On the running system the device numbers settle it.
    if (!same && live && stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      same = major(st.st_rdev) == m.major && minor(st.st_rdev) == m.minor;
    }
    if (same) {
      l.found = true;
      l.text = decodeLabel(de->d_name);
      l.from = std::string(byLabel) + "/" + de->d_name;
      break;
    }
  }
  closedir(d);
  return l;
}

}  // namespace

// Each output may be null when not wanted, and only volumeIndex 0 is accepted. Outputs are filled
// in turn, so a failure at rootDirectory can leave info already written. A volume without a label
// still gives noErr, with a name of length 0.
OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum *actualVolume,
                      FSVolumeInfoBitmap whichInfo, FSVolumeInfo *info, HFSUniStr255 *volumeName,
                      FSRef *rootDirectory) {
  if (volumeIndex != 0) return paramErr;
  Mount m;
  if (!findMount(volume, m)) return nsvErr;
  std::string mountPath = QKPlatformSystemPath(m.mountPoint.c_str());
  if (info && (whichInfo & kFSVolInfoSizes)) {
    struct statvfs sv;
    if (statvfs(mountPath.c_str(), &sv) != 0) return QKPlatformOSErrFromErrno(errno);
    // Block counts are in units of f_frsize, and widening before the multiplication keeps large
    // volumes from overflowing. 1,000 blocks of 4,096 bytes give 4,096,000.
    info->totalBytes = (UInt64)sv.f_blocks * sv.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
    // user can still fill.
    info->freeBytes = (UInt64)sv.f_bavail * sv.f_frsize;
    info->blockSize = (UInt32)sv.f_frsize;
  }
  if (rootDirectory) {
    OSStatus st = FSPathMakeRef((const UInt8 *)mountPath.c_str(), rootDirectory, nullptr);
    if (st != noErr) return (OSErr)st;
  }
  if (volumeName) {
    volumeName->length = 0;
    Label l = readLabel(m);
    if (!l.text.empty()) {
      CFStringRef s =
          CFStringCreateWithCString(kCFAllocatorDefault, l.text.c_str(), kCFStringEncodingUTF8);
      // Labels are plain bytes and need not be UTF-8. Latin-1 gives every byte a character, so it
      // serves as the second try.
      if (!s) {
        s = CFStringCreateWithCString(kCFAllocatorDefault, l.text.c_str(),
                                      kCFStringEncodingISOLatin1);
      }
      if (s) {
        CFIndex len = CFStringGetLength(s);
        // The unicode array holds 255 units, so a longer label is cut.
        if (len > 255) len = 255;
        CFStringGetCharacters(s, CFRangeMake(0, len), volumeName->unicode);
        volumeName->length = (UInt16)len;
        CFRelease(s);
      }
    }
  }
  if (actualVolume) *actualVolume = volume;
  return noErr;
}

// Tells where the volume's name came from, using the same lookup as FSGetVolumeInfo. Only a label
// with text counts as read. An empty one, no source or no mount leaves the kind at not present,
// with the reason in the text. The caller releases the string in *where.
QKPlatformSourceKind QKPlatformFSCopyVolumeNameSource(FSVolumeRefNum volume, CFStringRef *where) {
  std::string text;
  QKPlatformSourceKind kind = kQKPlatformSourceNotPresent;
  Mount m;
  if (!findMount(volume, m)) {
    char buf[96];
    snprintf(buf, sizeof buf, "/proc/self/mountinfo (no mount of device %u:%u)",
             major((dev_t)volume), minor((dev_t)volume));
    text = buf;
  } else {
    Label l = readLabel(m);
    if (l.found && !l.text.empty()) {
      kind = kQKPlatformSourceRead;
      text = l.from;
    } else if (l.found) {
      text = l.from + " (the file system has no label)";
    } else {
      text = "ioctl FS_IOC_GETFSLABEL, /dev/disk/by-label (no label for " + m.source + " on " +
             m.mountPoint + ")";
    }
  }
  if (where) {
    *where = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
  }
  return kind;
}
