// cf_stream.h: the C++ core behind CFReadStream and CFWriteStream (private to src/platform/).
//
// Stream holds what every stream shares: the status and error, the client and its context, the
// run loops it is scheduled on and the two run-loop sources that serve it there (a signalled
// source for events that come from the stream's own state, a descriptor source for streams
// over a descriptor). A kind of stream (memory, file, socket) overrides the hooks below.
//
// Threads: one stream is used by one thread at a time (see CFStream.h); the reference count is
// atomic.
#ifndef QKCORE_SRC_PLATFORM_CF_STREAM_H_
#define QKCORE_SRC_PLATFORM_CF_STREAM_H_

#include <qkcore/platform/CFStream.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/objects/cf_object.h"

namespace qkstream {

// What a read or write would do right now.
enum class Probe { kWouldWait, kReady, kEnd, kError };

class Stream : public qkcf::Object {
 public:
  static CFTypeID readTypeID();
  static CFTypeID writeTypeID();

  explicit Stream(bool isRead);
  ~Stream() override;
  void destroy() override;

  bool isRead() const { return isRead_; }
  CFStreamStatus status() const { return status_; }
  CFStreamError error() const { return error_; }

  bool open();
  void close();
  CFIndex read(UInt8* buffer, CFIndex length);
  CFIndex write(const UInt8* buffer, CFIndex length);
  bool hasBytesAvailable();
  bool canAcceptBytes();
  void setClient(CFOptionFlags events, void* callback, const CFStreamClientContext* context);
  void schedule(CFRunLoopRef loop, CFStringRef mode);
  void unschedule(CFRunLoopRef loop, CFStringRef mode);
  virtual CFTypeRef copyProperty(CFStringRef key);
  virtual bool setProperty(CFStringRef key, CFTypeRef value);

 protected:
  // Hooks. doOpen returns false after setting the error; doRead/doWrite may wait (they are
  // only called while the stream is open and with length > 0) and return the count, 0 at the
  // end, -1 with errno set on failure. probe never waits.
  virtual bool doOpen() = 0;
  virtual void doClose() {}
  virtual CFIndex doRead(UInt8*, CFIndex) { return -1; }
  virtual CFIndex doWrite(const UInt8*, CFIndex) { return -1; }
  virtual Probe probe() = 0;
  // The descriptor whose readiness the run loop watches, or -1 (events then come from the
  // signalled source after open, scheduling and every read or write).
  virtual int pollDescriptor() const { return -1; }
  // True while the kind holds bytes it took from its descriptor that no read has returned yet
  // (the descriptor no longer shows them: the signalled source serves them instead).
  virtual bool hasBufferedInput() const { return false; }
  // How many has-bytes (can-accept) events one serving may deliver while the client keeps
  // reading (writing) and the kind stays ready: kinds that hold their bytes in memory save a
  // run-loop pass per small read.
  virtual int eventsPerPass() const { return 1; }
  // Told after the stream was added to (added) or removed from a run loop in a mode.
  virtual void scheduled(CFRunLoopRef, CFStringRef, bool) {}
  // The error that fail(err) records; a kind whose failures are not errno values (HTTP
  // transfers) gives its own domain and code.
  virtual CFStreamError errorFor(int err) const;

  void fail(int err);
  void setStatus(CFStreamStatus s) { status_ = s; }
  // Makes the stream's loops serve it again (after open, scheduling, every read or write, and
  // whenever a kind without a descriptor has news).
  void signalLoops();

 private:
  static void onSignal(void* info);
  static void onDescriptor(CFFileDescriptorRef f, CFOptionFlags types, void* info);
  void serve(bool descriptorReady);
  bool emit(CFStreamEventType event);  // false when the stream was closed by the callback
  void armDescriptor();
  void unscheduleAll();

  const bool isRead_;
  CFStreamStatus status_ = kCFStreamStatusNotOpen;
  CFStreamError error_{0, 0};
  bool openSent_ = false;
  bool endSent_ = false;
  bool errorSent_ = false;
  // Serving the stream found it ready; no read or write since. Readiness only grows while the
  // one user of the stream does no I/O, so HasBytesAvailable / CanAcceptBytes need not ask the
  // kernel again (a failure that comes meanwhile shows in the next read or write).
  bool readyHint_ = false;
  bool serving_ = false;  // inside serve(): it signals for buffered input when it is done
  CFOptionFlags clientEvents_ = 0;
  void* clientCallback_ = nullptr;
  CFStreamClientContext clientContext_{};
  std::vector<std::pair<CFRunLoopRef, CFStringRef>> schedules_;  // both retained
  CFRunLoopSourceRef signalSource_ = nullptr;
  CFFileDescriptorRef descriptor_ = nullptr;
  CFRunLoopSourceRef descriptorSource_ = nullptr;
};

// A stream over a descriptor: sockets (never closed here unless asked) and files.
class FdStream : public Stream {
 public:
  FdStream(bool isRead, int fd, bool ownsFd);
  ~FdStream() override;
  CFTypeRef copyProperty(CFStringRef key) override;
  bool setProperty(CFStringRef key, CFTypeRef value) override;

 protected:
  bool doOpen() override;
  void doClose() override;
  CFIndex doRead(UInt8* buffer, CFIndex length) override;
  CFIndex doWrite(const UInt8* buffer, CFIndex length) override;
  Probe probe() override;
  int pollDescriptor() const override { return fd_; }

  bool hasBufferedInput() const override { return aheadPos_ < aheadLen_; }

  int fd_;
  bool ownsFd_;             // close fd_ at close
  bool isSocket_;           // recv/send with MSG_DONTWAIT / MSG_NOSIGNAL; peek for the end
  bool isRegular_ = false;  // a regular file (known at open): always ready
  // Read sockets: asking whether bytes are available takes the bytes that the next read would
  // take (as many as the last read asked for), so asking and reading cost one receive instead
  // of a peek and a receive. The next reads return these bytes first.
  std::vector<UInt8> ahead_;
  size_t aheadPos_ = 0;
  size_t aheadLen_ = 0;
  size_t lastReadLength_ = 2048;
  // Set by the property kQKPlatformStreamPropertyReadAhead (a CFNumber, up to 64 KiB) for a
  // socket that only this stream reads (asking takes that much, whatever the last read asked)
  // or a file (a smaller read reads that much of the file and hands the rest out later).
  size_t readAhead_ = 0;
  int aheadError_ = 0;  // a failure that receive found: the next read reports it
};

// Stream kinds made by the other files.
Stream* newFileStream(bool isRead, const std::string& path);

// The stream behind a reference; aborts naming fn on NULL or another type.
Stream* readStream(CFReadStreamRef s, const char* fn);
Stream* writeStream(CFWriteStreamRef s, const char* fn);

}  // namespace qkstream

#endif  // QKCORE_SRC_PLATFORM_CF_STREAM_H_
