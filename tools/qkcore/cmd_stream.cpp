// cmd_stream.cpp: `qkcore stream`, files into and out of the encrypted-stream format, and the
// secure-stream part of `qkcore demo`.
//
//   qkcore stream encrypt|decrypt --key-file F [IN [OUT]]
//
// IN and OUT default to "-", standard input and output. The key is the content of F ("-" is
// standard input) without one trailing line break, never a command-line argument. Encryption
// runs the input through a secure write stream into a memory buffer and writes that to OUT;
// decryption runs a secure read stream over IN and writes what it yields. The output file is
// written by the tool itself, beside OUT and renamed over it at the end (class Output), so a
// failure never leaves a truncated OUT; decrypted output is created 0600. Before decrypting, the tool checks the length
// and the padding of the last block under the key, so a wrong key or a damaged file is a failure
// (exit 1) instead of wrong bytes. On a terminal, inputs of 1 MiB and more show their progress on
// standard error. Inputs are limited to 2 GiB - 9 bytes (the streams count in 32 bits and the
// memory targets take 31-bit lengths).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "qkcore/advanced_streams/secure_stream/QKSecureStream.h"
#include "qkcore/cf_helpers/fun_helpers.h"

namespace {

using namespace qktool;

const char kUsage[] = "stream encrypt|decrypt --key-file F [IN [OUT]]";
const Command &streamCommand();

constexpr uint64_t kMaxInput = 0x7FFFFFFFull - 8;  // the ciphertext must fit an int32 length
constexpr size_t kPiece = 64 * 1024;
constexpr uint64_t kProgressFrom = 1u << 20;

// "\rqkcore stream: encrypt  42% (6.7 MiB of 16.0 MiB)" on a terminal, at most ten times a
// second, for inputs of at least 1 MiB; nothing otherwise.
class Progress {
 public:
  Progress(const char *what, uint64_t total)
      : what_(what), total_(total), on_(total >= kProgressFrom && isatty(STDERR_FILENO)) {}
  ~Progress() {
    if (shown_) fputc('\n', stderr);
  }
  void update(uint64_t done, bool force = false) {
    if (!on_) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double t = now.tv_sec + now.tv_nsec / 1e9;
    if (!force && shown_ && t - last_ < 0.1) return;
    last_ = t;
    shown_ = true;
    const double mib = 1024.0 * 1024.0;
    fprintf(stderr, "\rqkcore stream: %s %3d%% (%.1f MiB of %.1f MiB)", what_,
            (int)(done * 100 / total_), done / mib, total_ / mib);
    fflush(stderr);
  }

 private:
  const char *what_;
  uint64_t total_;
  bool on_;
  bool shown_ = false;
  double last_ = 0;
};

struct FileCloser {
  void operator()(FILE *f) const {
    if (f != nullptr && f != stdin && f != stdout) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string absolutePath(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

CFURLRef fileURL(const std::string &path) {
  const std::string abs = absolutePath(path);
  return CFURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)abs.data(),
                                                 (CFIndex)abs.size(), false);
}

// Reads all of standard input.
bool readStdin(std::string &out, std::string &err) {
  std::vector<char> buf(kPiece);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), stdin)) > 0) {
    out.append(buf.data(), n);
    if (out.size() > kMaxInput) {
      err = "input too large (the limit is 2 GiB)";
      return false;
    }
  }
  if (ferror(stdin)) {
    err = std::string("standard input: ") + strerror(errno);
    return false;
  }
  return true;
}

