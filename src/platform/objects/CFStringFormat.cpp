// CFStringFormat.cpp: printf-style formatting into strings (CFStringCreateWithFormat and
// CFStringAppendFormat), with %@ for platform objects.
//
// Formatting runs in three steps: parse_format reads every conversion of the format's units
// and records the type of each argument (by position, so %2$@ and *1$ work), refusing a format
// with a gap in the positions or one argument taken as two kinds; fetch_arguments then reads the
// arguments from the va_list in order; render writes the output. Numeric conversions are handed
// to snprintf with the same flags, width and precision; %@, %s, %S and %C are rendered here so
// width and precision count characters (a surrogate pair, or a UTF-8 sequence of %s, is one
// character, and a cut never splits one). A conversion this code does not know is copied to the
// output as it stands and takes no argument, so a stray '%' never consumes or misreads one.
// Reentrant: no shared state.

#include <qkcore/platform/CFString.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/objects/Utf.h"
#include "platform/objects/cf_object.h"

namespace {

enum class ArgType {
  kNone,
  kInt,
  kLong,
  kLongLong,
  kIntMax,
  kSize,
  kPtrDiff,
  kDouble,
  kLongDouble,
  kPointer
};

union ArgValue {
  int i;
  long l;
  long long ll;
  intmax_t im;
  size_t z;
  ptrdiff_t t;
  double d;
  long double ld;
  const void* p;
};

struct Conversion {
  size_t start = 0, end = 0;  // units of the whole conversion, '%' to conversion char
  bool literal = false;       // copy [start, end) as it is
  std::string flags;
  int width = -1;      // -1: none
  int width_arg = -1;  // argument index of '*', or -1
  int precision = -1;  // -1: none
  int precision_arg = -1;
  std::string length;  // "hh", "h", "l", "ll", "q", "j", "z", "t", "L"
  char conv = 0;
  int arg = -1;  // argument index of the value
};

bool is_digit(char16_t c) { return c >= '0' && c <= '9'; }

ArgType type_for(const Conversion& s) {
  switch (s.conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
      if (s.length == "l") return ArgType::kLong;
      if (s.length == "ll" || s.length == "q") return ArgType::kLongLong;
      if (s.length == "j") return ArgType::kIntMax;
      if (s.length == "z") return ArgType::kSize;
      if (s.length == "t") return ArgType::kPtrDiff;
      return ArgType::kInt;  // also hh, h: promoted to int
    case 'C':
      return ArgType::kInt;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      return s.length == "L" ? ArgType::kLongDouble : ArgType::kDouble;
    case 's':
    case 'S':
    case '@':
    case 'p':
    case 'n':
      return ArgType::kPointer;
    default:
      return ArgType::kNone;
  }
}

// Reads "123$" at i; returns the 0-based index and moves i, or -1 leaving i alone.
int parse_position(const std::u16string& f, size_t& i) {
  size_t j = i;
  int v = 0;
  if (j >= f.size() || !is_digit(f[j]) || f[j] == '0') return -1;
  while (j < f.size() && is_digit(f[j])) {
    v = v * 10 + (f[j] - '0');
    if (v > 1000) return -1;
    ++j;
  }
  if (j >= f.size() || f[j] != '$') return -1;
  i = j + 1;
  return v - 1;
}

// Parses the conversion starting at f[i] == '%'. next_arg is the sequential argument counter.
Conversion parse_conversion(const std::u16string& f, size_t i, int& next_arg) {
  Conversion s;
  s.start = i++;
  auto fail = [&](size_t end) {
    Conversion l;
    l.start = s.start;
    l.end = end;
    l.literal = true;
    return l;
  };
  int pos = parse_position(f, i);
  while (i < f.size() && std::strchr("-+ #0'", static_cast<char>(f[i])) && f[i] < 0x80 && f[i])
    s.flags.push_back(static_cast<char>(f[i++]));
  if (i < f.size() && f[i] == '*') {
    ++i;
    int p = parse_position(f, i);
    s.width_arg = p >= 0 ? p : next_arg++;
  } else {
    int w = 0;
    bool any = false;
    while (i < f.size() && is_digit(f[i])) {
      w = w < 100000 ? w * 10 + (f[i] - '0') : w;
      any = true;
      ++i;
    }
    if (any) s.width = w;
  }
  if (i < f.size() && f[i] == '.') {
    ++i;
    if (i < f.size() && f[i] == '*') {
      ++i;
      int p = parse_position(f, i);
      s.precision_arg = p >= 0 ? p : next_arg++;
    } else {
      int p = 0;
      while (i < f.size() && is_digit(f[i])) {
        p = p < 100000 ? p * 10 + (f[i] - '0') : p;
        ++i;
      }
      s.precision = p;
    }
  }
  while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'q' || f[i] == 'j' || f[i] == 'z' ||
                          f[i] == 't' || f[i] == 'L')) {
    s.length.push_back(static_cast<char>(f[i++]));
    if (s.length.size() > 2) return fail(i);
  }
  if (i >= f.size()) return fail(i);
  char16_t c = f[i++];
  s.end = i;
  if (c == '%') {
    s.conv = '%';
    return s;
  }
  if (c >= 0x80) return fail(i);
  s.conv = static_cast<char>(c);
  if (s.conv == 'D' || s.conv == 'U' || s.conv == 'O') {  // old long forms
    s.conv = static_cast<char>(s.conv + 32);
    s.length = "l";
  }
  if (type_for(s) == ArgType::kNone) return fail(i);
  s.arg = pos >= 0 ? pos : next_arg++;
  return s;
}

