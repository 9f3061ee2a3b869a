// QKHttpRequest.h: one HTTP/1.1 request (GET, POST or any method) to a base address, run on
// the calling thread's run loop, collecting the body of the answer.
//
// execute() builds the URL and the request, schedules a read stream for it on the current
// thread's run loop (common modes) and opens it; the events then come while that thread runs
// its run loop, and the handlers below collect the body in reads of at most 2048 bytes.
// States: Idle (made or closed); Running (after execute(): status 0 "OK"); Finished (the end
// came: closed, status still 0 "OK", the response holds the whole body, or is null for an
// empty body); Failed (a read error: closed, status QK_REQUEST_READ_FAILED, the bytes so far
// kept). The answer's status line and header fields are not looked at: an error page ends in
// Finished with its body. Redirects are not followed.
//
// URL: the host (the base address) gets "http://" in front unless it begins with "http://" or
// "https://" (case-sensitive); then "/" and the path when there is one; for a GET with data,
// "?" and the data as UTF-8 text; then the whole text is percent-escaped (characters that may
// not appear in a URL; reserved ones stay). A "%" that starts a "%XX" escape stays, so
// form-encoded data ("q=a%26b") and escaped paths ("a%20b") go out as written; a "%" that
// starts none is sent as "%25", and a "#" in the data as "%23" (the data is never a fragment).
// No "/" is added or removed anywhere else.
// Fields, in this order: "User-Agent: Generic/1.0 (Mac_PowerPC)", "Accept: text/html", for POST
// "Content-Type: application/x-www-form-urlencoded", and with data (any method, so a GET sends
// its data as query and body) the body and its "Content-Length".
//
// Failures of building and sending set the status and status text, print the exception line
// and throw the text (const char*); failures after the stream is open only set status 6144 and
// close. The request sets no time-out: a server that never answers gives no event, and how
// long to run the run loop is the caller's decision (executeAndWait takes a limit).
//
// A caller that just wants the answer:
//   QKHttpRequest r("127.0.0.1:8080", "GET");
//   r.setPath("status");
//   if (r.executeAndWait(10) == QK_REQUEST_OK) {
//     unsigned int n = 0;
//     unsigned char *body = r.getResponse(&n);  // NULL for an empty body; qkFree it
//   }
//
// Threads: no locks. execute(), the handlers and close() run on the one thread whose run loop
// serves the stream (the thread that called execute()).
#ifndef QKCORE_HTTP_REQUEST_QKHTTPREQUEST_H_
#define QKCORE_HTTP_REQUEST_QKHTTPREQUEST_H_

#include <qkcore/http_request/QKAbstractRequest.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFHTTPMessage.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/qkcore_export.h>

// getResponse(&length)'s length for a response too large for its count (see there).
const unsigned int QK_RESPONSE_TOO_LARGE = 0xFFFFFFFFu;

class QK_EXPORT QKHttpRequest : public QKAbstractRequest {
 public:
  // Every field null, status 0, observer null.
  QKHttpRequest();
  // As above, then host := a copy of host and method := method (a CFStringRef, retained).
  // REQUIRES: both non-null.
  QKHttpRequest(const char *host, const void *method);
  // The same with the method as UTF-8 text ("GET", "POST"): what QKHttpRequest(host, "GET")
  // means. REQUIRES: both non-null.
  QKHttpRequest(const char *host, const char *method);
  // Refused: throws "Not supported" (after the exception line). The object is left holding
  // nothing.
  QKHttpRequest(const QKHttpRequest &other);
  QKHttpRequest &operator=(const QKHttpRequest &other);
  // close(), then frees and releases everything the request holds.
  ~QKHttpRequest() override;

  // ---- Stream events ----
  // Drops the response of an earlier run.
  void handleOpenCompleted() override;
  // One read of at most 2048 bytes, appended to the response (made on the first bytes); a
  // failed read is handled as handleErrorOccurred().
  void handleHasBytesAvailable() override;
  void handleCanAcceptBytes() override;
  // close(), then status QK_REQUEST_READ_FAILED, "Error reading from the stream".
  void handleErrorOccurred() override;
  // close(); status and text stay (0, "OK").
  void handleEndEncountered() override;