bool writeAll(FILE *out, const void *bytes, size_t n, const std::string &name, std::string &err) {
  if (n > 0 && fwrite(bytes, 1, n, out) != n) {
    err = name + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Where OUT goes. Standard output ("-") and an existing device or FIFO are written as they
// are. A file is written beside its name (a hidden temporary file in the same folder), flushed
// to disk and renamed over the name at the end, so a failure at any point (a full disk, a wrong
// key found late) leaves an existing OUT untouched and no partial file: the temporary file is
// removed when the output is not committed. Decrypted output (secret) is created 0600 whatever
// the umask; encrypted output keeps the mode of the file it replaces, or gets 0666 less the
// umask.
class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { discard(); }

  bool open(const std::string &name, bool secret, std::string &err) {
    name_ = name;
    if (name == "-") {
      file_ = stdout;
      return true;
    }
    struct stat st;
    const bool exists = stat(name.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      file_ = fopen(name.c_str(), "wb");
      if (file_ == nullptr) err = name + ": " + strerror(errno);
      return file_ != nullptr;
    }
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string temp = folder + (slash == std::string::npos ? "/." : ".") + base + ".qkcore-XXXXXX";
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
      err = name + ": cannot create a file beside it: " + strerror(errno);
      return false;
    }
    temp_ = buffer.data();
    mode_t mode = 0600;
    if (!secret) {
      const mode_t mask = umask(0);
      umask(mask);
      mode = exists ? (st.st_mode & 07777) : (0666 & ~mask);
    }
    file_ = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
      err = name + ": " + strerror(errno);
      close(fd);
      return false;
    }
    return true;
  }

  FILE *get() const { return file_; }

  // Flushes and closes the output, then gives the temporary file OUT's name.
  bool commit(std::string &err) {
    FILE *f = file_;
    file_ = nullptr;
    bool ok = fflush(f) == 0;
    if (!temp_.empty()) {
      ok = ok && fsync(fileno(f)) == 0;
      ok = fclose(f) == 0 && ok;
      ok = ok && rename(temp_.c_str(), name_.c_str()) == 0;
    } else if (f != stdout) {
      ok = fclose(f) == 0 && ok;
    }
    if (!ok) {
      err = name_ + ": " + strerror(errno);
      discard();
      return false;
    }
    temp_.clear();
    return true;
  }

 private:
  void discard() {
    if (file_ != nullptr && file_ != stdout) fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

  std::string name_, temp_;
  FILE *file_ = nullptr;
};

