// CFPropertyListBinary.cpp: the reader of binary property lists ("bplist00").
//
// Layout: the 8-byte magic, the objects, a table of object offsets, and a 32-byte trailer (the
// sizes of an offset and of an object reference, the number of objects, the top object and
// where the offset table starts; big-endian). Each object starts with a marker byte: its type
// in the high nibble, a size or count in the low one (15: an integer object with the count
// follows).
//
// Nothing in the input is trusted: the trailer's sizes and counts are checked against the
// length, every offset must point into the object area, every object must end before the
// offset table, and every reference must name an object. The tree is built with an explicit
// stack (no recursion), nested no deeper than the XML reader allows, and a container that
// refers to itself or to a container it sits in is refused, so a cycle cannot hang the reader.
// A reference used twice gives the same object twice when that object is immutable (numbers,
// booleans, dates and UIDs always; strings and data unless mutable leaves were asked for;
// containers when everything is immutable); a mutable object is built again for every use, as
// XML would give it. Every object built is charged against a memory bound that grows with the
// input (binaryBound: 256 bytes per input byte, at least 16 MiB), so a small file that names
// one container from many places is refused long before it takes much memory. Integers of 16 bytes
// are taken when their value fits 64 bits (2^63 ... 2^64-1 as unsigned numbers). Every valid value
// is read, also what the XML writer cannot carry (text with U+0000 or other characters XML refuses,
// dates outside the years 0-9999, and UIDs, the object references of keyed archives, read as
// CFKeyedArchiverUID objects): a caller that saves such a tree as XML gets the writer's refusal
// then, and the file it read stays.

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFString.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/plist/CFPropertyListInternal.h"

namespace qk_plist {

namespace {

const size_t kHeaderLength = 8;
const size_t kTrailerLength = 32;

uint64_t readBigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// One open container: its references and the objects built for them so far.
struct Frame {
  uint64_t object;  // its index (for the cycle check)
  bool isDict;
  uint64_t count;                       // entries (dict) or values (array)
  size_t refs;                          // offset of its first reference
  uint64_t next = 0;                    // references consumed: keys first, then values, for a dict
  std::vector<CFTypeRef> keys, values;  // owned
};

class BinaryReader {
 public:
  BinaryReader(const unsigned char* bytes, size_t length, CFOptionFlags mutability)
      : p_(bytes), n_(length), mutability_(mutability), budget_(binaryBound(length)) {}

  ~BinaryReader() {
    for (Frame& f : stack_) clear(f);
    for (CFTypeRef o : shared_)
      if (o) CFRelease(o);
  }
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  CFPropertyListRef run() {
    if (!readTrailer()) return nullptr;
    CFTypeRef root = nullptr;
    if (!build(topObject_, &root)) return nullptr;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      uint64_t total = f.isDict ? 2 * f.count : f.count;
      if (f.next < total) {
        uint64_t ref = readBigEndian(p_ + f.refs + f.next * refSize_, refSize_);
        bool isKey = f.isDict && f.next < f.count;
        f.next++;
        if (ref >= numObjects_) return fail("object reference out of range");
        CFTypeRef child = nullptr;
        size_t before = stack_.size();
        if (!build(ref, &child)) return nullptr;
        if (stack_.size() > before) continue;  // a container was opened; its value comes later
        if (!place(child, isKey)) return nullptr;
        continue;
      }
      CFTypeRef done = finish(stack_.back());
      keep(stack_.back().object, done);
      clear(stack_.back());
      stack_.pop_back();
      if (stack_.empty()) {
        root = done;
        break;
      }
      Frame& parent = stack_.back();
      bool isKey = parent.isDict && parent.next <= parent.count;
      if (!place(done, isKey)) return nullptr;
    }
    return root;
  }

  const std::string& error() const { return error_; }

 private:
  std::nullptr_t fail(const std::string& message) {
    if (error_.empty()) error_ = "binary property list: " + message;
    return nullptr;
  }

