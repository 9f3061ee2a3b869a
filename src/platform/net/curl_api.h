// curl_api.h: the libcurl functions the HTTP read stream calls (and libssl's one, for the TLS
// context hook), loaded on first use. The library does not link libcurl: a program that never
// opens an HTTP stream never loads it, nor the thirty-odd libraries it brings, nor libssl.
// The first stream opens libcurl.so.4 and libssl.so.3 (dlopen, RTLD_NOW | RTLD_LOCAL: their
// names stay out of the program's lookup scope) and resolves every function once; a program
// that links libcurl itself gets the same copy of it, since the loader opens a library once.
//
// Threads: curlApi() may be called from any thread; the first call loads, the others wait for
// it, and every call gives the same answer. The table never changes afterwards.
#ifndef QKCORE_SRC_PLATFORM_NET_CURL_API_H_
#define QKCORE_SRC_PLATFORM_NET_CURL_API_H_

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string>

namespace qkhttp {

// X(name) for each curl_<name> the stream calls.
// clang-format off
#define QK_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(easy_pause) \
  X(easy_strerror) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_setopt) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_socket_action) \
  X(multi_info_read) \
  X(slist_append) \
  X(slist_free_all)
// clang-format on

// The table: api.easy_init() calls curl_easy_init (the slots drop the prefix, so that
// libcurl's type-checking macros of the same names never apply to them).
struct CurlApi {
#define QK_CURL_SLOT(name) decltype(&::curl_##name) name;
  QK_CURL_FUNCTIONS(QK_CURL_SLOT)
#undef QK_CURL_SLOT
  decltype(&::SSL_CTX_set_keylog_callback) ssl_ctx_set_keylog_callback;  // libssl's
};

extern const char kCurlLibrary[];  // "libcurl.so.4"
extern const char kSslLibrary[];   // "libssl.so.3"

// Opens curlFile and sslFile and fills *api from them. On failure false, nothing left open,
// and *why says what could not be loaded or found ("libcurl.so.4: cannot open shared object
// file: No such file or directory", "libcurl.so.4 has no curl_multi_socket_action").
bool loadCurlApi(const char* curlFile, const char* sslFile, CurlApi* api, std::string* why);

// The process's table, loaded from kCurlLibrary and kSslLibrary on the first call; nullptr
// when that failed, with *why (if given) as loadCurlApi said. A failed load is not retried.
const CurlApi* curlApi(std::string* why = nullptr);

// The table after a curlApi() call succeeded (every libcurl call of the stream comes after
// the stream's open has checked that).
inline const CurlApi& curl() { return *curlApi(); }

// Tests only: the files the process's first curlApi() call opens instead. Call it before any
// HTTP stream is opened, from the thread that will open them.
void setCurlLibrariesForTesting(const char* curlFile, const char* sslFile);

}  // namespace qkhttp

#endif  // QKCORE_SRC_PLATFORM_NET_CURL_API_H_
