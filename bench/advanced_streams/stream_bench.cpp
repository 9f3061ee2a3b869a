// stream_bench.cpp: advanced streams against a raw Unix socket pair copied with 64 KiB buffers
// (what a user would write), in the same run, as medians of interleaved rounds:
//   (a) 64 MiB written in 64 KiB pieces through a write stream without interceptors into a
//       file, against the same bytes written into a socket pair whose other end a thread
//       copies into a file with a 64 KiB buffer;
//   (b) 64 MiB of a file through a read stream read in 64 KiB pieces, against a thread that
//       copies the file into a socket pair with a 64 KiB buffer while the caller reads;
//   (c) create + open + close of an empty write stream (median microseconds), beside a socket
//       pair and a thread alone (made, started, joined, closed);
//   (d) CPU time used by 1, 100 and 1,000 open, idle streams over 10 seconds (share of one
//       core; each stream holds a thread and four descriptors).
// Every round runs each contender once, in turn, so that a slow moment of the machine hits
// them alike. Prints the median of each and, per goal, "met" or "missed".
//
//   advanced_streams_bench [ROUNDS]     (default 7)
#include <fcntl.h>
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Folders.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t kTotal = 64u << 20;
const size_t kPiece = 64u << 10;
std::string gDir;
std::vector<UInt8> gBytes;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

CFURLRef urlOf(const std::string &p) {
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()),
                                                 static_cast<CFIndex>(p.size()), false);
}

void writeAllFd(int fd, const UInt8 *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The output of the previous round is removed before the clock starts: truncating a freshly
// written 64 MiB file makes the file system write its delayed blocks first, which is not the
// cost of either contender.
void removeOutputs() {
  unlink((gDir + "/stream-out.bin").c_str());
  unlink((gDir + "/raw-out.bin").c_str());
}

double streamWrite() {
  CFURLRef url = urlOf(gDir + "/stream-out.bin");
  double t0 = now();
  QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
  if (!s || qkAdvancedWriteStreamOpen(s) != 0) abort();
  for (size_t off = 0; off < kTotal; off += kPiece)
    if (qkAdvancedWriteStreamWrite(s, gBytes.data() + off, kPiece) != 0) abort();
  if (qkAdvancedStreamCloseWithResult(s) != 0) abort();
  double dt = now() - t0;
  CFRelease(url);
  return dt;
}

double rawWrite() {
  std::string out = gDir + "/raw-out.bin";
  double t0 = now();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  std::thread copier([&] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<UInt8> buf(kPiece);
    ssize_t n;
    while ((n = read(sv[1], buf.data(), buf.size())) > 0) writeAllFd(fd, buf.data(), size_t(n));
    close(fd);
  });
  for (size_t off = 0; off < kTotal; off += kPiece) writeAllFd(sv[0], gBytes.data() + off, kPiece);
  shutdown(sv[0], SHUT_WR);
  copier.join();
  close(sv[0]);
  close(sv[1]);
  return now() - t0;
}

double streamRead() {
  CFURLRef url = urlOf(gDir + "/in.bin");
  std::vector<UInt8> buf(kPiece);
  double t0 = now();
  QKStream *s = qkAdvancedReadStreamCreateWithFile(url);
  if (!s || qkAdvancedReadStreamOpen(s) != 0) abort();
  CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(s);
  size_t total = 0;
  CFIndex n;
  while ((n = CFReadStreamRead(caller, buf.data(), static_cast<CFIndex>(buf.size()))) > 0)
    total += static_cast<size_t>(n);
  qkAdvancedStreamClose(s);
  double dt = now() - t0;
  CFRelease(url);
  if (total != kTotal) abort();
  return dt;
}