  static void clear(Frame& f) {
    for (CFTypeRef k : f.keys) CFRelease(k);
    for (CFTypeRef v : f.values) CFRelease(v);
    f.keys.clear();
    f.values.clear();
  }

  // The object already built for index, with one more reference, when it may be shared.
  CFTypeRef sharedObject(uint64_t index) const {
    if (shared_.empty() || shared_[(size_t)index] == nullptr) return nullptr;
    return CFRetain(shared_[(size_t)index]);
  }

  // Keeps obj (one more reference) as the object of index when its kind may be shared.
  void keep(uint64_t index, CFTypeRef obj) {
    CFTypeID id = CFGetTypeID(obj);
    bool containers = mutability_ == kCFPropertyListImmutable;
    bool leaves = !mutableLeaves();
    bool shareable = (id == CFStringGetTypeID() || id == CFDataGetTypeID())        ? leaves
                     : (id == CFArrayGetTypeID() || id == CFDictionaryGetTypeID()) ? containers
                                                                                   : true;
    if (!shareable) return;
    if (shared_.empty()) shared_.assign((size_t)numObjects_, nullptr);
    if (shared_[(size_t)index] == nullptr) shared_[(size_t)index] = CFRetain(obj);
  }

  bool readTrailer() {
    if (n_ < kHeaderLength + 1 + kTrailerLength) return fail("too short"), false;
    const unsigned char* t = p_ + n_ - kTrailerLength;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = readBigEndian(t + 8, 8);
    topObject_ = readBigEndian(t + 16, 8);
    uint64_t tableOffset = readBigEndian(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return fail("bad offset or reference size"), false;
    size_t tableEnd = n_ - kTrailerLength;
    if (numObjects_ == 0 || topObject_ >= numObjects_) return fail("bad object count"), false;
    if (tableOffset < kHeaderLength + 1 || tableOffset > tableEnd)
      return fail("offset table outside the file"), false;
    if (numObjects_ > (tableEnd - tableOffset) / offsetSize_)
      return fail("offset table does not fit the file"), false;
    tableOffset_ = (size_t)tableOffset;
    return true;
  }

  // The offset of object index, checked to lie in the object area.
  bool offsetOf(uint64_t index, size_t* out) {
    uint64_t off = readBigEndian(p_ + tableOffset_ + index * offsetSize_, offsetSize_);
    if (off < kHeaderLength || off >= tableOffset_)
      return fail("object offset out of range"), false;
    *out = (size_t)off;
    return true;
  }

  // True when `need` bytes from `at` end within the object area.
  bool within(size_t at, uint64_t need) const {
    return at <= tableOffset_ && need <= tableOffset_ - at;
  }

  // The count of the object at `at` (marker's low nibble, or the integer that follows) and the
  // offset of its content.
  bool countOf(size_t at, uint64_t* count, size_t* content) {
    unsigned low = p_[at] & 0x0F;
    if (low != 0x0F) {
      *count = low;
      *content = at + 1;
      return true;
    }
    if (!within(at + 1, 1) || (p_[at + 1] & 0xF0) != 0x10) return fail("bad count"), false;
    unsigned size = 1u << (p_[at + 1] & 0x0F);
    if (size > 8 || !within(at + 2, size)) return fail("bad count"), false;
    *count = readBigEndian(p_ + at + 2, size);
    if (size == 8 && (*count >> 63) != 0) return fail("bad count"), false;
    *content = at + 2 + size;
    return true;
  }

  bool mutableLeaves() const { return mutability_ == kCFPropertyListMutableContainersAndLeaves; }

  bool charge(size_t n) {
    return budget_.charge(n) || (fail(overBudgetMessage(budget_.limit())), false);
  }

  // Builds object `index`: a leaf or empty container into *out, or pushes a frame for a
  // non-empty container (then *out stays NULL and the frame finishes later).
  bool build(uint64_t index, CFTypeRef* out) {
    *out = shared_.empty() ? nullptr : sharedObject(index);
    if (*out) return true;
    if (!buildNew(index, out)) return false;
    if (*out) keep(index, *out);  // a leaf or an empty container; a full one when finished
    return true;
  }

  bool buildNew(uint64_t index, CFTypeRef* out) {
    *out = nullptr;
    size_t at;
    if (!offsetOf(index, &at)) return false;
    unsigned marker = p_[at];
    unsigned type = marker >> 4, low = marker & 0x0F;
    switch (type) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          if (!charge(chargeScalar())) return false;
          *out = marker == 0x09 ? kCFBooleanTrue : kCFBooleanFalse;
          return true;
        }
        return fail("null and fill objects are not property-list values"), false;
      case 0x1:
        return integer(at, low, out);
      case 0x2:
      case 0x3: {
        if ((type == 0x2 && low != 2 && low != 3) || (type == 0x3 && marker != 0x33))
          return fail("bad real or date"), false;
        size_t size = 1u << low;
        if (!within(at + 1, size)) return fail("object runs past its area"), false;
        uint64_t bits = readBigEndian(p_ + at + 1, size);
        double d;
        if (size == 4) {
          uint32_t b32 = (uint32_t)bits;
          float f;
          memcpy(&f, &b32, 4);
          d = f;
        } else {
          memcpy(&d, &bits, 8);
        }
        if (!charge(chargeScalar())) return false;
        *out = type == 0x3 ? (CFTypeRef)CFDateCreate(nullptr, d)
                           : (CFTypeRef)CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
        return true;
      }
      case 0x4: {
        uint64_t count;
        size_t content;
        if (!countOf(at, &count, &content)) return false;
        if (!within(content, count)) return fail("data runs past its area"), false;
        if (!charge(chargeData((size_t)count))) return false;
        if (mutableLeaves()) {
          CFMutableDataRef m = CFDataCreateMutable(nullptr, 0);
          CFDataAppendBytes(m, p_ + content, (CFIndex)count);
          *out = m;
        } else {
          *out = CFDataCreate(nullptr, p_ + content, (CFIndex)count);
        }
        return true;
      }
      case 0x5:
      case 0x6:
        return string(at, type == 0x6, out);
      case 0x8: {
        // A UID: low + 1 bytes, big-endian, unsigned.
        if (low > 7) return fail("UID wider than 8 bytes"), false;
        if (!within(at + 1, low + 1)) return fail("object runs past its area"), false;
        if (!charge(chargeScalar())) return false;
        *out = createKeyedArchiverUID(readBigEndian(p_ + at + 1, low + 1));
        return true;
      }
      case 0xA:
      case 0xD:
        return container(index, at, type == 0xD, out);
      default:
        return fail("unknown object type " + std::to_string(type)), false;
    }
  }

