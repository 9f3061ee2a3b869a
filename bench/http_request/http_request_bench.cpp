// http_request_bench.cpp: 100 MB and 1 GB bodies from one server on 127.0.0.1 (a thread sending
// the answer from memory), fetched in the same run, interleaved, by three clients:
//   - QKHttpRequest in this process (2048-byte reads on the run loop, appended to its response);
//   - the qkcore tool, `qkcore http BASE > /dev/null` (it streams the body to standard output);
//   - the curl command, `curl -s -o /dev/null URL`, the anchor.
// Each round fetches once with each. Prints, per size, the median time and throughput of each,
// the ratios to curl (goal: at least curl's throughput, ratio >= 1.00 by time) and the largest
// resident size of the tool and of curl (goal for the tool: under 32 MB), each with met or
// missed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <qkcore/http_request/QKHttpRequest.h>
#include <qkcore/platform/CFRunLoop.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"

namespace {

bool gBad = false;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The library in this process: seconds for the whole body.
double viaLibrary(const std::string &base, const std::string &path, size_t size) {
  QKHttpRequest r(base.c_str(), "GET");
  r.setPath(path.c_str());
  double t0 = now();
  QKRequestStatusCodes status = r.executeAndWait(600);
  double t = now() - t0;
  CFMutableDataRef body = r.getResponse();
  if (status != QK_REQUEST_OK || !body || static_cast<size_t>(CFDataGetLength(body)) != size) {
    fprintf(stderr, "http_request_bench: QKHttpRequest came back short\n");
    gBad = true;
  }
  return t;
}

// Runs programs for the benchmark from a small process forked before the large answers exist:
// a child's largest resident size counts what it held before exec, so children of this
// process (which holds the answers and the library's response) would all look large.
class Launcher {
 public:
  Launcher() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(fromChild[0]);
      serve(toChild[0], fromChild[1]);
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    out_ = toChild[1];
    in_ = fromChild[0];
  }
  ~Launcher() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Runs argv with standard output and error on /dev/null: seconds, and its largest resident
  // size in KB (plus the launcher's own few MB, which the child starts with).
  double run(const std::vector<std::string> &argv, long *maxRssKb) {
    std::string line;
    for (const std::string &a : argv) line += a + '\n';
    line += '\n';
    double t0 = now();
    if (write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) gBad = true;
    long reply[2] = {-1, 0};
    if (read(in_, reply, sizeof reply) != sizeof reply) gBad = true;
    double t = now() - t0;
    *maxRssKb = reply[1];
    if (reply[0] != 0) {
      fprintf(stderr, "http_request_bench: %s failed\n", argv[0].c_str());
      gBad = true;
    }
    return t;
  }

 private:
  static void serve(int in, int out) {
    FILE *f = fdopen(in, "r");
    std::vector<std::string> args;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
      std::string a(buf);
      if (!a.empty() && a.back() == '\n') a.pop_back();
      if (!a.empty()) {
        args.push_back(a);
        continue;
      }
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> v;
        for (const std::string &s : args) v.push_back(const_cast<char *>(s.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
      }
      int st = 0;
      struct rusage u {};
      wait4(pid, &st, 0, &u);
      long reply[2] = {WIFEXITED(st) ? WEXITSTATUS(st) : -1, u.ru_maxrss};
      if (write(out, reply, sizeof reply) != sizeof reply) return;
      args.clear();
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

struct Figures {
  std::vector<double> library, tool, curl;
  long toolRssKb = 0, curlRssKb = 0;
};

const char *verdict(bool met) { return met ? "met" : "missed"; }

void report(const char *name, size_t size, const Figures &f) {
  const double mb = static_cast<double>(size) / 1e6;
  double lib = median(f.library), tool = median(f.tool), curl = median(f.curl);
  printf("%s body, medians of %zu rounds:\n", name, f.curl.size());
  printf("  curl -o /dev/null   %6.0f MB/s (%.0f ms), peak %ld KB\n", mb / curl, curl * 1000,
         f.curlRssKb);
  printf("  QKHttpRequest       %6.0f MB/s (%.0f ms): ratio %.2f to curl (goal >= 1.00: %s)\n",
         mb / lib, lib * 1000, curl / lib, verdict(curl / lib >= 1.0));
  printf(
      "  qkcore http         %6.0f MB/s (%.0f ms): ratio %.2f to curl (goal >= 1.00: %s), "
      "peak %ld KB (goal < 32768: %s)\n",
      mb / tool, tool * 1000, curl / tool, verdict(curl / tool >= 1.0), f.toolRssKb,
      verdict(f.toolRssKb < 32768));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);  // accepts the usual flags; the rounds are our own
  fflush(stdout);
  Launcher launcher;
  if (system("curl --version >/dev/null 2>&1") != 0) {
    fprintf(stderr, "http_request_bench: the curl command is not installed\n");
    return 1;
  }
  // The tool sits beside the benchmark's build folder: <build>/tools/qkcore/qkcore.
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string build = self.substr(0, self.rfind("/bench/"));
  const std::string tool = build + "/tools/qkcore/qkcore";
  if (access(tool.c_str(), X_OK) != 0) {
    fprintf(stderr, "http_request_bench: no qkcore tool at %s\n", tool.c_str());
    return 1;
  }

  struct Size {
    const char *name, *path;
    size_t bytes;
    int rounds;
  } sizes[] = {{"100 MB", "100m", 100u * 1000 * 1000, 7}, {"1 GB", "1g", 1000u * 1000 * 1000, 3}};
  std::vector<std::shared_ptr<const std::string>> answers;
  for (const Size &s : sizes) {
    std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.bytes) +
                    "\r\nConnection: close\r\n\r\n";
    a += qkhttptest::patternBytes(s.bytes, 9);
    answers.push_back(std::make_shared<const std::string>(std::move(a)));
  }
  qkhttptest::Server server([&](const qkhttptest::Request &q) {
    qkhttptest::Reply r;
    r.shared = q.line.find("/1g") != std::string::npos ? answers[1] : answers[0];
    return r;
  });

  for (size_t i = 0; i < 2; ++i) {
    const Size &s = sizes[i];
    Figures f;
    const std::string url = server.url(std::string("/") + s.path);
    for (int round = 0; round < s.rounds; ++round) {
      long rss = 0;
      f.library.push_back(viaLibrary(server.base(), s.path, s.bytes));
      f.tool.push_back(launcher.run({tool, "http", "--path", s.path, server.base()}, &rss));
      f.toolRssKb = std::max(f.toolRssKb, rss);
      f.curl.push_back(launcher.run({"curl", "-s", "-o", "/dev/null", url}, &rss));
      f.curlRssKb = std::max(f.curlRssKb, rss);
    }
    report(s.name, s.bytes, f);
  }
  server.stop();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("load average %.2f\n", load[0]);
  if (gBad) {
    fprintf(stderr, "http_request_bench: a transfer failed or came back short\n");
    return 1;
  }
  return 0;
}
