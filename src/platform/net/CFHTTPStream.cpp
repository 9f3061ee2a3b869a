// CFHTTPStream.cpp: the read stream that performs an HTTP request (CFHTTPStream.h), over
// libcurl's multi-socket interface driven by the run loop.
//
// Engine: one per thread (the thread that opens streams), holding one multi handle. Its socket
// callback keeps one descriptor source per socket that libcurl watches, with the read/write
// interest libcurl asks for; its timer callback moves one run-loop timer (a repeating timer
// with a huge interval, so it stays valid; "no timer" is a fire date far away). The sources and
// the timer are in the engine's own mode (used by reads that wait) and in every mode a stream
// of the engine is scheduled in (counted). libcurl is only called from the run loop's
// callbacks and the stream's own operations, never from inside libcurl's callbacks: those only
// change sources, the timer and buffers, and signal streams.
//
// Stream: the body bytes libcurl hands to the write callback wait in a queue of chunks until
// the reader takes them. When the queue holds kPauseAt bytes or more, the write callback
// answers CURL_WRITEFUNC_PAUSE (libcurl keeps that chunk and hands it over again); a read that
// brings the queue below kResumeAt unpauses the transfer. A finished transfer gives its easy
// handle and header list back at once; close frees whatever is left, also mid-transfer.
//
// libcurl is loaded by the first stream that opens (curl_api.h), and every call goes through
// its table, curl(); a stream that opens when it cannot be loaded fails as a transfer does.
#include <errno.h>
#include <netdb.h>
#include <qkcore/platform/CFHTTPStream.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/qk_mutex.h"
#include "platform/net/cf_http.h"
#include "platform/net/curl_api.h"
#include "platform/runloop/cf_run_loop.h"
#include "platform/runloop/cf_stream.h"

namespace qkhttp {

namespace {

const size_t kPauseAt = 256 * 1024;
const size_t kResumeAt = 64 * 1024;
const size_t kSpareChunks = 4;
// Has-bytes events per run-loop pass while the reader keeps reading from memory.
const int kEventsPerPass = 64;
const double kFarAway = 1e9;  // seconds: the timer's "not set"
// Idle connections a thread's engine keeps for reuse, and how long they stay once its last
// transfer has ended (they close then, on the thread's run loop).
const long kMaxIdleConnections = 8;
const double kIdleClose = 2.0;
const char kEngineModeName[] = "QKHTTPEngineMode";

CFStringRef engineMode() {
  static CFStringRef mode = qkcf::constantString(kEngineModeName);
  return mode;
}

// libcurl's TLS set-up opens the file that SSLKEYLOGFILE names (to append every session's
// secrets to it) when it is initialised, also in a set-user-ID program. The environment is not
// the library's to follow: for that one call the process sees its environment without the
// variable (the pointer to a filtered copy is swapped in and back, so the application's own
// strings are never changed), and every TLS context drops the key-log callback (below) in
// case the application had initialised libcurl itself.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const char kKeyLog[] = "SSLKEYLOGFILE=";
    bool named = false;
    for (char** e = environ; e && *e; ++e)
      if (strncmp(*e, kKeyLog, sizeof kKeyLog - 1) == 0) named = true;
    if (!named) {
      curl().global_init(CURL_GLOBAL_DEFAULT);
      return;
    }
    static std::vector<char*> filtered;  // lives on: another thread may still read it
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, kKeyLog, sizeof kKeyLog - 1) != 0) filtered.push_back(*e);
    filtered.push_back(nullptr);
    char** saved = environ;
    environ = filtered.data();
    curl().global_init(CURL_GLOBAL_DEFAULT);
    environ = saved;
  });
}

// Every TLS context of the library: no key log, whatever libcurl was told at its start.
CURLcode onTlsContext(CURL*, void* sslContext, void*) {
  curl().ssl_ctx_set_keylog_callback(static_cast<SSL_CTX*>(sslContext), nullptr);
  return CURLE_OK;
}

// The trust anchors set through QKPlatformSetHTTPCAFile: the process's, and each thread's.
QKMutex gCAMutex;
std::string gProcessCAFile QK_GUARDED_BY(gCAMutex);  // empty: the system's store
struct ThreadCA {
  bool set = false;
  std::string file;
};
thread_local ThreadCA tThreadCA;

