// cf_http.h: the C++ object behind CFHTTPMessageRef (private to src/platform/), so that the
// HTTP read stream can take its copy of a request.
//
// Threads: a message is used by one thread at a time; the count is atomic.
#ifndef QKCORE_SRC_PLATFORM_CF_HTTP_H_
#define QKCORE_SRC_PLATFORM_CF_HTTP_H_

#include <qkcore/platform/CFHTTPMessage.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/objects/cf_object.h"

namespace qkhttp {

class Message final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFHTTPMessage");
    return id;
  }
  Message() : Object(staticTypeID()) {}
  ~Message() override;

  bool isRequest = true;
  std::string method;             // requests: a token
  CFURLRef url = nullptr;         // requests (retained)
  std::string version;            // "HTTP/1.0" or "HTTP/1.1"
  CFIndex statusCode = 0;         // responses
  std::string statusDescription;  // responses: the text after the code
  // Field names as first set, and values, in the order of first setting (UTF-8).
  std::vector<std::pair<std::string, std::string>> headers;
  CFDataRef body = nullptr;  // immutable copy, or NULL

  // The index of a field (ASCII case ignored), or -1.
  long find(const std::string& name) const;
  // Sets, replaces in place, or (value NULL) removes a field; false when the name is not a
  // token or the value holds CR, LF or NUL.
  bool setField(const std::string& name, const std::string* value);
  // setField for each pair in order, in time linear in their number (an answer may bring tens
  // of thousands): a repeated name replaces the earlier value in place, refused pairs are left
  // out.
  void setFields(const std::vector<std::pair<std::string, std::string>>& fields);
};

// True when text is a non-empty HTTP token (the characters of methods and field names).
bool isToken(const std::string& text);
// True for "HTTP/1.0" and "HTTP/1.1".
bool isVersion(const std::string& version);

}  // namespace qkhttp

#endif  // QKCORE_SRC_PLATFORM_CF_HTTP_H_