  // ---- Properties ----
  // Keep a new NUL-terminated copy (the old one is freed). REQUIRES: value non-null.
  void setHost(const char *host);
  void setPath(const char *path);
  // New copies (qkFree), or NULL when the value was never set.
  char *getHost();
  char *getPath();
  // method is a CFStringRef: retained, the old one released.
  void setMethod(const void *method);
  // The same with the method as UTF-8 text. REQUIRES: method non-null.
  void setMethod(const char *method);
  CFStringRef getMethod();  // not retained
  // Keeps an immutable copy of length bytes (the old buffer is released).
  void setData(const void *data, unsigned long length) override;
  CFDataRef getData();  // not retained
  // Stores the observer; this class never calls it (derived request types may).
  void setObserver(QKAbstractStreamEventHandler *observer) override;

  // ---- Running ----
  // Builds and sends the request (see above); returns once the stream is open, or throws
  // after setting the status and text. A request still running is closed first.
  void execute() override;
  // setPath(path) (when path is non-null), the virtual setData(data, length), then the
  // virtual execute().
  void execute(const char *path, const void *data, unsigned long length);
  // execute(), then runs the current thread's run loop (default mode) until the request ends
  // (Finished or Failed) or seconds pass; then the time-out closes the request and sets
  // QK_REQUEST_TIMED_OUT with "No answer within the time limit" (the bytes so far stay).
  // Returns the status; the body is getResponse()'s. Throws as execute() does. Other sources
  // of the default mode run meanwhile; call it on a thread that may run its run loop.
  QKRequestStatusCodes executeAndWait(double seconds);
  // Ends the request: releases the message, takes the client off the stream, unschedules it
  // from the current thread's run loop, closes and releases it. Response, data and status
  // stay. Safe at any time and more than once.
  void close() override;

  // ---- Results ----
  // New buffer (qkFree) holding every response byte so far plus a NUL that is not counted;
  // *length (when non-null) gets the count. No byte yet: NULL, and *length 0. A response of
  // QK_RESPONSE_TOO_LARGE bytes (4 GiB - 1) or more, which no unsigned int count holds: NULL,
  // and *length QK_RESPONSE_TOO_LARGE; every byte is still in getResponse()'s buffer.
  unsigned char *getResponse(unsigned int *length) override;
  // The response buffer itself (not retained), or NULL when nothing arrived.
  CFMutableDataRef getResponse();
  QKRequestStatusCodes getStatus() override;
  // Stores a code; the status text stays.
  void setStatus(QKRequestStatusCodes status);
  // New UTF-8 copy (qkFree) of the status text, or NULL when there is none.
  char *getStatusString() override;
  // The status text (not retained), or NULL.
  virtual CFStringRef getStatusStringRef();
  // Replaces the status text with text (UTF-8), or with none for NULL.
  void copyStatusStr(const char *text);

  // ---- URL ----
  // New URL for host, path, method and data (see above); NULL when the text is no URL. No host:
  // status QK_REQUEST_BAD_BASE_URL, its text, and the exception.
  CFURLRef makeRequestURLRef();
  // The URL's string, retained (the caller releases it), or NULL; throws as makeRequestURLRef.
  CFStringRef createURLString() override;
  // New URL object from makeRequestURLRef.
  CFURLRef copyDescription() override;

  // The function registered as the stream's client: dispatches the five events to the
  // handlers of info (the request) and ignores other values.
  static void readStreamClientCallBack(CFReadStreamRef stream, CFStreamEventType eventType,
                                       void *info);

 protected:
  // Sets host, path, method, message, stream, data, response and status text to null; releases
  // nothing (the initialisation of a new object).
  void coreInit();
  // Frees old and returns a new copy of value. REQUIRES: value non-null.
  char *updateTextProperty(char *old, const char *value);

  char *host;                   // qkMalloc'd base address, or null
  char *path;                   // qkMalloc'd path, or null
  CFStringRef method;           // retained
  CFHTTPMessageRef message;     // owned, from execute() to close()
  CFReadStreamRef stream;       // owned, from execute() to close()
  CFDataRef data;               // owned copy of the caller's bytes
  CFMutableDataRef response;    // owned; null until the first bytes arrive
  QKRequestStatusCodes status;  // 0 after construction
  CFStringRef statusStr;        // owned; null after construction
};

#endif  // QKCORE_HTTP_REQUEST_QKHTTPREQUEST_H_