void append_ascii(std::u16string& out, const char* p, size_t n) {
  for (size_t k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(p[k]));
}

// The number of characters of text: a surrogate pair counts once.
size_t char_count(const std::u16string& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    char32_t cp;
    i += qkplatform::utf::readUtf16(text.data() + i, text.size() - i, &cp);
  }
  return n;
}

// Cuts text after its first max characters (a pair is never split).
void keep_chars(std::u16string& text, size_t max) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < max; ++n) {
    char32_t cp;
    i += qkplatform::utf::readUtf16(text.data() + i, text.size() - i, &cp);
  }
  text.resize(i);
}

// Appends the NUL-terminated C string p, at most precision characters of it (all when
// precision < 0). UTF-8 is read character by character, so a cut never falls inside one and
// nothing past the last character taken is read. Text that is not UTF-8 up to the cut is
// taken as Mac Roman, which decodes every byte as one character.
void append_c_string(std::u16string& out, const char* text, int precision) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t end = 0;
  bool utf8 = true;
  for (size_t chars = 0; (precision < 0 || chars < static_cast<size_t>(precision)) && p[end] != 0;
       ++chars) {
    // Look at no byte past the ones the lead byte announces, nor past a NUL.
    unsigned char lead = p[end];
    size_t want = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
    size_t avail = 1;
    while (avail < want && p[end + avail] != 0) ++avail;
    char32_t cp;
    size_t k = qkplatform::utf::readUtf8(p + end, avail, &cp);
    if (cp == qkplatform::utf::kIllFormed) {
      utf8 = false;
      break;
    }
    end += k;
  }
  if (utf8) {
    qkplatform::utf::utf8ToUtf16(p, end, &out, qkplatform::utf::Malformed::kRefuse);
    return;
  }
  size_t n = precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : std::strlen(text);
  CFStringRef s = CFStringCreateWithBytes(nullptr, p, static_cast<CFIndex>(n),
                                          kCFStringEncodingMacRoman, FALSE);
  out += qkcf::units(s);
  CFRelease(s);
}

// Appends text padded to width (in characters) on the side the '-' flag chooses.
void append_padded(std::u16string& out, const std::u16string& text, const Conversion& s,
                   int width) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  bool left = s.flags.find('-') != std::string::npos;
  size_t chars = w > 0 ? char_count(text) : 0;
  size_t pad = chars < w ? w - chars : 0;
  if (!left) out.append(pad, u' ');
  out += text;
  if (left) out.append(pad, u' ');
}

// The conversions of a format and the type of each argument they take, by position.
struct ParsedFormat {
  std::vector<Conversion> conversions;
  std::vector<ArgType> types;
};

// Parses every conversion of f and records the type of each argument it takes. False when the
// format cannot be read safely: an argument taken as two kinds, or a gap in the positions.
bool parse_format(const std::u16string& f, ParsedFormat& parsed) {
  std::vector<ArgType>& types = parsed.types;
  // Two conversions that take one argument as two different kinds (%1$d %1$s) would read it
  // with one type and use it as the other (a pointer made of an int): refuse such a format.
  bool conflict = false;
  auto need = [&](int index, ArgType t) {
    if (index < 0) return;
    if (static_cast<size_t>(index) >= types.size())
      types.resize(static_cast<size_t>(index) + 1, ArgType::kNone);
    ArgType& have = types[static_cast<size_t>(index)];
    if (have == ArgType::kNone)
      have = t;
    else if (have != t)
      conflict = true;
  };
  int next_arg = 0;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    Conversion s = parse_conversion(f, i, next_arg);
    i = s.end;
    if (!s.literal && s.conv != '%') {
      need(s.width_arg, ArgType::kInt);
      need(s.precision_arg, ArgType::kInt);
      need(s.arg, type_for(s));
    }
    parsed.conversions.push_back(std::move(s));
  }
  if (conflict) return false;
  // A gap in the positions would leave an argument's type unknown; refuse such a format.
  for (ArgType t : types)
    if (t == ArgType::kNone) return false;
  return true;
}

