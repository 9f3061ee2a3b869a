// QKAbstractRequest.h: the interface of a request that runs on a read stream's events: data
// to send, execution, the answer's bytes, a status code and text, an observer, closing, and
// the request's URL.
//
// Ownership: as the names say. getResponse and getStatusString return new buffers the caller
// frees with qkFree; createURLString and copyDescription return new objects the caller
// releases; setData keeps a copy of the caller's bytes. The observer is stored, not owned (see
// QKAbstractStreamEventHandler.h). Copying a request copies the observer pointer only; a
// derived type may refuse copies (QKHttpRequest throws "Not supported").
// Threads: a request belongs to the thread that executes it (see QKHttpRequest.h): execute(),
// the event handlers and close() run there; no call takes a lock, so a request is used by one
// thread at a time.
// Errors: a request that fails keeps the reason as its status and status text
// (QKRequestStatusCodes below, getStatus, getStatusString); the calls that build and send it
// (execute, createURLString, copyDescription) also print the exception line and throw the
// constant text (const char *). A failure after the stream is open only sets the status.
#ifndef QKCORE_HTTP_REQUEST_QKABSTRACTREQUEST_H_
#define QKCORE_HTTP_REQUEST_QKABSTRACTREQUEST_H_

#include <qkcore/http_request/QKAbstractStreamEventHandler.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

// How far a request got. The values are multiples of 1024; the set is open: derived request
// types may store further values (QKHttpRequest::setStatus).
enum QKRequestStatusCodes : int32_t {
  QK_REQUEST_OK = 0,                        // "OK"
  QK_REQUEST_BAD_BASE_URL = 0x400,          // "Incorrect base url address"
  QK_REQUEST_CREATE_FAILED = 0x800,         // "Creating the request failed"
  QK_REQUEST_STREAM_CREATE_FAILED = 0xC00,  // "Creating the stream failed."
  QK_REQUEST_SET_CLIENT_FAILED = 0x1000,    // "Setting the stream's client failed"
  QK_REQUEST_OPEN_FAILED = 0x1400,          // "Open the stream failed"
  QK_REQUEST_READ_FAILED = 0x1800,          // "Error reading from the stream"
  // Set by QKHttpRequest::executeAndWait when its time limit passed first.
  QK_REQUEST_TIMED_OUT = 0x1C00  // "No answer within the time limit"
};

class QK_EXPORT QKAbstractRequest : public QKAbstractStreamEventHandler {
 public:
  // observer null.
  QKAbstractRequest();
  // Copies the observer pointer (the observer is not owned).
  QKAbstractRequest(const QKAbstractRequest &other);
  ~QKAbstractRequest() override;

  // Keeps a copy of length bytes, sent with the next execute().
  virtual void setData(const void *data, unsigned long length) = 0;
  // Builds and sends the request; returns once the stream is open (the answer comes through
  // the event handlers), or throws the constant text after setting the status.
  virtual void execute() = 0;
  // New buffer (the caller frees it with qkFree) with the answer's bytes; *length (when not
  // NULL) gets their count.
  virtual unsigned char *getResponse(unsigned int *length) = 0;
  // How far the request got (QK_REQUEST_OK while running and after a whole answer).
  virtual QKRequestStatusCodes getStatus() = 0;
  // New UTF-8 copy of the status text (qkFree), or NULL.
  virtual char *getStatusString() = 0;
  // Stores observer (not owned; NULL for none).
  virtual void setObserver(QKAbstractStreamEventHandler *observer) = 0;
  // Ends the request: no event reaches it afterwards. The answer and the status stay. Safe at
  // any time and more than once.
  virtual void close() = 0;
  // New string (the caller releases it): the request's URL, or NULL when it makes no URL.
  virtual CFStringRef createURLString() = 0;
  // New URL object (the caller releases it): the request's URL, or NULL as above.
  virtual CFURLRef copyDescription() = 0;

 protected:
  QKAbstractStreamEventHandler *observer;  // not owned; null after construction
};

#endif  // QKCORE_HTTP_REQUEST_QKABSTRACTREQUEST_H_
