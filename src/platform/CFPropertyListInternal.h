// CFPropertyListInternal.h: what the property-list reader, the writer and their stream
// front-ends share inside the platform layer. Nothing here is public; every function is safe
// on any thread for trees that no other thread changes meanwhile.

#ifndef QKCORE_SRC_PLATFORM_CFPROPERTYLISTINTERNAL_H_
#define QKCORE_SRC_PLATFORM_CFPROPERTYLISTINTERNAL_H_

#include <qkcore/platform/CFPropertyList.h>

#include <string>

namespace qk_plist {

// Where the reader gets its bytes: a data object (one chunk) or a read stream (many).
class ChunkSource {
 public:
  enum Status { kMore, kEnd, kError };
  virtual ~ChunkSource() = default;
  // The next chunk in bytes/length (valid until the next call). kEnd: this chunk (possibly
  // empty) is the last; kError: reading failed, see error().
  virtual Status next(const char*& bytes, size_t& length) = 0;
  virtual std::string error() const { return "read error"; }
};

// Parses one property list from source. The root (caller owns it), or NULL with error set.
CFPropertyListRef parse(ChunkSource& source, CFOptionFlags mutability, std::string& error);

// Appends the XML document for plist to out. False, with the reason in error, when the tree
// cannot be written (out then holds a partial document).
bool writeXML(CFPropertyListRef plist, std::string& out, std::string& error);

// Checks what writeXML would check, for format, without building text.
bool validate(CFPropertyListRef plist, CFPropertyListFormat format, std::string& error);

// A new string holding message (UTF-8, or Latin 1 when it does not decode).
CFStringRef createErrorString(const std::string& message);

}  // namespace qk_plist

#endif  // QKCORE_SRC_PLATFORM_CFPROPERTYLISTINTERNAL_H_
