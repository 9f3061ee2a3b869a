// QKAbstractRequest.h: the interface of a request that runs on a read stream's events: data
// to send, execution, the answer's bytes, a status code and text, an observer, closing, and
// the request's URL.
//
// Threads: a request belongs to the thread that executes it (see QKHttpRequest.h).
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

  virtual void setData(const void *data, unsigned long length) = 0;
  virtual void execute() = 0;
  // New buffer (the caller frees it with qkFree) with the answer's bytes; *length (when not
  // NULL) gets their count.
  virtual unsigned char *getResponse(unsigned int *length) = 0;
  virtual QKRequestStatusCodes getStatus() = 0;
  // New UTF-8 copy of the status text (qkFree), or NULL.
  virtual char *getStatusString() = 0;
  virtual void setObserver(QKAbstractStreamEventHandler *observer) = 0;
  virtual void close() = 0;
  // New string (the caller releases it): the request's URL.
  virtual CFStringRef createURLString() = 0;
  // New URL object (the caller releases it): the request's URL.
  virtual CFURLRef copyDescription() = 0;

 protected:
  QKAbstractStreamEventHandler *observer;  // not owned; null after construction
};

#endif  // QKCORE_HTTP_REQUEST_QKABSTRACTREQUEST_H_
