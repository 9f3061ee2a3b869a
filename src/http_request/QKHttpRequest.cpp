// QKHttpRequest.cpp: one HTTP/1.1 request on the caller's run loop (QKHttpRequest.h), and the
// constructors of its abstract bases.
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/http_request/QKHttpRequest.h>
#include <qkcore/platform/CFHTTPStream.h>
#include <qkcore/platform/CFRunLoop.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cf_helpers/qk_report.h"

namespace {

const char kBadBaseURL[] = "Incorrect base url address";
const char kCreateFailed[] = "Creating the request failed";
const char kStreamFailed[] = "Creating the stream failed.";
const char kClientFailed[] = "Setting the stream's client failed";
const char kOpenFailed[] = "Open the stream failed";
const char kReadFailed[] = "Error reading from the stream";
const char kTimedOut[] = "No answer within the time limit";
const CFIndex kReadSize = 2048;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// text with every "%" that does not start a "%XX" escape written as "%25", and (for data,
// where it is never a fragment) every "#" as "%23"; escapes already there stay as they are.
std::string normalizeEscapes(const char *text, size_t n, bool escapeHash) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '%' && !(i + 2 < n && isHex(text[i + 1]) && isHex(text[i + 2])))
      out += "%25";
    else if (c == '#' && escapeHash)
      out += "%23";
    else
      out += c;
  }
  return out;
}

CFStringRef createUTF8String(const std::string &text) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

}  // namespace

QKAbstractStreamEventHandler::~QKAbstractStreamEventHandler() = default;

QKAbstractRequest::QKAbstractRequest() : observer(nullptr) {}
// The observer pointer is shared with the source object, since no destructor here frees it.
QKAbstractRequest::QKAbstractRequest(const QKAbstractRequest &other)
    : QKAbstractStreamEventHandler(other), observer(other.observer) {}
QKAbstractRequest::~QKAbstractRequest() = default;

// ---- Construction ----

QKHttpRequest::QKHttpRequest() : status(QK_REQUEST_OK) { coreInit(); }

QKHttpRequest::QKHttpRequest(const char *host_, const void *method_) : status(QK_REQUEST_OK) {
  coreInit();
  host = copyStr(host_);
  // Goes through the setter, which releases the old method, so coreInit() has to null the field
  // first.
  setMethod(method_);
}

QKHttpRequest::QKHttpRequest(const char *host_, const char *method_) : status(QK_REQUEST_OK) {
  coreInit();
  host = copyStr(host_);
  setMethod(method_);
}

QKHttpRequest::QKHttpRequest(const QKHttpRequest &other)
    : QKAbstractRequest(other), status(QK_REQUEST_OK) {
  coreInit();
  QK_RAISE("Not supported");
}

QKHttpRequest &QKHttpRequest::operator=(const QKHttpRequest &) { QK_RAISE("Not supported"); }

// close() runs first because the stream's client context holds a bare pointer to this object;
// detaching it stops later events from reaching freed memory.
QKHttpRequest::~QKHttpRequest() {
  close();
  qkFree(host);
  qkFree(path);
  if (method) CFRelease(method);
  if (data) CFRelease(data);
  if (statusStr) CFRelease(statusStr);
  if (message) CFRelease(message);
  if (stream) CFRelease(stream);
  if (response) CFRelease(response);
}

void QKHttpRequest::coreInit() {
  host = nullptr;
  path = nullptr;
  method = nullptr;
  message = nullptr;
  stream = nullptr;
  data = nullptr;
  response = nullptr;
  statusStr = nullptr;
}

// ---- Properties ----

char *QKHttpRequest::updateTextProperty(char *old, const char *value) {
  qkFree(old);
  size_t n = strlen(value);
  char *copy = static_cast<char *>(qkMalloc(static_cast<uint32_t>(n + 1)));
  memcpy(copy, value, n);
  return copy;
}

