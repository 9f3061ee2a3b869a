// CFStream.h: read and write streams of the platform layer: over files, fixed caller buffers,
// caller bytes, growing memory buffers and connected sockets.
//
// A stream is made, opened, used and closed; a closed stream cannot be opened again. Read and
// Write wait until at least one byte moves, or the stream reaches its end, or fails (a reader
// that reads a socket stream to its end relies on that). HasBytesAvailable and CanAcceptBytes
// never wait. A client callback, set with SetClient and served by the run loops the stream is
// scheduled on, gets the five events (open completed, has bytes available, can accept bytes,
// error occurred, end encountered). Socket streams are level-triggered: every run-loop pass in
// which the descriptor is ready delivers its event again (a socket at its end is reported as
// has-bytes-available until a read returns 0, then end encountered); file and memory streams
// deliver their event after open, after scheduling and after every read or write. A socket
// stream never closes its descriptor (unless
// kCFStreamPropertyShouldCloseNativeSocket was set to true): whoever made the descriptor
// closes it, once, so a descriptor number the kernel has reused is never closed by mistake.
//
// Threads: one stream is used by one thread at a time (its callbacks run on the thread that
// runs the loop it is scheduled on). Different streams may be used on different threads;
// CFRetain/CFRelease work from any thread. A scheduled stream is not retained by its run loops:
// close (or release) it on the thread that serves it, or unschedule it first.

#ifndef QKCORE_PLATFORM_CFSTREAM_H_
#define QKCORE_PLATFORM_CFSTREAM_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef struct __CFReadStream* CFReadStreamRef;
typedef struct __CFWriteStream* CFWriteStreamRef;
typedef const struct __CFURL* CFURLRef;  // CFURL.h has the operations
typedef int CFSocketNativeHandle;

typedef CFIndex CFStreamStatus;
enum {
  kCFStreamStatusNotOpen = 0,
  kCFStreamStatusOpening = 1,
  kCFStreamStatusOpen = 2,
  kCFStreamStatusReading = 3,
  kCFStreamStatusWriting = 4,
  kCFStreamStatusAtEnd = 5,
  kCFStreamStatusClosed = 6,
  kCFStreamStatusError = 7
};

typedef CFOptionFlags CFStreamEventType;
enum {
  kCFStreamEventNone = 0,
  kCFStreamEventOpenCompleted = 1,
  kCFStreamEventHasBytesAvailable = 2,
  kCFStreamEventCanAcceptBytes = 4,
  kCFStreamEventErrorOccurred = 8,
  kCFStreamEventEndEncountered = 16
};

// The domain of CFStreamError.error: kCFStreamErrorDomainPOSIX means an errno value.
typedef CFIndex CFStreamErrorDomain;
enum { kCFStreamErrorDomainCustom = -1, kCFStreamErrorDomainPOSIX = 1 };
typedef struct {
  CFStreamErrorDomain domain;  // 0 when there is no error
  SInt32 error;
} CFStreamError;

typedef struct {
  CFIndex version;  // 0
  void* info;
  void* (*retain)(void* info);  // called when the client is set (may be NULL)
  void (*release)(void* info);  // called when the client is replaced or the stream is freed
  CFStringRef (*copyDescription)(void* info);
} CFStreamClientContext;

typedef void (*CFReadStreamClientCallBack)(CFReadStreamRef stream, CFStreamEventType type,
                                           void* clientCallBackInfo);
typedef void (*CFWriteStreamClientCallBack)(CFWriteStreamRef stream, CFStreamEventType type,
                                            void* clientCallBackInfo);

typedef CFStringRef CFStreamPropertyKey;
// Write streams made with CFWriteStreamCreateWithAllocatedBuffers: a new CFData holding every
// byte written so far (CopyProperty).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertyDataWritten;
// Socket streams: a CFData holding the CFSocketNativeHandle (CopyProperty).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertySocketNativeHandle;
// Socket streams: kCFBooleanTrue makes close also close the descriptor (SetProperty; default
// false).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertyShouldCloseNativeSocket;
// File streams: the current offset as a CFNumber (CopyProperty).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertyFileCurrentOffset;
// File write streams: kCFBooleanTrue before open appends instead of truncating (SetProperty).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertyAppendToFile;
// This library's own key, "QKPlatformStreamPropertyReadAhead", for read streams on a file or on a
// socket that only this stream reads: a CFNumber (SInt32, capped at 64 KiB) of bytes that each
// receive or file read takes at least; the rest is handed out by the next reads (SetProperty).
QK_EXPORT extern const CFStreamPropertyKey kQKPlatformStreamPropertyReadAhead;

