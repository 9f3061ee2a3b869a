// qk_files_internal.h: helpers shared by Files.cpp, Folders.cpp and CFURL.cpp (private to
// src/platform/). Stateless; any thread.
#ifndef QKCORE_SRC_PLATFORM_QK_FILES_INTERNAL_H_
#define QKCORE_SRC_PLATFORM_QK_FILES_INTERNAL_H_

#include <qkcore/platform/Files.h>

#include <string>

namespace qkplatform {

// UTF-8 to at most max UTF-16 units, never ending inside a pair; each maximal ill-formed
// subpart of bytes that are not UTF-8 becomes one U+FFFD (see Utf.h). Returns the number of
// units written.
size_t utf8ToUtf16(const std::string &in, UniChar *out, size_t max);
// *ref for an existing path (resolved with realpath). noErr or the errno code.
OSErr makeRefFromPath(const char *path, FSRef *ref);

}  // namespace qkplatform

#endif  // QKCORE_SRC_PLATFORM_QK_FILES_INTERNAL_H_
