// CFFileStream.cpp: read and write streams over files.
//
// The file is opened by the stream's open, not when the stream is made: a read stream reads it
// from its start; a write stream creates it (mode 0666 less the umask) or truncates it, or
// appends when kCFStreamPropertyAppendToFile was set to true before open. A file that cannot
// be opened makes the open fail with the stream in the error state and errno as its error.
// Only regular files are streamed: the open never waits (a FIFO at the name does not block
// it), and a name that is not a regular file (a folder, a FIFO, a device) fails the open with
// EISDIR (a folder) or EINVAL.
// Events come from the stream's signalled source (regular files are always ready).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFURL.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/runloop/cf_stream.h"

namespace qkstream {
namespace {

class FileStream final : public FdStream {
 public:
  FileStream(bool isRead, std::string path) : FdStream(isRead, -1, true), path_(std::move(path)) {}

  CFTypeRef copyProperty(CFStringRef key) override {
    if (key && fd_ >= 0 && CFEqual(key, kCFStreamPropertyFileCurrentOffset)) {
      SInt64 off = static_cast<SInt64>(::lseek(fd_, 0, SEEK_CUR));
      if (off < 0) return nullptr;
      off -= static_cast<SInt64>(aheadLen_ - aheadPos_);  // read ahead, not yet handed out
      return CFNumberCreate(nullptr, kCFNumberSInt64Type, &off);
    }
    return nullptr;
  }
  bool setProperty(CFStringRef key, CFTypeRef value) override {
    if (isRead()) return FdStream::setProperty(key, value);
    if (!key || status() != kCFStreamStatusNotOpen || !CFEqual(key, kCFStreamPropertyAppendToFile))
      return false;
    append_ = value && CFGetTypeID(value) == CFBooleanGetTypeID() &&
              CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    return true;
  }

 protected:
  bool doOpen() override {
    // O_NONBLOCK: a FIFO (or a device) put at the name must not hold the caller in open(2)
    // until someone opens its other end; it is refused below. On a regular file the flag does
    // nothing, and it is cleared again all the same.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                (isRead() ? O_RDONLY : (O_WRONLY | O_CREAT | (append_ ? O_APPEND : O_TRUNC)));
    do {
      fd_ = ::open(path_.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      fail(errno);
      return false;
    }
    // Only regular files: reads and writes of anything else may wait without end (a FIFO
    // nobody writes), never end (a device) or go somewhere else than a file.
    struct stat st;
    const bool statted = fstat(fd_, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
      const int err = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd_);
      fd_ = -1;
      fail(err);
      return false;
    }
    const int fl = fcntl(fd_, F_GETFL);
    if (fl >= 0) fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    return FdStream::doOpen();
  }
  int pollDescriptor() const override { return -1; }

 private:
  std::string path_;
  bool append_ = false;
};

std::string pathOf(CFURLRef url) {
  char path[PATH_MAX];
  if (!url ||
      !CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path))
    return std::string();
  return path;
}

}  // namespace

Stream* newFileStream(bool isRead, const std::string& path) { return new FileStream(isRead, path); }

}  // namespace qkstream

CFReadStreamRef CFReadStreamCreateWithFile(CFAllocatorRef, CFURLRef fileURL) {
  std::string path = qkstream::pathOf(fileURL);
  if (path.empty()) return nullptr;
  return qkcf::toRef<CFReadStreamRef>(qkstream::newFileStream(true, path));
}

CFWriteStreamRef CFWriteStreamCreateWithFile(CFAllocatorRef, CFURLRef fileURL) {
  std::string path = qkstream::pathOf(fileURL);
  if (path.empty()) return nullptr;
  return qkcf::toRef<CFWriteStreamRef>(qkstream::newFileStream(false, path));
}
