// CFHTTPMessage.cpp: HTTP request and response messages (CFHTTPMessage.h).
#include <qkcore/platform/CFHTTPMessage.h>
#include <string.h>

#include <string>

#include "platform/net/cf_http.h"

namespace qkhttp {

// The message owns one reference to each: url is retained when a request is created, body is the
// copy made in CFHTTPMessageSetBody. Both may be null, which CFRelease does not accept.
Message::~Message() {
  if (url) CFRelease(url);
  if (body) CFRelease(body);
}

namespace {

// Folds ASCII letters only, so the result does not depend on the locale. It must fold exactly as
// sameNoCase does, or setFields and find would disagree on which names are equal.
std::string lowerCase(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool sameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

CFStringRef copyText(const std::string& text) { return qkcf::createString(text); }

// A field value may not break the field's line: no CR, LF or NUL.
bool isFieldValue(const std::string& value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

bool isVersion(const std::string& v) { return v == "HTTP/1.0" || v == "HTTP/1.1"; }

bool isToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // strchr also matches the terminator of its string, so a NUL byte needs the second test to be
    // refused.
    if (!strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

// Returns the index of the first field with this name in any letter case, or -1.
long Message::find(const std::string& name) const {
  for (size_t i = 0; i < headers.size(); ++i)
    if (sameNoCase(headers[i].first, name)) return static_cast<long>(i);
  return -1;
}

// A null value removes the field, and removing an absent one still counts as success. Replacing
// keeps the field's position and the spelling of its name; false means the name or value was
// refused and nothing changed.
bool Message::setField(const std::string& name, const std::string* value) {
  if (!isToken(name)) return false;
  if (value && !isFieldValue(*value)) return false;
  long at = find(name);
  if (!value) {
    if (at >= 0) headers.erase(headers.begin() + at);
  } else if (at >= 0) {
    headers[static_cast<size_t>(at)].second = *value;
  } else {
    headers.emplace_back(name, *value);
  }
  return true;
}

// Gives the result of calling setField for each pair, but looks names up in a map instead of
// scanning headers each time. Invalid pairs are skipped without stopping the rest.
void Message::setFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::unordered_map<std::string, size_t> at;  // lower-case name -> index in headers
  // emplace keeps the first index of a repeated name, the same field that find would pick.
  for (size_t i = 0; i < headers.size(); ++i) at.emplace(lowerCase(headers[i].first), i);
  for (const auto& f : fields) {
    if (!isToken(f.first) || !isFieldValue(f.second)) continue;
    // headers.size() is the index the field gets if it is appended below; for a known name emplace
    // changes nothing and yields the old index. With no headers yet, "X-A: 1" then "x-a: 2" leaves
    // one field, "X-A: 2".
    auto found = at.emplace(lowerCase(f.first), headers.size());
    if (found.second)
      headers.push_back(f);
    else
      headers[found.first->second].second = f.second;
  }
}

}  // namespace qkhttp

using qkhttp::Message;

const CFStringRef kCFHTTPVersion1_0 = qkcf::constantString("HTTP/1.0");
const CFStringRef kCFHTTPVersion1_1 = qkcf::constantString("HTTP/1.1");

CFHTTPMessageRef CFHTTPMessageCreateRequest(CFAllocatorRef, CFStringRef requestMethod, CFURLRef url,
                                            CFStringRef httpVersion) {
  if (!requestMethod || !url || !httpVersion) return nullptr;
  std::string method = qkcf::utf8(requestMethod), version = qkcf::utf8(httpVersion);
  // The token check keeps blanks and line breaks out of the method, which would otherwise split
  // the request line.
  if (!qkhttp::isToken(method) || !qkhttp::isVersion(version)) return nullptr;
  Message* m = new Message();
  m->method = method;
  m->version = version;
  m->url = static_cast<CFURLRef>(CFRetain(url));
  return qkcf::toRef<CFHTTPMessageRef>(m);
}

CFHTTPMessageRef CFHTTPMessageCreateResponse(CFAllocatorRef, CFIndex statusCode,
                                             CFStringRef statusDescription,
                                             CFStringRef httpVersion) {
  // Only three-digit codes are accepted; the description is optional and stays empty when null.
  if (statusCode < 100 || statusCode > 999 || !httpVersion) return nullptr;
  std::string version = qkcf::utf8(httpVersion);
  if (!qkhttp::isVersion(version)) return nullptr;
  Message* m = new Message();
  m->isRequest = false;
  m->version = version;
  m->statusCode = statusCode;
  if (statusDescription) m->statusDescription = qkcf::utf8(statusDescription);
  return qkcf::toRef<CFHTTPMessageRef>(m);
}

Boolean CFHTTPMessageIsRequest(CFHTTPMessageRef message) {
  return qkcf::cast<Message>(message, __func__)->isRequest;
}

CFStringRef CFHTTPMessageCopyRequestMethod(CFHTTPMessageRef request) {
  Message* m = qkcf::cast<Message>(request, __func__);
  return m->isRequest ? qkhttp::copyText(m->method) : nullptr;
}

CFIndex CFHTTPMessageGetResponseStatusCode(CFHTTPMessageRef response) {
  return qkcf::cast<Message>(response, __func__)->statusCode;
}

CFStringRef CFHTTPMessageCopyResponseStatusLine(CFHTTPMessageRef response) {
  Message* m = qkcf::cast<Message>(response, __func__);
  if (m->isRequest) return nullptr;
  std::string line = m->version + " " + std::to_string(m->statusCode);
  // Without a description no trailing blank is added: "HTTP/1.1 404", not "HTTP/1.1 404 ".
  if (!m->statusDescription.empty()) line += " " + m->statusDescription;
  return qkhttp::copyText(line);
}

void CFHTTPMessageSetHeaderField(CFHTTPMessageRef message, CFStringRef headerField,
                                 CFStringRef value) {
  Message* m = qkcf::cast<Message>(message, __func__);
  if (!headerField) return;
  std::string v = value ? qkcf::utf8(value) : std::string();
  // A null value removes the field, while an empty string stores an empty one. setField's result
  // is dropped, so a refused name or value leaves the message as it was, with no sign to the
  // caller.
  m->setField(qkcf::utf8(headerField), value ? &v : nullptr);
}

CFStringRef CFHTTPMessageCopyHeaderFieldValue(CFHTTPMessageRef message, CFStringRef headerField) {
  Message* m = qkcf::cast<Message>(message, __func__);
  if (!headerField) return nullptr;
  long at = m->find(qkcf::utf8(headerField));
  return at < 0 ? nullptr : qkhttp::copyText(m->headers[static_cast<size_t>(at)].second);
}

CFDictionaryRef CFHTTPMessageCopyAllHeaderFields(CFHTTPMessageRef message) {
  Message* m = qkcf::cast<Message>(message, __func__);
  // The caller owns this snapshot; later changes to the message do not reach it. Keys keep the
  // spelling stored in the message.
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  for (const auto& h : m->headers) {
    CFStringRef k = qkhttp::copyText(h.first), v = qkhttp::copyText(h.second);
    if (k && v) CFDictionarySetValue(d, k, v);
    // The dictionary retained both strings, so the references from copyText are given back here.
    if (k) CFRelease(k);
    if (v) CFRelease(v);
  }
  return d;
}

void CFHTTPMessageSetBody(CFHTTPMessageRef message, CFDataRef bodyData) {
  Message* m = qkcf::cast<Message>(message, __func__);
  // Copied before the old body is released, since the caller may pass the very data the message
  // holds. Null clears the body.
  CFDataRef copy = bodyData ? CFDataCreateCopy(nullptr, bodyData) : nullptr;
  if (m->body) CFRelease(m->body);
  m->body = copy;
}

CFDataRef CFHTTPMessageCopyBody(CFHTTPMessageRef message) {
  Message* m = qkcf::cast<Message>(message, __func__);
  // The added reference keeps the data alive for the caller after the body is replaced or the
  // message goes.
  return m->body ? static_cast<CFDataRef>(CFRetain(m->body)) : nullptr;
}
