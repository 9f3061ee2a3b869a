// registry_test_util.h: small helpers of the registry tests that work on files by path: a
// string from UTF-8, typed integer reads and writes by key path, opening a registry file.
#ifndef QKCORE_TESTS_REGISTRY_REGISTRY_TEST_UTIL_H_
#define QKCORE_TESTS_REGISTRY_REGISTRY_TEST_UTIL_H_

#include <qkcore/platform/CFString.h>
#include <qkcore/registry/QKRegistry.h>

#include <string>

namespace qkregtest {

inline CFStringRef cf(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

inline int getInt(QKRegistry *r, const std::string &path) {
  CFStringRef p = cf(path);
  int v = qkRegistryCopyIntValue(r, p);
  CFRelease(p);
  return v;
}

inline void setInt(QKRegistry *r, const std::string &path, int v) {
  CFStringRef p = cf(path);
  qkRegistrySetIntValue(r, p, v);
  CFRelease(p);
}

inline QKRegistry *openRegistry(const std::string &file, QKRegistryKeyCallback cb) {
  CFStringRef p = cf(file);
  QKRegistry *r = qkRegistryCreateWithAbsolutePath(p, cb);
  CFRelease(p);
  return r;
}

}  // namespace qkregtest

#endif  // QKCORE_TESTS_REGISTRY_REGISTRY_TEST_UTIL_H_
