// cmd_stream.cpp: `qkcore stream`, files into and out of the encrypted-stream format, and the
// secure-stream part of `qkcore demo`.
//
//   qkcore stream encrypt|decrypt --key-file F [IN [OUT]]
//
// IN and OUT default to "-", standard input and output; IN may be a file, a FIFO or a pipe. The
// key is the content of F ("-" is standard input) without one trailing line break, never a
// command-line argument. Both directions run IN in pieces through a secure stream whose chain
// ends in OUT (class CipherPipe), so memory stays bounded whatever the size. The output file
// is written by the tool itself, beside OUT and renamed over it at the end (class Output), so a
// failure never leaves a truncated OUT; while it is written it has no name (O_TMPFILE) where the
// file system allows, so not even SIGKILL leaves a partial file. Decrypted output is created
// 0600, and goes only to a regular file, a terminal, or a FIFO or device of the user's own.
// Decryption checks the length and the padding of the last block under the key (before anything is
// written when IN is a regular file, at the end otherwise), so most wrong keys and damaged files
// are a failure (exit 1) instead of wrong bytes; the format has no authentication, so not every one
// is. On a terminal, inputs of 1 MiB and more show their progress on standard error. Inputs are
// limited to 2 GiB - 9 bytes (the streams count in 32 bits).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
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

// The temporary file being written, for the signal handlers: an interrupted run (Ctrl-C, a
// kill, a closed terminal) removes it before it ends, so no partial file (for decrypt: part
// of the plain text) stays behind the hidden name. One output per run.
char gTempPath[4096];
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void removeTempAndDie(int sig) {
  if (gTempPath[0] != '\0') unlink(gTempPath);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Blocks the ending signals in this thread while the temporary file is made and recorded: one
// that comes in between waits until the handler knows the file, then removes it. The file is
// made before the cipher's threads start, so this thread is the only one.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld &) = delete;
  EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

 private:
  sigset_t old_;
};

void watchTemp(const std::string &path) {
  if (path.size() >= sizeof gTempPath) return;
  memcpy(gTempPath, path.c_str(), path.size() + 1);
  catchSignals(kEndingSignals, std::size(kEndingSignals), removeTempAndDie);
}

void unwatchTemp() { gTempPath[0] = '\0'; }

// The descriptor that OUT names: standard output for "-", and N for the names of the
// process's own descriptors ("/dev/stdout", "/dev/stderr", "/dev/fd/N", "/proc/self/fd/N"); -1
// for every other name. Such a name is the descriptor itself: a file written beside it and
// renamed over it would replace the link in /dev (or fail there), also when N is not open.
int descriptorOf(const std::string &name) {
  if (name == "-" || name == "/dev/stdout") return STDOUT_FILENO;
  if (name == "/dev/stderr") return STDERR_FILENO;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = strlen(prefix);
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 9) continue;
    if (name.find_first_not_of("0123456789", n) != std::string::npos) continue;
    return atoi(name.c_str() + n);
  }
  return -1;
}