QK_EXPORT CFTypeID CFReadStreamGetTypeID(void);
QK_EXPORT CFTypeID CFWriteStreamGetTypeID(void);

// ---- Making streams (each returns a new stream the caller releases, or NULL) ----

// Reads length bytes of the caller's memory, neither copied nor (with kCFAllocatorNull as
// bytesDeallocator) freed: the caller keeps them alive until the stream is released. Any other
// deallocator frees them with free() when the stream is freed. NULL for bytes NULL with
// length > 0, or a negative length.
QK_EXPORT CFReadStreamRef CFReadStreamCreateWithBytesNoCopy(CFAllocatorRef alloc,
                                                            const UInt8* bytes, CFIndex length,
                                                            CFAllocatorRef bytesDeallocator);
// Reads the bytes of data (retained). NULL for NULL data.
QK_EXPORT CFReadStreamRef CFReadStreamCreateWithData(CFAllocatorRef alloc, CFDataRef data);
// Reads the file at fileURL from its start; the file is opened by CFReadStreamOpen (a missing
// file makes the stream's status the error state then). Only regular files: the open never
// waits (a FIFO at the name does not hold it) and fails on anything else with EISDIR (a
// folder) or EINVAL (a FIFO, a device, a socket). NULL for a URL without a path.
QK_EXPORT CFReadStreamRef CFReadStreamCreateWithFile(CFAllocatorRef alloc, CFURLRef fileURL);

// Writes into buffer, at most bufferCapacity bytes: no byte beyond the capacity is ever
// written; when it is full the status becomes the end state and writes return 0. NULL for a
// NULL buffer with a capacity > 0 or a negative capacity.
QK_EXPORT CFWriteStreamRef CFWriteStreamCreateWithBuffer(CFAllocatorRef alloc, UInt8* buffer,
                                                         CFIndex bufferCapacity);
// Writes into memory that grows; kCFStreamPropertyDataWritten gives the bytes.
QK_EXPORT CFWriteStreamRef CFWriteStreamCreateWithAllocatedBuffers(CFAllocatorRef alloc,
                                                                   CFAllocatorRef bufferAllocator);
// Writes the file at fileURL: CFWriteStreamOpen creates it (mode 0666 less the umask) or
// truncates it (or appends, see kCFStreamPropertyAppendToFile). Only regular files, as for
// CFReadStreamCreateWithFile (a FIFO without a reader fails with ENXIO). NULL for a URL without
// a path.
QK_EXPORT CFWriteStreamRef CFWriteStreamCreateWithFile(CFAllocatorRef alloc, CFURLRef fileURL);

// A read stream and/or a write stream on the connected socket sock (either out-pointer may be
// NULL; the other ends get NULL when sock is negative). The streams never close sock unless
// kCFStreamPropertyShouldCloseNativeSocket is set; writes never raise SIGPIPE.
QK_EXPORT void CFStreamCreatePairWithSocket(CFAllocatorRef alloc, CFSocketNativeHandle sock,
                                            CFReadStreamRef* readStream,
                                            CFWriteStreamRef* writeStream);

// ---- Read streams ----