// Fetches one argument of each type from args, in order.
std::vector<ArgValue> fetch_arguments(const std::vector<ArgType>& types, va_list args) {
  std::vector<ArgValue> values(types.size());
  for (size_t k = 0; k < types.size(); ++k) {
    switch (types[k]) {
      case ArgType::kInt:
        values[k].i = va_arg(args, int);
        break;
      case ArgType::kLong:
        values[k].l = va_arg(args, long);
        break;
      case ArgType::kLongLong:
        values[k].ll = va_arg(args, long long);
        break;
      case ArgType::kIntMax:
        values[k].im = va_arg(args, intmax_t);
        break;
      case ArgType::kSize:
        values[k].z = va_arg(args, size_t);
        break;
      case ArgType::kPtrDiff:
        values[k].t = va_arg(args, ptrdiff_t);
        break;
      case ArgType::kDouble:
        values[k].d = va_arg(args, double);
        break;
      case ArgType::kLongDouble:
        values[k].ld = va_arg(args, long double);
        break;
      case ArgType::kPointer:
        values[k].p = va_arg(args, const void*);
        break;
      case ArgType::kNone:
        break;
    }
  }
  return values;
}

// Renders a numeric conversion or %p: rebuilds a C format and lets snprintf render it.
// False when snprintf fails.
bool append_number(std::u16string& out, const Conversion& s, const Conversion& eff, int width,
                   int precision, const ArgValue& v) {
  std::string cfmt = "%" + eff.flags;
  if (width >= 0) cfmt += std::to_string(width);
  if (precision >= 0) cfmt += "." + std::to_string(precision);
  ArgType t = type_for(s);
  if (s.conv != 'p') {
    if (t == ArgType::kLong)
      cfmt += "l";
    else if (t == ArgType::kLongLong)
      cfmt += "ll";
    else if (t == ArgType::kIntMax)
      cfmt += "j";
    else if (t == ArgType::kSize)
      cfmt += "z";
    else if (t == ArgType::kPtrDiff)
      cfmt += "t";
    else if (t == ArgType::kLongDouble)
      cfmt += "L";
    else if (s.length == "h" || s.length == "hh")
      cfmt += s.length;
  }
  cfmt.push_back(s.conv);
  char small[128];
  std::vector<char> big;
  char* buf = small;
  int n = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t cap = attempt == 0 ? sizeof small : big.size();
    switch (t) {
      case ArgType::kInt:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.i);
        break;
      case ArgType::kLong:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.l);
        break;
      case ArgType::kLongLong:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.ll);
        break;
      case ArgType::kIntMax:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.im);
        break;
      case ArgType::kSize:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.z);
        break;
      case ArgType::kPtrDiff:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.t);
        break;
      case ArgType::kDouble:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.d);
        break;
      case ArgType::kLongDouble:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.ld);
        break;
      case ArgType::kPointer:
        n = std::snprintf(buf, cap, cfmt.c_str(), v.p);
        break;
      case ArgType::kNone:
        n = 0;
        break;
    }
    if (n < 0) return false;
    if (static_cast<size_t>(n) < cap) break;
    big.resize(static_cast<size_t>(n) + 1);
    buf = big.data();
  }
  append_ascii(out, buf, static_cast<size_t>(n));
  return true;
}

