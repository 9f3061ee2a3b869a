// ModuleFile.cpp: the information section of a kernel module file (module_file.h).
//
// Divisions: byte sources (a plain file read by offset; a compressed file decompressed from its
// start into a buffer that grows only as far as a read needs); the three decoders; the ELF
// reader that finds ".modinfo".
#include <errno.h>
#include <lzma.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>

#include "platform/fs/qk_system_file.h"
#include "platform/system/module_file.h"

namespace qk_modfile {
namespace {

const char kTruncated[] = "truncated";
const char kTooLarge[] = "more than 128 MiB when decompressed";

// ---- Byte sources ----

class Bytes {
 public:
  virtual ~Bytes() = default;
  // Copies n bytes at offset into out. "" or why not.
  virtual std::string read(uint64_t offset, uint64_t n, std::string &out) = 0;
};

class PlainBytes final : public Bytes {
 public:
  PlainBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  std::string read(uint64_t offset, uint64_t n, std::string &out) override {
    if (offset > size_ || n > size_ - offset) return kTruncated;
    out.resize((size_t)n);
    uint64_t done = 0;
    while (done < n) {
      ssize_t got = pread(fd_, &out[(size_t)done], (size_t)(n - done), (off_t)(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return strerror(errno);
      if (got == 0) return kTruncated;  // shrank while read
      done += (uint64_t)got;
    }
    return "";
  }

 private:
  int fd_;
  uint64_t size_;
};

// A decoder turns the file's bytes, read from its descriptor as needed, into decompressed
// bytes appended to a buffer.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Appends some decompressed bytes to out (at most room). "" when it did (or the data ended:
  // then ended() is true), else why not.
  virtual std::string more(std::string &out, size_t room) = 0;
  bool ended() const { return ended_; }

 protected:
  explicit Decoder(int fd) : fd_(fd) {}
  // Refills the input buffer when it is empty. False at the file's end; a read error is
  // reported through err.
  bool fill(std::string &err) {
    if (inPos_ < inLen_) return true;
    if (eof_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, in_, sizeof in_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = strerror(errno);
        return false;
      }
      inPos_ = 0;
      inLen_ = (size_t)n;
      eof_ = n == 0;
      return n > 0;
    }
  }
  int fd_;
  unsigned char in_[65536];
  size_t inPos_ = 0, inLen_ = 0;
  bool eof_ = false;
  bool ended_ = false;
};

class XzDecoder final : public Decoder {
 public:
  explicit XzDecoder(int fd) : Decoder(fd) {
    // Kernel modules use a 1 MiB dictionary; 80 MiB admits the largest preset xz has.
    ok_ = lzma_stream_decoder(&s_, 80u << 20, LZMA_CONCATENATED) == LZMA_OK;
  }
  ~XzDecoder() override { lzma_end(&s_); }
  std::string more(std::string &out, size_t room) override {
    if (!ok_) return "cannot start an xz decoder";
    std::string err;
    bool haveInput = fill(err);
    if (!err.empty()) return err;
    s_.next_in = in_ + inPos_;
    s_.avail_in = inLen_ - inPos_;
    unsigned char buf[65536];
    s_.next_out = buf;
    s_.avail_out = room < sizeof buf ? room : sizeof buf;
    lzma_ret r = lzma_code(&s_, haveInput ? LZMA_RUN : LZMA_FINISH);
    inPos_ = inLen_ - s_.avail_in;
    out.append((const char *)buf, (size_t)(s_.next_out - buf));
    if (r == LZMA_STREAM_END) {
      ended_ = true;
      return "";
    }
    if (r == LZMA_OK) return "";
    if (r == LZMA_BUF_ERROR) return kTruncated;
    if (r == LZMA_MEMLIMIT_ERROR) return "xz data that needs more than 80 MiB to decompress";
    return "damaged xz data";
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_;
};

class GzipDecoder final : public Decoder {
 public:
  explicit GzipDecoder(int fd) : Decoder(fd) {
    memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  std::string more(std::string &out, size_t room) override {
    if (!ok_) return "cannot start a gzip decoder";
    std::string err;
    if (!fill(err)) return err.empty() ? kTruncated : err;
    unsigned char buf[65536];
    z_.next_in = in_ + inPos_;
    z_.avail_in = (uInt)(inLen_ - inPos_);
    z_.next_out = buf;
    z_.avail_out = (uInt)(room < sizeof buf ? room : sizeof buf);
    int r = inflate(&z_, Z_NO_FLUSH);
    inPos_ = inLen_ - z_.avail_in;
    out.append((const char *)buf, (size_t)(z_.next_out - buf));
    if (r == Z_STREAM_END) {
      // Members may follow one another, as gzip writes them.
      std::string ignored;
      if (!fill(ignored)) {
        ended_ = true;
        return "";
      }
      return inflateReset(&z_) == Z_OK ? "" : "damaged gzip data";
    }
    if (r == Z_OK || r == Z_BUF_ERROR) return "";
    return "damaged gzip data";
  }

 private:
  z_stream z_;
  bool ok_;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(int fd) : Decoder(fd), d_(ZSTD_createDStream()) {
    // A window of at most 32 MiB (level 19 uses 8 MiB).
    if (d_ != nullptr) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 25);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  std::string more(std::string &out, size_t room) override {
    if (d_ == nullptr) return "cannot start a zstd decoder";
    std::string err;
    if (!fill(err)) {
      if (!err.empty()) return err;
      if (lastHint_ == 0) ended_ = true;
      return ended_ ? "" : kTruncated;
    }
    unsigned char buf[65536];
    ZSTD_inBuffer in = {in_ + inPos_, inLen_ - inPos_, 0};
    ZSTD_outBuffer o = {buf, room < sizeof buf ? room : sizeof buf, 0};
    size_t r = ZSTD_decompressStream(d_, &o, &in);
    inPos_ += in.pos;
    out.append((const char *)buf, o.pos);
    if (ZSTD_isError(r)) return "damaged zstd data";
    lastHint_ = r;  // 0: a frame has ended
    return "";
  }

 private:
  ZSTD_DStream *d_;
  size_t lastHint_ = 1;
};

class InflatedBytes final : public Bytes {
 public:
  explicit InflatedBytes(std::unique_ptr<Decoder> d) : d_(std::move(d)) {}
  std::string read(uint64_t offset, uint64_t n, std::string &out) override {
    if (offset > kMaxModuleBytes || n > kMaxModuleBytes - offset) return kTooLarge;
    const uint64_t end = offset + n;
    while (data_.size() < end && !d_->ended()) {
      size_t before = data_.size();
      std::string err = d_->more(data_, (size_t)(end - data_.size()));
      if (!err.empty()) return err;
      if (data_.size() == before && !d_->ended() && ++idle_ > 1000000) return kTruncated;
    }
    if (data_.size() < end) return kTruncated;
    out.assign(data_, (size_t)offset, (size_t)n);
    return "";
  }

