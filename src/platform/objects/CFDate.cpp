// CFDate.cpp: absolute time and date objects.
//
// CFAbsoluteTime counts seconds since 2001-01-01 00:00:00 UTC; the system clock gives seconds
// since 1970, hence kCFAbsoluteTimeIntervalSince1970. Dates are immutable.

#include <qkcore/platform/CFDate.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/objects/cf_object.h"

// Wraps one double, the seconds since 2001, in an object that can be compared, hashed and printed.
// CFDateCreate stores the time in a const field; the difference and compare functions read it back
// through CFDateGetAbsoluteTime, whose cast takes the function's name for its error report.
struct __CFDate final : public qkcf::Object {
  static CFTypeID staticTypeID() { return qkcf::kDateTypeID; }
  explicit __CFDate(CFAbsoluteTime t) : Object(qkcf::kDateTypeID), at(t) {}

  bool equal(const Object& other) const override {
    return at == static_cast<const __CFDate&>(other).at;
  }
  CFHashCode hash() const override {
    // The hash covers raw bytes, so the sign bit alone would give equal dates different hashes.
    double t = at == 0.0 ? 0.0 : at;  // -0.0 and 0.0 are equal
    return qkcf::hashBytes(&t, sizeof t);
  }
  CFStringRef copyDescription() const override {
    // "<CFDate 0x... [12.5]>{2001-01-01 00:00:12 +0000}"
    char when[64] = "?";
    // Floor, because the cast to time_t truncates toward zero: half a second before 1970 is -0.5,
    // which must print as 23:59:59, not 00:00:00.
    double secs = std::floor(at + kCFAbsoluteTimeIntervalSince1970);
    // NaN, infinite and huge times keep the "?", as casting them to time_t could be undefined.
    if (std::isfinite(secs) && std::fabs(secs) < 1e15) {
      time_t tt = static_cast<time_t>(secs);
      struct tm tm_utc;
      if (gmtime_r(&tt, &tm_utc) != nullptr)
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S +0000", &tm_utc);
    }
    char buf[160];
    // 17 significant digits identify a double exactly.
    std::snprintf(buf, sizeof buf, " [%.17g]>{%s}", at, when);
    return qkcf::createString(descriptionHead() + buf);
  }

  const CFAbsoluteTime at;
};

extern "C" {

const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
// 35430 days of 86400 s: 97 years with 25 leap days.
const CFTimeInterval kCFAbsoluteTimeIntervalSince1904 = 3061152000.0;

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Subtracting whole seconds first is exact and leaves a smaller number, so more of the
  // nanoseconds survive the addition.
  return (static_cast<double>(ts.tv_sec) - kCFAbsoluteTimeIntervalSince1970) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

CFTypeID CFDateGetTypeID(void) { return qkcf::kDateTypeID; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
  return qkcf::toRef<CFDateRef>(new __CFDate(at));
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
  return qkcf::cast<__CFDate>(theDate, "CFDateGetAbsoluteTime")->at;
}

CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef theDate, CFDateRef otherDate) {
  // Positive when theDate is the later one.
  return CFDateGetAbsoluteTime(theDate) - CFDateGetAbsoluteTime(otherDate);
}

CFComparisonResult CFDateCompare(CFDateRef theDate, CFDateRef otherDate, void*) {
  CFAbsoluteTime a = CFDateGetAbsoluteTime(theDate), b = CFDateGetAbsoluteTime(otherDate);
  if (a < b) return kCFCompareLessThan;
  if (a > b) return kCFCompareGreaterThan;
  return kCFCompareEqualTo;
}

}  // extern "C"