std::string currentCAFile() {
  if (tThreadCA.set) return tThreadCA.file;
  QKMutexLock lock(gCAMutex);
  return gProcessCAFile;
}

class Transfer;

// One thread's multi handle, its sockets' sources and its timer.
class Engine {
 public:
  Engine();
  ~Engine();
  bool add(CURL* easy);
  void remove(CURL* easy);
  void addMode(CFStringRef mode);
  void removeMode(CFStringRef mode);
  // Runs the engine's own mode for a while: reads that wait.
  void runOnce() { CFRunLoopRunInMode(engineMode(), 0.1, true); }

 private:
  struct Socket {
    CFFileDescriptorRef f;
    CFRunLoopSourceRef source;
    CFOptionFlags want;
  };
  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int onTimerChange(CURLM*, long timeoutMs, void* userp);
  static void onTimer(CFRunLoopTimerRef, void* info);
  static void onReady(CFFileDescriptorRef f, CFOptionFlags types, void* info);
  void action(curl_socket_t s, int events);
  void collectDone();
  void dropSocket(curl_socket_t s);

  static void onIdle(CFRunLoopTimerRef, void* info);
  CURLM* newMulti();
  void setIdleClose(bool armed);

  CURLM* multi_;
  CFRunLoopRef loop_;  // retained
  CFRunLoopTimerRef timer_;
  CFRunLoopTimerRef idleTimer_;          // closes the cached connections after the last transfer
  std::unordered_set<CURL*> transfers_;  // the easy handles in multi_
  bool idleArmed_ = false;               // idleTimer_ is scheduled
  std::unordered_map<curl_socket_t, Socket> sockets_;
  std::vector<std::pair<CFStringRef, int>> modes_;  // retained, with the count of streams
};

thread_local std::shared_ptr<Engine> tEngine;

std::shared_ptr<Engine> currentEngine() {
  if (!tEngine) tEngine = std::make_shared<Engine>();
  return tEngine;
}

// The transfer side of an HTTP read stream (what libcurl's callbacks reach).
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual void finished(CURLcode code, long osErrno) = 0;
};

Engine::Engine() {
  globalInit();
  loop_ = CFRunLoopGetCurrent();
  CFRetain(loop_);
  CFRunLoopTimerContext ctx{};
  ctx.info = this;
  timer_ = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + kFarAway, kFarAway, 0, 0,
                                &Engine::onTimer, &ctx);
  idleTimer_ = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + kFarAway, kFarAway, 0, 0,
                                    &Engine::onIdle, &ctx);
  multi_ = newMulti();
  addMode(engineMode());
}

CURLM* Engine::newMulti() {
  CURLM* m = curl().multi_init();
  if (m) {
    curl().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl().multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Engine::onTimerChange);
    curl().multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  return m;
}

Engine::~Engine() {
  if (multi_) curl().multi_cleanup(multi_);  // every easy handle was removed by its stream
  while (!sockets_.empty()) dropSocket(sockets_.begin()->first);
  CFRunLoopTimerInvalidate(timer_);
  CFRelease(timer_);
  CFRunLoopTimerInvalidate(idleTimer_);
  CFRelease(idleTimer_);
  for (auto& m : modes_) CFRelease(m.first);
  CFRelease(loop_);
}

bool Engine::add(CURL* easy) {
  if (!multi_) multi_ = newMulti();
  if (!multi_ || curl().multi_add_handle(multi_, easy) != CURLM_OK) return false;
  transfers_.insert(easy);
  setIdleClose(false);
  return true;
}

// The idle close must come also when no stream is scheduled any more, so its timer is in the
// common modes (and the engine's own), from the last transfer's end until it fired.
void Engine::setIdleClose(bool armed) {
  if (armed == idleArmed_) return;
  idleArmed_ = armed;
  if (armed) {
    CFRunLoopTimerSetNextFireDate(idleTimer_, CFAbsoluteTimeGetCurrent() + kIdleClose);
    CFRunLoopAddTimer(loop_, idleTimer_, kCFRunLoopCommonModes);
    CFRunLoopAddTimer(loop_, idleTimer_, engineMode());
  } else {
    CFRunLoopRemoveTimer(loop_, idleTimer_, kCFRunLoopCommonModes);
    CFRunLoopRemoveTimer(loop_, idleTimer_, engineMode());
  }
}

