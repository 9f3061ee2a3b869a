// CFURL.cpp: URL objects: file URLs from POSIX paths and back, URLs parsed from strings with
// the generic syntax (scheme, authority, path, query, fragment), reference resolution against
// a base, path component edits and percent escapes. URL objects are immutable; every function
// is safe on any thread.
#include <errno.h>
#include <qkcore/platform/CFURL.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs/qk_files_internal.h"
#include "platform/objects/Utf.h"
#include "platform/objects/cf_object.h"

namespace {

// ---- Character classes (RFC 3986) ----

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigitChar(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigitChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(unsigned char c) {
  if (isDigitChar(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigitChar(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) { return c != 0 && strchr("!$&'()*+,;=", c) != nullptr; }
bool isGenDelim(unsigned char c) { return c != 0 && strchr(":/?#[]@", c) != nullptr; }
// May appear in a URL string unescaped.
bool isUrlChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || isGenDelim(c); }
// May appear unescaped in a path made from file-system bytes.
bool isPathChar(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

const char kHexDigits[] = "0123456789ABCDEF";

void appendEscaped(std::string *out, unsigned char byte) {
  out->push_back('%');
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 15]);
}

std::string escapePath(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (isPathChar(c))
      out.push_back(static_cast<char>(c));
    else
      appendEscaped(&out, c);
  }
  return out;
}

// Replaces every "%XX" of an already validated text.
std::string unescapeAll(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The code points of a string (UTF-16 decoded; lone surrogates kept as they are).
std::u32string codePoints(CFStringRef s) {
  std::u32string out;
  if (s == nullptr) return out;
  const std::u16string &u = qkcf::units(s);
  for (size_t i = 0; i < u.size();) {
    char32_t c;
    size_t n = qkplatform::utf::readUtf16(u.data() + i, u.size() - i, &c);
    out.push_back(c == qkplatform::utf::kIllFormed ? u[i] : c);
    i += n;
  }
  return out;
}

// The UTF-8 bytes of a path string; false when it holds a lone surrogate, which names no file.
bool pathBytes(CFStringRef s, std::string *out) {
  const std::u16string &u = qkcf::units(s);
  return qkplatform::utf::utf16ToUtf8(u.data(), u.size(), out, qkplatform::utf::Malformed::kRefuse);
}

bool contains(const std::u32string &set, char32_t c) { return set.find(c) != std::u32string::npos; }

// Appends c as UTF-8; a lone surrogate, which has no bytes, as U+FFFD.
void appendUtf8(std::string *out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = qkplatform::utf::kReplacement;
  qkplatform::utf::appendUtf8(c, out);
}

// ---- Parsed URLs ----

struct Parts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;  // as written
  std::string userInfo;
  std::string host;  // as written (IPv6 with brackets)
  SInt32 port = -1;
  std::string path;  // escaped
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  std::string text() const {
    std::string s;
    if (!scheme.empty()) s += scheme + ":";
    if (hasAuthority) s += "//" + authority;
    s += path;
    if (hasQuery) s += "?" + query;
    if (hasFragment) s += "#" + fragment;
    return s;
  }
};

bool parseAuthority(Parts *p) {
  std::string a = p->authority;
  size_t at = a.rfind('@');
  if (at != std::string::npos) {
    p->userInfo = a.substr(0, at);
    a = a.substr(at + 1);
  }
  std::string portText;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return false;
    p->host = a.substr(0, close + 1);
    std::string rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = a.rfind(':');
    if (colon != std::string::npos) {
      p->host = a.substr(0, colon);
      portText = a.substr(colon + 1);
    } else {
      p->host = a;
    }
    if (p->host.find_first_of("[]") != std::string::npos) return false;
  }
  if (!portText.empty()) {
    if (portText.size() > 5) return false;
    long port = 0;
    for (unsigned char c : portText) {
      if (!isDigitChar(c)) return false;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return false;
    p->port = static_cast<SInt32>(port);
  }
  return true;
}

// Splits a URL or relative reference. False when it holds characters that must be escaped,
// a bad escape, or a bad authority.
bool parseReference(const std::string &s, Parts *p) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUrlChar(c)) {
      return false;
    }
  }
  size_t pos = 0;
  size_t colon = s.find(':');
  size_t firstDelim = s.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 &&
      (firstDelim == std::string::npos || colon < firstDelim)) {
    bool ok = isAlpha(s[0]);
    for (size_t i = 1; ok && i < colon; ++i) {
      unsigned char c = s[i];
      ok = isAlpha(c) || isDigitChar(c) || c == '+' || c == '-' || c == '.';
    }
    if (!ok) return false;
    p->scheme = s.substr(0, colon);
    pos = colon + 1;
  }
  if (s.compare(pos, 2, "//") == 0) {
    p->hasAuthority = true;
    size_t end = s.find_first_of("/?#", pos + 2);
    if (end == std::string::npos) end = s.size();
    p->authority = s.substr(pos + 2, end - pos - 2);
    if (!parseAuthority(p)) return false;
    pos = end;
  }
  size_t pathEnd = s.find_first_of("?#", pos);
  if (pathEnd == std::string::npos) pathEnd = s.size();
  p->path = s.substr(pos, pathEnd - pos);
  pos = pathEnd;
  if (pos < s.size() && s[pos] == '?') {
    size_t end = s.find('#', pos);
    if (end == std::string::npos) end = s.size();
    p->hasQuery = true;
    p->query = s.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (pos < s.size() && s[pos] == '#') {
    p->hasFragment = true;
    p->fragment = s.substr(pos + 1);
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

Parts resolve(const Parts &base, const Parts &ref) {
  Parts t;
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.hasAuthority = true;
    t.authority = ref.authority;
    t.userInfo = ref.userInfo;
    t.host = ref.host;
    t.port = ref.port;
    t.path = removeDotSegments(ref.path);
    t.hasQuery = ref.hasQuery;
    t.query = ref.query;
  } else {
    t.hasAuthority = base.hasAuthority;
    t.authority = base.authority;
    t.userInfo = base.userInfo;
    t.host = base.host;
    t.port = base.port;
    if (ref.path.empty()) {
      t.path = base.path;
      t.hasQuery = ref.hasQuery || base.hasQuery;
      t.query = ref.hasQuery ? ref.query : base.query;
    } else {
      if (ref.path[0] == '/') {
        t.path = removeDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.hasAuthority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.hasQuery = ref.hasQuery;
      t.query = ref.query;
    }
  }
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

bool equalsNoCase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

class Url final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFURL");
    return id;
  }
  explicit Url(const Parts &parts)
      : Object(staticTypeID()),
        parts_(parts),
        text_(parts.text()),
        string_(qkcf::createString(text_)) {}

  bool equal(const Object &other) const override {
    return text_ == static_cast<const Url &>(other).text_;
  }
  CFHashCode hash() const override { return qkcf::hashBytes(text_.data(), text_.size()); }
  CFStringRef copyDescription() const override { return qkcf::createString(text_); }

  const Parts &parts() const { return parts_; }
  CFStringRef string() const { return string_; }
  bool isFile() const { return equalsNoCase(parts_.scheme, "file"); }
  // The decoded path bytes of a file URL without a trailing "/" (the root stays "/").
  std::string fileSystemPath() const {
    std::string p = unescapeAll(parts_.path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

 private:
  ~Url() override {
    if (string_ != nullptr) CFRelease(string_);
  }
  Parts parts_;
  std::string text_;
  CFStringRef string_;
};

const Url *urlOf(CFURLRef url, const char *function) { return qkcf::cast<Url>(url, function); }

CFURLRef makeUrl(const Parts &parts) { return qkcf::toRef<CFURLRef>(new Url(parts)); }

// A file URL for path bytes (no NUL inside).
CFURLRef makeFileUrl(std::string path, bool isDirectory) {
  if (path.empty()) return nullptr;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    path = std::string(cwd) + "/" + path;
  }
  std::string collapsed;
  for (char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  while (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  if (isDirectory && collapsed != "/") collapsed.push_back('/');
  Parts p;
  p.scheme = "file";
  p.hasAuthority = true;
  p.path = escapePath(collapsed);
  return makeUrl(p);
}

// Replaces escapes except those of characters in leave; NULL leave replaces nothing. False
// for a bad escape or bytes that are not UTF-8.
bool replaceEscapes(const std::string &text, CFStringRef leaveEscaped, std::string *out) {
  if (leaveEscaped == nullptr) {
    *out = text;
    return true;
  }
  std::u32string leave = codePoints(leaveEscaped);
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out->push_back(text[i++]);
      continue;
    }
    // A run of escapes: decode the bytes, then each code point of them.
    std::string bytes;
    std::vector<size_t> at;  // where each byte's escape starts
    while (i < text.size() && text[i] == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      at.push_back(i);
      bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 3;
    }
    size_t j = 0;
    while (j < bytes.size()) {
      size_t start = j;
      char32_t cp;
      j += qkplatform::utf::readUtf8(reinterpret_cast<const unsigned char *>(bytes.data()) + j,
                                     bytes.size() - j, &cp);
      if (cp == qkplatform::utf::kIllFormed) return false;
      if (contains(leave, cp))
        out->append(text, at[start], 3 * (j - start));
      else
        out->append(bytes, start, j - start);
    }
  }
  return true;
}

CFStringRef copyComponent(const std::string &text, bool present, CFStringRef leave) {
  if (!present) return nullptr;
  std::string replaced;
  if (!replaceEscapes(text, leave, &replaced)) return nullptr;
  return qkcf::createString(replaced);
}

std::string lastComponentOf(const std::string &path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

extern "C" {

CFTypeID CFURLGetTypeID(void) { return Url::staticTypeID(); }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
  if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  std::string path;
  if (!pathBytes(filePath, &path) || path.find('\0') != std::string::npos) return nullptr;
  return makeFileUrl(path, isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8 *buffer,
                                                 CFIndex bufLen, Boolean isDirectory) {
  if (buffer == nullptr || bufLen <= 0) return nullptr;
  std::string path(reinterpret_cast<const char *>(buffer), static_cast<size_t>(bufLen));
  if (path.find('\0') != std::string::npos) return nullptr;
  return makeFileUrl(path, isDirectory);
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL) {
  if (URLString == nullptr) return nullptr;
  std::string text = qkcf::utf8(URLString);
  Parts ref;
  if (!parseReference(text, &ref)) return nullptr;
  if (!ref.scheme.empty()) return makeUrl(ref);
  if (baseURL == nullptr) return nullptr;
  return makeUrl(resolve(urlOf(baseURL, __func__)->parts(), ref));
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory) {
  const Url *u = urlOf(url, __func__);
  if (pathComponent == nullptr) return nullptr;
  std::string component;
  if (!pathBytes(pathComponent, &component) || component.empty() ||
      component.find('\0') != std::string::npos)
    return nullptr;
  Parts p = u->parts();
  if (p.path.empty() || p.path.back() != '/') p.path.push_back('/');
  std::string escaped = escapePath(component);
  if (escaped[0] == '/' && p.path.back() == '/') escaped.erase(0, 1);
  p.path += escaped;
  if (isDirectory && p.path.back() != '/') p.path.push_back('/');
  return makeUrl(p);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
  const Url *u = urlOf(url, __func__);
  Parts p = u->parts();
  std::string path = p.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) return nullptr;  // the root, or no parent
  p.path = path.substr(0, slash + 1);
  p.hasQuery = p.hasFragment = false;
  p.query.clear();
  p.fragment.clear();
  return makeUrl(p);
}

CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL) {
  urlOf(relativeURL, __func__);
  return static_cast<CFURLRef>(CFRetain(relativeURL));
}

CFStringRef CFURLGetString(CFURLRef anURL) { return urlOf(anURL, __func__)->string(); }

CFURLRef CFURLGetBaseURL(CFURLRef anURL) {
  urlOf(anURL, __func__);
  return nullptr;
}

CFStringRef CFURLCopyScheme(CFURLRef anURL) {
  const Parts &p = urlOf(anURL, __func__)->parts();
  return p.scheme.empty() ? nullptr : qkcf::createString(p.scheme);
}

CFStringRef CFURLCopyHostName(CFURLRef anURL) {
  const Parts &p = urlOf(anURL, __func__)->parts();
  if (!p.hasAuthority || p.host.empty()) return nullptr;
  std::string host = p.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return qkcf::createString(unescapeAll(host));
}

SInt32 CFURLGetPortNumber(CFURLRef anURL) { return urlOf(anURL, __func__)->parts().port; }

CFStringRef CFURLCopyPath(CFURLRef anURL) {
  return qkcf::createString(urlOf(anURL, __func__)->parts().path);
}

CFStringRef CFURLCopyQueryString(CFURLRef anURL, CFStringRef charactersToLeaveEscaped) {
  const Parts &p = urlOf(anURL, __func__)->parts();
  return copyComponent(p.query, p.hasQuery, charactersToLeaveEscaped);
}

CFStringRef CFURLCopyFragment(CFURLRef anURL, CFStringRef charactersToLeaveEscaped) {
  const Parts &p = urlOf(anURL, __func__)->parts();
  return copyComponent(p.fragment, p.hasFragment, charactersToLeaveEscaped);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  const Url *u = urlOf(anURL, __func__);
  if (!u->isFile() || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  std::string path = u->fileSystemPath();
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  return qkcf::createString(path);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8 *buffer, CFIndex maxBufLen) {
  const Url *u = urlOf(url, __func__);
  if (!u->isFile() || buffer == nullptr || maxBufLen <= 0) return FALSE;
  std::string path = u->fileSystemPath();
  if (path.empty() || path.find('\0') != std::string::npos ||
      static_cast<CFIndex>(path.size()) + 1 > maxBufLen) {
    buffer[0] = 0;
    return FALSE;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  return TRUE;
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
  const Url *u = urlOf(url, __func__);
  return qkcf::createString(unescapeAll(lastComponentOf(u->parts().path)));
}

CFStringRef CFURLCopyPathExtension(CFURLRef url) {
  const Url *u = urlOf(url, __func__);
  std::string last = unescapeAll(lastComponentOf(u->parts().path));
  size_t dot = last.rfind('.');
  if (last == "/" || dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return nullptr;
  return qkcf::createString(last.substr(dot + 1));
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
  const std::string &path = urlOf(anURL, __func__)->parts().path;
  return !path.empty() && path.back() == '/';
}

Boolean CFURLResourceIsReachable(CFURLRef url, CFTypeRef *error) {
  const Url *u = urlOf(url, __func__);
  if (error != nullptr) *error = nullptr;
  if (!u->isFile()) return FALSE;
  // A "%00" in the path names no file; handed to stat as a C string it would name the
  // shorter path before it instead.
  std::string path = u->fileSystemPath();
  if (path.find('\0') != std::string::npos) return FALSE;
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? TRUE : FALSE;
}

Boolean CFURLDestroyResource(CFURLRef url, SInt32 *errorCode) {
  const Url *u = urlOf(url, __func__);
  SInt32 code = noErr;
  std::string path = u->isFile() ? u->fileSystemPath() : std::string();
  if (!u->isFile() || path.find('\0') != std::string::npos) {
    // Not a file URL, or a path with a "%00" that would delete the shorter path before it.
    code = paramErr;
  } else {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      code = QKPlatformOSErrFromErrno(errno);
    } else if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) {
      code = QKPlatformOSErrFromErrno(errno == EEXIST ? ENOTEMPTY : errno);
    }
  }
  if (errorCode != nullptr) *errorCode = code;
  return code == noErr ? TRUE : FALSE;
}

CFStringRef CFURLCreateStringByAddingPercentEscapes(CFAllocatorRef, CFStringRef originalString,
                                                    CFStringRef charactersToLeaveUnescaped,
                                                    CFStringRef legalURLCharactersToBeEscaped,
                                                    CFStringEncoding encoding) {
  if (originalString == nullptr) return nullptr;
  std::u32string leave = codePoints(charactersToLeaveUnescaped);
  std::u32string escapeToo = codePoints(legalURLCharactersToBeEscaped);
  std::string out;
  for (char32_t c : codePoints(originalString)) {
    bool legal = c < 0x80 && isUrlChar(static_cast<unsigned char>(c));
    if (contains(leave, c) || (legal && !contains(escapeToo, c))) {
      appendUtf8(&out, c);
      continue;
    }
    std::string bytes;
    if (encoding == kCFStringEncodingUTF8) {
      if (c >= 0xD800 && c <= 0xDFFF) return nullptr;  // a lone surrogate has no bytes
      appendUtf8(&bytes, c);
    } else {
      std::string one;
      appendUtf8(&one, c);
      CFStringRef s = qkcf::createString(one);
      if (s == nullptr) return nullptr;
      UInt8 buf[16];
      CFIndex used = 0;
      CFIndex done = CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), encoding, 0, FALSE,
                                      buf, sizeof buf, &used);
      CFIndex len = CFStringGetLength(s);
      CFRelease(s);
      if (done != len) return nullptr;
      bytes.assign(reinterpret_cast<char *>(buf), static_cast<size_t>(used));
    }
    for (unsigned char b : bytes) appendEscaped(&out, b);
  }
  return qkcf::createString(out);
}

CFStringRef CFURLCreateStringByReplacingPercentEscapes(CFAllocatorRef, CFStringRef originalString,
                                                       CFStringRef charactersToLeaveEscaped) {
  if (originalString == nullptr) return nullptr;
  if (charactersToLeaveEscaped == nullptr) return CFStringCreateCopy(nullptr, originalString);
  std::string out;
  if (!replaceEscapes(qkcf::utf8(originalString), charactersToLeaveEscaped, &out)) return nullptr;
  return qkcf::createString(out);
}

}  // extern "C"
