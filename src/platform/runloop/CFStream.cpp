// CFStream.cpp: the shared part of read and write streams (status, client callbacks, run-loop
// scheduling), the memory streams, and the C functions of CFStream.h.
//
// Events: a scheduled stream has a signalled source in each of its run loops' modes, and a
// stream over a descriptor also a descriptor source. Serving either looks at the stream's state
// and delivers at most one state event (open completed once; then has bytes available / can
// accept bytes, or end encountered once, or error occurred once). A descriptor source is armed
// again after every delivery, so a ready descriptor fires in every pass (level-triggered); the
// signalled source is signalled again after open, scheduling and every read or write.
#include <errno.h>
#include <qkcore/platform/CFNumber.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/runloop/cf_stream.h"

namespace qkstream {

namespace {

const char* const kReadName = "CFReadStream";
const char* const kWriteName = "CFWriteStream";

}  // namespace

CFTypeID Stream::readTypeID() {
  // The function-local static registers the type once, on the first call; later calls return the
  // same ID.
  static const CFTypeID id = qkcf::registerType(kReadName);
  return id;
}
CFTypeID Stream::writeTypeID() {
  static const CFTypeID id = qkcf::registerType(kWriteName);
  return id;
}

Stream::Stream(bool isRead) : Object(isRead ? readTypeID() : writeTypeID()), isRead_(isRead) {}

void Stream::destroy() {
  // Virtual calls made from ~Stream would no longer reach the derived class, whose part is gone by
  // then. close() does nothing on a stream that was already closed.
  close();  // while the whole object still exists, so the kind's doClose runs
  delete this;
}

Stream::~Stream() {
  // After destroy() this finds nothing left to undo; it covers a deletion that did not go through
  // close().
  unscheduleAll();
  if (clientContext_.release && clientContext_.info) clientContext_.release(clientContext_.info);
}

CFStreamError Stream::errorFor(int err) const {
  // An err of 0 becomes EIO, so a failure that left errno unset still gives the client a nonzero
  // code.
  return CFStreamError{kCFStreamErrorDomainPOSIX, err ? err : EIO};
}

void Stream::fail(int err) {
  status_ = kCFStreamStatusError;
  error_ = errorFor(err);
}

bool Stream::open() {
  // A stream opens at most once. A repeated call reports true while the stream is open or at its
  // end, and false after a failure or a close; doOpen does not run again.
  if (status_ != kCFStreamStatusNotOpen)  // opened before: nothing happens
    return status_ == kCFStreamStatusOpen || status_ == kCFStreamStatusAtEnd;
  status_ = kCFStreamStatusOpening;
  if (doOpen()) status_ = kCFStreamStatusOpen;
  // doOpen returned false without recording an error. The status must not stay at opening, because
  // no later call would move it on.
  if (status_ == kCFStreamStatusOpening) fail(EIO);
  // Both calls matter only if the stream was scheduled before it was opened; otherwise schedule()
  // makes them later. The signal also goes out after a failed open, so that the error event
  // reaches the client.
  armDescriptor();
  signalLoops();
  return status_ == kCFStreamStatusOpen;
}

void Stream::close() {
  if (status_ == kCFStreamStatusClosed) return;
  // doClose is skipped for a stream that was never opened, but it does run after a failed open or
  // a later error.
  bool wasOpen = status_ != kCFStreamStatusNotOpen;
  // The status changes before any hook runs, so a nested close() returns at once and emit() can
  // tell serve() that the callback closed the stream.
  status_ = kCFStreamStatusClosed;
  readyHint_ = false;
  // The sources leave the run loops before doClose, which may close the descriptor they watch.
  unscheduleAll();
  if (wasOpen) doClose();
}

CFIndex Stream::read(UInt8* buffer, CFIndex length) {
  // The end reads as 0, while a stream that is unopened, closed or failed gives -1. A length of 0
  // or less on an open stream also gives 0, without marking the end.
  if (status_ == kCFStreamStatusAtEnd) return 0;
  if (status_ != kCFStreamStatusOpen) return -1;
  if (length <= 0) return 0;
  if (!buffer) qkcf::fatal("CFReadStreamRead", "NULL buffer");
  readyHint_ = false;
  CFIndex n = doRead(buffer, length);
  // Only a read that returns nothing marks the end. With 5 bytes left, a read of 8 returns 5 and
  // the stream stays open; the next read returns 0 and moves it to the end.
  if (n == 0 && status_ == kCFStreamStatusOpen) status_ = kCFStreamStatusAtEnd;
  // errno must be taken before any other call can overwrite it.
  if (n < 0) fail(errno);
  // Without a descriptor no outside readiness would bring the stream back into service, so each
  // read asks for another pass, in which further bytes, the end or the error are reported. A
  // stream with a descriptor relies on its descriptor source instead.
  if (pollDescriptor() < 0) signalLoops();
  return n;
}

CFIndex Stream::write(const UInt8* buffer, CFIndex length) {
  // Here the end means that the destination takes no more, for example a fixed buffer that is
  // full. As in read(), that gives 0 and not -1.
  if (status_ == kCFStreamStatusAtEnd) return 0;
  if (status_ != kCFStreamStatusOpen) return -1;
  if (length <= 0) return 0;
  if (!buffer) qkcf::fatal("CFWriteStreamWrite", "NULL buffer");
  readyHint_ = false;
  CFIndex n = doWrite(buffer, length);
  if (n == 0 && status_ == kCFStreamStatusOpen) status_ = kCFStreamStatusAtEnd;
  if (n < 0) fail(errno);
  if (pollDescriptor() < 0) signalLoops();
  return n;
}

bool Stream::hasBytesAvailable() {
  // True means that a read would return without waiting, not that there are bytes: at the end or
  // after an error the client has to read to learn of it. For the same reason a probe of kEnd or
  // kError counts as available below.
  if (status_ == kCFStreamStatusAtEnd || status_ == kCFStreamStatusError) return true;
  if (status_ != kCFStreamStatusOpen) return false;
  if (readyHint_) return true;
  // Noted before probe(), because probing may itself move bytes from the descriptor into the
  // kind's buffer.
  const bool buffered = hasBufferedInput();
  const bool available = probe() != Probe::kWouldWait;
  // Bytes just taken from the descriptor no longer make it ready: a scheduled stream is served
  // by its signalled source until they are read (level-triggered as before). The loop runs on
  // this thread, so signalling is enough; serve() does it itself when it is done.
  if (!buffered && hasBufferedInput() && signalSource_ && !serving_)
    CFRunLoopSourceSignal(signalSource_);
  return available;
}

bool Stream::canAcceptBytes() {
  if (status_ != kCFStreamStatusOpen) return false;
  if (readyHint_) return true;
  switch (probe()) {
    case Probe::kReady:
      return true;
    case Probe::kEnd:
      // Unlike hasBytesAvailable(), this query records an end or an error that the probe finds,
      // and answers false for both.
      status_ = kCFStreamStatusAtEnd;
      return false;
    case Probe::kError:
      fail(errno);
      return false;
    case Probe::kWouldWait:
      return false;
  }
  return false;
}

void Stream::setClient(CFOptionFlags events, void* callback, const CFStreamClientContext* ctx) {
  // The old context is released first, with the info pointer that its own retain returned. A NULL
  // callback then leaves the stream with no client, no events and an empty context, even if ctx
  // was given.
  if (clientContext_.release && clientContext_.info) clientContext_.release(clientContext_.info);
  clientContext_ = CFStreamClientContext{};
  clientCallback_ = callback;
  clientEvents_ = callback ? events : 0;
  if (callback && ctx) {
    clientContext_ = *ctx;
    // retain may return a different pointer; that one is kept, passed to the callback and later
    // released.
    if (clientContext_.retain && clientContext_.info)
      clientContext_.info = clientContext_.retain(clientContext_.info);
  }
}

void Stream::schedule(CFRunLoopRef loop, CFStringRef mode) {
  if (!loop || !mode)
    qkcf::fatal(isRead_ ? "CFReadStreamScheduleWithRunLoop" : "CFWriteStreamScheduleWithRunLoop",
                "NULL run loop or mode");
  if (status_ == kCFStreamStatusClosed) return;
  // The same loop and mode count once. Loops compare by identity, modes by content.
  for (auto& s : schedules_)
    if (s.first == loop && CFEqual(s.second, mode)) return;
  // The two sources are made at the first scheduling and shared by every loop and mode added
  // later.
  if (!signalSource_) {
    CFRunLoopSourceContext ctx{};
    // No retain function is set, so the sources do not keep the stream alive. That avoids a
    // reference cycle, but the sources must be invalidated before the stream is deleted.
    ctx.info = this;
    ctx.perform = &Stream::onSignal;
    signalSource_ = CFRunLoopSourceCreate(nullptr, 0, &ctx);
    int fd = pollDescriptor();
    if (fd >= 0) {
      CFFileDescriptorContext fctx{};
      fctx.info = this;
      // The false leaves the descriptor open when this object is invalidated; closing it is up to
      // the stream kind.
      descriptor_ = CFFileDescriptorCreate(nullptr, fd, false, &Stream::onDescriptor, &fctx);
      descriptorSource_ = CFFileDescriptorCreateRunLoopSource(nullptr, descriptor_, 0);
    }
  }
  // The list keeps its own copy of the mode, so changes to a mutable string passed by the caller
  // cannot break the later lookup in unschedule().
  CFStringRef m = CFStringCreateCopy(nullptr, mode);
  CFRetain(loop);
  schedules_.emplace_back(loop, m);
  CFRunLoopAddSource(loop, signalSource_, m);
  if (descriptorSource_) CFRunLoopAddSource(loop, descriptorSource_, m);
  scheduled(loop, m, true);
  // A stream that is already open, ended or failed may have an event to report, so it is served
  // soon. An unopened one waits for open().
  if (status_ != kCFStreamStatusNotOpen) {
    armDescriptor();
    signalLoops();
  }
}

void Stream::unschedule(CFRunLoopRef loop, CFStringRef mode) {
  for (auto it = schedules_.begin(); it != schedules_.end(); ++it) {
    if (it->first != loop || !CFEqual(it->second, mode)) continue;
    // The stored mode and loop are released only after the removals and the hook have used them. A
    // pair that was never scheduled matches nothing and is ignored. The sources themselves survive
    // the last removal, so the stream can be scheduled again.
    CFRunLoopRemoveSource(loop, signalSource_, it->second);
    if (descriptorSource_) CFRunLoopRemoveSource(loop, descriptorSource_, it->second);
    scheduled(loop, it->second, false);
    CFRelease(it->second);
    CFRelease(it->first);
    schedules_.erase(it);
    return;
  }
}

void Stream::unscheduleAll() {
  while (!schedules_.empty()) unschedule(schedules_.back().first, schedules_.back().second);
  if (signalSource_) {
    // Releasing alone would not be enough if a run loop still held the source: invalidating it
    // keeps the loop from calling onSignal with a deleted stream.
    CFRunLoopSourceInvalidate(signalSource_);
    CFRelease(signalSource_);
    signalSource_ = nullptr;
  }
  if (descriptorSource_) {
    CFFileDescriptorInvalidate(descriptor_);  // never closes the descriptor (made so)
    CFRelease(descriptorSource_);
    CFRelease(descriptor_);
    descriptorSource_ = nullptr;
    descriptor_ = nullptr;
  }
}

void Stream::signalLoops() {
  if (!signalSource_) return;
  CFRunLoopSourceSignal(signalSource_);
  // Signalling only marks the source; a loop that is asleep has to be woken to notice it.
  for (auto& s : schedules_) CFRunLoopWakeUp(s.first);
}

void Stream::armDescriptor() {
  // Enabled callbacks fire once and then have to be enabled again. Only an open stream is armed: a
  // descriptor at its end stays readable and would wake the loop in every pass for nothing.
  if (descriptor_ && status_ == kCFStreamStatusOpen)
    CFFileDescriptorEnableCallBacks(
        descriptor_, isRead_ ? kCFFileDescriptorReadCallBack : kCFFileDescriptorWriteCallBack);
}

void Stream::onSignal(void* info) { static_cast<Stream*>(info)->serve(false); }

void Stream::onDescriptor(CFFileDescriptorRef, CFOptionFlags, void* info) {
  static_cast<Stream*>(info)->serve(true);
}

bool Stream::emit(CFStreamEventType event) {
  // The result does not depend on whether a client wanted the event. serve() marks open, end and
  // error as sent even if nobody received them, so a client set afterwards does not get them.
  if (clientCallback_ && (clientEvents_ & event)) {
    if (isRead_) {
      reinterpret_cast<CFReadStreamClientCallBack>(clientCallback_)(
          qkcf::toRef<CFReadStreamRef>(this), event, clientContext_.info);
    } else {
      reinterpret_cast<CFWriteStreamClientCallBack>(clientCallback_)(
          qkcf::toRef<CFWriteStreamRef>(this), event, clientContext_.info);
    }
  }
  return status_ != kCFStreamStatusClosed;
}

// descriptorReady: the run loop has just seen the descriptor ready. The event is then given
// without asking the kernel again; an end or a failure shows in the read or write the client
// makes (the following pass reports the end or error event).
void Stream::serve(bool descriptorReady) {
  if (status_ == kCFStreamStatusNotOpen || status_ == kCFStreamStatusClosed) return;
  retain();  // the callback may release the last outside reference
  // A callback may run the loop itself and so enter serve() again; the inner call must not clear
  // the flag for the outer one.
  const bool outerServing = serving_;
  serving_ = true;
  bool live = true;
  // A failed open gives only the error event, without an open event before it.
  if (!openSent_ && status_ != kCFStreamStatusError) {
    openSent_ = true;
    live = emit(kCFStreamEventOpenCompleted);
  }
  if (live && status_ == kCFStreamStatusOpen) {
    switch (descriptorReady ? Probe::kReady : probe()) {
      case Probe::kReady:
        readyHint_ = true;  // until the next read or write: the callback need not look again
        live = emit(isRead_ ? kCFStreamEventHasBytesAvailable : kCFStreamEventCanAcceptBytes);
        // More in the same pass while the client took its bytes and the kind is still ready.
        for (int more = eventsPerPass() - 1;
             more > 0 && live && !readyHint_ && status_ == kCFStreamStatusOpen &&
             probe() == Probe::kReady;
             --more) {
          readyHint_ = true;
          live = emit(isRead_ ? kCFStreamEventHasBytesAvailable : kCFStreamEventCanAcceptBytes);
        }
        break;
      case Probe::kEnd:
        // Only the status changes here; the check after the switch sends the event in this same
        // serving.
        status_ = kCFStreamStatusAtEnd;
        break;
      case Probe::kError:
        fail(errno);
        break;
      case Probe::kWouldWait:
        break;
    }
  }
  // The client's own read or write in the callback may have reached the end or failed. The status
  // shows it already, so the matching event goes out now.
  if (live && status_ == kCFStreamStatusAtEnd && !endSent_) {
    endSent_ = true;
    live = emit(kCFStreamEventEndEncountered);
  }
  if (live && status_ == kCFStreamStatusError && !errorSent_) {
    errorSent_ = true;
    live = emit(kCFStreamEventErrorOccurred);
  }
  serving_ = outerServing;
  // After a close the sources are gone, so there is nothing to arm or signal.
  if (live) {
    armDescriptor();
    // Bytes taken ahead and not read yet: serve them in the next pass.
    if (hasBufferedInput() && signalSource_) CFRunLoopSourceSignal(signalSource_);
  }
  // This may delete the stream, so no member may be used after it.
  release();
}

CFTypeRef Stream::copyProperty(CFStringRef) { return nullptr; }
bool Stream::setProperty(CFStringRef, CFTypeRef) { return false; }

Stream* readStream(CFReadStreamRef s, const char* fn) {
  if (!s) qkcf::fatal(fn, "NULL stream");
  // The two directions have separate type IDs, so a write stream passed to a read function aborts
  // here, under the name of the C function that was called. The cast below depends on this check.
  if (qkcf::fromRef(s)->typeID() != Stream::readTypeID()) qkcf::fatal(fn, "not a CFReadStream");
  return static_cast<Stream*>(qkcf::fromRef(s));
}

Stream* writeStream(CFWriteStreamRef s, const char* fn) {
  if (!s) qkcf::fatal(fn, "NULL stream");
  if (qkcf::fromRef(s)->typeID() != Stream::writeTypeID()) qkcf::fatal(fn, "not a CFWriteStream");
  return static_cast<Stream*>(qkcf::fromRef(s));
}

namespace {

// Reads caller bytes (not copied) or a data object's bytes (retained).
class BytesReadStream final : public Stream {
 public:
  BytesReadStream(const UInt8* bytes, CFIndex length, bool freeBytes, CFDataRef data)
      : Stream(true), bytes_(bytes), length_(length), freeBytes_(freeBytes), data_(data) {
    // bytes_ points into the data object, which therefore has to live as long as the stream.
    if (data_) CFRetain(data_);
  }
  ~BytesReadStream() override {
    // The bytes are freed when the stream is destroyed, not when it is closed.
    if (freeBytes_) free(const_cast<UInt8*>(bytes_));
    if (data_) CFRelease(data_);
  }

