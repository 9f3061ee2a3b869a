// QKAbstractStreamEventHandler.h: the interface of an object that handles the five events of
// a read stream (open completed, has bytes available, can accept bytes, error occurred, end
// encountered). QKAbstractRequest and QKHttpRequest derive from it; a derived request type may
// also hand its events on to another handler (its observer).
//
// Threads: the handlers run on the thread whose run loop serves the stream.
#ifndef QKCORE_HTTP_REQUEST_QKABSTRACTSTREAMEVENTHANDLER_H_
#define QKCORE_HTTP_REQUEST_QKABSTRACTSTREAMEVENTHANDLER_H_

#include <qkcore/qkcore_export.h>

class QK_EXPORT QKAbstractStreamEventHandler {
 public:
  virtual ~QKAbstractStreamEventHandler();
  virtual void handleOpenCompleted() = 0;
  virtual void handleHasBytesAvailable() = 0;
  virtual void handleCanAcceptBytes() = 0;
  virtual void handleErrorOccurred() = 0;
  virtual void handleEndEncountered() = 0;
};

#endif  // QKCORE_HTTP_REQUEST_QKABSTRACTSTREAMEVENTHANDLER_H_
