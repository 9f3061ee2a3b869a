// http_server.h: a small HTTP/1.1 server for the tests and benchmarks, on 127.0.0.1 on a
// port the kernel picks. It records exactly what arrived (request line, header fields in
// order, body) and answers each request as the test's handler says: any bytes (so a test can
// send chunked text, a short body or a bad status line), optionally cut after some bytes, or
// no answer at all until the server stops. One thread per connection; every connection is
// closed after its answer. Below it: python3's file server (plain or TLS) as a peer, and a test
// CA with server certificates made by the openssl tool.
#ifndef QKCORE_TESTS_COMMON_HTTP_SERVER_H_
#define QKCORE_TESTS_COMMON_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qkhttptest {

struct Request {
  std::string line;  // "GET /x?y HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a field (ASCII case ignored), or "" with found false.
  std::string field(const std::string &name, bool *found = nullptr) const {
    for (auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
        if (found) *found = true;
        return h.second;
      }
    if (found) *found = false;
    return "";
  }
  std::vector<std::string> fieldNames() const {
    std::vector<std::string> n;
    for (auto &h : headers) n.push_back(h.first);
    return n;
  }
};

struct Reply {
  std::string bytes;                          // sent as they are
  size_t cutAfter = std::string::npos;        // close after this many bytes of them
  bool hang = false;                          // send nothing; hold the connection until stop()
  std::shared_ptr<const std::string> shared;  // sent instead of bytes when set (large answers)
};

// Exactly these bytes, then the connection closes.
inline Reply raw(const std::string &bytes) {
  Reply r;
  r.bytes = bytes;
  return r;
}

// A whole answer with a Content-Length.
inline Reply answer(int code, const std::string &reason, const std::string &body,
                    const std::string &extraFields = "") {
  Reply r;
  r.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
            extraFields + "\r\n" + body;
  return r;
}

// n bytes of a pattern that does not repeat with any small period.
inline std::string patternBytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

class Server {
 public:
  using Handler = std::function<Reply(const Request &)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listenFd_, 256) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Server() { stop(); }

  int port() const { return port_; }
  std::string base() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string &path = "/") const { return "http://" + base() + path; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Bytes of answers written so far (all connections).
  size_t bytesSent() const { return sent_.load(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    if (stopPipe_[1] >= 0) close(stopPipe_[1]);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      workers.swap(workers_);
    }
    for (auto &t : workers) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    if (stopPipe_[0] >= 0) close(stopPipe_[0]);
  }

 private:
  // Waits for fd to be ready for events or for stop(); false on stop.
  bool waitFor(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {stopPipe_[0], POLLIN, 0}};
    for (;;) {
      int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && !p[1].revents;
    }
  }

  void acceptLoop() {
    while (waitFor(listenFd_, POLLIN)) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  bool readRequest(int c, Request &req) {
    std::string in;
    char buf[65536];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!waitFor(c, POLLIN)) return false;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t lineEnd = in.find("\r\n");
    req.line = in.substr(0, lineEnd);
    size_t pos = lineEnd + 2;
    while (pos < end) {
      size_t e = in.find("\r\n", pos);
      std::string l = in.substr(pos, e - pos);
      size_t colon = l.find(':');
      size_t v = l.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(l.substr(0, colon), v == std::string::npos ? "" : l.substr(v));
      pos = e + 2;
    }
    req.body = in.substr(end + 4);
    size_t want = static_cast<size_t>(atoll(req.field("Content-Length").c_str()));
    while (req.body.size() < want) {
      if (!waitFor(c, POLLIN)) return false;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    Request req;
    if (readRequest(c, req)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      Reply r = handler_(req);
      if (r.hang) {
        waitFor(c, 0);  // until stop()
      } else {
        const std::string &bytes = r.shared ? *r.shared : r.bytes;
        size_t total = std::min(bytes.size(), r.cutAfter), done = 0;
        while (done < total && waitFor(c, POLLOUT)) {
          ssize_t n = send(c, bytes.data() + done, std::min<size_t>(total - done, 1 << 20),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) break;
          done += static_cast<size_t>(n);
          sent_ += static_cast<size_t>(n);
        }
      }
    }
    close(c);
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> sent_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, so nothing else takes
// it while the test runs. port() is 0 when the socket could not be bound.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// python3 serving a folder on 127.0.0.1, over TLS when given a certificate and key.
class PythonServer {
 public:
  PythonServer(const std::string &dir, const std::string &cert = "", const std::string &key = "") {
    const char *script =
        "import http.server, ssl, sys, os\n"
        "os.chdir(sys.argv[1])\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self, *a): pass\n"
        "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "if len(sys.argv) > 3:\n"
        "    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "    c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "    s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (cert.empty())
        execlp("python3", "python3", "-c", script, dir.c_str(), (char *)nullptr);
      else
        execlp("python3", "python3", "-c", script, dir.c_str(), cert.c_str(), key.c_str(),
               (char *)nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;  // the port, then a newline
    char c;
    for (;;) {
      ssize_t n = read(out[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    out_ = out[0];  // kept open: the server may write more
    port_ = atoi(line.c_str());
  }
  ~PythonServer() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;
};

// A test CA and two server certificates signed by it: one for 127.0.0.1, one for another name.
// Files in dir: ca.pem and ca.key, ip.pem and ip.key, name.pem and name.key.
inline bool makeCertificates(const std::string &dir) {
  std::ofstream(dir + "/ip.ext") << "subjectAltName=IP:127.0.0.1\n";
  std::ofstream(dir + "/name.ext") << "subjectAltName=DNS:other.example\n";
  const std::string p = "'" + dir + "/";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd = "openssl req -x509" + ec + " -keyout " + p + "ca.key' -out " + p +
                    "ca.pem' -days 2 -subj '/CN=qkcore test CA' 2>/dev/null";
  for (const char *leaf : {"ip", "name"}) {
    std::string l = leaf;
    cmd += " && openssl req" + ec + " -keyout " + p + l + ".key' -out " + p + l +
           ".csr' -subj '/CN=" + l + "' 2>/dev/null && openssl x509 -req -in " + p + l +
           ".csr' -CA " + p + "ca.pem' -CAkey " + p + "ca.key' -CAcreateserial -days 2 -out " + p +
           l + ".pem' -extfile " + p + l + ".ext' 2>/dev/null";
  }
  return system(cmd.c_str()) == 0;
}

}  // namespace qkhttptest

#endif  // QKCORE_TESTS_COMMON_HTTP_SERVER_H_