void Engine::remove(CURL* easy) {
  if (transfers_.erase(easy) == 0) return;  // never added
  curl().multi_remove_handle(multi_, easy);
  if (transfers_.empty()) setIdleClose(true);
}

// The thread's last transfer ended a while ago: its cached connections close with the multi
// handle (a new one comes with the next transfer), so idle sockets do not pile up.
void Engine::onIdle(CFRunLoopTimerRef, void* info) {
  Engine* e = static_cast<Engine*>(info);
  e->setIdleClose(false);
  if (!e->transfers_.empty() || !e->multi_) return;
  curl().multi_cleanup(e->multi_);
  e->multi_ = nullptr;
  while (!e->sockets_.empty()) e->dropSocket(e->sockets_.begin()->first);
  CFRunLoopTimerSetNextFireDate(e->timer_, CFAbsoluteTimeGetCurrent() + kFarAway);
}

void Engine::addMode(CFStringRef mode) {
  for (auto& m : modes_)
    if (CFEqual(m.first, mode)) {
      ++m.second;
      return;
    }
  modes_.emplace_back(CFStringCreateCopy(nullptr, mode), 1);
  CFStringRef m = modes_.back().first;
  CFRunLoopAddTimer(loop_, timer_, m);
  for (auto& s : sockets_) CFRunLoopAddSource(loop_, s.second.source, m);
}

void Engine::removeMode(CFStringRef mode) {
  for (auto it = modes_.begin(); it != modes_.end(); ++it) {
    if (!CFEqual(it->first, mode)) continue;
    if (--it->second > 0) return;
    CFRunLoopRemoveTimer(loop_, timer_, it->first);
    for (auto& s : sockets_) CFRunLoopRemoveSource(loop_, s.second.source, it->first);
    CFRelease(it->first);
    modes_.erase(it);
    return;
  }
}

// libcurl's socket callback: keeps the sources in step. No libcurl call in here.
int Engine::onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  Engine* e = static_cast<Engine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    e->dropSocket(s);
    return 0;
  }
  auto it = e->sockets_.find(s);
  if (it == e->sockets_.end()) {
    CFFileDescriptorContext ctx{};
    ctx.info = e;
    Socket sock{};
    sock.f = CFFileDescriptorCreate(nullptr, s, false, &Engine::onReady, &ctx);
    if (!sock.f) return -1;
    sock.source = CFFileDescriptorCreateRunLoopSource(nullptr, sock.f, 0);
    for (auto& m : e->modes_) CFRunLoopAddSource(e->loop_, sock.source, m.first);
    it = e->sockets_.emplace(s, sock).first;
  }
  CFOptionFlags want = ((what & CURL_POLL_IN) ? kCFFileDescriptorReadCallBack : 0) |
                       ((what & CURL_POLL_OUT) ? kCFFileDescriptorWriteCallBack : 0);
  it->second.want = want;
  CFFileDescriptorDisableCallBacks(it->second.f, ~want & 3);
  CFFileDescriptorEnableCallBacks(it->second.f, want);
  return 0;
}

void Engine::dropSocket(curl_socket_t s) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  for (auto& m : modes_) CFRunLoopRemoveSource(loop_, it->second.source, m.first);
  CFFileDescriptorInvalidate(it->second.f);  // never closes the socket: libcurl does
  CFRelease(it->second.source);
  CFRelease(it->second.f);
  sockets_.erase(it);
}

// libcurl's timer callback: moves the one timer. No libcurl call in here.
int Engine::onTimerChange(CURLM*, long timeoutMs, void* userp) {
  Engine* e = static_cast<Engine*>(userp);
  double in = timeoutMs < 0 ? kFarAway : static_cast<double>(timeoutMs) / 1000.0;
  CFRunLoopTimerSetNextFireDate(e->timer_, CFAbsoluteTimeGetCurrent() + in);
  return 0;
}

