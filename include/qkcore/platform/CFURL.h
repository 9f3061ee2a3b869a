// CFURL.h: URLs of the platform object layer.
//
// A URL is an immutable object (it may be shared between threads) holding an absolute URL
// string: file URLs made from POSIX paths ("file:///tmp/a%20b/"), and URLs parsed from strings
// with scheme, host, port, path, query and fragment (http, https, file and any other scheme of
// the generic syntax). A URL made relative to a base URL is resolved when it is made; the
// accessors and CFURLGetString report the resolved URL.
// File-system paths are kept as bytes: a path that is not UTF-8 survives the round trip
// through CFURLGetFileSystemRepresentation (CFURLCopyFileSystemPath then gives NULL).
// Components "." and ".." are kept as written; paths are not resolved against the disk.
//
// Ownership follows the create rule (Create/Copy: the caller releases). Programmer errors
// (a NULL URL where one is required) print one line and abort, as for every platform object.
#ifndef QKCORE_PLATFORM_CFURL_H_
#define QKCORE_PLATFORM_CFURL_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFURL *CFURLRef;

typedef CFIndex CFURLPathStyle;
enum { kCFURLPOSIXPathStyle = 0 };

QK_EXPORT CFTypeID CFURLGetTypeID(void);

// ---- Creating ----

// A file URL for a POSIX path (UTF-8 string). A relative path is made absolute against the
// current working folder now. Repeated "/" collapse to one; a trailing "/" is dropped and one
// is added back when isDirectory (the root is always a directory). NULL for a NULL or empty
// path, a path holding a lone surrogate (it has no UTF-8 bytes, so it names no file), or a style
// other than kCFURLPOSIXPathStyle.
QK_EXPORT CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                                 CFURLPathStyle pathStyle, Boolean isDirectory);

// The same for bufLen path bytes (any bytes but NUL; not necessarily UTF-8). NULL for NULL,
// bufLen <= 0 or a NUL inside.
QK_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator,
                                                           const UInt8 *buffer, CFIndex bufLen,
                                                           Boolean isDirectory);

// Parses URLString (ASCII; characters outside the URL character set must be percent-escaped).
// A string with a scheme is absolute and baseURL is ignored; without one it is resolved
// against baseURL (the usual reference rules: "../x", "/x", "?q", "//host/x"). NULL when the
// string is not a URL: characters that must be escaped, a bad "%" escape, a bad scheme, a port
// that is not a number of at most 65535, or a relative string without a base.
QK_EXPORT CFURLRef CFURLCreateWithString(CFAllocatorRef allocator, CFStringRef URLString,
                                         CFURLRef baseURL);

// The URL with one component appended to its path: the component is percent-escaped (a "/"
// in it stays a separator), one "/" joins it (a leading "/" of the component is not doubled),
// and a "/" follows when isDirectory. The query and fragment are kept. NULL for a NULL or
// empty component, or one holding a lone surrogate.
QK_EXPORT CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url,
                                                         CFStringRef pathComponent,
                                                         Boolean isDirectory);

// The URL of the folder that holds the URL's last path component, always a directory URL
// ("/a/b/c" and "/a/b/c/" give "/a/b/"). The root "/" (or an empty path) has no parent: NULL.
// Query and fragment are dropped.
QK_EXPORT CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef allocator, CFURLRef url);

// The absolute form: the URL itself, retained (every URL here is resolved when made).
QK_EXPORT CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL);

// ---- Reading ----

// The URL's absolute string (the text given for an absolute URL; file URLs: the escaped
// "file://" form). Borrowed: valid as long as the URL.
QK_EXPORT CFStringRef CFURLGetString(CFURLRef anURL);
// Always NULL: URLs are resolved against their base when made.
QK_EXPORT CFURLRef CFURLGetBaseURL(CFURLRef anURL);

