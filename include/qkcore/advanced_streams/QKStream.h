/* QKStream.h: advanced streams, the flat function interface.
 *
 * An advanced stream carries bytes between the caller and a target (a file, a fixed memory
 * buffer the caller supplies, or bytes the caller supplies) through an ordered chain of
 * interceptors, functions that may replace each chunk of data by another. The caller writes
 * into (write streams) or reads from (read streams) its own end of a connected pair of local
 * sockets; a worker thread that belongs to the stream moves the bytes between the other end of
 * the pair and the target and passes every chunk, at most 2,048 bytes, through the chain.
 *
 * Calling order: create, add interceptors, open, write or read as often as needed, close.
 * Closing a write stream is its flush: it returns once every byte written has passed the chain
 * and reached the target, after the chain's final output. Closing a read stream returns
 * promptly whether or not the caller read to the end; unread data is discarded.
 *
 * Chain contract: an interceptor receives a data object or NULL and its context, never
 * releases what it receives, and returns a new data object (owned by the chain from then on)
 * or NULL. NULL, or a data object of length 0, is the end input: the interceptor gives out
 * whatever it still holds. The end input comes once: for a write stream during close, for a
 * read stream when the target is exhausted. With no interceptor bytes pass unchanged. Chunks
 * of a write stream run through the chain on the worker thread, the end input on the closing
 * thread; for a read stream everything runs on the worker thread. One stream's interceptors are
 * never called concurrently.
 *
 * Threads: one stream is used by one caller thread at a time; any number of streams may be
 * open at once on different threads. Interceptors are added or removed only before open.
 * qkAdvancedStreamGetLastError and qkAdvancedWriteStreamGetSize may be called at any time from
 * any thread; the last error is process-wide and belongs to whichever call stored it last.
 *
 * Failures print "Core error: <message>. In <unit>, line <n>." on standard error and store
 * the code in the last error (see QK_STREAM_ERR_*). No function of this interface throws: when
 * the folder for the socket files cannot be used (missing, or not private to the user: a
 * folder, link or file another user put at the temporary-items location) its report line
 * "EXCEPTION: Folder for the special stream socket file not found. In ..." is printed and the
 * create functions return NULL with code 1.
 *
 * An interceptor entry is active when its function is non-NULL, whatever its context: an entry
 * added with a function and a NULL context runs, and is handed NULL as its context. Only a
 * removed entry (both fields NULL) or one added without a function is skipped.
 */
#ifndef QKCORE_ADVANCED_STREAMS_QKSTREAM_H_
#define QKCORE_ADVANCED_STREAMS_QKSTREAM_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The direction of a stream. */
typedef enum QKStreamType {
  QK_STREAM_TYPE_WRITE = 1, /* caller -> chain -> target */
  QK_STREAM_TYPE_READ = 2   /* target -> chain -> caller */
} QKStreamType;

/* Codes of the last error and results. */
enum {
  QK_STREAM_ERR_NONE = 0,
  QK_STREAM_ERR_SOCKET = 1,      /* "Error create new server socket" / "... client socket";
                                    also: no usable folder for the socket files */
  QK_STREAM_ERR_BIND = 2,        /* "Bind socket error" (also a path too long for a socket) */
  QK_STREAM_ERR_LISTEN = 3,      /* "Start listen error" */
  QK_STREAM_ERR_CONNECT = 4,     /* "Error connect to the socket" (also a foreign peer) */
  QK_STREAM_ERR_PAIR = 5,        /* "Error create read/write stream with socket" */
  QK_STREAM_ERR_PATH = 6,        /* "Advanced stream file path not valid" */
  QK_STREAM_ERR_FILE = 7,        /* "Error create write/read stream with file", "Error get
                                    statistic for read stream file" */
  QK_STREAM_ERR_READ = 8,        /* result only: a read failed */
  QK_STREAM_ERR_BUFFER = 9,      /* "Invalid buffer for advanced stream" */
  QK_STREAM_ERR_MEMORY = 10,     /* "Error create write stream with buffer", "Error create
                                    read stream with bytes" */
  QK_STREAM_ERR_URL = 11,        /* "Invalid file URL", "Invalid file path for advanced read
                                    stream", "Invalid file path. Error get file system
                                    presentation from the URL" */
  QK_STREAM_ERR_NOT_EXISTS = 13, /* "Advanced stream file not exists" */
  QK_STREAM_ERR_NO_DATA = 14,    /* result only: the pump found nothing to deliver */
  QK_STREAM_ERR_THREAD = 15,     /* result only: the worker thread could not be created */
  QK_STREAM_ERR_WRITE = 16,      /* "Error write to advanced stream" */
  QK_STREAM_ERR_CIPHER = 17      /* result only, of the secure close: a cipher step failed */
};

