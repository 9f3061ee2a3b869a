// CFSocketStream.cpp: streams over a descriptor (connected sockets, and the files that
// CFFileStream.cpp opens), and CFStreamCreatePairWithSocket.
//
// Reads and writes never block in the kernel: they try without waiting (MSG_DONTWAIT on
// sockets) and, when the descriptor is not ready, wait in poll(2) until it is, so a blocking
// and a non-blocking descriptor behave alike. Socket writes use MSG_NOSIGNAL, so a peer that is
// gone gives EPIPE instead of SIGPIPE. HasBytesAvailable on a socket receives without waiting
// and keeps what it got for the next reads (as much as the last read asked for, or the
// stream's private read-ahead size), so it can tell "bytes" from "end", never waits, and a
// read after it costs no second system call.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <qkcore/platform/CFNumber.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/runloop/cf_stream.h"

namespace qkstream {

namespace {

// The most a read socket takes ahead of its reads.
const size_t kMaxAhead = 65536;

bool isSocketFd(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// poll(2) on one descriptor; the revents (0 when not ready or on EINTR).
short pollOne(int fd, short events, int timeoutMs) {
  struct pollfd p = {fd, events, 0};
  int r = ::poll(&p, 1, timeoutMs);
  return r > 0 ? p.revents : 0;
}

}  // namespace

FdStream::FdStream(bool isRead, int fd, bool ownsFd)
    : Stream(isRead), fd_(fd), ownsFd_(ownsFd), isSocket_(isSocketFd(fd)) {}

FdStream::~FdStream() = default;

bool FdStream::doOpen() {
  if (fd_ < 0) {
    fail(EBADF);
    return false;
  }
  struct stat st;
  isRegular_ = !isSocket_ && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

void FdStream::doClose() {
  aheadPos_ = aheadLen_ = 0;
  if (ownsFd_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

CFIndex FdStream::doRead(UInt8* buffer, CFIndex length) {
  if (isSocket_) lastReadLength_ = std::min<size_t>(static_cast<size_t>(length), kMaxAhead);
  if (aheadError_ != 0) {
    errno = aheadError_;
    aheadError_ = 0;
    return -1;
  }
  if (aheadPos_ >= aheadLen_ && isRegular_ && readAhead_ > static_cast<size_t>(length)) {
    // A file read ahead: one read of the kernel serves the next small reads.
    if (ahead_.size() < readAhead_) ahead_.resize(readAhead_);
    ssize_t n;
    do {
      n = ::read(fd_, ahead_.data(), readAhead_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    aheadPos_ = 0;
    aheadLen_ = static_cast<size_t>(n);
  }
  if (aheadPos_ < aheadLen_) {
    size_t n = std::min(static_cast<size_t>(length), aheadLen_ - aheadPos_);
    memcpy(buffer, ahead_.data() + aheadPos_, n);
    aheadPos_ += n;
    return static_cast<CFIndex>(n);
  }
  for (;;) {
    ssize_t n = isSocket_ ? ::recv(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT)
                          : ::read(fd_, buffer, static_cast<size_t>(length));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollOne(fd_, POLLIN, -1);
  }
}

CFIndex FdStream::doWrite(const UInt8* buffer, CFIndex length) {
  for (;;) {
    ssize_t n = isSocket_
                    ? ::send(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL)
                    : ::write(fd_, buffer, static_cast<size_t>(length));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollOne(fd_, POLLOUT, -1);
  }
}

Probe FdStream::probe() {
  if (isRegular_) return Probe::kReady;  // a regular file never makes a read or write wait
  if (isRead() && isSocket_) {
    if (aheadPos_ < aheadLen_) return Probe::kReady;
    // One receive tells bytes, end and failure apart (a closed descriptor fails with EBADF):
    // no poll before it, and the bytes it takes are what the next read returns.
    const size_t want = std::max(lastReadLength_, readAhead_);
    if (ahead_.size() < want) ahead_.resize(want);
    for (;;) {
      ssize_t n = ::recv(fd_, ahead_.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        aheadPos_ = 0;
        aheadLen_ = static_cast<size_t>(n);
        return Probe::kReady;
      }
      if (n == 0) return Probe::kEnd;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Probe::kWouldWait;
      aheadError_ = errno;
      return Probe::kError;
    }
  }
  if (isRead()) {
    short rev = pollOne(fd_, POLLIN, 0);
    if (!rev) return Probe::kWouldWait;
    if (rev & POLLNVAL) {
      errno = EBADF;
      return Probe::kError;
    }
    if (rev & POLLIN) return Probe::kReady;
    if (rev & POLLERR) {
      errno = EIO;
      return Probe::kError;
    }
    return Probe::kEnd;  // hang-up with nothing left
  }
  short rev = pollOne(fd_, POLLOUT, 0);
  if (!rev) return Probe::kWouldWait;
  if (rev & POLLNVAL) {
    errno = EBADF;
    return Probe::kError;
  }
  if (rev & POLLERR) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (!isSocket_ || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || !soerr)
      soerr = EPIPE;
    errno = soerr;
    return Probe::kError;
  }
  if (rev & POLLHUP) {
    errno = EPIPE;
    return Probe::kError;
  }
  return Probe::kReady;
}

CFTypeRef FdStream::copyProperty(CFStringRef key) {
  if (!key) return nullptr;
  if (isSocket_ && CFEqual(key, kCFStreamPropertySocketNativeHandle)) {
    CFSocketNativeHandle h = fd_;
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&h), sizeof h);
  }
  if (isSocket_ && CFEqual(key, kCFStreamPropertyShouldCloseNativeSocket))
    return CFRetain(ownsFd_ ? kCFBooleanTrue : kCFBooleanFalse);
  return nullptr;
}

bool FdStream::setProperty(CFStringRef key, CFTypeRef value) {
  if (key && isRead() && CFEqual(key, kQKPlatformStreamPropertyReadAhead)) {
    int32_t n = 0;
    if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n) || n < 0)
      return false;
    readAhead_ = std::min(static_cast<size_t>(n), kMaxAhead);
    return true;
  }
  if (!key || !isSocket_ || !CFEqual(key, kCFStreamPropertyShouldCloseNativeSocket)) return false;
  ownsFd_ = value && CFGetTypeID(value) == CFBooleanGetTypeID() &&
            CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  return true;
}

}  // namespace qkstream

void CFStreamCreatePairWithSocket(CFAllocatorRef, CFSocketNativeHandle sock,
                                  CFReadStreamRef* readStream, CFWriteStreamRef* writeStream) {
  if (readStream)
    *readStream = sock >= 0
                      ? qkcf::toRef<CFReadStreamRef>(new qkstream::FdStream(true, sock, false))
                      : nullptr;
  if (writeStream)
    *writeStream = sock >= 0
                       ? qkcf::toRef<CFWriteStreamRef>(new qkstream::FdStream(false, sock, false))
                       : nullptr;
}
