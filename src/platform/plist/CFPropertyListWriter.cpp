// CFPropertyListWriter.cpp: the XML property-list writer and the validity check.
//
// The tree is walked with an explicit stack (no recursion), so a deep or cyclic tree gives an
// error at kQKPlatformPropertyListMaxDepth instead of exhausting the C stack. The reader's other
// bounds hold here too: a document longer than it reads, or a tree charged more memory than
// it builds, is refused, so whatever is written can be read again. Dictionary keys are
// written in code-point order (the byte order of their UTF-8 forms). Text is escaped (& < >,
// and carriage return as a character reference) and checked against what XML 1.0 can carry.

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/CFString.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <string>
#include <vector>

#include "platform/objects/Utf.h"
#include "platform/objects/cf_object.h"
#include "platform/plist/CFPropertyListInternal.h"
#include "platform/plist/CFPropertyListText.h"

namespace qk_plist {

namespace {

// The XML declaration and the plist element carry the format and its version; readers (ours,
// and other property-list readers) need no document type declaration, so none is written.
const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n";
const char kFooter[] = "</plist>\n";

// Base64 characters per line inside <data>.
const size_t kDataLineLength = 76;

// The bytes the escaper must look at: controls, & < >, and 0xEF (the lead byte of U+FFFE and
// U+FFFF).
struct ByteTable {
  bool look[256] = {};
  constexpr ByteTable() {
    for (int c = 0; c < 0x20; c++) look[c] = true;
    look[(unsigned char)'&'] = look[(unsigned char)'<'] = look[(unsigned char)'>'] = true;
    look[0xEF] = true;
  }
  constexpr bool operator[](unsigned char c) const { return look[c]; }
};
constexpr ByteTable kNeedsLook;

struct TypeIds {
  CFTypeID string = CFStringGetTypeID();
  CFTypeID number = CFNumberGetTypeID();
  CFTypeID boolean = CFBooleanGetTypeID();
  CFTypeID data = CFDataGetTypeID();
  CFTypeID date = CFDateGetTypeID();
  CFTypeID array = CFArrayGetTypeID();
  CFTypeID dict = CFDictionaryGetTypeID();
};

const TypeIds& typeIds() {
  static const TypeIds ids;
  return ids;
}

// What the walk checks and produces.
enum class Mode {
  kWriteXML,      // build the document
  kCheckXML,      // the same checks, text discarded
  kCheckBinary,   // types and keys only
  kCheckOpenStep  // strings, data, arrays and dictionaries only
};

struct Entry {
  std::string key;  // UTF-8, unescaped
  CFTypeRef value;
};

struct Frame {
  bool isDict = false;
  std::vector<Entry> entries;    // dict, sorted
  std::vector<CFTypeRef> items;  // array
  size_t next = 0;
};

class Writer {
 public:
  Writer(Mode mode, std::string& out) : mode_(mode), out_(out) {}

  bool run(CFPropertyListRef root) {
    if (!root) return fail("no property list");
    if (mode_ == Mode::kWriteXML) out_.append(kHeader);
    if (!value(root)) return false;
    while (depth_ > 0) {
      if (out_.size() > limits().maxInputLength) return tooLong();
      Frame& f = frames_[depth_ - 1];
      if (f.isDict && f.next < f.entries.size()) {
        size_t i = f.next++;
        if (!key(f.entries[i].key)) return false;
        CFTypeRef v = frames_[depth_ - 1].entries[i].value;
        if (!value(v)) return false;
        continue;
      }
      if (!f.isDict && f.next < f.items.size()) {
        CFTypeRef v = f.items[f.next++];
        if (!value(v)) return false;
        continue;
      }
      bool isDict = f.isDict;
      f.entries.clear();
      f.items.clear();
      depth_--;
      indent();
      out_.append(isDict ? "</dict>\n" : "</array>\n");
    }
    if (mode_ == Mode::kWriteXML) out_.append(kFooter);
    if (out_.size() > limits().maxInputLength) return tooLong();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool tooLong() {
    return fail("property list larger than " + std::to_string(limits().maxInputLength) + " bytes");
  }

  bool charge(size_t n) { return budget_.charge(n) || fail(overBudgetMessage()); }

  bool fail(const std::string& message) {
    error_ = message;
    return false;
  }

  void indent() {
    if (mode_ == Mode::kWriteXML) out_.append(depth_, '\t');
  }

  bool textChecked() const { return mode_ == Mode::kWriteXML || mode_ == Mode::kCheckXML; }

  // UTF-8 of s into utf8_, converted from its units in one pass. False for text UTF-8 cannot
  // hold (an unpaired surrogate).
  bool toUTF8(CFStringRef s) {
    const std::u16string& units = qkcf::units(s);
    utf8_.clear();
    return qkplatform::utf::utf16ToUtf8(units.data(), units.size(), &utf8_,
                                        qkplatform::utf::Malformed::kRefuse);
  }

  // Appends text escaped; false for a character XML 1.0 cannot carry.
  bool escaped(const std::string& text) {
    const char* p = text.data();
    size_t n = text.size();
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
      unsigned char c = (unsigned char)p[i];
      if (!kNeedsLook[c]) continue;  // most bytes: copied as they are
      const char* rep = nullptr;
      if (c < 0x20) {
        if (c == '\r') {
          rep = "&#13;";
        } else if (c != '\t' && c != '\n') {
          return false;
        }
      } else if (c == '&') {
        rep = "&amp;";
      } else if (c == '<') {
        rep = "&lt;";
      } else if (c == '>') {
        rep = "&gt;";
      } else if (c == 0xEF && i + 2 < n && (unsigned char)p[i + 1] == 0xBF &&
                 ((unsigned char)p[i + 2] == 0xBE || (unsigned char)p[i + 2] == 0xBF)) {
        return false;  // U+FFFE, U+FFFF
      }
      if (rep) {
        if (mode_ == Mode::kWriteXML) {
          out_.append(p + start, i - start);
          out_.append(rep);
        }
        start = i + 1;
      }
    }
    if (mode_ == Mode::kWriteXML) out_.append(p + start, n - start);
    return true;
  }

