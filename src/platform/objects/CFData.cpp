// CFData.cpp: byte buffers.
//
// Owned bytes live in a ByteBuffer: malloc'd while small; from kMappedFrom on a mapping of its
// own, grown with mremap (page tables move, bytes are never copied) and advised to be backed by
// huge pages, so that a buffer that grows to tens of megabytes (an HTTP body) takes one page
// fault per 2 MiB instead of one per 4 KiB page. Data made by CFDataCreateWithBytesNoCopy
// points at the caller's bytes instead and frees them on destruction unless the deallocator was
// kCFAllocatorNull. Mutable data always owns its bytes. Immutable data is never written after
// creation and may be shared between threads.

#include <qkcore/platform/CFData.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/objects/cf_object.h"

namespace {

// Capacities from here on are mappings of their own, in whole huge pages.
const size_t kMappedFrom = size_t(2) << 20;

// The few vector operations CFData needs. Growth doubles the capacity.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() {
    if (mapped_)
      munmap(data_, capacity_);
    else
      std::free(data_);
  }
  UInt8* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n >= kMappedFrom) return reserveMapped(n);
    void* p = std::realloc(data_, n);
    if (p == nullptr) qkcf::fatal("CFData", "out of memory for %zu bytes", n);
    data_ = static_cast<UInt8*>(p);
    capacity_ = n;
  }
  // Room for n bytes in all, growing geometrically.
  void grow(size_t n) {
    if (n > capacity_) reserve(std::max(n, capacity_ < 64 ? size_t(64) : capacity_ * 2));
  }
  void resize(size_t n) {  // new bytes are zero
    grow(n);
    if (n > size_) std::memset(data_ + size_, 0, n - size_);
    size_ = n;
  }
  void assign(const UInt8* bytes, size_t n) {
    size_ = 0;
    append(bytes, n);
  }
  // REQUIRES: bytes do not lie inside this buffer.
  void append(const UInt8* bytes, size_t n) {
    if (n == 0) return;
    grow(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  // Replaces the range [at, at + removed) with n bytes (outside this buffer).
  void replace(size_t at, size_t removed, const UInt8* bytes, size_t n) {
    const size_t tail = size_ - at - removed;
    grow(size_ - removed + n);
    if (tail > 0) std::memmove(data_ + at + n, data_ + at + removed, tail);
    if (n > 0) std::memcpy(data_ + at, bytes, n);
    size_ = size_ - removed + n;
  }

 private:
  void reserveMapped(size_t n) {
    if (n > SIZE_MAX - kMappedFrom) qkcf::fatal("CFData", "out of memory for %zu bytes", n);
    const size_t bytes = (n + kMappedFrom - 1) / kMappedFrom * kMappedFrom;
    void* p;
    if (mapped_) {
      p = mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);  // keeps the advice
    } else {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        (void)madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it, small pages
        if (size_ > 0) std::memcpy(p, data_, size_);
        std::free(data_);
      }
    }
    if (p == MAP_FAILED) qkcf::fatal("CFData", "out of memory for %zu bytes", n);
    data_ = static_cast<UInt8*>(p);
    capacity_ = bytes;
    mapped_ = true;
  }

  UInt8* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of capacity_ bytes, not a malloc'd block
};

}  // namespace

struct __CFData final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kDataTypeID; }
  explicit __CFData(bool is_mutable) : Object(qkcf::kDataTypeID), is_mutable(is_mutable) {}
  ~__CFData() override {
    if (external != nullptr && free_external) std::free(const_cast<UInt8*>(external));
  }

  const UInt8* bytes() const {
    static const UInt8 kEmpty[1] = {0};
    if (external != nullptr) return external;
    return owned.empty() ? kEmpty : owned.data();
  }
  size_t size() const { return external != nullptr ? external_length : owned.size(); }

  bool equal(const Object& other) const override {
    const __CFData& o = static_cast<const __CFData&>(other);
    return size() == o.size() && std::memcmp(bytes(), o.bytes(), size()) == 0;
  }
  CFHashCode hash() const override {
    // The first 80 bytes and the length: enough to spread keys, cheap for large blobs.
    size_t n = size() < 80 ? size() : 80;
    return qkcf::hashCombine(qkcf::hashBytes(bytes(), n), size());
  }
  CFStringRef copyDescription() const override {
    std::string d = descriptionHead();
    char buf[64];
    std::snprintf(buf, sizeof buf, " [%zu bytes]>{<", size());
    d += buf;
    const size_t shown = size() < 64 ? size() : 64;
    for (size_t k = 0; k < shown; ++k) {
      if (k > 0 && k % 4 == 0) d += ' ';
      std::snprintf(buf, sizeof buf, "%02x", bytes()[k]);
      d += buf;
    }
    if (shown < size()) d += " ...";
    d += ">}";
    return qkcf::createString(d);
  }

  const bool is_mutable;
  ByteBuffer owned;
  const UInt8* external = nullptr;  // caller's bytes (NoCopy), or NULL
  size_t external_length = 0;
  bool free_external = false;
  std::string adopted;  // bytes handed over by qkcf::createData (external points into them)
};