/* An interceptor (see the chain contract above). */
typedef CFDataRef (*QKStreamInterceptorFunc)(CFDataRef data, void *context);

/* One entry of a stream's chain; both fields are NULL once the entry has been removed. */
typedef struct QKStreamInterceptor {
  QKStreamInterceptorFunc interceptorFunc;
  void *context; /* belongs to whoever added the interceptor; never freed by the stream */
} QKStreamInterceptor;

/* The stream object. Its first field is callerStream, the caller's end of the pair (a
 * CFWriteStreamRef for write streams, a CFReadStreamRef for read streams), which callers may
 * use with the platform's stream operations; qkAdvancedStreamGetCallerStream returns it. */
typedef struct QKStream QKStream;

/* ---- Creating (each returns a new stream, or NULL with the last error set) ----
 * A stream lives until qkAdvancedStreamClose; every created stream must be closed. */

/* A write stream whose target writes into buffer, never past capacity bytes (bytes beyond it
 * are dropped). The caller keeps buffer alive until the stream is closed; size it with
 * qkAdvancedWriteStreamGetSize when an encrypting interceptor is added. Codes: 9 (NULL buffer
 * or capacity <= 0), 10, 1-5. */
QK_EXPORT QKStream *qkAdvancedWriteStreamCreateWithBuffer(UInt8 *buffer, int32_t capacity);

/* A write stream whose target writes the file at fileURL (created or truncated when the
 * stream is opened). The file's folder is made when missing; an existing folder keeps its
 * mode. Only regular files are written: a name that exists as something else (a folder, a
 * FIFO, a device) is refused with 7; the open never waits on such a name (one put in place
 * after the create makes the target fail: the writes give 16). Codes: 11 (NULL URL), 6 (the
 * folder cannot be made, or is not a folder), 7 (not a regular file, or no stream), 1-5. */
QK_EXPORT QKStream *qkAdvancedWriteStreamCreateWithFile(CFURLRef fileURL);

/* A read stream over length bytes of the caller's memory, not copied: the caller keeps them
 * alive until the stream is closed. Codes: 9 (NULL bytes or length <= 0, no message), 10,
 * 1-5. */
QK_EXPORT QKStream *qkAdvancedReadStreamCreateWithBytes(const UInt8 *bytes, int32_t length);

/* A read stream over the file at fileURL, from its start. Only regular files are read: a
 * folder, a FIFO or a device is refused with 7 ("Error create read stream with file"), and the
 * open never waits on such a name (one put in place after the create gives 8 at the read).
 * Codes: 11 (NULL URL or no path), 13 (the file does not exist), 7, 1-5. */
QK_EXPORT QKStream *qkAdvancedReadStreamCreateWithFile(CFURLRef fileURL);

/* ---- Using ---- */

/* Opens the stream's ends and target and starts its worker. 0, or 15 when the worker could not
 * be started (the stream can then only be closed; a NULL stream also gives 15). Opening an
 * open stream again does nothing and gives 0. Both functions open either kind of stream. */
QK_EXPORT int32_t qkAdvancedWriteStreamOpen(QKStream *stream);
QK_EXPORT int32_t qkAdvancedReadStreamOpen(QKStream *stream);

/* Writes length bytes into an open write stream; returns when they are in the pair (closing
 * makes sure they reach the target). Result: this call's own code, 0 or 16, which is also
 * stored in the last error (another thread's failing call cannot change this result; the last
 * error itself belongs to whichever call stored last). 16: a write into the pair failed, the
 * stream is not open or is a NULL stream (bytes accepted before stay in the pair and the
 * stream must still be closed), or the stream's target has failed: once the worker could not
 * write to the target (it could not be opened, a file write failed, the disk is full, a buffer
 * target is full) every later write gives 16 and takes no bytes, and the last error is set to
 * 16 when the failure is found. A length of 0 writes nothing and gives 0. Whether every byte
 * reached the target is known only at qkAdvancedStreamCloseWithResult. */
QK_EXPORT int32_t qkAdvancedWriteStreamWrite(QKStream *stream, const UInt8 *bytes, uint32_t length);