  bool key(const std::string& k) {
    indent();
    out_.append("<key>");
    if (textChecked() && !escaped(k))
      return fail("dictionary key holds a character XML cannot carry");
    out_.append("</key>\n");
    return true;
  }

  bool stringValue(CFStringRef s) {
    if (!charge(chargeString((size_t)CFStringGetLength(s)))) return false;
    if (!textChecked()) return true;
    if (!toUTF8(s)) return fail("string holds an unpaired UTF-16 surrogate");
    indent();
    out_.append("<string>");
    if (!escaped(utf8_)) return fail("string holds a character XML cannot carry");
    out_.append("</string>\n");
    return true;
  }

  bool value(CFTypeRef v) {
    const TypeIds& t = typeIds();
    if (!v) return fail("NULL value in the property list");
    CFTypeID id = CFGetTypeID(v);
    if (id == t.string) return stringValue((CFStringRef)v);
    if (id == t.data) return dataValue((CFDataRef)v);
    if (id == t.array || id == t.dict) return open(v, id == t.dict);
    if (mode_ == Mode::kCheckOpenStep) return fail("type not allowed in the OpenStep format");
    if (!charge(chargeScalar())) return false;
    if (id == t.number) {
      CFNumberRef n = (CFNumberRef)v;
      indent();
      if (CFNumberIsFloatType(n)) {
        double d = 0;
        CFNumberGetValue(n, kCFNumberFloat64Type, &d);
        out_.append("<real>");
        formatReal(d, out_);
        out_.append("</real>\n");
      } else {
        int64_t i = 0;
        uint64_t u = 0;
        char buf[32];
        std::to_chars_result r;
        if (!CFNumberGetValue(n, kCFNumberSInt64Type, &i) &&
            CFNumberGetValue(n, kQKPlatformNumberUInt64Type, &u))
          r = std::to_chars(buf, buf + sizeof buf, u);  // 2^63 and above
        else
          r = std::to_chars(buf, buf + sizeof buf, i);
        out_.append("<integer>");
        out_.append(buf, (size_t)(r.ptr - buf));
        out_.append("</integer>\n");
      }
      return true;
    }
    if (id == t.boolean) {
      indent();
      out_.append(CFBooleanGetValue((CFBooleanRef)v) ? "<true/>\n" : "<false/>\n");
      return true;
    }
    if (id == t.date) {
      indent();
      out_.append("<date>");
      if (!formatDate(CFDateGetAbsoluteTime((CFDateRef)v), out_))
        return fail("date outside the years 0000 to 9999");
      out_.append("</date>\n");
      return true;
    }
    CFStringRef name = CFCopyTypeIDDescription(id);
    std::string typeName = "unknown";
    if (name) {
      if (toUTF8(name)) typeName = utf8_;
      CFRelease(name);
    }
    return fail("object of type " + typeName + " is not a property-list type");
  }

  bool dataValue(CFDataRef d) {
    if (!charge(chargeData((size_t)CFDataGetLength(d)))) return false;
    if (mode_ != Mode::kWriteXML) return true;
    indent();
    out_.append("<data>\n");
    base64Encode(CFDataGetBytePtr(d), (size_t)CFDataGetLength(d), kDataLineLength, (int)depth_,
                 out_);
    indent();
    out_.append("</data>\n");
    return true;
  }