void QKHttpRequest::setHost(const char *value) { host = updateTextProperty(host, value); }
void QKHttpRequest::setPath(const char *value) { path = updateTextProperty(path, value); }
char *QKHttpRequest::getHost() { return copyStr(host); }
char *QKHttpRequest::getPath() { return copyStr(path); }

// The new value is retained before the old one is released, so passing the method already held
// cannot destroy it in between. Null clears the method, after which execute() fails with
// QK_REQUEST_CREATE_FAILED.
void QKHttpRequest::setMethod(const void *value) {
  if (value) CFRetain(value);
  if (method) CFRelease(method);
  method = static_cast<CFStringRef>(value);
}

void QKHttpRequest::setMethod(const char *value) {
  CFStringRef m = CFStringCreateWithCString(nullptr, value, kCFStringEncodingUTF8);
  setMethod(static_cast<const void *>(m));
  if (m) CFRelease(m);
}

CFStringRef QKHttpRequest::getMethod() { return method; }

// The bytes are copied, so the caller may reuse its buffer as soon as this returns.
void QKHttpRequest::setData(const void *bytes, unsigned long length) {
  CFDataRef copy =
      CFDataCreate(nullptr, static_cast<const UInt8 *>(bytes), static_cast<CFIndex>(length));
  if (data) CFRelease(data);
  data = copy;
}

CFDataRef QKHttpRequest::getData() { return data; }

void QKHttpRequest::setObserver(QKAbstractStreamEventHandler *value) { observer = value; }

// ---- Results ----

unsigned char *QKHttpRequest::getResponse(unsigned int *length) {
  if (length) *length = 0;
  if (!response) return nullptr;
  CFIndex n = CFDataGetLength(response);
  if (n >= static_cast<CFIndex>(QK_RESPONSE_TOO_LARGE)) {  // no 32-bit count holds it
    if (length) *length = QK_RESPONSE_TOO_LARGE;
    return nullptr;
  }
  unsigned char *copy = static_cast<unsigned char *>(qkMalloc(static_cast<uint32_t>(n + 1)));
  memcpy(copy, CFDataGetBytePtr(response), static_cast<size_t>(n));
  if (length) *length = static_cast<unsigned int>(n);
  return copy;
}

// Hands out the live buffer, not a copy: it grows as bytes arrive and is released when the next
// run's stream opens, so a caller keeping it longer must retain it.
CFMutableDataRef QKHttpRequest::getResponse() { return response; }
QKRequestStatusCodes QKHttpRequest::getStatus() { return status; }
void QKHttpRequest::setStatus(QKRequestStatusCodes value) { status = value; }
CFStringRef QKHttpRequest::getStatusStringRef() { return statusStr; }

char *QKHttpRequest::getStatusString() {
  CFStringRef text = getStatusStringRef();
  return text ? getUTF8Str(text) : nullptr;
}

void QKHttpRequest::copyStatusStr(const char *text) {
  if (statusStr) CFRelease(statusStr);
  statusStr = text ? getCFStrFromBytes(text) : nullptr;
}

// ---- URL ----