/* Reads an open read stream to its end, appending every byte to *data (a data object made
 * with CFDataCreateMutable). 0 when the stream ended; 8 when a read failed (on either side of
 * the pair: a target that could not be read gives 8 after its bytes so far), or for a NULL
 * stream or data, or a stream that is not open. Bytes appended stay appended. The last error
 * is not changed. */
QK_EXPORT int32_t qkAdvancedReadStreamRead(QKStream *stream, CFMutableDataRef *data);

/* (length rounded down to a multiple of 8) + 8, in unsigned 32-bit arithmetic: the size that
 * length plain bytes take after the secure write stream's cipher with its padding. */
QK_EXPORT uint32_t qkAdvancedWriteStreamGetSize(uint32_t length);

/* The process-wide last error (one of the codes above). Any thread. */
QK_EXPORT int32_t qkAdvancedStreamGetLastError(void);

/* Closes and destroys the stream: stops the worker (for a write stream once every byte written
 * has passed the chain), hands a write stream's chain the end input and delivers its output,
 * closes the target and the pair, removes the socket file, deletes the chain entries (not
 * their contexts). A NULL stream is a harmless no-op. The pointer is invalid afterwards. */
QK_EXPORT void qkAdvancedStreamClose(QKStream *stream);

/* qkAdvancedStreamClose with a result: whether every byte reached the target. For a write
 * stream 0 when every byte given to it was written to the target, 16 when some were not: the
 * target failed (it could not be opened, a write of the file failed, the disk is full, a
 * buffer target was full) or a write into the stream failed. For a read stream 0, or 8 when
 * its target could not be read. A NULL stream gives 16 (nothing reached a target). The stream
 * is closed and destroyed in every case, as by qkAdvancedStreamClose. */
QK_EXPORT int32_t qkAdvancedStreamCloseWithResult(QKStream *stream);

/* The caller's end of the pair (borrowed; valid until close), or NULL for a NULL stream. */
QK_EXPORT CFTypeRef qkAdvancedStreamGetCallerStream(QKStream *stream);

/* ---- Interceptors (before open only) ---- */

/* Appends {func, context} to the chain (an entry without a function is skipped like a removed
 * one). A NULL stream does nothing. */
QK_EXPORT void qkAdvancedStreamAddInterceptor(QKStream *stream, QKStreamInterceptorFunc func,
                                              void *context);
/* Appends {func, context} as qkAdvancedStreamAddInterceptor does, and makes the stream the
 * owner of context: the close (qkAdvancedStreamClose or a variant) calls release(context) once,
 * after the chain's entries are deleted, also when the entry was removed meanwhile. 0 when the
 * entry was added; 1 when not (a NULL stream, func or release, or a stream that is open
 * already), and context stays the caller's. */
QK_EXPORT int32_t qkAdvancedStreamAddOwnedInterceptor(QKStream *stream,
                                                      QKStreamInterceptorFunc func, void *context,
                                                      void (*release)(void *context));
/* The number of entries in the chain, removed ones included (indexes run from 0 to one less);
 * 0 for a NULL stream. */
QK_EXPORT uint32_t qkAdvancedStreamGetInterceptorCount(QKStream *stream);
/* Disables the first entry with func (both fields become NULL; the entry keeps its place, so
 * indexes do not move). Nothing happens for a NULL stream or when no entry matches. */
QK_EXPORT void qkAdvancedStreamRemoveInterceptor(QKStream *stream, QKStreamInterceptorFunc func);
/* The context of the entry at index (0 is the first added); NULL for a NULL stream, an index
 * past the last entry, or a removed entry. */
QK_EXPORT void *qkAdvancedStreamGetInterceptorContext(QKStream *stream, uint32_t index);

/* ---- Pump steps by hand and kernel settings of local sockets ---- */

/* One pump step from the worker's end to the target (write streams; otherwise nothing). Only
 * for callers that drive a stream without opening its worker. */
QK_EXPORT void processInterceptorsToTarget(QKStream *stream);
/* One pump step from the target to the worker's end (read streams; otherwise nothing). */
QK_EXPORT void processInterceptorsFromTarget(QKStream *stream);

/* The integer kernel setting `name` ("net.local.stream.recvspace"), or 0 when it cannot be
 * read (a name the system does not have gives 0). Prints nothing. */
QK_EXPORT int32_t getSysInfoInt(const char *name);
/* Writes value into the integer kernel setting `name` after reading it. value when it was
 * set; 0 when it could not be read or written (writing needs the kernel's privileges). */
QK_EXPORT int32_t tune_net_local_stream_space(const char *name, int32_t value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QKCORE_ADVANCED_STREAMS_QKSTREAM_H_ */