 protected:
  bool doOpen() override { return true; }
  CFIndex doRead(UInt8* buffer, CFIndex length) override {
    // pos_ never passes length_, so n is 0 at the end, which read() turns into the end status. An
    // empty stream may have NULL bytes_, and then memcpy is not reached.
    CFIndex n = std::min(length, length_ - pos_);
    if (n > 0) memcpy(buffer, bytes_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  Probe probe() override { return pos_ < length_ ? Probe::kReady : Probe::kEnd; }

 private:
  const UInt8* bytes_;
  CFIndex length_;
  CFIndex pos_ = 0;
  bool freeBytes_;
  CFDataRef data_;
};

// Writes into the caller's fixed buffer; never past its capacity.
class BufferWriteStream final : public Stream {
 public:
  BufferWriteStream(UInt8* buffer, CFIndex capacity)
      : Stream(false), buffer_(buffer), capacity_(capacity) {}

 protected:
  bool doOpen() override { return true; }
  CFIndex doWrite(const UInt8* buffer, CFIndex length) override {
    // With a capacity of 10 and pos_ at 8, a write of 5 stores 2 bytes, returns 2 and ends the
    // stream; the next write returns 0.
    CFIndex n = std::min(length, capacity_ - pos_);
    if (n > 0) memcpy(buffer_ + pos_, buffer, static_cast<size_t>(n));
    pos_ += n;
    // Set at once, so that the end event follows the write that filled the buffer, without a
    // further write that returns 0.
    if (pos_ == capacity_) setStatus(kCFStreamStatusAtEnd);
    return n;
  }
  Probe probe() override { return pos_ < capacity_ ? Probe::kReady : Probe::kEnd; }

 private:
  UInt8* buffer_;
  CFIndex capacity_;
  CFIndex pos_ = 0;
};

// Writes into memory that grows.
class AllocatedWriteStream final : public Stream {
 public:
  AllocatedWriteStream() : Stream(false) {}
  CFTypeRef copyProperty(CFStringRef key) override {
    // The data object is a snapshot of everything written so far, and the caller releases it. It
    // can still be asked for after close(), because the bytes stay until the stream is destroyed.
    if (!key || !CFEqual(key, kCFStreamPropertyDataWritten)) return nullptr;
    return CFDataCreate(nullptr, bytes_.data(), static_cast<CFIndex>(bytes_.size()));
  }

 protected:
  bool doOpen() override { return true; }
  CFIndex doWrite(const UInt8* buffer, CFIndex length) override {
    bytes_.insert(bytes_.end(), buffer, buffer + length);
    // length is above 0 here, so the result is never 0 and this kind never reaches an end.
    return length;
  }
  Probe probe() override { return Probe::kReady; }

 private:
  std::vector<UInt8> bytes_;
};

}  // namespace
}  // namespace qkstream

using qkstream::readStream;
using qkstream::writeStream;

const CFStreamPropertyKey kCFStreamPropertyDataWritten =
    qkcf::constantString("kCFStreamPropertyDataWritten");
// The stream kinds in this file do not handle this key or those below it: copying gives NULL and
// setting gives false.
const CFStreamPropertyKey kCFStreamPropertySocketNativeHandle =
    qkcf::constantString("kCFStreamPropertySocketNativeHandle");
const CFStreamPropertyKey kCFStreamPropertyShouldCloseNativeSocket =
    qkcf::constantString("kCFStreamPropertyShouldCloseNativeSocket");
const CFStreamPropertyKey kCFStreamPropertyFileCurrentOffset =
    qkcf::constantString("kCFStreamPropertyFileCurrentOffset");
const CFStreamPropertyKey kCFStreamPropertyAppendToFile =
    qkcf::constantString("kCFStreamPropertyAppendToFile");
// The text has no leading k, unlike that of the keys above, where text and constant name agree.
const CFStreamPropertyKey kQKPlatformStreamPropertyReadAhead =
    qkcf::constantString("QKPlatformStreamPropertyReadAhead");

CFTypeID CFReadStreamGetTypeID(void) { return qkstream::Stream::readTypeID(); }
CFTypeID CFWriteStreamGetTypeID(void) { return qkstream::Stream::writeTypeID(); }

CFReadStreamRef CFReadStreamCreateWithBytesNoCopy(CFAllocatorRef, const UInt8* bytes,
                                                  CFIndex length, CFAllocatorRef bytesDeallocator) {
  // NULL bytes are accepted with length 0 and make a stream whose first read returns 0.
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  // The deallocator is never called. Any value but kCFAllocatorNull, NULL included, means that the
  // stream takes over the bytes and passes them to free(), so they must come from malloc.
  bool freeBytes = bytes && bytesDeallocator != kCFAllocatorNull;
  return qkcf::toRef<CFReadStreamRef>(
      new qkstream::BytesReadStream(bytes, length, freeBytes, nullptr));
}

CFReadStreamRef CFReadStreamCreateWithData(CFAllocatorRef, CFDataRef data) {
  if (!data) return nullptr;
  return qkcf::toRef<CFReadStreamRef>(
      new qkstream::BytesReadStream(CFDataGetBytePtr(data), CFDataGetLength(data), false, data));
}

// The buffer is neither copied nor freed, so the caller must keep it valid for as long as the
// stream may be written to.
CFWriteStreamRef CFWriteStreamCreateWithBuffer(CFAllocatorRef, UInt8* buffer,
                                               CFIndex bufferCapacity) {
  if (bufferCapacity < 0 || (!buffer && bufferCapacity > 0)) return nullptr;
  return qkcf::toRef<CFWriteStreamRef>(new qkstream::BufferWriteStream(buffer, bufferCapacity));
}

// Both allocators are ignored. The result is fetched with kCFStreamPropertyDataWritten.
CFWriteStreamRef CFWriteStreamCreateWithAllocatedBuffers(CFAllocatorRef, CFAllocatorRef) {
  return qkcf::toRef<CFWriteStreamRef>(new qkstream::AllocatedWriteStream());
}

Boolean CFReadStreamOpen(CFReadStreamRef s) { return readStream(s, __func__)->open(); }
void CFReadStreamClose(CFReadStreamRef s) { readStream(s, __func__)->close(); }
CFStreamStatus CFReadStreamGetStatus(CFReadStreamRef s) {
  return readStream(s, __func__)->status();
}
// The error is {0, 0} until something fails, and closing the stream does not clear it.
CFStreamError CFReadStreamGetError(CFReadStreamRef s) { return readStream(s, __func__)->error(); }
CFIndex CFReadStreamRead(CFReadStreamRef s, UInt8* buffer, CFIndex bufferLength) {
  return readStream(s, __func__)->read(buffer, bufferLength);
}
Boolean CFReadStreamHasBytesAvailable(CFReadStreamRef s) {
  return readStream(s, __func__)->hasBytesAvailable();
}
Boolean CFReadStreamSetClient(CFReadStreamRef s, CFOptionFlags streamEvents,
                              CFReadStreamClientCallBack clientCB,
                              CFStreamClientContext* clientContext) {
  readStream(s, __func__)
      ->setClient(streamEvents, reinterpret_cast<void*>(clientCB), clientContext);
  // The result is true even when a NULL callback removed the client.
  return true;
}
void CFReadStreamScheduleWithRunLoop(CFReadStreamRef s, CFRunLoopRef runLoop,
                                     CFRunLoopMode runLoopMode) {
  readStream(s, __func__)->schedule(runLoop, runLoopMode);
}
void CFReadStreamUnscheduleFromRunLoop(CFReadStreamRef s, CFRunLoopRef runLoop,
                                       CFRunLoopMode runLoopMode) {
  readStream(s, __func__)->unschedule(runLoop, runLoopMode);
}
// Copy rule: a result that is not NULL belongs to the caller, who releases it.
CFTypeRef CFReadStreamCopyProperty(CFReadStreamRef s, CFStreamPropertyKey propertyName) {
  return readStream(s, __func__)->copyProperty(propertyName);
}
Boolean CFReadStreamSetProperty(CFReadStreamRef s, CFStreamPropertyKey propertyName,
                                CFTypeRef propertyValue) {
  return readStream(s, __func__)->setProperty(propertyName, propertyValue);
}

// The write functions mirror the read ones, but check for the write type, so a read stream passed
// here aborts.
Boolean CFWriteStreamOpen(CFWriteStreamRef s) { return writeStream(s, __func__)->open(); }
void CFWriteStreamClose(CFWriteStreamRef s) { writeStream(s, __func__)->close(); }
CFStreamStatus CFWriteStreamGetStatus(CFWriteStreamRef s) {
  return writeStream(s, __func__)->status();
}
CFStreamError CFWriteStreamGetError(CFWriteStreamRef s) {
  return writeStream(s, __func__)->error();
}
// The count may be smaller than bufferLength, and the caller then has to offer the rest again.
CFIndex CFWriteStreamWrite(CFWriteStreamRef s, const UInt8* buffer, CFIndex bufferLength) {
  return writeStream(s, __func__)->write(buffer, bufferLength);
}
Boolean CFWriteStreamCanAcceptBytes(CFWriteStreamRef s) {
  return writeStream(s, __func__)->canAcceptBytes();
}
Boolean CFWriteStreamSetClient(CFWriteStreamRef s, CFOptionFlags streamEvents,
                               CFWriteStreamClientCallBack clientCB,
                               CFStreamClientContext* clientContext) {
  writeStream(s, __func__)
      ->setClient(streamEvents, reinterpret_cast<void*>(clientCB), clientContext);
  return true;
}
void CFWriteStreamScheduleWithRunLoop(CFWriteStreamRef s, CFRunLoopRef runLoop,
                                      CFRunLoopMode runLoopMode) {
  writeStream(s, __func__)->schedule(runLoop, runLoopMode);
}
// Removing one pair leaves the other loops and modes of the stream served as before.
void CFWriteStreamUnscheduleFromRunLoop(CFWriteStreamRef s, CFRunLoopRef runLoop,
                                        CFRunLoopMode runLoopMode) {
  writeStream(s, __func__)->unschedule(runLoop, runLoopMode);
}
CFTypeRef CFWriteStreamCopyProperty(CFWriteStreamRef s, CFStreamPropertyKey propertyName) {
  return writeStream(s, __func__)->copyProperty(propertyName);
}
Boolean CFWriteStreamSetProperty(CFWriteStreamRef s, CFStreamPropertyKey propertyName,
                                 CFTypeRef propertyValue) {
  return writeStream(s, __func__)->setProperty(propertyName, propertyValue);
}
