// CFHTTPMessage.h: HTTP messages of the platform layer: requests (method, URL, version, header
// fields in the order they were first set, body) and responses (status code, status line,
// version, header fields), as CFHTTPStream.h sends and receives them.
//
// Header field names compare without regard to ASCII case; setting a field that exists
// replaces its value where it stands, so the order of first setting is the order of sending.
// Text that would change the shape of the message on the wire is refused: a method must be an
// HTTP token, a field name a token, and a field value may hold no CR, LF or NUL (such a
// request is not made, such a field is not set). The body's length is the library's to state:
// when the stream sends a request, a Content-Length field goes out with the body's own length
// (where the field stands), Transfer-Encoding is never sent, and a request without a body
// sends neither, so no field can make the peer read part of a body as another request.
//
// Ownership follows the create rule (Create/Copy: the caller releases). Threads: a message is
// mutable and is used by one thread at a time; CFRetain/CFRelease work from any thread.
#ifndef QKCORE_PLATFORM_CFHTTPMESSAGE_H_
#define QKCORE_PLATFORM_CFHTTPMESSAGE_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef struct __CFHTTPMessage* CFHTTPMessageRef;

// The version strings "HTTP/1.0" and "HTTP/1.1".
QK_EXPORT extern const CFStringRef kCFHTTPVersion1_0;
QK_EXPORT extern const CFStringRef kCFHTTPVersion1_1;

// New request for method ("GET", "POST", any token) on url with httpVersion (kCFHTTPVersion1_0
// or kCFHTTPVersion1_1), without header fields or body. NULL when an argument is NULL, the
// method is not a token, or the version is neither of the two.
QK_EXPORT CFHTTPMessageRef CFHTTPMessageCreateRequest(CFAllocatorRef alloc,
                                                      CFStringRef requestMethod, CFURLRef url,
                                                      CFStringRef httpVersion);
// New response with statusCode (100 to 999), the status text (may be NULL) and httpVersion.
// NULL for a code out of range or a version that is not one of the two.
QK_EXPORT CFHTTPMessageRef CFHTTPMessageCreateResponse(CFAllocatorRef alloc, CFIndex statusCode,
                                                       CFStringRef statusDescription,
                                                       CFStringRef httpVersion);

QK_EXPORT Boolean CFHTTPMessageIsRequest(CFHTTPMessageRef message);
// Requests: a new string holding the method (NULL for a response).
QK_EXPORT CFStringRef CFHTTPMessageCopyRequestMethod(CFHTTPMessageRef request);
// Responses: the status code (0 for a request) and a new string holding the status line
// ("HTTP/1.1 404 Not Found"; NULL for a request).
QK_EXPORT CFIndex CFHTTPMessageGetResponseStatusCode(CFHTTPMessageRef response);
QK_EXPORT CFStringRef CFHTTPMessageCopyResponseStatusLine(CFHTTPMessageRef response);

// Sets header field headerField to value (NULL removes the field). A field that exists keeps
// its place and takes the new value. Nothing happens for a NULL field, a name that is not a
// token, or a value holding CR, LF or NUL.
QK_EXPORT void CFHTTPMessageSetHeaderField(CFHTTPMessageRef message, CFStringRef headerField,
                                           CFStringRef value);
// New string: the value of headerField, or NULL when the message has no such field.
QK_EXPORT CFStringRef CFHTTPMessageCopyHeaderFieldValue(CFHTTPMessageRef message,
                                                        CFStringRef headerField);
// New dictionary of every field name (as first set) to its value.
QK_EXPORT CFDictionaryRef CFHTTPMessageCopyAllHeaderFields(CFHTTPMessageRef message);

// Sets the body to a copy of bodyData's bytes (NULL: no body).
QK_EXPORT void CFHTTPMessageSetBody(CFHTTPMessageRef message, CFDataRef bodyData);
// New data holding the body, or NULL when the message has none.
QK_EXPORT CFDataRef CFHTTPMessageCopyBody(CFHTTPMessageRef message);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFHTTPMESSAGE_H_