// Opens the stream. True when it is open; false when the open failed (the status is then the
// error state and CFReadStreamGetError tells why). A stream opened before is left as it is:
// true while it is open or at its end (so a reader handed an open stream may open it again),
// false once it was closed or failed.
QK_EXPORT Boolean CFReadStreamOpen(CFReadStreamRef stream);
// Closes the stream (a socket's descriptor stays open); unschedules it from every run loop.
// Harmless on a stream that is not open or already closed.
QK_EXPORT void CFReadStreamClose(CFReadStreamRef stream);
QK_EXPORT CFStreamStatus CFReadStreamGetStatus(CFReadStreamRef stream);
// The stream's error ({0, 0} when there is none).
QK_EXPORT CFStreamError CFReadStreamGetError(CFReadStreamRef stream);
// Reads up to bufferLength bytes into buffer, waiting until at least one byte is there or the
// end or an error comes. Returns the count read, 0 at the end (status: end state), -1 on error
// (status: error state) or when the stream is not open.
QK_EXPORT CFIndex CFReadStreamRead(CFReadStreamRef stream, UInt8* buffer, CFIndex bufferLength);
// True when a read would return at once: at least one byte, the end, or an error that the
// read then reports with -1. Never waits. False when the stream is not open. On a socket
// stream it receives the bytes the next read would take and the stream returns them first, so
// asking and reading cost one receive (bytes asked about are no longer in the kernel for
// another reader of the same descriptor).
QK_EXPORT Boolean CFReadStreamHasBytesAvailable(CFReadStreamRef stream);
// Sets (callback non-NULL) or clears (NULL) the client. events is a mask of the event types
// the callback gets. The context is copied and its info retained with context->retain. Returns
// true (streams here always support clients).
QK_EXPORT Boolean CFReadStreamSetClient(CFReadStreamRef stream, CFOptionFlags streamEvents,
                                        CFReadStreamClientCallBack clientCB,
                                        CFStreamClientContext* clientContext);
QK_EXPORT void CFReadStreamScheduleWithRunLoop(CFReadStreamRef stream, CFRunLoopRef runLoop,
                                               CFRunLoopMode runLoopMode);
QK_EXPORT void CFReadStreamUnscheduleFromRunLoop(CFReadStreamRef stream, CFRunLoopRef runLoop,
                                                 CFRunLoopMode runLoopMode);
// New property value (the caller releases it), or NULL when the stream has no such property.
QK_EXPORT CFTypeRef CFReadStreamCopyProperty(CFReadStreamRef stream,
                                             CFStreamPropertyKey propertyName);
// True when the property was taken.
QK_EXPORT Boolean CFReadStreamSetProperty(CFReadStreamRef stream, CFStreamPropertyKey propertyName,
                                          CFTypeRef propertyValue);

// ---- Write streams ----

QK_EXPORT Boolean CFWriteStreamOpen(CFWriteStreamRef stream);
QK_EXPORT void CFWriteStreamClose(CFWriteStreamRef stream);
QK_EXPORT CFStreamStatus CFWriteStreamGetStatus(CFWriteStreamRef stream);
QK_EXPORT CFStreamError CFWriteStreamGetError(CFWriteStreamRef stream);
// Writes up to bufferLength bytes, waiting until at least one byte is taken or the end or an
// error comes. Returns the count written, 0 when the stream is full or at its end (also for
// bufferLength 0), -1 on error or when the stream is not open.
QK_EXPORT CFIndex CFWriteStreamWrite(CFWriteStreamRef stream, const UInt8* buffer,
                                     CFIndex bufferLength);
// True when a write would take at least one byte without waiting. Never waits. A failure found
// while looking (a socket whose peer is gone) makes the status the error state.
QK_EXPORT Boolean CFWriteStreamCanAcceptBytes(CFWriteStreamRef stream);
QK_EXPORT Boolean CFWriteStreamSetClient(CFWriteStreamRef stream, CFOptionFlags streamEvents,
                                         CFWriteStreamClientCallBack clientCB,
                                         CFStreamClientContext* clientContext);
QK_EXPORT void CFWriteStreamScheduleWithRunLoop(CFWriteStreamRef stream, CFRunLoopRef runLoop,
                                                CFRunLoopMode runLoopMode);
QK_EXPORT void CFWriteStreamUnscheduleFromRunLoop(CFWriteStreamRef stream, CFRunLoopRef runLoop,
                                                  CFRunLoopMode runLoopMode);
QK_EXPORT CFTypeRef CFWriteStreamCopyProperty(CFWriteStreamRef stream,
                                              CFStreamPropertyKey propertyName);
QK_EXPORT Boolean CFWriteStreamSetProperty(CFWriteStreamRef stream,
                                           CFStreamPropertyKey propertyName,
                                           CFTypeRef propertyValue);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFSTREAM_H_