CFURLRef QKHttpRequest::makeRequestURLRef() {
  if (!host) {
    status = QK_REQUEST_BAD_BASE_URL;
    copyStatusStr(kBadBaseURL);
    QK_RAISE(kBadBaseURL);
  }
  CFStringRef hostText = createUTF8String(normalizeEscapes(host, strlen(host), false));
  if (!hostText) return nullptr;  // not UTF-8: no URL
  CFStringRef base;
  if (CFStringHasPrefix(hostText, CFSTR("http://")) ||
      CFStringHasPrefix(hostText, CFSTR("https://")))
    base = static_cast<CFStringRef>(CFRetain(hostText));
  else
    base = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@%@"), CFSTR("http://"), hostText);
  CFRelease(hostText);

  // The path and the data keep their own "%XX" escapes; a stray "%" and (in the data) "#" are
  // escaped, so that what the caller wrote is what the server reads.
  bool ok = true;
  CFStringRef tail = nullptr;
  if (path) {
    tail = createUTF8String(normalizeEscapes(path, strlen(path), false));
    ok = tail != nullptr;
  }
  if (ok && data && method && CFEqual(method, CFSTR("GET"))) {
    CFStringRef query =
        createUTF8String(normalizeEscapes(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                                          static_cast<size_t>(CFDataGetLength(data)), true));
    ok = query != nullptr;
    if (ok) {
      CFStringRef t = tail ? CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@?%@"), tail, query)
                           : CFStringCreateWithFormat(nullptr, nullptr, CFSTR("?%@"), query);
      if (tail) CFRelease(tail);
      CFRelease(query);
      tail = t;
    }
  }
  CFURLRef url = nullptr;
  if (ok) {
    CFStringRef textRef =
        tail ? CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@/%@"), base, tail)
             : static_cast<CFStringRef>(CFRetain(base));
    CFStringRef escaped = CFURLCreateStringByAddingPercentEscapes(nullptr, textRef, CFSTR("%"),
                                                                  nullptr, kCFStringEncodingUTF8);
    if (escaped) {
      url = CFURLCreateWithString(nullptr, escaped, nullptr);
      CFRelease(escaped);
    }
    CFRelease(textRef);
  }
  if (tail) CFRelease(tail);
  CFRelease(base);
  return url;
}

CFStringRef QKHttpRequest::createURLString() {
  CFURLRef url = makeRequestURLRef();
  if (!url) return nullptr;
  // The string belongs to the URL, so it is retained before the URL is released; the caller owns
  // the result.
  CFStringRef s = static_cast<CFStringRef>(CFRetain(CFURLGetString(url)));
  CFRelease(url);
  return s;
}

CFURLRef QKHttpRequest::copyDescription() { return makeRequestURLRef(); }

// ---- Running ----

void QKHttpRequest::execute(const char *path_, const void *bytes, unsigned long length) {
  // A null path keeps the one set earlier, whereas the data is replaced on every call.
  if (path_) setPath(path_);
  setData(bytes, length);
  execute();
}

void QKHttpRequest::execute() {
  close();  // a request still running would otherwise keep its stream and its events
  CFURLRef url = makeRequestURLRef();
  message =
      url && method ? CFHTTPMessageCreateRequest(nullptr, method, url, kCFHTTPVersion1_1) : nullptr;
  if (url) CFRelease(url);
  // Reached with a null message when either the URL or the method is missing. Past this block both
  // are known to exist, which the CFEqual on method below relies on.
  if (!message) {
    status = QK_REQUEST_CREATE_FAILED;
    copyStatusStr(kCreateFailed);
    QK_RAISE(kCreateFailed);
  }
  CFHTTPMessageSetHeaderField(message, CFSTR("User-Agent"), CFSTR("Generic/1.0 (Mac_PowerPC)"));
  CFHTTPMessageSetHeaderField(message, CFSTR("Accept"), CFSTR("text/html"));
  if (CFEqual(method, CFSTR("POST")))
    CFHTTPMessageSetHeaderField(message, CFSTR("Content-Type"),
                                CFSTR("application/x-www-form-urlencoded"));
  if (data) {
    CFHTTPMessageSetBody(message, data);
    // The length as a decimal number; %ld keeps lengths past 2^31 right.
    CFStringRef lenStr = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%ld"),
                                                  static_cast<long>(CFDataGetLength(data)));
    QK_ASSERT(lenStr != NULL);
    CFHTTPMessageSetHeaderField(message, CFSTR("Content-Length"), lenStr);
    CFRelease(lenStr);
  }

  stream = CFReadStreamCreateForHTTPRequest(nullptr, message);
  if (!stream) {
    close();
    status = QK_REQUEST_STREAM_CREATE_FAILED;
    copyStatusStr(kStreamFailed);
    QK_RAISE(kStreamFailed);
  }
  // No retain callback is given, so the stream does not keep this object alive.
  CFStreamClientContext ctx = {0, this, nullptr, nullptr, nullptr};
  // The mask 0x1F is 1 + 2 + 4 + 8 + 16, the five event types that the callback dispatches.
  if (!CFReadStreamSetClient(stream, 0x1F, &QKHttpRequest::readStreamClientCallBack, &ctx)) {
    close();
    status = QK_REQUEST_SET_CLIENT_FAILED;
    copyStatusStr(kClientFailed);
    QK_RAISE(kClientFailed);
  }
  // Scheduled before opening so the open event has a run loop to arrive on. That loop must then
  // run in a common mode for the request to progress.
  CFReadStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
  if (!CFReadStreamOpen(stream)) {
    close();
    status = QK_REQUEST_OPEN_FAILED;
    copyStatusStr(kOpenFailed);
    QK_RAISE(kOpenFailed);
  }
  status = QK_REQUEST_OK;
  copyStatusStr("OK");
}