// The scheme as written ("file", "http"). NULL when absent (never for URLs made here).
QK_EXPORT CFStringRef CFURLCopyScheme(CFURLRef anURL);
// The host, percent-escapes replaced, IPv6 literals without brackets; NULL when there is none
// (file URLs: NULL for "file:///...").
QK_EXPORT CFStringRef CFURLCopyHostName(CFURLRef anURL);
// The port, or -1 when the URL names none.
QK_EXPORT SInt32 CFURLGetPortNumber(CFURLRef anURL);
// The path as written, escapes kept ("" when empty).
QK_EXPORT CFStringRef CFURLCopyPath(CFURLRef anURL);
// The query without its "?"; escapes are replaced except for the characters in
// charactersToLeaveEscaped (NULL: nothing is replaced). NULL when there is no query (or when
// replacing gives text that is not UTF-8).
QK_EXPORT CFStringRef CFURLCopyQueryString(CFURLRef anURL, CFStringRef charactersToLeaveEscaped);
// The fragment without its "#", handled like the query.
QK_EXPORT CFStringRef CFURLCopyFragment(CFURLRef anURL, CFStringRef charactersToLeaveEscaped);

// The POSIX path of a file URL, escapes replaced, without a trailing "/" (except the root).
// NULL for a URL that is not a file URL, a style other than kCFURLPOSIXPathStyle, or a path
// that is not UTF-8.
QK_EXPORT CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);

// The path bytes of a file URL (as CFURLCopyFileSystemPath, undecoded bytes kept) plus a NUL
// into buffer. False when the URL is not a file URL or the path does not fit in maxBufLen
// bytes. resolveAgainstBase is accepted and has no effect (URLs are absolute).
QK_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase,
                                                   UInt8 *buffer, CFIndex maxBufLen);

// The last path component, escapes replaced, without a trailing "/"; "/" for the root; "" for
// an empty path.
QK_EXPORT CFStringRef CFURLCopyLastPathComponent(CFURLRef url);
// The extension of the last component (the text after its last "." when that is not the first
// character), or NULL.
QK_EXPORT CFStringRef CFURLCopyPathExtension(CFURLRef url);

// True when the path ends in "/".
QK_EXPORT Boolean CFURLHasDirectoryPath(CFURLRef anURL);

// ---- Files ----

// True when the URL is a file URL whose object exists (links followed). error must be NULL or
// point at storage that receives NULL (no error objects are made).
QK_EXPORT Boolean CFURLResourceIsReachable(CFURLRef url, CFTypeRef *error);

// Deletes a file URL's file (or link) or empty folder. True on success; otherwise false with
// *errorCode (when not NULL) holding the OSErr of Files.h (fnfErr, fBsyErr for a folder that
// is not empty, afpAccessDenied, paramErr for a URL that is not a file URL, ...). On success
// *errorCode is 0.
QK_EXPORT Boolean CFURLDestroyResource(CFURLRef url, SInt32 *errorCode);

// ---- Percent escapes ----

// originalString with percent escapes (of its UTF-8 bytes, or of the encoding given) for every
// character that may not appear in a URL (controls, space, non-ASCII, and " % < > \ ^ ` { | }),
// plus those in legalURLCharactersToBeEscaped, minus those in charactersToLeaveUnescaped.
// Either set may be NULL. NULL when the string does not convert to the encoding.
QK_EXPORT CFStringRef CFURLCreateStringByAddingPercentEscapes(
    CFAllocatorRef allocator, CFStringRef originalString, CFStringRef charactersToLeaveUnescaped,
    CFStringRef legalURLCharactersToBeEscaped, CFStringEncoding encoding);

// originalString with its "%XX" escapes replaced by the UTF-8 text they spell, except escapes
// of characters in charactersToLeaveEscaped. NULL charactersToLeaveEscaped replaces nothing
// (a copy); "" replaces every escape. NULL for a "%" not followed by two hex digits or bytes
// that are not UTF-8.
QK_EXPORT CFStringRef CFURLCreateStringByReplacingPercentEscapes(
    CFAllocatorRef allocator, CFStringRef originalString, CFStringRef charactersToLeaveEscaped);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFURL_H_
