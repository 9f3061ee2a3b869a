// stream_bench.cpp: advanced streams against their raw peer, in the same run:
//   (a) 64 MiB through a write stream without interceptors into a file, against the same bytes
//       written into a plain Unix socket pair whose other end a thread copies into a file;
//   (b) 64 MiB of a file through a read stream, against a thread that copies the file into a
//       socket pair whose other end the caller reads;
//   (c) create + open + close of an empty write stream, in microseconds;
//   (d) CPU time used per second by one open, idle stream (share of one core).
// Prints the ratios (a) and (b) as stream / raw throughput, (c) and (d) against their goals.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Folders.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t kTotal = 64u << 20;
const size_t kPiece = 64u << 10;
std::string gDir;
std::vector<UInt8> gBytes;
double gSeconds[4] = {0, 0, 0, 0};  // stream write, raw write, stream read, raw read
int gRuns[4] = {0, 0, 0, 0};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CFURLRef urlOf(const std::string &p) {
  return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(p.data()),
                                                 static_cast<CFIndex>(p.size()), false);
}

void record(int which, benchmark::State &state, double seconds) {
  gSeconds[which] += seconds;
  gRuns[which] += 1;
  state.SetIterationTime(seconds);
}

void BM_WriteStreamToFile(benchmark::State &state) {
  CFURLRef url = urlOf(gDir + "/stream-out.bin");
  for (auto _ : state) {
    double t0 = now();
    QKStream *s = qkAdvancedWriteStreamCreateWithFile(url);
    qkAdvancedWriteStreamOpen(s);
    for (size_t off = 0; off < kTotal; off += kPiece)
      qkAdvancedWriteStreamWrite(s, gBytes.data() + off, kPiece);
    qkAdvancedStreamClose(s);
    record(0, state, now() - t0);
  }
  CFRelease(url);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_RawSocketWriteToFile(benchmark::State &state) {
  std::string out = gDir + "/raw-out.bin";
  for (auto _ : state) {
    double t0 = now();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread copier([&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char buf[2048];  // the same chunk as the stream's worker
      ssize_t n;
      while ((n = read(sv[1], buf, sizeof buf)) > 0)
        if (write(fd, buf, static_cast<size_t>(n)) != n) break;
      close(fd);
    });
    for (size_t off = 0; off < kTotal; off += kPiece) {
      size_t done = 0;
      while (done < kPiece) {
        ssize_t n = write(sv[0], gBytes.data() + off + done, kPiece - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    shutdown(sv[0], SHUT_WR);
    copier.join();
    close(sv[0]);
    close(sv[1]);
    record(1, state, now() - t0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_ReadStreamFromFile(benchmark::State &state) {
  CFURLRef url = urlOf(gDir + "/in.bin");
  for (auto _ : state) {
    double t0 = now();
    QKStream *s = qkAdvancedReadStreamCreateWithFile(url);
    qkAdvancedReadStreamOpen(s);
    CFReadStreamRef caller = (CFReadStreamRef)qkAdvancedStreamGetCallerStream(s);
    std::vector<UInt8> buf(kPiece);
    size_t total = 0;
    CFIndex n;
    while ((n = CFReadStreamRead(caller, buf.data(), static_cast<CFIndex>(buf.size()))) > 0)
      total += static_cast<size_t>(n);
    qkAdvancedStreamClose(s);
    record(2, state, now() - t0);
    if (total != kTotal) state.SkipWithError("short read");
  }
  CFRelease(url);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_RawSocketReadFromFile(benchmark::State &state) {
  std::string in = gDir + "/in.bin";
  for (auto _ : state) {
    double t0 = now();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread copier([&] {
      int fd = open(in.c_str(), O_RDONLY);
      char buf[2048];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        ssize_t done = 0;
        while (done < n) {
          ssize_t w = write(sv[1], buf + done, static_cast<size_t>(n - done));
          if (w <= 0) break;
          done += w;
        }
      }
      close(fd);
      shutdown(sv[1], SHUT_WR);
    });
    std::vector<UInt8> buf(kPiece);
    size_t total = 0;
    ssize_t n;
    while ((n = read(sv[0], buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    copier.join();
    close(sv[0]);
    close(sv[1]);
    record(3, state, now() - t0);
    if (total != kTotal) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

double gCreateMicros = 0;
void BM_CreateOpenCloseEmptyWriteStream(benchmark::State &state) {
  UInt8 buffer[16];
  double total = 0;
  for (auto _ : state) {
    double t0 = now();
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    qkAdvancedWriteStreamOpen(s);
    qkAdvancedStreamClose(s);
    double dt = now() - t0;
    total += dt;
    state.SetIterationTime(dt);
  }
  gCreateMicros = total / static_cast<double>(state.iterations()) * 1e6;
}

double processCpu() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double gIdleShare = 0;
void BM_IdleOpenStreamCpu(benchmark::State &state) {
  UInt8 buffer[16];
  for (auto _ : state) {
    QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
    qkAdvancedWriteStreamOpen(s);
    double c0 = processCpu(), t0 = now();
    usleep(1000000);
    double share = (processCpu() - c0) / (now() - t0);
    qkAdvancedStreamClose(s);
    gIdleShare = share;
    state.SetIterationTime(1.0);
    state.counters["cpu_share"] = share;
  }
}

BENCHMARK(BM_WriteStreamToFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSocketWriteToFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStreamFromFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSocketReadFromFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateOpenCloseEmptyWriteStream)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleOpenStreamCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  char tmpl[] = "/tmp/qkbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  gDir = tmpl;
  QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, (gDir + "/t").c_str());
  gBytes.resize(kTotal);
  for (size_t i = 0; i < kTotal; ++i) gBytes[i] = static_cast<UInt8>(i * 131 + (i >> 10));
  FILE *f = fopen((gDir + "/in.bin").c_str(), "wb");
  fwrite(gBytes.data(), 1, kTotal, f);
  fclose(f);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto rate = [](int i) { return gRuns[i] ? kTotal * gRuns[i] / gSeconds[i] / (1 << 20) : 0.0; };
  printf(
      "\n(a) write stream %.0f MiB/s, raw socket + thread %.0f MiB/s: ratio %.2f (goal >= 0.50)\n",
      rate(0), rate(1), rate(1) > 0 ? rate(0) / rate(1) : 0.0);
  printf("(b) read stream %.0f MiB/s, raw socket + thread %.0f MiB/s: ratio %.2f (goal >= 0.50)\n",
         rate(2), rate(3), rate(3) > 0 ? rate(2) / rate(3) : 0.0);
  printf("(c) create + open + close of an empty write stream: %.0f us (goal < 2000 us)\n",
         gCreateMicros);
  printf("(d) CPU of one open, idle stream: %.1f%% of one core (goal < 5%%)\n", gIdleShare * 100);
  std::string cmd = "rm -rf '" + gDir + "'";
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