void Engine::onTimer(CFRunLoopTimerRef, void* info) {
  static_cast<Engine*>(info)->action(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::onReady(CFFileDescriptorRef f, CFOptionFlags types, void* info) {
  int events = ((types & kCFFileDescriptorReadCallBack) ? CURL_CSELECT_IN : 0) |
               ((types & kCFFileDescriptorWriteCallBack) ? CURL_CSELECT_OUT : 0);
  static_cast<Engine*>(info)->action(CFFileDescriptorGetNativeDescriptor(f), events);
}

void Engine::action(curl_socket_t s, int events) {
  if (!multi_) return;
  int running = 0;
  curl().multi_socket_action(multi_, s, events, &running);
  // The run loop disabled the interest it delivered: give back what libcurl still wants.
  auto it = sockets_.find(s);
  if (it != sockets_.end()) CFFileDescriptorEnableCallBacks(it->second.f, it->second.want);
  collectDone();
}

void Engine::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;  // msg is not valid after the next libcurl call
    Transfer* t = nullptr;
    long osErrno = 0;
    curl().easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    if (t) t->finished(code, osErrno);
  }
}

// What a finished transfer reports through CFReadStreamGetError.
CFStreamError errorOf(CURLcode code, long osErrno) {
  int os = static_cast<int>(osErrno);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {kCFStreamErrorDomainNetDB, EAI_NONAME};
    case CURLE_COULDNT_CONNECT:
      return {kCFStreamErrorDomainPOSIX, os ? os : ECONNREFUSED};
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return {kCFStreamErrorDomainPOSIX, os ? os : ECONNRESET};
    case CURLE_SEND_ERROR:
      return {kCFStreamErrorDomainPOSIX, os ? os : EPIPE};
    case CURLE_OPERATION_TIMEDOUT:
      return {kCFStreamErrorDomainPOSIX, ETIMEDOUT};
    case CURLE_OUT_OF_MEMORY:
      return {kCFStreamErrorDomainPOSIX, ENOMEM};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return {kCFStreamErrorDomainSSL, static_cast<SInt32>(code)};
    default:
      return {kCFStreamErrorDomainCustom, static_cast<SInt32>(code)};
  }
}

// A field line for libcurl's list: "Name: value", or "Name;" for an empty value (libcurl
// reads "Name:", and "Name:" followed by blanks only, as "send none of your own").
std::string fieldLine(const std::string& name, const std::string& value) {
  return value.find_first_not_of(" \t") == std::string::npos ? name + ";" : name + ": " + value;
}

class HttpReadStream final : public qkstream::Stream, public Transfer {
 public:
  explicit HttpReadStream(const Message& request)
      : Stream(true),
        method_(request.method),
        url_(qkcf::utf8(CFURLGetString(request.url))),
        version_(request.version),
        headers_(request.headers) {
    if (request.body) body_ = static_cast<CFDataRef>(CFRetain(request.body));
  }
  ~HttpReadStream() override {
    endTransfer();  // close() normally did this
    if (body_) CFRelease(body_);
    for (CFStringRef m : modes_) CFRelease(m);
    if (response_) CFRelease(response_);
  }

  CFTypeRef copyProperty(CFStringRef key) override {
    if (!key) return nullptr;
    if (CFEqual(key, kCFStreamPropertyHTTPResponseHeader))
      return response_ ? CFRetain(response_) : nullptr;
    if (CFEqual(key, kQKStreamPropertyHTTPErrorDescription))
      return failureText_.empty() ? nullptr : qkcf::createString(failureText_);
    return nullptr;
  }

  void finished(CURLcode code, long osErrno) override {
    done_ = true;
    // libcurl ends an answer whose connection closed inside the header block without an
    // error: without the complete header block of a final answer it is a cut-off answer.
    if (code == CURLE_OK && !response_) {
      code = CURLE_PARTIAL_FILE;
      if (!errorText_[0])
        snprintf(errorText_, sizeof errorText_, "%s", "the answer ended inside its header block");
    }
    if (code == CURLE_WRITE_ERROR && headEnded_) code = CURLE_OK;  // see onHeader
    result_ = code;
    if (badFraming_) {
      transferError_ = {kCFStreamErrorDomainHTTP, kCFStreamErrorHTTPParseFailure};
      failureText_ = "the answer's Content-Length is not one valid length";
    } else if (code != CURLE_OK) {
      transferError_ = errorOf(code, osErrno);
      failureText_ = errorText_[0] ? errorText_ : curl().easy_strerror(code);
      // libcurl refuses a header block past its limit (100 KiB a field) as out of memory.
      if (code == CURLE_OUT_OF_MEMORY && !response_)
        failureText_ =
            "the answer's header block is too large (over 100 KiB in a field), or memory ran out";
    }
    releaseEasy();  // the transfer is over: its handle and field list go now
    signalLoops();
  }