// True when both paths name the same existing file (decrypting a file onto itself would truncate
// it while it is read).
bool sameFile(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return a != "-" && b != "-" && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int encrypt(const std::string &key, const std::string &in, const std::string &outName) {
  std::string err, stdinText;
  File input;
  uint64_t size = 0;
  if (in == "-") {
    if (!readStdin(stdinText, err)) return fail(err);
    size = stdinText.size();
  } else {
    input.reset(fopen(in.c_str(), "rb"));
    struct stat st;
    if (!input || fstat(fileno(input.get()), &st) != 0) return fail(in + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(in + ": not a regular file");
    size = (uint64_t)st.st_size;
  }
  if (size > kMaxInput) return fail(in + ": input too large (the limit is 2 GiB)");

  std::vector<UInt8> cipher(qkAdvancedWriteStreamGetSize((uint32_t)size));
  QKStream *s = qkSecureWriteStreamCreateWithBuff(cipher.data(), (int32_t)cipher.size(), key.data(),
                                                  (uint32_t)key.size());
  if (s == nullptr) return fail("could not create the secure write stream");
  if (qkSecureWriteStreamOpen(s) != 0) {
    qkSecureStreamClose(s);
    return fail("could not start the secure write stream");
  }
  Progress progress("encrypt", size);
  uint64_t done = 0;
  bool ok = true;
  std::vector<UInt8> piece(kPiece);
  while (ok && done < size) {
    const UInt8 *bytes;
    size_t n;
    if (input) {
      n = fread(piece.data(), 1, std::min<uint64_t>(kPiece, size - done), input.get());
      if (n == 0) {
        err = in + ": " + (ferror(input.get()) ? strerror(errno) : "the file shrank while read");
        ok = false;
        break;
      }
      bytes = piece.data();
    } else {
      n = std::min<uint64_t>(kPiece, size - done);
      bytes = (const UInt8 *)stdinText.data() + done;
    }
    if (qkAdvancedWriteStreamWrite(s, bytes, (uint32_t)n) != 0) {
      err = "writing into the secure stream failed";
      ok = false;
    }
    done += n;
    progress.update(done);
  }
  // The last block with its padding goes into the buffer here; the result says whether every
  // byte arrived.
  if (qkSecureStreamCloseWithResult(s) != 0 && ok) {
    err = "the secure stream did not deliver every byte";
    ok = false;
  }
  if (!ok) return fail(err);
  progress.update(size, true);

  Output out;
  if (!out.open(outName, false, err) ||
      !writeAll(out.get(), cipher.data(), cipher.size(), outName, err) || !out.commit(err)) {
    return fail(err);
  }
  return kExitOk;
}

// Checks that the ciphertext's length is a whole number of blocks and that its last block ends
// in valid padding under the key: decrypting the last two blocks alone yields the last plain
// block exactly (CBC needs only the block before it).
bool checkCiphertext(const UInt8 *tail, size_t tailLength, uint64_t size, const std::string &key,
                     std::string &err) {
  if (size == 0 || size % 8 != 0) {
    err = "not in the encrypted-stream format (its length is not a whole number of 8-byte blocks)";
    return false;
  }
  uint32_t n = 0;
  void *plain = cdsaProcessBuffer(tail, (int32_t)tailLength, key.data(), (uint32_t)key.size(),
                                  QK_CRYPT_DECRYPT, &n);
  if (plain == nullptr) {
    err = "wrong key or damaged data (the last block does not decrypt)";
    return false;
  }
  qkFree(plain);
  return true;
}

int decrypt(const std::string &key, const std::string &in, const std::string &outName) {
  std::string err, stdinText;
  uint64_t size = 0;
  UInt8 tail[16];
  size_t tailLength = 0;
  QKStream *s = nullptr;
  if (in == "-") {
    if (!readStdin(stdinText, err)) return fail(err);
    size = stdinText.size();
    tailLength = std::min<size_t>(16, size);
    memcpy(tail, stdinText.data() + size - tailLength, tailLength);
    if (!checkCiphertext(tail, tailLength, size, key, err)) return fail("standard input: " + err);
    s = qkSecureReadStreamCreateWithBuff((const UInt8 *)stdinText.data(), (int32_t)size, key.data(),
                                         (uint32_t)key.size());
  } else {
    int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      err = in + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return fail(err);
    }
    size = (uint64_t)st.st_size;
    tailLength = std::min<uint64_t>(16, size);
    const bool regular = S_ISREG(st.st_mode);
    const bool read =
        regular && pread(fd, tail, tailLength, (off_t)(size - tailLength)) == (ssize_t)tailLength;
    close(fd);
    if (!regular) return fail(in + ": not a regular file");
    if (size > kMaxInput) return fail(in + ": input too large (the limit is 2 GiB)");
    if (!read) return fail(in + ": could not read its last block");
    if (!checkCiphertext(tail, tailLength, size, key, err)) return fail(in + ": " + err);
    CFURLRef url = fileURL(in);
    s = qkSecureReadStreamCreateWithFile(url, key.data(), (uint32_t)key.size());
    CFRelease(url);
  }
  if (s == nullptr) return fail("could not create the secure read stream");
  Output out;
  if (!out.open(outName, true, err)) {
    qkSecureStreamClose(s);
    return fail(err);
  }
  if (qkSecureReadStreamOpen(s) != 0) {
    qkSecureStreamClose(s);
    return fail("could not start the secure read stream");
  }
  Progress progress("decrypt", size);
  CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(s);
  std::vector<UInt8> piece(kPiece);
  uint64_t produced = 0;
  bool ok = true;
  CFIndex n;
  while ((n = CFReadStreamRead(caller, piece.data(), (CFIndex)piece.size())) > 0) {
    if (!writeAll(out.get(), piece.data(), (size_t)n, outName, err)) {
      ok = false;
      break;
    }
    produced += (uint64_t)n;
    progress.update(std::min(produced + 8, size));
  }
  qkSecureStreamClose(s);
  if (!ok) return fail(err);
  // A text of size-8 to size-1 bytes decrypts from size bytes; anything else means the stream
  // broke off or the data changed while it was read.
  if (n < 0 || produced + 8 < size || produced >= size) {
    return fail(in + ": decryption failed (" + std::to_string(produced) + " bytes from " +
                std::to_string(size) + ")");
  }
  progress.update(size, true);
  if (!out.commit(err)) return fail(err);
  return kExitOk;
}

int runStream(const std::vector<std::string> &args) {
  const Command &cmd = streamCommand();
  std::string mode, keyFile;
  std::vector<std::string> files;
  bool haveKeyFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--key-file") {
      if (i + 1 >= args.size()) return usageError(cmd, "--key-file needs a file");
      keyFile = args[++i];
      haveKeyFile = true;
    } else if (a.rfind("--key-file=", 0) == 0) {
      keyFile = a.substr(strlen("--key-file="));
      haveKeyFile = true;
    } else if (a == "--key" || a.rfind("--key=", 0) == 0 || a == "--password") {
      return usageError(cmd,
                        "keys are read from a file (--key-file F), never from the command line");
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError(cmd, "unknown option '" + a + "'");
    } else if (mode.empty()) {
      mode = a;
    } else {
      files.push_back(a);
    }
  }
  if (mode != "encrypt" && mode != "decrypt") return usageError(cmd, "say encrypt or decrypt");
  if (!haveKeyFile || keyFile.empty()) return usageError(cmd, "--key-file F is required");
  if (files.size() > 2) return usageError(cmd, "too many arguments");
  const std::string in = files.size() > 0 ? files[0] : "-";
  const std::string out = files.size() > 1 ? files[1] : "-";
  if (keyFile == "-" && in == "-") {
    return usageError(cmd, "the key and the input cannot both come from standard input");
  }
  if (sameFile(in, out)) return fail(in + ": input and output are the same file");

  std::string key, err;
  if (!readSecretFile(keyFile, key, err)) return fail(err);
  if (key.empty()) return fail(keyFile + ": the key file is empty");
  const int rc = mode == "encrypt" ? encrypt(key, in, out) : decrypt(key, in, out);
  std::fill(key.begin(), key.end(), '\0');
  return rc;
}