  bool open(CFTypeRef container, bool isDict) {
    CFIndex count = isDict ? CFDictionaryGetCount((CFDictionaryRef)container)
                           : CFArrayGetCount((CFArrayRef)container);
    if (!charge(isDict ? chargeDictionary((size_t)count) : chargeArray((size_t)count)))
      return false;
    indent();
    if (count == 0) {
      out_.append(isDict ? "<dict/>\n" : "<array/>\n");
      return true;
    }
    // The reader counts <plist> and the innermost value element as levels too.
    if (depth_ + 1 > (size_t)kQKPlatformPropertyListMaxDepth - 2)
      return fail("property list nested deeper than " +
                  std::to_string(kQKPlatformPropertyListMaxDepth) + " levels");
    out_.append(isDict ? "<dict>\n" : "<array>\n");
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_];
    f.isDict = isDict;
    f.next = 0;
    if (isDict) {
      keys_.resize((size_t)count);
      values_.resize((size_t)count);
      CFDictionaryGetKeysAndValues((CFDictionaryRef)container, keys_.data(), values_.data());
      f.entries.resize((size_t)count);
      for (size_t i = 0; i < (size_t)count; i++) {
        if (!keys_[i] || CFGetTypeID(keys_[i]) != typeIds().string)
          return fail("dictionary key is not a string");
        if (!charge(chargeString((size_t)CFStringGetLength((CFStringRef)keys_[i])))) return false;
        if (!toUTF8((CFStringRef)keys_[i]))
          return fail("dictionary key holds an unpaired UTF-16 surrogate");
        f.entries[i].key.swap(utf8_);
        f.entries[i].value = values_[i];
      }
      auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
      // A tree read from a file written here is in order already: one pass tells.
      if (!std::is_sorted(f.entries.begin(), f.entries.end(), byKey))
        std::sort(f.entries.begin(), f.entries.end(), byKey);
    } else {
      f.items.resize((size_t)count);
      CFArrayGetValues((CFArrayRef)container, CFRangeMake(0, count), f.items.data());
    }
    depth_++;
    return true;
  }

  Mode mode_;
  std::string& out_;
  std::string error_;
  std::string utf8_;
  std::vector<Frame> frames_;
  std::vector<const void*> keys_, values_;
  size_t depth_ = 0;
  Budget budget_;
};

}  // namespace

bool writeXML(CFPropertyListRef plist, std::string& out, std::string& error) {
  try {
    Writer w(Mode::kWriteXML, out);
    if (w.run(plist)) return true;
    error = w.error();
  } catch (const std::bad_alloc&) {
    error = "not enough memory to write the property list";
  }
  return false;
}

bool validate(CFPropertyListRef plist, CFPropertyListFormat format, std::string& error) {
  Mode mode;
  switch (format) {
    case kCFPropertyListXMLFormat_v1_0:
      mode = Mode::kCheckXML;
      break;
    case kCFPropertyListBinaryFormat_v1_0:
      mode = Mode::kCheckBinary;
      break;
    case kCFPropertyListOpenStepFormat:
      mode = Mode::kCheckOpenStep;
      break;
    default:
      error = "unknown property-list format";
      return false;
  }
  try {
    std::string scratch;
    Writer w(mode, scratch);
    if (w.run(plist)) return true;
    error = w.error();
  } catch (const std::bad_alloc&) {
    error = "not enough memory to check the property list";
  }
  return false;
}

}  // namespace qk_plist

using namespace qk_plist;

CFDataRef QKPlatformPropertyListCreateXMLDataWithError(CFPropertyListRef propertyList,
                                                       CFStringRef* errorString) {
  std::string out, error;
  if (!writeXML(propertyList, out, error)) {
    if (errorString) *errorString = createErrorString(error);
    return nullptr;
  }
  if (errorString) *errorString = nullptr;
  return qkcf::createData(std::move(out));  // the document as written, not copied again
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList) {
  (void)allocator;
  return QKPlatformPropertyListCreateXMLDataWithError(propertyList, nullptr);
}

Boolean CFPropertyListIsValid(CFPropertyListRef propertyList, CFPropertyListFormat format) {
  std::string error;
  return validate(propertyList, format, error);
}

CFIndex CFPropertyListWriteToStream(CFPropertyListRef propertyList, CFWriteStreamRef stream,
                                    CFPropertyListFormat format, CFStringRef* errorString) {
  auto failWith = [&](const std::string& message) -> CFIndex {
    if (errorString) *errorString = createErrorString(message);
    return 0;
  };
  if (!stream) return failWith("no stream");
  if (format != kCFPropertyListXMLFormat_v1_0)
    return failWith("only the XML property-list format is written");
  std::string out, error;
  if (!writeXML(propertyList, out, error)) return failWith(error);
  size_t done = 0;
  while (done < out.size()) {
    CFIndex n =
        CFWriteStreamWrite(stream, (const UInt8*)out.data() + done, (CFIndex)(out.size() - done));
    if (n <= 0) {
      std::string why = n == 0 ? "the stream is full" : "write error on the stream";
      CFStreamError e = CFWriteStreamGetError(stream);
      if (n < 0 && e.domain == kCFStreamErrorDomainPOSIX && e.error != 0)
        why += std::string(": ") + strerror(e.error);
      return failWith(why + " after " + std::to_string(done) + " of " + std::to_string(out.size()) +
                      " bytes");
    }
    done += (size_t)n;
  }
  if (errorString) *errorString = nullptr;
  return (CFIndex)done;
}