 protected:
  bool doOpen() override;
  void doClose() override { endTransfer(); }
  CFIndex doRead(UInt8* buffer, CFIndex length) override;
  qkstream::Probe probe() override {
    if (queued_ > 0) return qkstream::Probe::kReady;
    if (!done_) return qkstream::Probe::kWouldWait;
    if (result_ == CURLE_OK) return qkstream::Probe::kEnd;
    errno = EIO;
    return qkstream::Probe::kError;
  }
  void scheduled(CFRunLoopRef, CFStringRef mode, bool added) override {
    if (added) {
      modes_.push_back(static_cast<CFStringRef>(CFRetain(mode)));
      if (engine_) engine_->addMode(mode);
      return;
    }
    for (auto it = modes_.begin(); it != modes_.end(); ++it) {
      if (!CFEqual(*it, mode)) continue;
      if (engine_) engine_->removeMode(*it);
      CFRelease(*it);
      modes_.erase(it);
      return;
    }
  }
  int eventsPerPass() const override { return kEventsPerPass; }
  CFStreamError errorFor(int err) const override {
    return transferError_.domain != 0 ? transferError_ : Stream::errorFor(err);
  }

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* userp);
  static size_t onHeader(char* data, size_t size, size_t count, void* userp);
  bool setUp();
  void releaseEasy();
  void endTransfer();

  // The request, as it was when the stream was made.
  std::string method_, url_, version_;
  std::vector<std::pair<std::string, std::string>> headers_;
  CFDataRef body_ = nullptr;

  std::shared_ptr<Engine> engine_;  // from open to close
  CURL* easy_ = nullptr;
  curl_slist* fields_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {0};
  std::string caFile_;       // the trust anchors of this transfer (empty: the system's store)
  std::string failureText_;  // what went wrong, once the transfer failed (libcurl's words)
  std::vector<CFStringRef> modes_;  // the modes the stream is scheduled in (retained)

  std::deque<std::vector<UInt8>> queue_;   // body bytes not read yet
  std::vector<std::vector<UInt8>> spare_;  // read chunks whose memory the next ones reuse
  size_t headOffset_ = 0;                  // bytes of queue_.front() already read
  size_t queued_ = 0;                      // unread bytes in queue_
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  CFStreamError transferError_{0, 0};

  // The answer's status and fields as they arrive; response_ once they are complete.
  CFIndex answerStatus_ = 0;
  std::string statusText_, statusVersion_;
  std::vector<std::pair<std::string, std::string>> answerFields_;
  CFHTTPMessageRef response_ = nullptr;
  bool headEnded_ = false;   // the answer to a HEAD with a body was ended after its fields
  bool badFraming_ = false;  // the answer's Content-Length fields were refused (onHeader)
};

// Content-Length values of one answer: each field may hold a list ("5, 5"); every element is a
// decimal number that fits 63 bits, and all are the same. Anything else is a framing error,
// which the peer's bytes must not get past (the body's end would be a guess).
bool contentLengthsAgree(const std::vector<std::pair<std::string, std::string>>& fields) {
  bool seen = false;
  unsigned long long first = 0;
  for (const auto& f : fields) {
    if (strcasecmp(f.first.c_str(), "Content-Length") != 0) continue;
    size_t at = 0;
    const std::string& v = f.second;
    do {
      while (at < v.size() && (v[at] == ' ' || v[at] == '\t')) ++at;
      size_t start = at;
      unsigned long long n = 0;
      while (at < v.size() && v[at] >= '0' && v[at] <= '9') {
        if (n > (static_cast<unsigned long long>(INT64_MAX) - 9) / 10) return false;
        n = n * 10 + static_cast<unsigned>(v[at] - '0');
        ++at;
      }
      if (at == start) return false;
      while (at < v.size() && (v[at] == ' ' || v[at] == '\t')) ++at;
      if (at < v.size() && v[at] != ',') return false;
      if (seen && n != first) return false;
      seen = true;
      first = n;
    } while (at < v.size() && v[at++] == ',');
  }
  return true;
}

