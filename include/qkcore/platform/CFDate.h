// CFDate.h: absolute times and date objects of the platform object layer.
//
// CFAbsoluteTime counts seconds (double) since 2001-01-01 00:00:00 UTC. Date objects are
// immutable and may be shared between threads.

#ifndef QKCORE_PLATFORM_CFDATE_H_
#define QKCORE_PLATFORM_CFDATE_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef const struct __CFDate* CFDateRef;

// Seconds from 1970-01-01 to 2001-01-01 (UTC): 978307200.0.
QK_EXPORT extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1970;
QK_EXPORT extern const CFTimeInterval kCFAbsoluteTimeIntervalSince1904;

// The current time of the system clock (wall clock, not monotonic). Any thread.
QK_EXPORT CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

QK_EXPORT CFTypeID CFDateGetTypeID(void);
// New date for at; the caller releases it.
QK_EXPORT CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
QK_EXPORT CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate);
// theDate's time minus otherDate's, in seconds.
QK_EXPORT CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef theDate, CFDateRef otherDate);
// Orders by time; context is ignored.
QK_EXPORT CFComparisonResult CFDateCompare(CFDateRef theDate, CFDateRef otherDate, void* context);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFDATE_H_
