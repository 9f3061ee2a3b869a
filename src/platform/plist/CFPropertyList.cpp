// CFPropertyList.cpp: the XML property-list reader, and the front that hands binary lists to
// the binary reader.
//
// expat does the XML; this file turns its element events into objects with an explicit stack
// of open elements (no recursion), so nesting costs heap, not C stack, and is capped at
// kQKPlatformPropertyListMaxDepth (a document without <plist> counts as if it had one, as the
// writer always writes it). Input is fed to expat in chunks, so a stream is parsed as it is read,
// and the total is capped at kQKPlatformPropertyListMaxInputLength; every object built is charged
// against kQKPlatformPropertyListMaxObjectBytes, and memory that runs out all the same is an error
// too, never an exception through expat. DTDs may not declare entities (which closes the door on
// entity expansion bombs); expat never loads external entities. The first error stops the parser;
// every object built so far is released.

#include <expat.h>
#include <malloc.h>
#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/CFString.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/objects/Utf.h"
#include "platform/objects/cf_object.h"
#include "platform/plist/CFPropertyListInternal.h"
#include "platform/plist/CFPropertyListText.h"

namespace qk_plist {

Limits& limits() {
  static Limits l;
  return l;
}

std::string overBudgetMessage(size_t limit) {
  return "property list takes more than " + std::to_string(limit) + " bytes of memory";
}

size_t binaryBound(size_t length) {
  const size_t most = limits().maxObjectBytes;
  if (length > most / kBinaryBytesPerInputByte) return most;
  const size_t bound = std::max(kBinaryMinimumBound, length * kBinaryBytesPerInputByte);
  return std::min(bound, most);
}

namespace {

enum class Tag {
  kPlist,
  kDict,
  kArray,
  kKey,
  kString,
  kInteger,
  kReal,
  kTrue,
  kFalse,
  kData,
  kDate,
  kUnknown
};

Tag tagOf(const char* name) {
  switch (name[0]) {
    case 'a':
      if (!strcmp(name, "array")) return Tag::kArray;
      break;
    case 'd':
      if (!strcmp(name, "dict")) return Tag::kDict;
      if (!strcmp(name, "data")) return Tag::kData;
      if (!strcmp(name, "date")) return Tag::kDate;
      break;
    case 'f':
      if (!strcmp(name, "false")) return Tag::kFalse;
      break;
    case 'i':
      if (!strcmp(name, "integer")) return Tag::kInteger;
      break;
    case 'k':
      if (!strcmp(name, "key")) return Tag::kKey;
      break;
    case 'p':
      if (!strcmp(name, "plist")) return Tag::kPlist;
      break;
    case 'r':
      if (!strcmp(name, "real")) return Tag::kReal;
      break;
    case 's':
      if (!strcmp(name, "string")) return Tag::kString;
      break;
    case 't':
      if (!strcmp(name, "true")) return Tag::kTrue;
      break;
  }
  return Tag::kUnknown;
}

bool isContainer(Tag t) { return t == Tag::kDict || t == Tag::kArray || t == Tag::kPlist; }

bool isWhitespace(const char* s, int len) {
  for (int i = 0; i < len; i++) {
    char c = s[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// One open element. Frames are kept when popped so that their vectors keep their capacity
// for the next element at the same depth.
struct Frame {
  Tag tag = Tag::kUnknown;
  std::vector<CFTypeRef> keys;    // dict: keys so far (owned)
  std::vector<CFTypeRef> values;  // dict, array, plist: values so far (owned)
};

// The reader's copies of the document (expat's buffers, the collected text of an element, the
// bytes of a <data>) are wiped before their memory goes back: a document may be the decrypted
// body of a keychain or a registry, and what it held must not linger in freed memory.
void wipeBlock(void* p) {
  if (p != nullptr) explicit_bzero(p, malloc_usable_size(p));
}
void* wipingMalloc(size_t n) { return malloc(n); }
void wipingFree(void* p) {
  wipeBlock(p);
  free(p);
}
void* wipingRealloc(void* p, size_t n) {
  if (p == nullptr) return malloc(n);
  void* moved = malloc(n);  // never grown in place: the old block is wiped and freed
  if (moved == nullptr) return nullptr;
  const size_t old = malloc_usable_size(p);
  memcpy(moved, p, old < n ? old : n);
  wipingFree(p);
  return moved;
}
const XML_Memory_Handling_Suite kWipingMemory = {wipingMalloc, wipingRealloc, wipingFree};

// Wipes all of s's room, not only its current length, and empties it.
void wipeString(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

// Appends n bytes to s; when s needs more room, its old room is wiped as it goes.
void appendWiping(std::string& s, const char* bytes, size_t n) {
  if (s.size() + n > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * s.capacity(), s.size() + n));
    grown.append(s);
    wipeString(s);
    s.swap(grown);
  }
  s.append(bytes, n);
}

// Wipes a string when it goes out of scope.
struct WipedAtExit {
  std::string& s;
  ~WipedAtExit() { wipeString(s); }
};

}  // namespace

// The most one XML_Parse call is given (expat copies each piece before it parses it).
const size_t kExpatPiece = 1u << 20;

class Reader {
 public:
  explicit Reader(CFOptionFlags mutability) : mutability_(mutability) {
    parser_ = XML_ParserCreate_MM(nullptr, &kWipingMemory, nullptr);
    if (!parser_) {
      error_ = "out of memory";
      return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, onStart, onEnd);
    XML_SetCharacterDataHandler(parser_, onText);
    XML_SetEntityDeclHandler(parser_, onEntityDecl);
    XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  ~Reader() {
    for (Frame& f : frames_) clearFrame(f);
    if (result_) CFRelease(result_);
    for (auto& shared : sharedKeys_) CFRelease(shared.second);
    if (parser_) XML_ParserFree(parser_);
    wipeString(text_);
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Feeds the next chunk; isFinal on the last one (which may be empty). False once an error
  // is known.
  bool feed(const char* bytes, size_t length, bool isFinal) {
    if (!error_.empty()) return false;
    if (total_ == 0 && length == 0 && isFinal) {
      error_ = "empty input";
      return false;
    }
    total_ += length;
    if (total_ > limits().maxInputLength) {
      error_ = "property list larger than " + std::to_string(limits().maxInputLength) + " bytes";
      return false;
    }
    // expat copies what it is given into a buffer of its own: feed large chunks in pieces of
    // kExpatPiece bytes, so that buffer stays small however large the document is.
    while (length > 0 || isFinal) {
      int piece = length > kExpatPiece ? (int)kExpatPiece : (int)length;
      bool last = isFinal && (size_t)piece == length;
      if (XML_Parse(parser_, bytes, piece, last) != XML_STATUS_OK) {
        if (error_.empty()) {
          error_ = "XML error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                   XML_ErrorString(XML_GetErrorCode(parser_));
        }
        return false;
      }
      bytes += piece;
      length -= (size_t)piece;
      if (last) break;
    }
    return true;
  }

  // After the final feed: the root object (ownership passes to the caller), or NULL with the
  // error in error().
  CFPropertyListRef take() {
    if (!error_.empty()) return nullptr;
    if (!result_) {
      error_ = total_ == 0 ? "empty input" : "no property list value in the document";
      return nullptr;
    }
    CFPropertyListRef r = result_;
    result_ = nullptr;
    return r;
  }

  const std::string& error() const { return error_; }

 private:
  // Memory that runs out inside a handler becomes the parse error: no exception may unwind
  // through expat.
  template <class F>
  void guard(F f) {
    try {
      f();
    } catch (const std::bad_alloc&) {
      fail("not enough memory for the property list");
    }
  }
  static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    (void)atts;
    Reader* r = static_cast<Reader*>(data);
    r->guard([&] { r->start(name); });
  }
  static void XMLCALL onEnd(void* data, const XML_Char* name) {
    (void)name;
    Reader* r = static_cast<Reader*>(data);
    r->guard([&] { r->end(); });
  }
  static void XMLCALL onText(void* data, const XML_Char* s, int len) {
    Reader* r = static_cast<Reader*>(data);
    r->guard([&] { r->text(s, len); });
  }
  static void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
    static_cast<Reader*>(data)->fail("entity declarations are not allowed");
  }

  static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int isParameter) {
    (void)isParameter;
    static_cast<Reader*>(data)->fail(std::string("undefined entity &") + name + ";");
  }

  void fail(const std::string& message) {
    if (!error_.empty()) return;
    error_ = message + " on line " + std::to_string(XML_GetCurrentLineNumber(parser_));
    XML_StopParser(parser_, XML_FALSE);
  }

  static void clearFrame(Frame& f) {
    for (CFTypeRef k : f.keys) CFRelease(k);
    for (CFTypeRef v : f.values) CFRelease(v);
    f.keys.clear();
    f.values.clear();
  }

  void start(const char* name) {
    if (!error_.empty()) return;
    Tag tag = tagOf(name);
    if (tag == Tag::kUnknown) return fail(std::string("unknown element <") + name + ">");
    // Without <plist> the document is read as if it were there, as the writer writes it.
    if (depth_ == 0) levelOffset_ = tag == Tag::kPlist ? 0 : 1;
    if (depth_ + levelOffset_ >= (size_t)kQKPlatformPropertyListMaxDepth)
      return fail("property list nested deeper than " +
                  std::to_string(kQKPlatformPropertyListMaxDepth) + " levels");
    if (depth_ == 0) {
      if (tag == Tag::kKey) return fail("<key> outside a <dict>");
    } else {
      Frame& parent = frames_[depth_ - 1];
      if (!isContainer(parent.tag))
        return fail(std::string("element <") + name + "> inside a value element");
      if (tag == Tag::kPlist) return fail("<plist> inside another element");
      if (parent.tag == Tag::kDict) {
        bool keyPending = parent.keys.size() > parent.values.size();
        if (tag == Tag::kKey && keyPending) return fail("<key> without a value");
        if (tag != Tag::kKey && !keyPending)
          return fail(std::string("<") + name + "> in a <dict> without a <key>");
      } else if (tag == Tag::kKey) {
        return fail("<key> outside a <dict>");
      } else if (parent.tag == Tag::kPlist && !parent.values.empty()) {
        return fail("more than one value in <plist>");
      }
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].tag = tag;
    if (!isContainer(tag)) {
      text_.clear();
      collecting_ = true;
    }
  }

  void text(const char* s, int len) {
    if (!error_.empty()) return;
    if (collecting_) {
      appendWiping(text_, s, (size_t)len);
      // A string takes at least two bytes per three of its UTF-8 text: stop one that cannot
      // fit before it is built.
      if (frames_[depth_ - 1].tag == Tag::kString && !fits(chargeString(text_.size() / 3)))
        fail(overBudgetMessage());
    } else if (!isWhitespace(s, len)) {
      fail(depth_ == 0 ? "text outside the property list" : "text between elements");
    }
  }

  void end() {
    if (!error_.empty()) return;
    Frame& f = frames_[--depth_];
    collecting_ = false;
    CFTypeRef value = nullptr;
    size_t charge = chargeScalar();
    switch (f.tag) {
      case Tag::kPlist:
        if (f.values.empty()) return fail("empty <plist>");
        // <plist> is always the root (start() refuses it anywhere else).
        result_ = f.values[0];
        f.values.clear();
        return;
      case Tag::kDict:
        charge = chargeDictionary(f.keys.size());
        value = makeDict(f);
        break;
      case Tag::kArray:
        charge = chargeArray(f.values.size());
        value = makeArray(f);
        break;
      case Tag::kKey:
        value = makeKey();
        if (!value) return fail("<key> is not valid UTF-8");
        frames_[depth_ - 1].keys.push_back(value);
        if (!budget_.charge(chargeString((size_t)CFStringGetLength((CFStringRef)value))))
          return fail(overBudgetMessage());
        return;
      case Tag::kString:
        value = makeString(mutability_ == kCFPropertyListMutableContainersAndLeaves);
        if (!value) return fail("<string> is not valid UTF-8");
        charge = chargeString((size_t)CFStringGetLength((CFStringRef)value));
        break;
      case Tag::kInteger: {
        int64_t n;
        bool big = false;
        if (!parseInteger(text_.data(), text_.size(), n, &big))
          return fail(text_.find_first_not_of(" \t\r\n") == std::string::npos
                          ? "empty <integer>"
                          : "malformed or out-of-range <integer> \"" + clip(text_) + "\"");
        value =
            CFNumberCreate(nullptr, big ? kQKPlatformNumberUInt64Type : kCFNumberSInt64Type, &n);
        break;
      }
      case Tag::kReal: {
        double d;
        if (!parseReal(text_.data(), text_.size(), d))
          return fail("malformed <real> \"" + clip(text_) + "\"");
        value = CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
        break;
      }
      case Tag::kTrue:
      case Tag::kFalse:
        if (!isWhitespace(text_.data(), (int)text_.size()))
          return fail(f.tag == Tag::kTrue ? "<true> is not empty" : "<false> is not empty");
        value = f.tag == Tag::kTrue ? kCFBooleanTrue : kCFBooleanFalse;
        break;
      case Tag::kData: {
        std::string bytes;
        // base64Decode reserves all the room the bytes need, so they never move.
        if (!base64Decode(text_.data(), text_.size(), bytes)) {
          wipeString(bytes);
          return fail("malformed <data>");
        }
        if (mutability_ == kCFPropertyListMutableContainersAndLeaves) {
          CFMutableDataRef m = CFDataCreateMutable(nullptr, 0);
          CFDataAppendBytes(m, (const UInt8*)bytes.data(), (CFIndex)bytes.size());
          value = m;
        } else {
          value = CFDataCreate(nullptr, (const UInt8*)bytes.data(), (CFIndex)bytes.size());
        }
        charge = chargeData(bytes.size());
        wipeString(bytes);
        break;
      }
      case Tag::kDate: {
        double t;
        if (!parseDate(text_.data(), text_.size(), t))
          return fail("malformed <date> \"" + clip(text_) + "\"");
        value = CFDateCreate(nullptr, t);
        break;
      }
      case Tag::kUnknown:
        return fail("internal error");
    }
    if (!value) return;  // makeDict failed and reported
    if (!budget_.charge(charge)) {
      CFRelease(value);
      return fail(overBudgetMessage());
    }
    if (depth_ == 0) {
      result_ = value;
    } else {
      frames_[depth_ - 1].values.push_back(value);
    }
  }

  bool fits(size_t more) const { return budget_.used() + more <= limits().maxObjectBytes; }

  static std::string clip(const std::string& s) {
    return s.size() <= 40 ? s : s.substr(0, 40) + "...";
  }

  // Decodes the collected text straight into the string's units: one object per string, the
  // mutable ones included, and a leading U+FEFF kept (it is text here, not a byte-order mark).
  CFTypeRef makeString(bool mutableLeaf) {
    const unsigned char* p = (const unsigned char*)text_.data();
    size_t n = text_.size();
    size_t ascii = 0;
    while (ascii < n && p[ascii] < 0x80) ascii++;
    std::u16string exact;
    if (ascii == n) {
      exact.assign(p, p + n);  // ASCII: each byte is its unit
    } else {
      units_.clear();
      if (!qkplatform::utf::utf8ToUtf16(p, n, &units_, qkplatform::utf::Malformed::kRefuse))
        return nullptr;
      exact = units_;  // sized to the text, whatever the scratch holds
    }
    if (mutableLeaf) return qkcf::createMutableString(std::move(exact));
    return qkcf::createString(std::move(exact));
  }

  // Keys repeat across the dictionaries of one list (the same names in every record), so each
  // distinct short key is made once and the immutable string shared by every dictionary that
  // has it. The table is bounded: input with endless distinct keys costs what it did without.
  CFTypeRef makeKey() {
    bool shareable = text_.size() <= kMaxSharedKeyBytes;
    if (shareable) {
      auto it = sharedKeys_.find(text_);
      if (it != sharedKeys_.end()) return CFRetain(it->second);
    }
    CFTypeRef key = makeString(false);
    if (key && shareable && sharedKeys_.size() < kMaxSharedKeys) {
      sharedKeys_.emplace(text_, key);
      CFRetain(key);
    }
    return key;
  }

  CFTypeRef makeDict(Frame& f) {
    if (f.keys.size() > f.values.size()) {
      clearFrame(f);
      fail("<key> without a value");
      return nullptr;
    }
    CFTypeRef result;
    if (mutability_ == kCFPropertyListImmutable) {
      result = CFDictionaryCreate(nullptr, f.keys.data(), f.values.data(), (CFIndex)f.keys.size(),
                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    } else {
      CFMutableDictionaryRef d =
          CFDictionaryCreateMutable(nullptr, (CFIndex)f.keys.size(), &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks);
      for (size_t i = 0; i < f.keys.size(); i++) CFDictionarySetValue(d, f.keys[i], f.values[i]);
      result = d;
    }
    clearFrame(f);
    return result;
  }

  // The array takes the frame's values and their references (no second vector of them).
  CFTypeRef makeArray(Frame& f) {
    std::vector<const void*> values(std::move(f.values));
    f.values = {};
    return qkcf::createArrayTaking(std::move(values), mutability_ != kCFPropertyListImmutable);
  }

  static constexpr size_t kMaxSharedKeyBytes = 64;
  static constexpr size_t kMaxSharedKeys = 4096;

  XML_Parser parser_ = nullptr;
  CFOptionFlags mutability_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  size_t levelOffset_ = 0;  // 1 when the document has no <plist>
  Budget budget_;
  std::string text_;
  std::u16string units_;                                   // scratch for makeString
  std::unordered_map<std::string, CFTypeRef> sharedKeys_;  // text -> key (one reference each)
  bool collecting_ = false;
  CFTypeRef result_ = nullptr;
  size_t total_ = 0;
  std::string error_;
};

CFStringRef createErrorString(const std::string& message) {
  CFStringRef s = CFStringCreateWithBytes(nullptr, (const UInt8*)message.data(),
                                          (CFIndex)message.size(), kCFStringEncodingUTF8, false);
  // Input quoted in a message may end in a cut character: fall back to Latin 1, which takes
  // every byte.
  if (!s)
    s = CFStringCreateWithBytes(nullptr, (const UInt8*)message.data(), (CFIndex)message.size(),
                                kCFStringEncodingISOLatin1, false);
  return s;
}

namespace {

const char kBinaryMagic[] = "bplist00";
const size_t kBinaryMagicLength = 8;

CFPropertyListRef parseXML(ChunkSource& source, const char* head, size_t headLength, bool headIsAll,
                           CFOptionFlags mutability, std::string& error) {
  Reader reader(mutability);
  if (!reader.error().empty()) {
    error = reader.error();
    return nullptr;
  }
  bool more = reader.feed(head, headLength, headIsAll);
  while (more && !headIsAll) {
    const char* bytes = nullptr;
    size_t length = 0;
    ChunkSource::Status st = source.next(bytes, length);
    if (st == ChunkSource::kError) {
      error = source.error();
      return nullptr;
    }
    bool last = st == ChunkSource::kEnd;
    if (!reader.feed(bytes, length, last) || last) break;
  }
  CFPropertyListRef result = reader.take();
  if (!result) error = reader.error();
  return result;
}

}  // namespace

CFPropertyListRef parse(ChunkSource& source, CFOptionFlags mutability, std::string& error,
                        CFPropertyListFormat* format) {
  if (format) *format = kCFPropertyListXMLFormat_v1_0;
  // The first bytes tell the form: a binary list is read whole, XML as it comes. The first
  // chunk is looked at where the source holds it; only a source whose first chunks are shorter
  // than the magic, or a binary list that comes in several chunks, is copied.
  std::string head;  // the first chunks when copied, or all of a binary list
  WipedAtExit wipeHead{head};
  bool atEnd = false;
  try {
    const char* first = nullptr;
    size_t firstLength = 0;
    do {
      const char* bytes = nullptr;
      size_t length = 0;
      ChunkSource::Status st = source.next(bytes, length);
      if (st == ChunkSource::kError) {
        error = source.error();
        return nullptr;
      }
      atEnd = st == ChunkSource::kEnd;
      if (head.empty() && (length >= kBinaryMagicLength || atEnd)) {
        first = bytes;  // valid until the source's next chunk
        firstLength = length;
        break;
      }
      appendWiping(head, bytes, length);
      first = head.data();
      firstLength = head.size();
    } while (firstLength < kBinaryMagicLength && !atEnd);
    if (firstLength < kBinaryMagicLength || memcmp(first, kBinaryMagic, kBinaryMagicLength) != 0)
      return parseXML(source, first, firstLength, atEnd, mutability, error);
    if (atEnd && firstLength > limits().maxInputLength) {
      error = "property list larger than " + std::to_string(limits().maxInputLength) + " bytes";
      return nullptr;
    }
    if (format) *format = kCFPropertyListBinaryFormat_v1_0;
    if (atEnd) return parseBinary((const unsigned char*)first, firstLength, mutability, error);
    if (head.empty()) appendWiping(head, first, firstLength);
    while (!atEnd) {
      if (head.size() > limits().maxInputLength) break;
      const char* bytes = nullptr;
      size_t length = 0;
      ChunkSource::Status st = source.next(bytes, length);
      if (st == ChunkSource::kError) {
        error = source.error();
        return nullptr;
      }
      appendWiping(head, bytes, length);
      atEnd = st == ChunkSource::kEnd;
    }
    if (head.size() > limits().maxInputLength) {
      error = "property list larger than " + std::to_string(limits().maxInputLength) + " bytes";
      return nullptr;
    }
    return parseBinary((const unsigned char*)head.data(), head.size(), mutability, error);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the property list";
    return nullptr;
  }
}

}  // namespace qk_plist

using namespace qk_plist;

namespace {

// The whole of a data object as one chunk.
class DataSource : public ChunkSource {
 public:
  explicit DataSource(CFDataRef data) : data_(data) {}
  Status next(const char*& bytes, size_t& length) override {
    bytes = (const char*)CFDataGetBytePtr(data_);
    length = (size_t)CFDataGetLength(data_);
    return kEnd;
  }