bool HttpReadStream::setUp() {
  easy_ = curl().easy_init();
  if (!easy_) return false;
  CURL* e = easy_;
  curl().easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION,
                     version_ == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
  curl().easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl().easy_setopt(e, CURLOPT_PRIVATE, static_cast<Transfer*>(this));
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpReadStream::onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpReadStream::onHeader);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
  // No environment variable steers the transfer: no proxy (an empty proxy also keeps libcurl
  // from reading http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY), no key log.
  curl().easy_setopt(e, CURLOPT_PROXY, "");
  curl().easy_setopt(e, CURLOPT_NOPROXY, "");
  curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onTlsContext);
  caFile_ = currentCAFile();
  if (!caFile_.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());

  // The method and the body exactly as the message holds them.
  const bool hasBody = body_ != nullptr;
  if (hasBody) {
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(CFDataGetLength(body_)));
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, CFDataGetBytePtr(body_));
    if (method_ != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET") {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // The message's fields in order; libcurl adds Host. Fields libcurl would add on its own are
  // sent only when the message has them. The body's length is the stream's to state: a
  // Content-Length field of the message goes out where it stands with the body's own length
  // (libcurl adds one after the fields when the message has none), Transfer-Encoding never
  // goes out (the body is sent whole, with its length), and without a body neither field is
  // sent, so no field can make the peer read a request's bytes as another request.
  auto has = [this](const char* name) {
    for (auto& h : headers_)
      if (strcasecmp(h.first.c_str(), name) == 0) return true;
    return false;
  };
  for (auto& h : headers_) {
    if (strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0) continue;
    if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
      if (hasBody)
        fields_ = curl().slist_append(
            fields_, (h.first + ": " + std::to_string(CFDataGetLength(body_))).c_str());
      continue;
    }
    fields_ = curl().slist_append(fields_, fieldLine(h.first, h.second).c_str());
  }
  if (!has("Accept")) fields_ = curl().slist_append(fields_, "Accept:");
  if (!has("Expect")) fields_ = curl().slist_append(fields_, "Expect:");
  if (hasBody && !has("Content-Type")) fields_ = curl().slist_append(fields_, "Content-Type:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, fields_);
  return true;
}

bool HttpReadStream::doOpen() {
  // Without libcurl the stream opens and fails at once, as a transfer that could not start:
  // the error event, POSIX ELIBACC, and the loader's words as the error description.
  std::string why;
  if (!curlApi(&why)) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    transferError_ = {kCFStreamErrorDomainPOSIX, ELIBACC};
    failureText_ = "libcurl could not be loaded: " + why;
    return true;  // open() signals the loops: the error event follows
  }
  engine_ = currentEngine();
  if (!setUp()) {
    releaseEasy();
    engine_.reset();
    fail(ENOMEM);
    return false;
  }
  for (CFStringRef m : modes_) engine_->addMode(m);
  if (!engine_->add(easy_)) {  // the multi handle's first timeout (0 ms) starts the transfer
    for (CFStringRef m : modes_) engine_->removeMode(m);
    releaseEasy();
    engine_.reset();
    fail(ENOMEM);
    return false;
  }
  return true;
}

CFIndex HttpReadStream::doRead(UInt8* buffer, CFIndex length) {
  while (queued_ == 0) {  // nothing yet: the transfer runs until bytes, the end or a failure
    if (done_) {
      if (result_ == CURLE_OK) return 0;
      errno = EIO;
      return -1;
    }
    engine_->runOnce();
  }
  size_t want = static_cast<size_t>(length), got = 0;
  while (got < want && !queue_.empty()) {
    std::vector<UInt8>& head = queue_.front();
    size_t n = std::min(want - got, head.size() - headOffset_);
    memcpy(buffer + got, head.data() + headOffset_, n);
    got += n;
    headOffset_ += n;
    if (headOffset_ == head.size()) {
      // Chunks of libcurl's buffer size would each be a fresh mapping from malloc (and page
      // faults on every byte): read ones are kept for the next chunks instead.
      if (spare_.size() < kSpareChunks) spare_.push_back(std::move(head));
      queue_.pop_front();
      headOffset_ = 0;
    }
  }
  queued_ -= got;
  if (paused_ && queued_ < kResumeAt && easy_) {
    paused_ = false;
    // libcurl may hand over the chunk it kept right inside this call (onBody only queues);
    // the rest follows from the engine's timer, which unpausing sets to now.
    curl().easy_pause(easy_, CURLPAUSE_CONT);
  }
  return static_cast<CFIndex>(got);
}

