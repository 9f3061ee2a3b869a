// curl_api.cpp: loading libcurl and libssl for the HTTP read stream on first use (curl_api.h).
#include "platform/net/curl_api.h"

#include <dlfcn.h>

namespace qkhttp {

const char kCurlLibrary[] = "libcurl.so.4";
const char kSslLibrary[] = "libssl.so.3";

namespace {

const char* gCurlFile = kCurlLibrary;
const char* gSslFile = kSslLibrary;

void* openLibrary(const char* file, std::string* why) {
  void* h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    *why = e ? e : std::string(file) + ": cannot be loaded";
  }
  return h;
}

// dlsym into *slot; false (and *why) when the library has no such function.
template <typename F>
bool resolve(void* h, const char* file, const char* name, F* slot, std::string* why) {
  dlerror();
  *slot = reinterpret_cast<F>(dlsym(h, name));
  if (*slot) return true;
  *why = std::string(file) + " has no " + name;
  return false;
}

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

}  // namespace

bool loadCurlApi(const char* curlFile, const char* sslFile, CurlApi* api, std::string* why) {
  void* c = openLibrary(curlFile, why);
  if (!c) return false;
  void* s = openLibrary(sslFile, why);
  if (!s) {
    dlclose(c);
    return false;
  }
  bool ok = true;
#define QK_CURL_RESOLVE(name) ok = ok && resolve(c, curlFile, "curl_" #name, &api->name, why);
  QK_CURL_FUNCTIONS(QK_CURL_RESOLVE)
#undef QK_CURL_RESOLVE
  ok = ok &&
       resolve(s, sslFile, "SSL_CTX_set_keylog_callback", &api->ssl_ctx_set_keylog_callback, why);
  if (!ok) {
    *api = CurlApi{};
    dlclose(s);
    dlclose(c);
  }
  return ok;  // on success both stay loaded for the life of the process
}

const CurlApi* curlApi(std::string* why) {
  // Never destroyed: a thread's engine may still call libcurl while the process exits.
  static const Loaded* loaded = [] {
    Loaded* l = new Loaded;
    l->ok = loadCurlApi(gCurlFile, gSslFile, &l->api, &l->why);
    return l;
  }();
  if (!loaded->ok && why) *why = loaded->why;
  return loaded->ok ? &loaded->api : nullptr;
}

void setCurlLibrariesForTesting(const char* curlFile, const char* sslFile) {
  gCurlFile = curlFile;
  gSslFile = sslFile;
}

}  // namespace qkhttp