double rawRead() {
  std::string in = gDir + "/in.bin";
  std::vector<UInt8> buf(kPiece);
  double t0 = now();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  std::thread copier([&] {
    int fd = open(in.c_str(), O_RDONLY);
    std::vector<UInt8> cbuf(kPiece);
    ssize_t n;
    while ((n = read(fd, cbuf.data(), cbuf.size())) > 0) writeAllFd(sv[1], cbuf.data(), size_t(n));
    close(fd);
    shutdown(sv[1], SHUT_WR);
  });
  size_t total = 0;
  ssize_t n;
  while ((n = read(sv[0], buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  copier.join();
  close(sv[0]);
  close(sv[1]);
  if (total != kTotal) abort();
  return now() - t0;
}

// Median microseconds of create + open + close of an empty write stream over a buffer.
double createOpenClose() {
  UInt8 buffer[16];
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    double t0 = now();
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    qkAdvancedWriteStreamOpen(s);
    qkAdvancedStreamClose(s);
    t.push_back((now() - t0) * 1e6);
  }
  return median(t);
}

// Median microseconds of what a stream needs at the least: a socket pair and a thread that
// starts and is joined, both closed.
double pairAndThread() {
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    double t0 = now();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    std::thread th([] {});
    th.join();
    close(sv[0]);
    close(sv[1]);
    t.push_back((now() - t0) * 1e6);
  }
  return median(t);
}

double processCpu() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Share of one core that `count` open, idle write streams use over `seconds` (measured after
// the streams have been idle for a moment, as an open stream waiting for its writer is); -1
// when that many streams could not be opened.
double idleShare(int count, double seconds) {
  std::vector<UInt8> buffer(16);
  std::vector<QKStream *> streams;
  bool opened = true;
  for (int i = 0; i < count && opened; ++i) {
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer.data(), 16);
    opened = s != nullptr && qkAdvancedWriteStreamOpen(s) == 0;
    if (s != nullptr) streams.push_back(s);
  }
  double share = -1;
  if (opened) {
    usleep(200000);
    double c0 = processCpu(), t0 = now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    share = (processCpu() - c0) / (now() - t0);
  }
  for (QKStream *s : streams) qkAdvancedStreamClose(s);
  return share;
}

const char *verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/qkbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gDir = tmpl;
  QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, (gDir + "/t").c_str());
  gBytes.resize(kTotal);
  for (size_t i = 0; i < kTotal; ++i) gBytes[i] = static_cast<UInt8>(i * 131 + (i >> 10));
  FILE *f = fopen((gDir + "/in.bin").c_str(), "wb");
  fwrite(gBytes.data(), 1, kTotal, f);
  fclose(f);

  // A thousand streams hold four thousand descriptors.
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  std::vector<double> sw, rw, sr, rr, coc, pat;
  for (int r = 0; r < rounds; ++r) {
    removeOutputs();
    sw.push_back(streamWrite());
    removeOutputs();
    rw.push_back(rawWrite());
    sr.push_back(streamRead());
    rr.push_back(rawRead());
    coc.push_back(createOpenClose());
    pat.push_back(pairAndThread());
  }
  const int idleCounts[] = {1, 100, 1000};
  double idle[3];
  for (int i = 0; i < 3; ++i) idle[i] = idleShare(idleCounts[i], 10.0);
  auto rate = [](const std::vector<double> &secs) { return kTotal / median(secs) / (1 << 20); };
  printf(
      "medians of %d interleaved rounds, 64 MiB each; anchor: a Unix socket pair copied by a "
      "thread with 64 KiB buffers\n",
      rounds);
  const double wr = rate(sw) / rate(rw), rd = rate(sr) / rate(rr);
  printf("(a) write stream %.0f MiB/s, raw socket %.0f MiB/s: ratio %.2f (goal >= 0.50): %s\n",
         rate(sw), rate(rw), wr, verdict(wr >= 0.5));
  printf("(b) read stream %.0f MiB/s, raw socket %.0f MiB/s: ratio %.2f (goal >= 0.50): %s\n",
         rate(sr), rate(rr), rd, verdict(rd >= 0.5));
  printf(
      "(c) create + open + close of an empty write stream: %.0f us, a socket pair and a thread "
      "alone %.0f us (goal <= 120 us): %s\n",
      median(coc), median(pat), verdict(median(coc) <= 120));
  for (int i = 0; i < 3; ++i) {
    if (idle[i] < 0) {
      printf("(d) CPU of %d idle open streams: could not open them all: missed\n", idleCounts[i]);
      continue;
    }
    printf(
        "(d) CPU of %d idle open streams over 10 s: %.3f%% of one core (goal 0%%, below "
        "0.05%%): %s\n",
        idleCounts[i], idle[i] * 100, verdict(idle[i] * 100 < 0.05));
  }
  std::string cmd = "rm -rf '" + gDir + "'";
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