QKRequestStatusCodes QKHttpRequest::executeAndWait(double seconds) {
  execute();
  const double end = CFAbsoluteTimeGetCurrent() + seconds;
  while (stream) {
    double left = end - CFAbsoluteTimeGetCurrent();
    if (left <= 0) {
      close();
      status = QK_REQUEST_TIMED_OUT;
      copyStatusStr(kTimedOut);
      break;
    }
    // A loop without a source in the mode returns at once: then wait a little between tries.
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, left, true) == kCFRunLoopRunFinished)
      usleep(1000);
  }
  return status;
}

// May be called repeatedly, as both pointers are nulled. Response and status are left alone so
// results outlive the stream. Unscheduling uses the current run loop, so this must run on the
// thread that called execute().
void QKHttpRequest::close() {
  if (message) {
    CFRelease(message);
    message = nullptr;
  }
  if (stream) {
    CFReadStreamSetClient(stream, 0, nullptr, nullptr);
    CFReadStreamUnscheduleFromRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopCommonModes);
    CFReadStreamClose(stream);
    CFRelease(stream);
    stream = nullptr;
  }
}

// ---- Events ----

void QKHttpRequest::readStreamClientCallBack(CFReadStreamRef, CFStreamEventType eventType,
                                             void *info) {
  QKHttpRequest *request = static_cast<QKHttpRequest *>(info);
  switch (eventType) {
    case kCFStreamEventOpenCompleted:
      request->handleOpenCompleted();
      break;
    case kCFStreamEventHasBytesAvailable:
      request->handleHasBytesAvailable();
      break;
    case kCFStreamEventCanAcceptBytes:
      request->handleCanAcceptBytes();
      break;
    case kCFStreamEventErrorOccurred:
      request->handleErrorOccurred();
      break;
    case kCFStreamEventEndEncountered:
      request->handleEndEncountered();
      break;
    default:
      break;
  }
}

// The previous body is dropped only here, so it stays readable until a new stream has actually
// opened.
void QKHttpRequest::handleOpenCompleted() {
  if (response) {
    CFRelease(response);
    response = nullptr;
  }
}

// Reads once per event, at most 2048 bytes; the stream signals again while more remains. A
// 5000-byte body therefore needs at least three events, for example 2048, 2048 and 904.
void QKHttpRequest::handleHasBytesAvailable() {
  if (!stream) return;
  UInt8 buffer[kReadSize];
  CFIndex n = CFReadStreamRead(stream, buffer, kReadSize);
  if (n < 0) {
    handleErrorOccurred();
    return;
  }
  // Zero means the end of the stream; closing is left to the end event.
  if (n == 0) return;
  if (!response) response = CFDataCreateMutable(nullptr, 0);
  CFDataAppendBytes(response, buffer, n);
}

void QKHttpRequest::handleCanAcceptBytes() {}

void QKHttpRequest::handleErrorOccurred() {
  if (stream) (void)CFReadStreamGetError(stream);
  close();
  status = QK_REQUEST_READ_FAILED;
  copyStatusStr(kReadFailed);
}

// The status stays as execute() left it, so a finished request still reports OK.
void QKHttpRequest::handleEndEncountered() { close(); }
