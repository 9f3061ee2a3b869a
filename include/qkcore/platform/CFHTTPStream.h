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
//   an answer whose Content-Length fields disagree or hold no valid length (a number past
//   2^63 - 1 included): kCFStreamErrorDomainHTTP with kCFStreamErrorHTTPParseFailure, before
//   any byte of its body;
//   anything else: kCFStreamErrorDomainCustom with libcurl's code.
// kQKStreamPropertyHTTPErrorDescription then gives what went wrong in words (libcurl's).
// The bytes that arrived before a failure can still be read before the error is reported.
//
// The transfer runs over libcurl on the run loop of the thread that opens the stream (one
// transfer engine per thread), in the modes the stream is scheduled in there; a read that
// finds no byte waits for the transfer itself. http and https only; TLS verifies the peer's
// certificate and host name against the system's CA store, or against the CA file set with
// QKPlatformSetHTTPCAFile. The stream sets no time-out of its own: a server that never answers
// gives no event, and how long to wait is the caller's choice (libcurl's own connection set-up
// limit still applies). When the reader falls behind, the transfer pauses instead of
// buffering without bound, and resumes as reads drain it.
//
// Connections: a finished transfer's connection stays open for the thread's next request to
// the same server, at most 8 of them per thread; they close about 2 seconds after the
// thread's last transfer ended, while the thread runs its run loop in one of the common modes.
//
// Environment: none is read. No proxy is used (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY
// and the like do not matter), and no TLS session secret is written anywhere, whatever
// SSLKEYLOGFILE says; the CA file comes only from QKPlatformSetHTTPCAFile.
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
// kCFStreamErrorDomainHTTP: the answer could not be read as HTTP (its framing is invalid).
enum { kCFStreamErrorHTTPParseFailure = -1 };

// A new response message (status, version, header fields; no body) of the answer, once its
// header fields are complete; NULL before (CopyProperty).
QK_EXPORT extern const CFStreamPropertyKey kCFStreamPropertyHTTPResponseHeader;

// A new string saying what made the transfer fail (libcurl's text, e.g. "Failed to connect to
// 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"); NULL while none failed
// (CopyProperty).
QK_EXPORT extern const CFStreamPropertyKey kQKStreamPropertyHTTPErrorDescription;

// Sets the PEM file of CA certificates that https transfers opened from now on trust instead
// of the system's store: for the process's transfers (thisThreadOnly false), or only for those
// the calling thread opens (true; it wins over the process's). NULL goes back: a thread to the
// process's setting, the process to the system's store. The file is read when a transfer
// starts; one that cannot be read fails that transfer with kCFStreamErrorDomainSSL. Safe from
// any thread.
QK_EXPORT void QKPlatformSetHTTPCAFile(const char *pemFile, Boolean thisThreadOnly);

// New read stream for request (a copy of it is taken now: later changes to the message do not
// reach the stream). NULL for NULL or a response message.
QK_EXPORT CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef alloc,
                                                           CFHTTPMessageRef request);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFHTTPSTREAM_H_
