// inventory_format.h: text of the system (process names, model names, volume labels) made
// safe to print: on a terminal or in a log, and inside JSON.
#ifndef QKCORE_TOOLS_QKCORE_INVENTORY_FORMAT_H_
#define QKCORE_TOOLS_QKCORE_INVENTORY_FORMAT_H_

#include <string>

namespace qktool {

// System text for a terminal or a log: control characters (C0, DEL and the C1 controls
// U+0080-U+009F) and every byte that is not part of well-formed UTF-8 become '?', so the
// system cannot write terminal controls through it.
std::string printable(const std::string &s);

// A JSON string literal that is always valid UTF-8: '"' and '\' are escaped, control
// characters (C0, DEL, C1) written \u00XX, and every byte that is not part of well-formed
// UTF-8 (stray continuation bytes, lead bytes C0, C1, F5-FF, overlong forms, encoded
// surrogates, values past U+10FFFF, cut sequences) becomes U+FFFD.
std::string jsonString(const std::string &s);

// printf into a string.
std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qktool

#endif  // QKCORE_TOOLS_QKCORE_INVENTORY_FORMAT_H_
