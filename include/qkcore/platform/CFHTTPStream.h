// CFHTTPStream.h: a read stream that performs one HTTP request message and delivers the body of
// the answer.
//
// Opening the stream starts the transfer; the answer's body (never its status line or header
// fields) then arrives through reads, in whatever sizes the caller asks, with has-bytes events
// on the run loops the stream is scheduled on, and the end event at the end of the body.
// Chunked answers arrive decoded; content encodings are not undone (the request asks for none
// unless its own header fields do); redirects are not followed: a 3xx answer's own body is what
// the reader gets. Any status counts as an answer: a 404 page is read like any other body.
// kCFStreamPropertyHTTPResponseHeader gives the status and header fields once they are in.
//
// Failures give the error event; CFReadStreamGetError tells what happened:
//   connection refused, reset or broken mid-body: kCFStreamErrorDomainPOSIX with the errno
//     (ECONNREFUSED, ECONNRESET, ... ; a body shorter than announced, or an answer whose
//     connection closed before its header block was complete, gives ECONNRESET);
//   a host name that does not resolve: kCFStreamErrorDomainNetDB with EAI_NONAME;
//   TLS (handshake, peer certificate, host name): kCFStreamErrorDomainSSL with libcurl's code;
//   anything else: kCFStreamErrorDomainCustom with libcurl's code.
// The bytes that arrived before a failure can still be read before the error is reported.
//
// The transfer runs over libcurl on the run loop of the thread that opens the stream (one
// transfer engine per thread), in the modes the stream is scheduled in there; a read that
// finds no byte waits for the transfer itself. http and https only; TLS verifies the peer's
// certificate and host name against the system's CA store. The stream sets no time-out of its
// own: a server that never answers gives no event, and how long to wait is the caller's
// choice (libcurl's own connection set-up limit still applies). When the reader falls behind,
// the transfer pauses instead of buffering without bound, and resumes as reads drain it.
//
// Environment: QKCORE_CA_FILE, when set (and the process is not set-user-ID or set-group-ID),
// names a PEM file of CA certificates that https transfers trust instead of the system's
// store. It is read at each open; tests point it at a CA of their own.
//
// Threads: open, schedule, read and close the stream on one thread, the one whose run loop
// serves it. Streams on different threads are independent.
#ifndef QKCORE_PLATFORM_CFHTTPSTREAM_H_
#define QKCORE_PLATFORM_CFHTTPSTREAM_H_

#include <qkcore/platform/CFHTTPMessage.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

// Error domains beyond those of CFStream.h.
enum { kCFStreamErrorDomainSSL = 3, kCFStreamErrorDomainHTTP = 4, kCFStreamErrorDomainNetDB = 12 };

// A new response message (status, version, header fields; no body) of the answer, once its
// header fields are complete; NULL before (CopyProperty).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertyHTTPResponseHeader;

// New read stream for request (a copy of it is taken now: later changes to the message do not
// reach the stream). NULL for NULL or a response message.
QK_EXPORT CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef alloc,
                                                           CFHTTPMessageRef request);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFHTTPSTREAM_H_