// Renders one conversion that takes arguments into out. False when it cannot be rendered.
bool render_conversion(std::u16string& out, const Conversion& s,
                       const std::vector<ArgValue>& values) {
  int width = s.width_arg >= 0 ? values[static_cast<size_t>(s.width_arg)].i : s.width;
  int precision =
      s.precision_arg >= 0 ? values[static_cast<size_t>(s.precision_arg)].i : s.precision;
  Conversion eff = s;
  if (width < 0 && s.width_arg >= 0) {  // a negative '*' width means left-justify
    eff.flags.push_back('-');
    width = width == INT32_MIN ? 0 : -width;
  }
  if (width > 100000) width = 100000;
  if (precision > 100000) precision = 100000;
  const ArgValue& v = values[static_cast<size_t>(s.arg)];
  std::u16string text;
  switch (s.conv) {
    case '@': {
      if (v.p == nullptr) {
        text = u"(null)";
      } else {
        CFStringRef d = CFCopyDescription(v.p);
        if (d) {
          text = qkcf::units(d);
          CFRelease(d);
        } else {
          text = u"(null)";
        }
      }
      if (precision >= 0) keep_chars(text, static_cast<size_t>(precision));
      append_padded(out, text, eff, width);
      return true;
    }
    case 's': {
      if (s.length == "l") {  // wide C string
        const wchar_t* w = static_cast<const wchar_t*>(v.p);
        if (w == nullptr) {
          text = u"(null)";
        } else {
          for (size_t k = 0; (precision < 0 || k < static_cast<size_t>(precision)) && w[k]; ++k) {
            char32_t cp = static_cast<char32_t>(w[k]);
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
              cp = qkplatform::utf::kReplacement;  // no character of its own
            qkplatform::utf::appendUtf16(cp, &text);
          }
        }
      } else {
        const char* p = static_cast<const char*>(v.p);
        if (p == nullptr) {
          text = u"(null)";
        } else {
          append_c_string(text, p, precision);
        }
      }
      append_padded(out, text, eff, width);
      return true;
    }
    case 'S': {
      const UniChar* p = static_cast<const UniChar*>(v.p);
      if (p == nullptr) {
        text = u"(null)";
      } else {
        size_t k = 0;
        for (size_t n = 0; (precision < 0 || n < static_cast<size_t>(precision)) && p[k]; ++n) {
          bool pair = p[k] >= 0xD800 && p[k] <= 0xDBFF && p[k + 1] >= 0xDC00 && p[k + 1] <= 0xDFFF;
          text.push_back(p[k++]);
          if (pair) text.push_back(p[k++]);
        }
      }
      append_padded(out, text, eff, width);
      return true;
    }
    case 'C':
      text.push_back(static_cast<char16_t>(v.i));
      append_padded(out, text, eff, width);
      return true;
    case 'c':
      if (s.length == "l") {
        text.push_back(static_cast<char16_t>(v.i));
      } else {
        text.push_back(static_cast<unsigned char>(v.i));
      }
      append_padded(out, text, eff, width);
      return true;
    case 'n':
      return true;  // writes nothing back: a format must not store through an argument
    default:
      break;
  }
  return append_number(out, s, eff, width, precision, v);
}

// Renders f into out with the conversions parsed from it and the values fetched for them.
bool render(const std::u16string& f, const std::vector<Conversion>& conversions,
            const std::vector<ArgValue>& values, std::u16string& out) {
  size_t pos = 0;
  for (const Conversion& s : conversions) {
    out.append(f, pos, s.start - pos);
    pos = s.end;
    if (s.literal) {
      out.append(f, s.start, s.end - s.start);
      continue;
    }
    if (s.conv == '%') {
      out.push_back(u'%');
      continue;
    }
    if (!render_conversion(out, s, values)) return false;
  }
  out.append(f, pos, std::u16string::npos);
  return true;
}

bool format_units(const std::u16string& f, va_list args, std::u16string& out) {
  ParsedFormat parsed;
  if (!parse_format(f, parsed)) return false;
  std::vector<ArgValue> values = fetch_arguments(parsed.types, args);
  return render(f, parsed.conversions, values, out);
}

}  // namespace

extern "C" {

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef,
                                                 CFStringRef format, va_list arguments) {
  if (format == nullptr) qkcf::fatal("CFStringCreateWithFormat", "NULL format");
  const std::u16string& f = qkcf::units(format);
  std::u16string out;
  va_list copy;
  va_copy(copy, arguments);
  bool ok = format_units(f, copy, out);
  va_end(copy);
  if (!ok) return nullptr;
  return qkcf::createString(std::move(out));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...) {
  va_list args;
  va_start(args, format);
  CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
  va_end(args);
  return s;
}

// CFStringAppendFormat's body, over a va_list (the layer's own: not exported).
static void CFStringAppendFormatAndArguments(CFMutableStringRef theString, CFDictionaryRef,
                                             CFStringRef format, va_list arguments) {
  // Check the target first so a mutation error is reported before any argument is read.
  if (theString == nullptr || format == nullptr)
    qkcf::fatal("CFStringAppendFormat", "NULL string or format");
  CFStringAppendCharacters(theString, nullptr, 0);  // aborts here for an immutable string
  const std::u16string& f = qkcf::units(format);
  std::u16string out;
  va_list copy;
  va_copy(copy, arguments);
  bool ok = format_units(f, copy, out);
  va_end(copy);
  if (ok)
    CFStringAppendCharacters(theString, reinterpret_cast<const UniChar*>(out.data()),
                             static_cast<CFIndex>(out.size()));
}

void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef formatOptions,
                          CFStringRef format, ...) {
  va_list args;
  va_start(args, format);
  CFStringAppendFormatAndArguments(theString, formatOptions, format, args);
  va_end(args);
}

}  // extern "C"