size_t HttpReadStream::onBody(char* data, size_t size, size_t count, void* userp) {
  HttpReadStream* s = static_cast<HttpReadStream*>(userp);
  size_t n = size * count;
  if (s->queued_ >= kPauseAt) {
    s->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (n == 0) return 0;
  if (s->spare_.empty()) {
    s->queue_.emplace_back();
  } else {
    s->queue_.push_back(std::move(s->spare_.back()));
    s->spare_.pop_back();
  }
  s->queue_.back().assign(reinterpret_cast<UInt8*>(data), reinterpret_cast<UInt8*>(data) + n);
  s->queued_ += n;
  s->signalLoops();
  return n;
}

// One header line at a time: a status line starts a new answer (after 1xx ones), the empty
// line completes it.
size_t HttpReadStream::onHeader(char* data, size_t size, size_t count, void* userp) {
  HttpReadStream* s = static_cast<HttpReadStream*>(userp);
  size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    s->answerFields_.clear();
    size_t sp = line.find(' ');
    s->statusVersion_ = line.substr(0, sp);
    s->answerStatus_ = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
    size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
    s->statusText_ = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  } else if (line.empty()) {
    if (s->answerStatus_ >= 200 && !s->response_) {
      if (!contentLengthsAgree(s->answerFields_)) {
        s->badFraming_ = true;
        return 0;  // libcurl ends the transfer before any byte of the body
      }
      CFStringRef text = qkcf::createString(s->statusText_);
      s->response_ = CFHTTPMessageCreateResponse(
          nullptr, s->answerStatus_, text,
          s->statusVersion_ == "HTTP/1.0" ? kCFHTTPVersion1_0 : kCFHTTPVersion1_1);
      if (text) CFRelease(text);
      if (s->response_)
        static_cast<Message*>(qkcf::fromRef(s->response_))->setFields(s->answerFields_);
      // A HEAD that sends a body goes to libcurl as a request with a body, so libcurl would
      // wait for the answer body its fields announce; an answer to HEAD has none: it ends here.
      if (s->response_ && s->body_ && s->method_ == "HEAD") {
        s->headEnded_ = true;
        return 0;
      }
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(" \t", colon + 1);
      s->answerFields_.emplace_back(line.substr(0, colon),
                                    v == std::string::npos ? "" : line.substr(v));
    }
  }
  return n;
}

void HttpReadStream::releaseEasy() {
  if (easy_) {
    if (engine_) engine_->remove(easy_);
    curl().easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (fields_) {
    curl().slist_free_all(fields_);
    fields_ = nullptr;
  }
}

void HttpReadStream::endTransfer() {
  releaseEasy();
  if (engine_) {
    for (CFStringRef m : modes_) engine_->removeMode(m);
    engine_.reset();
  }
  queue_.clear();
  queued_ = 0;
}

}  // namespace
}  // namespace qkhttp

const CFStreamPropertyKey kCFStreamPropertyHTTPResponseHeader =
    qkcf::constantString("kCFStreamPropertyHTTPResponseHeader");
const CFStreamPropertyKey kQKStreamPropertyHTTPErrorDescription =
    qkcf::constantString("kQKStreamPropertyHTTPErrorDescription");

void QKPlatformSetHTTPCAFile(const char* pemFile, Boolean thisThreadOnly) {
  if (thisThreadOnly) {
    qkhttp::tThreadCA.set = pemFile != nullptr;
    qkhttp::tThreadCA.file = pemFile ? pemFile : "";
    return;
  }
  QKMutexLock lock(qkhttp::gCAMutex);
  qkhttp::gProcessCAFile = pemFile ? pemFile : "";
}

CFReadStreamRef CFReadStreamCreateForHTTPRequest(CFAllocatorRef, CFHTTPMessageRef request) {
  if (!request) return nullptr;
  qkhttp::Message* m = qkcf::cast<qkhttp::Message>(request, __func__);
  if (!m->isRequest || !m->url) return nullptr;
  return qkcf::toRef<CFReadStreamRef>(new qkhttp::HttpReadStream(*m));
}
