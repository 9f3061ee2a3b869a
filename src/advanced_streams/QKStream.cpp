// QKStream.cpp: the flat function interface of advanced streams (creating, opening, writing,
// reading, closing, the interceptor chain's entries and the last error).
//
// Each create function makes its target stream, then the pair and the stream object through
// qk_create_special_sock_streams; a failure releases what was made before it and leaves the
// code in lastError. Threads: see QKStream.h.
#include <errno.h>
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Files.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "advanced_streams/qk_stream_core.h"
#include "cf_helpers/qk_folder_chain.h"

using qk_stream::lastError;

namespace {

const size_t kPathBufferSize = 1024;
const CFIndex kReadChunk = 65536;

// Builds the pair around target; on failure releases target (the factory stored the code).
QKStream *wrapTarget(QKStreamType type, CFTypeRef target) {
  QKStream *s = nullptr;
  try {
    s = qk_create_special_sock_streams(type);
  } catch (...) {
    // Nothing may be thrown across the flat interface (its callers may be C).
    s = nullptr;
    lastError = QK_STREAM_ERR_SOCKET;
  }
  if (!s) {
    CFRelease(target);
    return nullptr;
  }
  s->targetStream = target;
  return s;
}

enum class FolderState { kFolder, kMissing, kOther };

FolderState folderState(CFURLRef folder) {
  char path[kPathBufferSize];
  struct stat st;
  if (!CFURLGetFileSystemRepresentation(folder, true, reinterpret_cast<UInt8 *>(path), sizeof path))
    return FolderState::kOther;
  if (stat(path, &st) != 0) return errno == ENOENT ? FolderState::kMissing : FolderState::kOther;
  return S_ISDIR(st.st_mode) ? FolderState::kFolder : FolderState::kOther;
}

// True when the file's name exists and is not a regular file (after links).
bool existsAsOtherThanFile(CFURLRef file) {
  char path[kPathBufferSize];
  struct stat st;
  if (!CFURLGetFileSystemRepresentation(file, true, reinterpret_cast<UInt8 *>(path), sizeof path))
    return false;  // the stream's own creation reports a path it cannot take
  return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

int32_t openStream(QKStream *s) {
  if (!s) return QK_STREAM_ERR_THREAD;
  qkStreamCheckInvariants(s);
  if (s->started) return qk_advanced_stream_start(s);  // opened before: nothing happens
  if (s->streamType == QK_STREAM_TYPE_WRITE) {
    CFWriteStreamOpen(asWriteStream(s->callerStream));
    CFReadStreamOpen(asReadStream(s->workerStream));
    CFWriteStreamOpen(asWriteStream(s->targetStream));
    // A target that could not be opened (a name that is no longer a regular file, a folder
    // put in its place) would lose every byte: record it before the worker starts, so that
    // the writes and the close with a result report it.
    if (CFWriteStreamGetStatus(asWriteStream(s->targetStream)) != kCFStreamStatusOpen)
      qkStreamRecordTargetFailure(s);
  } else {
    CFWriteStreamOpen(asWriteStream(s->workerStream));
    CFReadStreamOpen(asReadStream(s->callerStream));
    CFReadStreamOpen(asReadStream(s->targetStream));
  }
  return qk_advanced_stream_start(s);
}

// A write that failed: its report, and for the close's result the note that bytes given to the
// stream did not all reach the target. The stream stays usable for later writes (unless its
// target failed). Result: 16.
int32_t writeFailed(QKStream *stream) {
  QK_CORE_ERROR("Error write to advanced stream");
  if (stream && stream->streamType == QK_STREAM_TYPE_WRITE)
    stream->bytesLost.store(true, std::memory_order_relaxed);
  return QK_STREAM_ERR_WRITE;
}

// The write itself; the result is its code (QK_STREAM_ERR_NONE or QK_STREAM_ERR_WRITE).
int32_t writeAll(QKStream *stream, const UInt8 *bytes, uint32_t length) {
  if (stream) qkStreamCheckInvariants(stream);
  if (length == 0) return QK_STREAM_ERR_NONE;  // nothing to write is not a failure
  if (!stream || !bytes || stream->streamType != QK_STREAM_TYPE_WRITE ||
      stream->targetFailed.load(std::memory_order_acquire)) {
    // A target that failed takes nothing more: these bytes would be lost like the ones before.
    return writeFailed(stream);
  }
  stream->appendToMaxNumProcessedBytes(length);
  CFWriteStreamRef caller = asWriteStream(stream->callerStream);
  uint32_t written = 0;
  // The platform write waits (in poll(2), not by sleeping) until the pair takes at least one
  // byte; a caller's end that is not open, at its end or failed gives 0 or -1 at once.
  while (written < length) {
    CFIndex n = CFWriteStreamWrite(caller, bytes + written, length - written);
    if (n <= 0) return writeFailed(stream);
    written += static_cast<uint32_t>(n);
  }
  return QK_STREAM_ERR_NONE;
}

}  // namespace

QKStream *qkAdvancedWriteStreamCreateWithBuffer(UInt8 *buffer, int32_t capacity) {
  if (!buffer || capacity <= 0) {
    lastError = QK_STREAM_ERR_BUFFER;
    QK_CORE_ERROR("Invalid buffer for advanced stream");
    return nullptr;
  }
  CFWriteStreamRef target = CFWriteStreamCreateWithBuffer(nullptr, buffer, capacity);
  if (!target) {
    lastError = QK_STREAM_ERR_MEMORY;
    QK_CORE_ERROR("Error create write stream with buffer");
    return nullptr;
  }
  return wrapTarget(QK_STREAM_TYPE_WRITE, target);
}

QKStream *qkAdvancedWriteStreamCreateWithFile(CFURLRef fileURL) {
  if (!fileURL) {
    lastError = QK_STREAM_ERR_URL;
    QK_CORE_ERROR("Invalid file URL");
    return nullptr;
  }
  CFURLRef folder = CFURLCreateCopyDeletingLastPathComponent(nullptr, fileURL);
  if (!folder) {
    lastError = QK_STREAM_ERR_PATH;
    QK_CORE_ERROR("Advanced stream file path not valid");
    return nullptr;
  }
  // Missing folders are made with the default mode (0777 less the umask); an existing folder
  // is used as it is. The registry's modes by place are for its own folders only.
  FolderState state = folderState(folder);
  bool valid =
      state == FolderState::kFolder ||
      (state == FolderState::kMissing && qkValidatePathWithMode(folder, kQKDefaultFolderMode));
  CFRelease(folder);
  if (!valid) {
    lastError = QK_STREAM_ERR_PATH;
    QK_CORE_ERROR("Advanced stream file path not valid");
    return nullptr;
  }
  // A name that exists already must be a regular file (or a link to one): a folder, a FIFO
  // or a device would lose the bytes, or hold the opening thread. The open checks again on
  // what it really opened.
  CFWriteStreamRef target =
      existsAsOtherThanFile(fileURL) ? nullptr : CFWriteStreamCreateWithFile(nullptr, fileURL);
  if (!target) {
    lastError = QK_STREAM_ERR_FILE;
    QK_CORE_ERROR("Error create write stream with file");
    return nullptr;
  }
  return wrapTarget(QK_STREAM_TYPE_WRITE, target);
}

QKStream *qkAdvancedReadStreamCreateWithBytes(const UInt8 *bytes, int32_t length) {
  if (!bytes || length <= 0) {
    lastError = QK_STREAM_ERR_BUFFER;
    return nullptr;
  }
  CFReadStreamRef target =
      CFReadStreamCreateWithBytesNoCopy(nullptr, bytes, length, kCFAllocatorNull);
  if (!target) {
    lastError = QK_STREAM_ERR_MEMORY;
    QK_CORE_ERROR("Error create read stream with bytes");
    return nullptr;
  }
  QKStream *s = wrapTarget(QK_STREAM_TYPE_READ, target);
  if (s) s->appendToMaxNumProcessedBytes(static_cast<uint32_t>(length));
  return s;
}

QKStream *qkAdvancedReadStreamCreateWithFile(CFURLRef fileURL) {
  if (!fileURL) {
    lastError = QK_STREAM_ERR_URL;
    QK_CORE_ERROR("Invalid file path for advanced read stream");
    return nullptr;
  }
  FSRef ref;
  if (!CFURLGetFSRef(fileURL, &ref) ||
      FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr) != noErr) {
    lastError = QK_STREAM_ERR_NOT_EXISTS;
    QK_CORE_ERROR("Advanced stream file not exists");
    return nullptr;
  }
  char *path = static_cast<char *>(qkMalloc(kPathBufferSize));
  if (!CFURLGetFileSystemRepresentation(fileURL, true, reinterpret_cast<UInt8 *>(path),
                                        kPathBufferSize)) {
    qkFree(path);
    lastError = QK_STREAM_ERR_URL;
    QK_CORE_ERROR("Invalid file path. Error get file system presentation from the URL");
    return nullptr;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    qkFree(path);
    lastError = QK_STREAM_ERR_FILE;
    QK_SYSTEM_ERROR("Error get statistic for read stream file");
    QK_CORE_ERROR("Error get statistic for read stream file");
    return nullptr;
  }
  qkFree(path);
  // Only regular files are read (a folder, a FIFO or a device is refused here, and again by
  // the open on what it really opened).
  CFReadStreamRef target =
      S_ISREG(st.st_mode) ? CFReadStreamCreateWithFile(nullptr, fileURL) : nullptr;
  if (!target) {
    lastError = QK_STREAM_ERR_FILE;
    QK_CORE_ERROR("Error create read stream with file");
    return nullptr;
  }
  // The worker reads the file in chunks of 2,048 bytes; the stream reads 64 KiB of the file at
  // a time and hands the chunks out from memory.
  const int32_t readAhead = 65536;
  CFNumberRef ahead = CFNumberCreate(nullptr, kCFNumberSInt32Type, &readAhead);
  CFReadStreamSetProperty(target, kQKPlatformStreamPropertyReadAhead, ahead);
  CFRelease(ahead);
  QKStream *s = wrapTarget(QK_STREAM_TYPE_READ, target);
  if (s) s->appendToMaxNumProcessedBytes(static_cast<uint32_t>(st.st_size));  // low 32 bits
  return s;
}