QK_TOOL_COMMAND("stream", kUsage,
                "encrypt or decrypt a file in the encrypted-stream format (key from a file)",
                runStream);

const Command &streamCommand() {
  for (const Command &c : commands()) {
    if (strcmp(c.name, "stream") == 0) return c;
  }
  static const Command none = {"stream", kUsage, "", runStream};
  return none;
}

// ---- Demo ----

int demoStream(DemoContext &) {
  // A fresh random key each run: the demo keeps no secret of its own.
  UInt8 key[16];
  FILE *r = fopen("/dev/urandom", "rb");
  const bool haveKey = r != nullptr && fread(key, 1, sizeof key, r) == sizeof key;
  if (r != nullptr) fclose(r);
  if (!haveKey) return fail("demo: could not read /dev/urandom");

  const std::string text =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>demo</key>"
      "<string>secure streams</string></dict></plist>";
  std::vector<UInt8> cipher(qkAdvancedWriteStreamGetSize((uint32_t)text.size()));
  QKStream *w =
      qkSecureWriteStreamCreateWithBuff(cipher.data(), (int32_t)cipher.size(), key, sizeof key);
  if (w == nullptr || qkSecureWriteStreamOpen(w) != 0) {
    qkSecureStreamClose(w);
    return fail("demo: could not open a secure write stream");
  }
  qkAdvancedWriteStreamWrite(w, (const UInt8 *)text.data(), 40);  // in two writes: the bytes
  qkAdvancedWriteStreamWrite(w, (const UInt8 *)text.data() + 40,  // do not depend on the cut
                             (uint32_t)text.size() - 40);
  qkSecureStreamClose(w);
  uint32_t n = 0;
  void *oneCall =
      cdsaProcessBuffer(text.data(), (int32_t)text.size(), key, sizeof key, QK_CRYPT_ENCRYPT, &n);
  const bool same =
      oneCall != nullptr && n == cipher.size() && memcmp(oneCall, cipher.data(), n) == 0;
  qkFree(oneCall);
  printf("encrypted %zu bytes into %zu (Blowfish-CBC, PBKDF2-HMAC-SHA1 key, PKCS #5 padding)\n",
         text.size(), cipher.size());
  printf("same bytes as the one-call transform: %s\n", same ? "yes" : "NO");

  QKStream *rs =
      qkSecureReadStreamCreateWithBuff(cipher.data(), (int32_t)cipher.size(), key, sizeof key);
  if (rs == nullptr || qkSecureReadStreamOpen(rs) != 0) {
    qkSecureStreamClose(rs);
    return fail("demo: could not open a secure read stream");
  }
  CFMutableDataRef back = CFDataCreateMutable(nullptr, 0);
  qkAdvancedReadStreamRead(rs, &back);
  qkSecureStreamClose(rs);
  const bool roundTrip = (size_t)CFDataGetLength(back) == text.size() &&
                         memcmp(CFDataGetBytePtr(back), text.data(), text.size()) == 0;
  CFRelease(back);
  memset(key, 0, sizeof key);
  printf("read back through a secure read stream: %s\n", roundTrip ? "identical" : "DIFFERENT");
  printf("files: qkcore stream encrypt|decrypt --key-file KEYFILE IN OUT\n");
  return same && roundTrip ? kExitOk : kExitFailure;
}

QK_DEMO_SECTION(35, "Secure streams", demoStream);

}  // namespace