 private:
  std::unique_ptr<Decoder> d_;
  std::string data_;  // the decompressed bytes from the start, as far as reads have needed
  unsigned idle_ = 0;
};

// ---- The ELF reader ----

struct Elf {
  bool is64 = false;
  bool big = false;
  uint64_t word(const std::string &b, size_t at, size_t size) const {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) {
      unsigned char c = (unsigned char)b[at + (big ? i : size - 1 - i)];
      v = v << 8 | c;
    }
    return v;
  }
  uint64_t addr(const std::string &b, size_t at) const { return word(b, at, is64 ? 8 : 4); }
};

struct Section {
  uint32_t name = 0, type = 0;
  uint64_t offset = 0, size = 0;
  uint32_t link = 0;
};

Section sectionAt(const Elf &e, const std::string &table, size_t at) {
  Section s;
  s.name = (uint32_t)e.word(table, at, 4);
  s.type = (uint32_t)e.word(table, at + 4, 4);
  if (e.is64) {
    s.offset = e.word(table, at + 24, 8);
    s.size = e.word(table, at + 32, 8);
    s.link = (uint32_t)e.word(table, at + 40, 4);
  } else {
    s.offset = e.word(table, at + 16, 4);
    s.size = e.word(table, at + 20, 4);
    s.link = (uint32_t)e.word(table, at + 24, 4);
  }
  return s;
}

const uint32_t kNoBits = 8;  // SHT_NOBITS

std::string readElfInfo(Bytes &bytes, Fields &fields) {
  std::string h;
  std::string err = bytes.read(0, 16, h);
  if (err == kTruncated) return "not an ELF object (too short)";
  if (!err.empty()) return err;
  if (memcmp(h.data(),
             "\x7f"
             "ELF",
             4) != 0)
    return "not an ELF object";
  Elf e;
  if ((h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2)) return "damaged ELF header";
  e.is64 = h[4] == 2;
  e.big = h[5] == 2;
  const size_t headerSize = e.is64 ? 64 : 52, entryMin = e.is64 ? 64 : 40;
  err = bytes.read(0, headerSize, h);
  if (!err.empty()) return err;
  const uint64_t shoff = e.addr(h, e.is64 ? 40 : 32);
  const size_t at = e.is64 ? 58 : 46;  // e_shentsize, then e_shnum, e_shstrndx
  const uint64_t entsize = e.word(h, at, 2);
  uint64_t count = e.word(h, at + 2, 2);
  uint64_t strndx = e.word(h, at + 4, 2);
  if (shoff == 0) return "no section table";
  if (entsize < entryMin) return "damaged ELF header";
  std::string first;
  if (count == 0 || strndx == 0xffff) {  // the real figures are in section 0
    err = bytes.read(shoff, entsize, first);
    if (!err.empty()) return err;
    Section s0 = sectionAt(e, first, 0);
    if (count == 0) count = s0.size;
    if (strndx == 0xffff) strndx = s0.link;
  }
  if (count == 0 || count > (16u << 20) / entsize) return "damaged section table";
  if (strndx >= count) return "damaged ELF header";
  std::string table;
  err = bytes.read(shoff, count * entsize, table);
  if (!err.empty()) return err;
  Section names = sectionAt(e, table, (size_t)(strndx * entsize));
  if (names.type == kNoBits || names.size > (16u << 20)) return "damaged section-name table";
  std::string strtab;
  err = bytes.read(names.offset, names.size, strtab);
  if (!err.empty()) return err;
  static const char kName[] = ".modinfo";
  for (uint64_t i = 0; i < count; ++i) {
    Section s = sectionAt(e, table, (size_t)(i * entsize));
    if (s.name >= strtab.size() || strtab.compare(s.name, sizeof kName, kName, sizeof kName) != 0)
      continue;
    if (s.type == kNoBits) return "an empty .modinfo section";
    if (s.size > kMaxInfoBytes) return "a .modinfo section of more than 4 MiB";
    std::string info;
    err = bytes.read(s.offset, s.size, info);
    if (!err.empty()) return err;
    size_t b = 0;
    while (b < info.size()) {
      size_t z = info.find('\0', b);
      if (z == std::string::npos) z = info.size();
      size_t eq = info.find('=', b);
      if (eq < z) fields.emplace_back(info.substr(b, eq - b), info.substr(eq + 1, z - eq - 1));
      b = z + 1;
    }
    return "";
  }
  return "no .modinfo section";
}

}  // namespace

std::string readModuleInfo(const std::string &path, Fields &fields) {
  fields.clear();
  int fd = qkplatform::openRegularFile(path);
  if (fd < 0) {
    if (errno == EINVAL) return "not a regular file";
    if (errno == EISDIR) return "a folder, not a file";
    return strerror(errno);
  }
  std::string why;
  struct stat st;
  unsigned char magic[6] = {0};
  ssize_t n = -1;
  if (fstat(fd, &st) != 0) {
    why = strerror(errno);
  } else if (st.st_size == 0) {
    why = "empty file";
  } else {
    do {
      n = pread(fd, magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) why = strerror(errno);
  }
  if (why.empty()) {
    std::unique_ptr<Bytes> bytes;
    if (n >= 4 && memcmp(magic,
                         "\x7f"
                         "ELF",
                         4) == 0) {
      bytes.reset(new PlainBytes(fd, (uint64_t)st.st_size));
    } else if (n == 6 && memcmp(magic,
                                "\xfd"
                                "7zXZ\0",
                                6) == 0) {
      bytes.reset(new InflatedBytes(std::unique_ptr<Decoder>(new XzDecoder(fd))));
    } else if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
      bytes.reset(new InflatedBytes(std::unique_ptr<Decoder>(new GzipDecoder(fd))));
    } else if (n >= 4 && memcmp(magic, "\x28\xb5\x2f\xfd", 4) == 0) {
      bytes.reset(new InflatedBytes(std::unique_ptr<Decoder>(new ZstdDecoder(fd))));
    } else {
      why = "not an ELF object nor xz, gzip or zstd data";
    }
    if (bytes) why = readElfInfo(*bytes, fields);
  }
  close(fd);
  if (!why.empty()) fields.clear();
  return why;
}

}  // namespace qk_modfile