int32_t qkAdvancedWriteStreamOpen(QKStream *stream) { return openStream(stream); }

int32_t qkAdvancedReadStreamOpen(QKStream *stream) { return openStream(stream); }

int32_t qkAdvancedWriteStreamWrite(QKStream *stream, const UInt8 *bytes, uint32_t length) {
  // The result is this call's own code, kept in a local: the process-wide last error is also
  // set, but another thread may store into it at any moment.
  int32_t rc = writeAll(stream, bytes, length);
  lastError = rc;
  return rc;
}

int32_t qkAdvancedReadStreamRead(QKStream *stream, CFMutableDataRef *data) {
  if (!stream || !data || !*data || stream->streamType != QK_STREAM_TYPE_READ)
    return QK_STREAM_ERR_READ;
  qkStreamCheckInvariants(stream);
  CFReadStreamRef caller = asReadStream(stream->callerStream);
  // The platform read waits (in poll(2), not by sleeping) until bytes or the end arrive. The
  // reader is no interceptor: it takes what is there, up to 64 KiB at a time.
  // The bytes are read straight into the data object's room at its end.
  for (;;) {
    CFStreamStatus status = CFReadStreamGetStatus(caller);
    if (status == kCFStreamStatusAtEnd || status == kCFStreamStatusError) break;
    if (status != kCFStreamStatusOpen) return QK_STREAM_ERR_READ;
    const CFIndex had = CFDataGetLength(*data);
    CFDataIncreaseLength(*data, kReadChunk);
    CFIndex n = CFReadStreamRead(caller, CFDataGetMutableBytePtr(*data) + had, kReadChunk);
    CFDataSetLength(*data, had + (n > 0 ? n : 0));
    if (n == -1) {
      QK_CORE_ERROR("Error read from advanced stream");
      return QK_STREAM_ERR_READ;
    }
  }
  // The worker ends the data early when its source failed: that is a failed read too.
  return stream->sourceFailed.load(std::memory_order_acquire) ? 8 : 0;
}

