// http_request_bench.cpp: a 100 MB body through QKHttpRequest (2048-byte reads on the run
// loop, appended to its response) against the curl command (`curl -s -o /dev/null`), both
// from the same server on 127.0.0.1 (a thread sending the answer from memory), in the same
// run, interleaved: each iteration times one of each. Prints the medians and the throughput
// ratio QKHttpRequest / curl (goal >= 0.50).
#include <benchmark/benchmark.h>
#include <qkcore/http_request/QKHttpRequest.h>
#include <qkcore/platform/CFRunLoop.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "common/http_server.h"

namespace {

const size_t kBody = 100u * 1000 * 1000;
std::vector<double> gOurs, gCurl, gFaults;
std::unique_ptr<qkhttptest::Server> gServer;
bool gBad = false;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class BenchRequest : public QKHttpRequest {
 public:
  BenchRequest(const std::string &base) : QKHttpRequest(base.c_str(), CFSTR("GET")) {}
  bool running() const { return stream != nullptr; }
};

// Minor page faults of the calling thread so far (the server's threads are not counted).
double threadFaults() {
  struct rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_minflt);
}

double oneRequest() {
  BenchRequest r(gServer->base());
  double f0 = threadFaults();
  double t0 = now();
  r.execute();
  while (r.running()) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
  double t = now() - t0;
  gFaults.push_back(threadFaults() - f0);
  CFMutableDataRef body = r.getResponse();
  if (r.getStatus() != QK_REQUEST_OK || !body ||
      static_cast<size_t>(CFDataGetLength(body)) != kBody)
    gBad = true;
  return t;
}

double oneCurl() {
  std::string cmd = "curl -s -o /dev/null " + gServer->url("/");
  double t0 = now();
  if (system(cmd.c_str()) != 0) gBad = true;
  return now() - t0;
}

void BM_HttpRequestAgainstCurl(benchmark::State &state) {
  for (auto _ : state) {
    double ours = oneRequest();
    double curl = oneCurl();
    gOurs.push_back(ours);
    gCurl.push_back(curl);
    state.SetIterationTime(ours);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBody));
}
BENCHMARK(BM_HttpRequestAgainstCurl)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (system("curl --version >/dev/null 2>&1") != 0) {
    fprintf(stderr, "http_request_bench: the curl command is not installed\n");
    return 1;
  }
  auto body = std::make_shared<const std::string>(qkhttptest::patternBytes(kBody, 9));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                           "\r\nConnection: close\r\n\r\n";
  auto whole = std::make_shared<const std::string>(head + *body);
  gServer.reset(new qkhttptest::Server([whole](const qkhttptest::Request &) {
    qkhttptest::Reply r;
    r.shared = whole;
    return r;
  }));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  gServer->stop();
  if (gBad) {
    fprintf(stderr, "http_request_bench: a transfer failed or came back short\n");
    return 1;
  }
  double ours = median(gOurs), curl = median(gCurl);
  const double mb = static_cast<double>(kBody) / 1e6;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf(
      "100 MB body: QKHttpRequest %.0f MB/s (median %.0f ms, %.0f page faults), curl -o /dev/null "
      "%.0f MB/s (median %.0f ms): ratio %.2f (goal >= 0.50: %s); load average %.2f\n",
      mb / ours, ours * 1000, median(gFaults), mb / curl, curl * 1000, curl / ours,
      qkGoal(curl / ours >= 0.50), load[0]);
  return 0;
}