// Where OUT goes. Standard output ("-"), the names of the process's descriptors and an
// existing device or FIFO are written as they are. A file (also one named through a link) is
// written beside its name (a hidden temporary file in the same folder), flushed
// to disk and renamed over the name at the end, so a failure at any point (a full disk, a wrong
// key found late) leaves an existing OUT untouched and no partial file: the temporary file is
// removed when the output is not committed. Decrypted output (secret) is created 0600 whatever
// the umask; encrypted output keeps the mode of the file it replaces, or gets 0666 less the
// umask.
// Decrypted text is secret: it goes only where nobody else takes it. Checked on the opened
// descriptor (a name swapped meanwhile changes nothing): a regular file, a terminal, or a
// FIFO, socket or device of this user's own (or root's, as /dev/null is). A FIFO that another
// user planted at OUT would hand the plain text to that user. "" when fd may take it, else why
// not.
// A pipe or socket without a name (a shell's `| cmd`, a socketpair) was handed over by whoever
// started the tool and cannot be planted in a folder: it is the caller's choice whoever owns it
// (a pipe made by the user's shell stays the user's under sudo).
std::string secretOutputRefusal(int fd, const struct stat &st) {
  if (S_ISREG(st.st_mode) || isatty(fd)) return "";
  if (st.st_uid == geteuid() || st.st_uid == 0) return "";
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    char target[64];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), target, sizeof target - 1);
    const std::string t(target, n > 0 ? (size_t)n : 0);
    if (t.compare(0, 5, "pipe:") == 0 || t.compare(0, 7, "socket:") == 0) return "";
  }
  const char *kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  return std::string(kind) + " owned by another user (uid " + std::to_string(st.st_uid) +
         "): decrypted text goes only to a regular file, a terminal, or a FIFO or device of "
         "your own";
}

class Output {
 public:
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { discard(); }

  bool open(const std::string &given, bool secret, std::string &err) {
    name_ = given;
    const int given_fd = descriptorOf(given);
    if (given_fd >= 0 && fcntl(given_fd, F_GETFD) == -1) {
      err = given + ": no such open descriptor";
      return false;
    }
    if (given_fd >= 0 && secret) {
      struct stat st;
      const std::string why =
          fstat(given_fd, &st) != 0 ? strerror(errno) : secretOutputRefusal(given_fd, st);
      if (!why.empty()) {
        err = (given == "-" ? std::string("standard output") : given) + ": " + why;
        return false;
      }
    }
    if (given_fd == STDOUT_FILENO) {
      file_ = stdout;
      return true;
    }
    if (given_fd >= 0) {
      // Another of the process's descriptors (2> FILE, 3> FILE): written as it is, with its
      // offset and its append mode, never replaced by name.
      const int copy = fcntl(given_fd, F_DUPFD_CLOEXEC, 0);
      file_ = copy >= 0 ? fdopen(copy, "wb") : nullptr;
      if (file_ == nullptr) {
        err = given + ": " + strerror(errno);
        if (copy >= 0) close(copy);
      }
      return file_ != nullptr;
    }
    // A link of this user's (or root's) to a file: the file it names gets the new content (the
    // temporary file goes beside it), and the link stays. A link another user planted is never
    // followed, also not to a device or FIFO: the file goes in its place, or the rename fails
    // in a sticky folder.
    std::string name = given;
    struct stat st;
    bool foreignLink = false;
    if (lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      foreignLink = st.st_uid != geteuid() && st.st_uid != 0;
      char *target = foreignLink ? nullptr : realpath(given.c_str(), nullptr);
      if (target != nullptr) name = target;
      free(target);
    }
    name_ = name;
    const bool exists = !foreignLink && stat(name.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return openSpecial(name, secret, err);
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    // The temporary name carries at most 200 bytes of OUT's, so that it fits where OUT's own
    // name does (255 bytes).
    const std::string base =
        (slash == std::string::npos ? name : name.substr(slash + 1)).substr(0, 200);
    // A temporary name carries the writer's pid: a run killed (SIGKILL, a crash, a power cut)
    // between giving the file a name and the rename leaves it behind, and a later run into the
    // same folder removes those whose writer is gone.
    const std::string hidden = "." + base + ".qkcore-";
    removeStaleTemporaries(slash == std::string::npos ? "." : folder, hidden);
    tempPrefix_ = folder + (slash == std::string::npos ? "/" : "") + hidden +
                  std::to_string((long)getpid()) + "-";
    EndingSignalsHeld held;
    // Where the file system allows it the file has no name while it is written (O_TMPFILE), so
    // a killed run leaves nothing at all; it gets its temporary name only at the commit, right
    // before the rename.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    anonymous_ = fd >= 0;
    if (!anonymous_) {
      std::string temp = tempPrefix_ + "XXXXXX";
      std::vector<char> buffer(temp.begin(), temp.end());
      buffer.push_back('\0');
      fd = mkostemp(buffer.data(), O_CLOEXEC);
      if (fd < 0) {
        err = name + ": cannot create a file beside it: " + strerror(errno);
        return false;
      }
      temp_ = buffer.data();
      watchTemp(temp_);
    }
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

  // An existing FIFO or device at name, written as it is. It is first reached without opening
  // it (O_PATH, O_NOFOLLOW: a link swapped in at the name since the check is not followed, and
  // a FIFO is not waited on yet); secret output checks who owns that very object, and only
  // then is it opened for writing, through the descriptor, so the object checked is the one
  // written (a FIFO of the user's own waits for its reader, as a FIFO does).
  bool openSpecial(const std::string &name, bool secret, std::string &err) {
    const int path = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (path < 0 || fstat(path, &st) != 0) {
      err = name + ": " + strerror(errno);
      if (path >= 0) close(path);
      return false;
    }
    std::string why = secret && !S_ISCHR(st.st_mode) ? secretOutputRefusal(path, st) : "";
    int fd = -1;
    if (why.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(path);
      fd = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      struct stat opened;
      if (fd < 0 || fstat(fd, &opened) != 0) {
        why = strerror(errno);
      } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        why = "changed while it was opened";
      } else if (secret) {
        why = secretOutputRefusal(fd, opened);  // a device: a terminal, or the user's or root's
      }
    }
    close(path);
    file_ = why.empty() ? fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
      err = name + ": " + (why.empty() ? strerror(errno) : why);
      if (fd >= 0) close(fd);
      return false;
    }
    return true;
  }