uint32_t qkAdvancedWriteStreamGetSize(uint32_t length) { return (length & ~7u) + 8u; }

int32_t qkAdvancedStreamGetLastError(void) { return lastError; }

void qkAdvancedStreamClose(QKStream *stream) { qkStreamClose(stream); }

int32_t qkAdvancedStreamCloseWithResult(QKStream *stream) {
  return qkStreamCloseWithResult(stream);
}

CFTypeRef qkAdvancedStreamGetCallerStream(QKStream *stream) {
  return stream ? stream->callerStream : nullptr;
}

void qkAdvancedStreamAddInterceptor(QKStream *stream, QKStreamInterceptorFunc func, void *context) {
  if (!stream) return;  // a NULL function makes an entry that acts as a removed one
  stream->interceptors.push_back(new QKStreamInterceptor{func, context});
}

int32_t qkAdvancedStreamAddOwnedInterceptor(QKStream *stream, QKStreamInterceptorFunc func,
                                            void *context, void (*release)(void *context)) {
  if (!stream || !func || !release || stream->started) return 1;
  stream->interceptors.push_back(new QKStreamInterceptor{func, context});
  stream->ownedContexts.emplace_back(context, release);
  return 0;
}

uint32_t qkAdvancedStreamGetInterceptorCount(QKStream *stream) {
  return stream ? static_cast<uint32_t>(stream->interceptors.size()) : 0;
}

void qkAdvancedStreamRemoveInterceptor(QKStream *stream, QKStreamInterceptorFunc func) {
  if (!stream || !func) return;
  for (QKStreamInterceptor *entry : stream->interceptors) {
    if (entry->interceptorFunc == func) {
      entry->interceptorFunc = nullptr;
      entry->context = nullptr;
      return;
    }
  }
}

void *qkAdvancedStreamGetInterceptorContext(QKStream *stream, uint32_t index) {
  if (!stream || index >= stream->interceptors.size()) return nullptr;
  return stream->interceptors[index]->context;
}