  bool integer(size_t at, unsigned low, CFTypeRef* out) {
    if (low > 4) return fail("integer wider than 16 bytes"), false;
    size_t size = 1u << low;
    if (!within(at + 1, size)) return fail("object runs past its area"), false;
    const unsigned char* q = p_ + at + 1;
    int64_t v;
    CFNumberType t = kCFNumberSInt64Type;
    if (size == 16) {
      uint64_t high = readBigEndian(q, 8), lowBits = readBigEndian(q + 8, 8);
      if (high == 0) {
        v = (int64_t)lowBits;
        if (v < 0) t = kQKPlatformNumberUInt64Type;  // 2^63 ... 2^64-1
      } else if (high == ~(uint64_t)0 && (lowBits >> 63) != 0) {
        v = (int64_t)lowBits;  // a negative value in 16 bytes
      } else {
        return fail("integer beyond 64 bits"), false;
      }
    } else {
      v = (int64_t)readBigEndian(q, size);  // 1, 2 and 4 bytes are unsigned; 8 signed
    }
    if (!charge(chargeScalar())) return false;
    *out = CFNumberCreate(nullptr, t, &v);
    return true;
  }

  bool string(size_t at, bool utf16, CFTypeRef* out) {
    uint64_t count;
    size_t content;
    if (!countOf(at, &count, &content)) return false;
    if (count > tableOffset_ || !within(content, utf16 ? count * 2 : count))
      return fail("string runs past its area"), false;
    if (!charge(chargeString((size_t)count))) return false;
    CFStringRef s;
    if (utf16) {
      std::vector<UniChar> units((size_t)count);
      for (size_t i = 0; i < count; i++)
        units[i] = (UniChar)((p_[content + 2 * i] << 8) | p_[content + 2 * i + 1]);
      s = CFStringCreateWithCharacters(nullptr, units.data(), (CFIndex)count);
    } else {
      for (size_t i = 0; i < count; i++)
        if (p_[content + i] >= 0x80) return fail("ASCII string holds a byte above 127"), false;
      s = CFStringCreateWithBytes(nullptr, p_ + content, (CFIndex)count, kCFStringEncodingASCII,
                                  false);
    }
    if (!s) return fail("string cannot be made"), false;
    if (mutableLeaves()) {
      CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, s);
      CFRelease(s);
      *out = m;
    } else {
      *out = s;
    }
    return true;
  }

  bool container(uint64_t index, size_t at, bool isDict, CFTypeRef* out) {
    uint64_t count;
    size_t content;
    if (!countOf(at, &count, &content)) return false;
    uint64_t refs = isDict ? 2 * count : count;
    if (count > tableOffset_ || refs > (tableOffset_ - content) / refSize_ ||
        !within(content, refs * refSize_))
      return fail("container runs past its area"), false;
    if (!charge(isDict ? chargeDictionary((size_t)count) : chargeArray((size_t)count)))
      return false;
    for (const Frame& f : stack_)
      if (f.object == index) return fail("a container refers to itself"), false;
    if (count == 0) {
      Frame empty{index, isDict, 0, content, 0, {}, {}};
      *out = finish(empty);
      return true;
    }
    // The reader of XML counts <plist> and the innermost value as levels too.
    if (stack_.size() + 1 > (size_t)kQKPlatformPropertyListMaxDepth - 2)
      return fail("nested deeper than " + std::to_string(kQKPlatformPropertyListMaxDepth) +
                  " levels"),
             false;
    stack_.push_back(Frame{index, isDict, count, content, 0, {}, {}});
    return true;
  }

  // Stores a finished child in the innermost open container.
  bool place(CFTypeRef child, bool isKey) {
    Frame& f = stack_.back();
    if (isKey) {
      f.keys.push_back(child);
      if (CFGetTypeID(child) != CFStringGetTypeID())
        return fail("dictionary key is not a string"), false;
    } else {
      f.values.push_back(child);
    }
    return true;
  }

  CFTypeRef finish(Frame& f) {
    bool mutableContainers = mutability_ != kCFPropertyListImmutable;
    if (f.isDict) {
      CFMutableDictionaryRef d = CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      for (size_t i = 0; i < f.keys.size() && i < f.values.size(); i++)
        CFDictionarySetValue(d, f.keys[i], f.values[i]);
      if (mutableContainers) return d;
      CFDictionaryRef c = CFDictionaryCreateCopy(nullptr, d);
      CFRelease(d);
      return c;
    }
    if (mutableContainers) {
      CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (CFTypeRef v : f.values) CFArrayAppendValue(a, v);
      return a;
    }
    return CFArrayCreate(nullptr, f.values.data(), (CFIndex)f.values.size(),
                         &kCFTypeArrayCallBacks);
  }

  const unsigned char* p_;
  size_t n_;
  CFOptionFlags mutability_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  uint64_t numObjects_ = 0, topObject_ = 0;
  size_t tableOffset_ = 0;
  std::vector<Frame> stack_;
  std::vector<CFTypeRef> shared_;  // per object index: the shareable object built, or NULL
  Budget budget_;
  std::string error_;
};

}  // namespace

CFPropertyListRef parseBinary(const unsigned char* bytes, size_t length, CFOptionFlags mutability,
                              std::string& error) {
  BinaryReader reader(bytes, length, mutability);
  CFPropertyListRef root = reader.run();
  if (!root) error = reader.error();
  return root;
}

}  // namespace qk_plist