  // Flushes and closes the output, then gives the temporary file OUT's name.
  bool commit(std::string &err) {
    FILE *f = file_;
    file_ = nullptr;
    bool ok = fflush(f) == 0;
    if (anonymous_ || !temp_.empty()) {
      ok = ok && fsync(fileno(f)) == 0;
      ok = ok && (!anonymous_ || giveTemporaryName(fileno(f)));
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
    unwatchTemp();
    temp_.clear();
    return true;
  }

 private:
  // Links the nameless file of fd into the folder under a fresh temporary name (temp_), which
  // the signal handlers then know. Through /proc/self/fd, as any user may; AT_EMPTY_PATH on the
  // descriptor itself where /proc is missing (that needs a privilege).
  bool giveTemporaryName(int fd) {
    EndingSignalsHeld held;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
      unsigned char raw[6];
      if (getrandom(raw, sizeof raw, 0) != (ssize_t)sizeof raw) return false;
      static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      std::string temp = tempPrefix_;
      for (unsigned char c : raw) temp += kChars[c % 62];
      int rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
      if (rc != 0 && errno == ENOENT) rc = linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
      if (rc == 0) {
        temp_ = temp;
        watchTemp(temp_);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Removes the temporary files in folder whose names start with hidden, carry the pid of a
  // process that no longer exists, and that are this user's own regular files: what a killed
  // run left. A name of a live process (or one this user cannot ask about) stays.
  static void removeStaleTemporaries(const std::string &folder, const std::string &hidden) {
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d)) {
      const char *entry = e->d_name;
      if (strncmp(entry, hidden.c_str(), hidden.size()) != 0) continue;
      const char *digits = entry + hidden.size();
      char *end = nullptr;
      errno = 0;
      const long pid = strtol(digits, &end, 10);
      if (errno != 0 || end == digits || *end != '-' || strlen(end + 1) != 6 || pid <= 0) continue;
      if ((pid_t)pid == getpid() || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
      stale.push_back(folder + (folder.back() == '/' ? "" : "/") + entry);
    }
    closedir(d);
    for (const std::string &p : stale) {
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        unlink(p.c_str());
    }
  }

  void discard() {
    if (file_ != nullptr && file_ != stdout) fclose(file_);
    file_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    unwatchTemp();
    temp_.clear();
  }

  std::string name_, temp_;
  std::string tempPrefix_;  // the temporary name without its random part
  bool anonymous_ = false;  // the file has no name yet (O_TMPFILE)
  FILE *file_ = nullptr;
};

// True when IN and OUT are the same file, by whatever names ("-" is the file behind standard
// input or output): a regular file encrypted onto itself in place grows while it is read (OUT
// as `>> IN` fills the disk), one replaced while it is read loses its content, and a FIFO
// named twice waits for itself. A device (/dev/null) may be both, and so may a socket or a
// terminal that is both standard input and output.
bool sameFile(const std::string &in, const std::string &out) {
  struct stat si, so;
  const bool haveIn = in == "-" ? fstat(STDIN_FILENO, &si) == 0 : stat(in.c_str(), &si) == 0;
  const bool haveOut = out == "-" ? fstat(STDOUT_FILENO, &so) == 0 : stat(out.c_str(), &so) == 0;
  if (!haveIn || !haveOut || si.st_dev != so.st_dev || si.st_ino != so.st_ino) return false;
  return S_ISREG(si.st_mode) || (!S_ISCHR(si.st_mode) && in != "-" && out != "-");
}

// The last step of the tool's cipher chains: it writes every chunk that the cipher step gives
// out to the output and passes nothing on, so that no buffer holds the text and the stream's
// own target receives nothing. It runs on the stream's worker (the end input on the closing
// thread), never concurrently; the caller reads its counts after the stream is closed.
struct Sink {
  FILE *out = nullptr;
  std::atomic<bool> failed{false};
  int error = 0;         // errno of the failed write
  uint64_t written = 0;  // bytes written to out
};

CFDataRef sinkInterceptor(CFDataRef data, void *context) {
  Sink *sink = static_cast<Sink *>(context);
  if (data == nullptr || CFDataGetLength(data) == 0 || sink->failed.load()) return nullptr;
  const size_t n = (size_t)CFDataGetLength(data);
  if (fwrite(CFDataGetBytePtr(data), 1, n, sink->out) != n) {
    sink->error = errno;
    sink->failed.store(true);
  } else {
    sink->written += n;
  }
  return nullptr;
}

// A secure stream that carries the bytes written into it through the cipher step (encrypting
// or decrypting) into out: an advanced write stream whose chain is the secure interceptor and
// the sink. Memory stays bounded whatever the size: the caller writes in pieces, the pair
// holds a socket buffer's worth, and each chunk leaves for out as it is transformed.
class CipherPipe {
 public:
  CipherPipe() = default;
  CipherPipe(const CipherPipe &) = delete;
  CipherPipe &operator=(const CipherPipe &) = delete;
  ~CipherPipe() { finish(); }

  bool start(uint32_t direction, const std::string &key, FILE *out, std::string &err) {
    sink_.out = out;
    // The target gets no byte (the sink passes nothing on); it only has to exist.
    stream_ = qkAdvancedWriteStreamCreateWithBuffer(unused_, sizeof unused_);
    if (stream_ == nullptr) {
      err = "could not create the stream";
      return false;
    }
    bool added;
    if (direction == QK_CRYPT_ENCRYPT) {
      added = qkSecureWriteStreamCreate(stream_, key.data(), (uint32_t)key.size()) != nullptr;
    } else {
      QKSecureInterContext *ctx = createInterContext(direction, key.data(), (uint32_t)key.size());
      if (ctx != nullptr) qkAdvancedStreamAddInterceptor(stream_, qkSecureInterceptor, ctx);
      added = ctx != nullptr;  // the stream frees it in qkSecureStreamClose
    }
    if (!added) {
      qkAdvancedStreamClose(stream_);
      stream_ = nullptr;
      err = "could not set up the cipher";
      return false;
    }
    qkAdvancedStreamAddInterceptor(stream_, sinkInterceptor, &sink_);
    if (qkSecureWriteStreamOpen(stream_) != 0) {
      finish();
      err = "could not start the secure stream";
      return false;
    }
    return true;
  }

  // False when the stream or the output failed (the rest need not be written).
  bool write(const UInt8 *bytes, size_t n) {
    return !sink_.failed.load() && qkAdvancedWriteStreamWrite(stream_, bytes, (uint32_t)n) == 0;
  }

  // Closes the stream (the last block goes out here). False with err when a write failed.
  bool finish(const std::string &outName, std::string &err) {
    const int32_t rc = qkSecureStreamCloseWithResult(stream_);
    stream_ = nullptr;
    if (sink_.failed.load()) {
      err = outName + ": " + strerror(sink_.error);
      return false;
    }
    // A failed cipher step is a last block that does not decrypt: the caller says so with
    // its own check of that block (wrong key or damaged data), not as a lost byte.
    cipherFailed_ = rc == QK_STREAM_ERR_CIPHER;
    if (rc != 0 && !cipherFailed_) {
      err = "the secure stream did not carry every byte";
      return false;
    }
    return true;
  }

  // The last finish found a cipher step failed (see finish).
  bool cipherFailed() const { return cipherFailed_; }

  uint64_t written() const { return sink_.written; }

 private:
  void finish() {
    qkSecureStreamClose(stream_);
    stream_ = nullptr;
  }

  QKStream *stream_ = nullptr;
  Sink sink_;
  UInt8 unused_[8];
  bool cipherFailed_ = false;
};

// Where IN comes from: standard input, a file, a FIFO or a pipe named by path (/dev/fd/N, as
// a shell's <(cmd) gives it). Read in pieces; the size is known only for a regular file.
class Input {
 public:
  Input() = default;
  Input(const Input &) = delete;
  Input &operator=(const Input &) = delete;
  ~Input() {
    if (fd_ > 0) close(fd_);
  }

  bool open(const std::string &name, std::string &err) {
    name_ = name == "-" ? "standard input" : name;
    fd_ = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      err = name_ + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      err = name_ + ": a folder, not a file";
      return false;
    }
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? (uint64_t)st.st_size : 0;
    return true;
  }

  // Bytes read into buf (0 at the end), or -1 with err.
  ssize_t read(UInt8 *buf, size_t n, std::string &err) {
    ssize_t r;
    do {
      r = ::read(fd_, buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) err = name_ + ": " + strerror(errno);
    return r;
  }

  // The last 8 or 16 bytes of a regular file (fewer when it is shorter), for checking the
  // padding before anything is written.
  bool readTail(std::string &tail) {
    const size_t n = (size_t)std::min<uint64_t>(16, size_);
    tail.assign(n, '\0');
    return pread(fd_, &tail[0], n, (off_t)(size_ - n)) == (ssize_t)n;
  }

  const std::string &name() const { return name_; }
  bool regular() const { return regular_; }
  uint64_t size() const { return size_; }  // 0 unless regular

 private:
  std::string name_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
};

// Checks that a ciphertext of size bytes is a whole number of blocks and that its last block
// ends in valid padding under the key: decrypting its last two blocks alone yields the last
// plain block exactly (CBC needs only the block before it). The format carries no
// authentication: about one wrong key in two hundred still passes this check and gives other
// bytes.
bool checkCiphertext(const std::string &tail, uint64_t size, const std::string &key,
                     std::string &err) {
  if (size == 0 || size % 8 != 0) {
    err = "not in the encrypted-stream format (its length is not a whole number of 8-byte blocks)";
    return false;
  }
  uint32_t n = 0;
  void *plain = cdsaProcessBuffer(tail.data(), (int32_t)tail.size(), key.data(),
                                  (uint32_t)key.size(), QK_CRYPT_DECRYPT, &n);
  if (plain == nullptr) {
    err = "wrong key or damaged data (the last block does not decrypt)";
    return false;
  }
  qkFree(plain);
  return true;
}

// Runs IN through the cipher into OUT in pieces. Encrypted output has exactly the format's
// length; decrypted output is checked at the end (length and the last block's padding, from
// the last two blocks held back as they pass), and a regular IN is checked before anything is
// written, so a wrong key found by the padding leaves no OUT and, on standard output, no byte.
int transform(bool encrypting, const std::string &key, const std::string &inName,
              const std::string &outName) {
  std::string err;
  Input in;
  if (!in.open(inName, err)) return fail(err);
  if (in.size() > kMaxInput) return fail(in.name() + ": input too large (the limit is 2 GiB)");
  if (!encrypting && in.regular()) {
    std::string tail;
    if (!in.readTail(tail)) return fail(in.name() + ": could not read its last block");
    if (!checkCiphertext(tail, in.size(), key, err)) return fail(in.name() + ": " + err);
  }
  Output out;
  if (!out.open(outName, !encrypting, err)) return fail(err);
  CipherPipe pipe;
  if (!pipe.start(encrypting ? QK_CRYPT_ENCRYPT : QK_CRYPT_DECRYPT, key, out.get(), err))
    return fail(err);

  Progress progress(encrypting ? "encrypt" : "decrypt", in.size());
  std::vector<UInt8> piece(kPiece);
  std::string tail;  // the last 16 bytes read
  uint64_t done = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = in.read(piece.data(), piece.size(), err);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    done += (uint64_t)n;
    if (done > kMaxInput) {
      err = in.name() + ": input too large (the limit is 2 GiB)";
      ok = false;
      break;
    }
    if (n >= 16) {
      tail.assign((const char *)piece.data() + n - 16, 16);
    } else {
      tail.append((const char *)piece.data(), (size_t)n);
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    if (!pipe.write(piece.data(), (size_t)n)) {
      ok = false;
      break;
    }
    progress.update(done);
  }
  std::string pipeErr;
  const bool drained = pipe.finish(outName, pipeErr);
  if (!drained) return fail(pipeErr);
  if (!ok) return fail(err.empty() ? std::string("writing into the secure stream failed") : err);
  if (in.regular() && done != in.size()) return fail(in.name() + ": the file changed while read");
  if (encrypting) {
    if (pipe.written() != ((done & ~uint64_t(7)) + 8))
      return fail("encryption failed (" + std::to_string(pipe.written()) + " bytes from " +
                  std::to_string(done) + ")");
  } else {
    if (!checkCiphertext(tail, done, key, err) || pipe.cipherFailed()) {
      if (err.empty()) err = "wrong key or damaged data (the last block does not decrypt)";
      return fail(in.name() + ": " + err);
    }
    // A text of done-8 to done-1 bytes decrypts from done bytes; anything else means the
    // stream broke off.
    if (pipe.written() + 8 < done || pipe.written() >= done)
      return fail(in.name() + ": decryption failed (" + std::to_string(pipe.written()) +
                  " bytes from " + std::to_string(done) + ")");
  }
  progress.update(done, true);
  if (!out.commit(err)) return fail(err);
  return kExitOk;
}

const std::vector<OptionDef> kOptions = {
    {"key-file", true, nullptr},
    {"key", true, "keys are read from a file (--key-file F), never from the command line"},
    {"password", true, "keys are read from a file (--key-file F), never from the command line"},
};

int runStream(const std::vector<std::string> &args) {
  const Command &cmd = streamCommand();
  ParsedOptions opts;
  int status = kExitOk;
  if (parseOptions(cmd, kOptions, args, opts, &status) == kParseDone) return status;
  const std::vector<std::string> &words = opts.operands;
  const std::string mode = words.empty() ? "" : words[0];
  const std::string keyFile = opts.get("key-file");
  if (mode != "encrypt" && mode != "decrypt") return usageError(cmd, "say encrypt or decrypt");
  if (keyFile.empty()) return usageError(cmd, "--key-file F is required");
  if (words.size() > 3) return usageError(cmd, "too many arguments");
  const std::string in = words.size() > 1 ? words[1] : "-";
  const std::string out = words.size() > 2 ? words[2] : "-";
  if (keyFile == "-" && in == "-") {
    return usageError(cmd, "the key and the input cannot both come from standard input");
  }
  if (sameFile(in, out)) return fail(in + ": input and output are the same file");

  std::string key, err;
  if (!readSecretFile(keyFile, key, err)) return fail(err);
  if (key.empty()) return fail(keyFile + ": the key file is empty");
  const int rc = transform(mode == "encrypt", key, in, out);
  std::fill(key.begin(), key.end(), '\0');
  return rc;
}

const char kHelp[] =
    "encrypt reads IN and writes it to OUT in the encrypted-stream format; decrypt turns\n"
    "that format back. IN and OUT default to \"-\", standard input and output; IN may also be\n"
    "a FIFO or a pipe (a shell's <(cmd)). Data of any size passes in pieces through a secure\n"
    "stream, in bounded memory; IN is limited to 2 GiB - 9 bytes.\n"
    "\n"
    "The format: Blowfish-CBC under a key derived from the key bytes (PBKDF2-HMAC-SHA1, a\n"
    "fixed salt, 1000 iterations, 16 bytes), a fixed IV and PKCS #5 padding; no header, so n\n"
    "bytes become (n rounded down to a multiple of 8) + 8. `openssl enc -bf-cbc` with the\n"
    "derived key and IV reads and writes the same bytes.\n"
    "\n"
    "Options:\n"
    "  --key-file F  the key: every byte of F, any length from 1 byte (required)\n"
    "  --help        this text\n"
    "\n" QK_TOOL_SECRET_FILE_HELP
    "The key and IN cannot both come from standard input.\n"
    "\n"
    "OUT as a file is written beside its name (beside the file a link names) and renamed\n"
    "over it at the end, so a failure leaves an existing OUT as it was and no partial file\n"
    "(where the file system allows, the file has no name until it is complete; elsewhere\n"
    "the next run removes what a killed one left);\n"
    "/dev/stdout, /dev/stderr and /dev/fd/N are the descriptors, written as they are. IN and\n"
    "OUT cannot be one file, by any name. Decrypted output is created with mode 0600, and\n"
    "goes only to a regular file, a terminal, a pipe without a name (| cmd), or a FIFO,\n"
    "socket or device of your own (or root's, as /dev/null is): another user's FIFO at OUT\n"
    "or as standard output is refused.\n"
    "decrypt checks the length and the padding of the last block and fails (exit 1) when\n"
    "they are wrong, but the format has no authentication: it cannot detect every wrong key\n"
    "or change. About one wrong key in two hundred passes the check and yields other\n"
    "bytes. Decrypting from a pipe onto standard output, the bytes before a failure\n"
    "found at the end have been written: exit 1 says to discard them.\n"
    "\n"
    "Examples:\n"
    "  head -c 32 /dev/urandom > k && chmod 600 k\n"
    "  qkcore stream encrypt --key-file k notes.txt notes.enc\n"
    "  tar c docs | qkcore stream encrypt --key-file=k > docs.tar.enc\n"
    "  qkcore stream decrypt --key-file k notes.enc -\n";

QK_TOOL_COMMAND("stream", kUsage,
                "encrypt or decrypt a file in the encrypted-stream format (key from a file)",
                runStream, kHelp);

const Command &streamCommand() {
  for (const Command &c : commands()) {
    if (strcmp(c.name, "stream") == 0) return c;
  }
  static const Command none = {"stream", kUsage, "", runStream, kHelp};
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