namespace {

using Data = __CFData;

Data* data_arg(CFTypeRef d, const char* fn) { return qkcf::cast<Data>(d, fn); }

Data* mutable_arg(CFTypeRef d, const char* fn) {
  Data* m = qkcf::cast<Data>(d, fn);
  if (!m->is_mutable) qkcf::fatal(fn, "attempt to mutate immutable data %p", d);
  return m;
}

void check_buffer(const void* p, CFIndex n, const char* fn) {
  if (n < 0 || (p == nullptr && n > 0)) qkcf::fatal(fn, "bad buffer (%p, %ld)", p, n);
}

void check_range(const Data* d, CFRange r, const char* fn) {
  CFIndex len = static_cast<CFIndex>(d->size());
  if (r.location < 0 || r.length < 0 || r.location > len || r.length > len - r.location)
    qkcf::fatal(fn, "range {%ld, %ld} out of bounds (length %ld)", r.location, r.length, len);
}

}  // namespace

namespace qkcf {

CFDataRef createData(std::string&& bytes) {
  Data* d = new Data(false);
  d->adopted = std::move(bytes);
  if (!d->adopted.empty()) {
    d->external = reinterpret_cast<const UInt8*>(d->adopted.data());
    d->external_length = d->adopted.size();
  }
  return qkcf::toRef<CFDataRef>(d);
}

}  // namespace qkcf

extern "C" {

CFTypeID CFDataGetTypeID(void) { return qkcf::kDataTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  check_buffer(bytes, length, "CFDataCreate");
  Data* d = new Data(false);
  if (length > 0) d->owned.assign(bytes, static_cast<size_t>(length));
  return qkcf::toRef<CFDataRef>(d);
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
  check_buffer(bytes, length, "CFDataCreateWithBytesNoCopy");
  Data* d = new Data(false);
  if (bytes != nullptr) {
    d->external = bytes;
    d->external_length = static_cast<size_t>(length);
    d->free_external = bytesDeallocator != kCFAllocatorNull;
  }
  return qkcf::toRef<CFDataRef>(d);
}

CFDataRef CFDataCreateCopy(CFAllocatorRef alloc, CFDataRef theData) {
  const Data* s = data_arg(theData, "CFDataCreateCopy");
  if (!s->is_mutable) {
    s->retain();
    return theData;
  }
  return CFDataCreate(alloc, s->bytes(), static_cast<CFIndex>(s->size()));
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
  Data* d = new Data(true);
  if (capacity > 0 && capacity < (1L << 24)) d->owned.reserve(static_cast<size_t>(capacity));
  return qkcf::toRef<CFMutableDataRef>(d);
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef theData) {
  const Data* s = data_arg(theData, "CFDataCreateMutableCopy");
  Data* d = new Data(true);
  d->owned.assign(s->bytes(), s->size());
  return qkcf::toRef<CFMutableDataRef>(d);
}

CFIndex CFDataGetLength(CFDataRef theData) {
  return static_cast<CFIndex>(data_arg(theData, "CFDataGetLength")->size());
}

const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  return data_arg(theData, "CFDataGetBytePtr")->bytes();
}

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData) {
  return const_cast<UInt8*>(mutable_arg(theData, "CFDataGetMutableBytePtr")->bytes());
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer) {
  const Data* d = data_arg(theData, "CFDataGetBytes");
  check_range(d, range, "CFDataGetBytes");
  if (range.length > 0)
    std::memcpy(buffer, d->bytes() + range.location, static_cast<size_t>(range.length));
}

void CFDataSetLength(CFMutableDataRef theData, CFIndex length) {
  Data* d = mutable_arg(theData, "CFDataSetLength");
  if (length < 0) qkcf::fatal("CFDataSetLength", "negative length %ld", length);
  d->owned.resize(static_cast<size_t>(length));
}

void CFDataIncreaseLength(CFMutableDataRef theData, CFIndex extraLength) {
  Data* d = mutable_arg(theData, "CFDataIncreaseLength");
  if (extraLength < 0) qkcf::fatal("CFDataIncreaseLength", "negative length %ld", extraLength);
  d->owned.resize(d->owned.size() + static_cast<size_t>(extraLength));
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length) {
  Data* d = mutable_arg(theData, "CFDataAppendBytes");
  check_buffer(bytes, length, "CFDataAppendBytes");
  if (length == 0) return;
  // bytes may point into the data itself: then copy them before the buffer can move.
  const UInt8* begin = d->owned.data();
  if (begin != nullptr && bytes >= begin && bytes < begin + d->owned.capacity()) {
    std::vector<UInt8> copy(bytes, bytes + length);
    d->owned.append(copy.data(), copy.size());
    return;
  }
  d->owned.append(bytes, static_cast<size_t>(length));
}

void CFDataReplaceBytes(CFMutableDataRef theData, CFRange range, const UInt8* newBytes,
                        CFIndex newLength) {
  Data* d = mutable_arg(theData, "CFDataReplaceBytes");
  check_range(d, range, "CFDataReplaceBytes");
  check_buffer(newBytes, newLength, "CFDataReplaceBytes");
  std::vector<UInt8> copy;  // newBytes may point into the data itself
  if (newLength > 0) copy.assign(newBytes, newBytes + newLength);
  d->owned.replace(static_cast<size_t>(range.location), static_cast<size_t>(range.length),
                   copy.data(), copy.size());
}

void CFDataDeleteBytes(CFMutableDataRef theData, CFRange range) {
  Data* d = mutable_arg(theData, "CFDataDeleteBytes");
  check_range(d, range, "CFDataDeleteBytes");
  d->owned.replace(static_cast<size_t>(range.location), static_cast<size_t>(range.length), nullptr,
                   0);
}

}  // extern "C"
