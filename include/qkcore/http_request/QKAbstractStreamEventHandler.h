// QKAbstractStreamEventHandler.h: the interface of an object that handles the five events of
// a read stream (open completed, has bytes available, can accept bytes, error occurred, end
// encountered). QKAbstractRequest and QKHttpRequest derive from it; a derived request type may
// also hand its events on to another handler (its observer).
//
// Ownership: the interface owns nothing and is owned by no stream. Whoever registers a handler
// for a stream's events keeps it alive while events may come and takes it off the stream before
// it goes (QKHttpRequest registers itself in execute() and takes itself off in close(), which
// its destructor calls). A request stores its observer without owning it: the observer outlives
// the request, or is replaced first.
// Threads: the handlers run on the thread whose run loop serves the stream (for a request, the
// thread that called execute()), one event at a time, while that thread runs its run loop. A
// handler may close the stream it handles (QKHttpRequest's error and end handlers do).
// Errors: the handlers return nothing; a handler records a failure in its own state
// (QKHttpRequest: status QK_REQUEST_READ_FAILED and its text). A handler must not throw: the run
// loop catches nothing, so the exception would leave through the caller's CFRunLoopRunInMode.
#ifndef QKCORE_HTTP_REQUEST_QKABSTRACTSTREAMEVENTHANDLER_H_
#define QKCORE_HTTP_REQUEST_QKABSTRACTSTREAMEVENTHANDLER_H_

#include <qkcore/qkcore_export.h>

class QK_EXPORT QKAbstractStreamEventHandler {
 public:
  virtual ~QKAbstractStreamEventHandler();
  // The stream is open.
  virtual void handleOpenCompleted() = 0;
  // Bytes can be read without blocking.
  virtual void handleHasBytesAvailable() = 0;
  // Bytes can be written without blocking (never for a read stream; the interface keeps it).
  virtual void handleCanAcceptBytes() = 0;
  // The stream failed (CFReadStreamGetError says how).
  virtual void handleErrorOccurred() = 0;
  // The stream read its last byte.
  virtual void handleEndEncountered() = 0;
};

#endif  // QKCORE_HTTP_REQUEST_QKABSTRACTSTREAMEVENTHANDLER_H_