 private:
  CFDataRef data_;
};

// An open read stream, read in chunks to its end or for a given number of bytes.
class StreamSource : public ChunkSource {
 public:
  StreamSource(CFReadStreamRef stream, CFIndex limit) : stream_(stream), limit_(limit) {}
  Status next(const char*& bytes, size_t& length) override {
    bytes = buffer_;
    length = 0;
    CFIndex want = (CFIndex)sizeof buffer_;
    if (limit_ > 0) {
      if (consumed_ >= limit_) return kEnd;
      if (limit_ - consumed_ < want) want = limit_ - consumed_;
    }
    CFIndex n = CFReadStreamRead(stream_, (UInt8*)buffer_, want);
    if (n < 0) {
      CFStreamError e = CFReadStreamGetError(stream_);
      error_ = "read error on the stream";
      if (e.domain == kCFStreamErrorDomainPOSIX && e.error != 0)
        error_ += std::string(": ") + strerror(e.error);
      return kError;
    }
    if (n == 0) return kEnd;
    consumed_ += n;
    length = (size_t)n;
    return limit_ > 0 && consumed_ >= limit_ ? kEnd : kMore;
  }
  std::string error() const override { return error_; }

 private:
  CFReadStreamRef stream_;
  CFIndex limit_;
  CFIndex consumed_ = 0;
  std::string error_;
  char buffer_[64 * 1024];
};

void setError(CFStringRef* errorString, const std::string& message) {
  if (errorString) *errorString = message.empty() ? nullptr : createErrorString(message);
}

}  // namespace

Boolean QKPlatformPropertyListErrorIsBound(CFStringRef errorString) {
  if (errorString == nullptr) return FALSE;
  const std::string text = qkcf::utf8(errorString);
  // The texts of the bounds' errors, as the reader makes them (overBudgetMessage, the length
  // and the nesting checks of both readers).
  for (const char* bound :
       {"property list larger than ", "nested deeper than ", " bytes of memory"})
    if (text.find(bound) != std::string::npos) return TRUE;
  return FALSE;
}

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef* errorString) {
  (void)allocator;
  if (!xmlData) {
    setError(errorString, "no data");
    return nullptr;
  }
  DataSource source(xmlData);
  std::string error;
  CFPropertyListRef result = parse(source, mutabilityOption, error);
  setError(errorString, result ? std::string() : error);
  return result;
}

CFPropertyListRef CFPropertyListCreateFromStream(CFAllocatorRef allocator, CFReadStreamRef stream,
                                                 CFIndex streamLength,
                                                 CFOptionFlags mutabilityOption,
                                                 CFPropertyListFormat* format,
                                                 CFStringRef* errorString) {
  (void)allocator;
  if (!stream || streamLength < 0) {
    setError(errorString, !stream ? "no stream" : "negative stream length");
    return nullptr;
  }
  StreamSource source(stream, streamLength);
  std::string error;
  CFPropertyListFormat parsedFormat = kCFPropertyListXMLFormat_v1_0;
  CFPropertyListRef result = parse(source, mutabilityOption, error, &parsedFormat);
  setError(errorString, result ? std::string() : error);
  if (result && format) *format = parsedFormat;
  return result;
}
