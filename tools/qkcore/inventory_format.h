// inventory_format.h: text of the system (process names, model names, volume labels) made
// safe to print: on a terminal or in a log, and inside JSON.
#ifndef QKCORE_TOOLS_QKCORE_INVENTORY_FORMAT_H_
#define QKCORE_TOOLS_QKCORE_INVENTORY_FORMAT_H_

#include <string>

namespace qktool {

// System text for a terminal or a log: control characters become '?', so the system cannot
// write terminal controls through it.
std::string printable(const std::string &s);

// A JSON string literal. Control characters and '"', '\' are escaped; bytes that are not
// valid UTF-8 become U+FFFD.
std::string jsonString(const std::string &s);

}  // namespace qktool

#endif  // QKCORE_TOOLS_QKCORE_INVENTORY_FORMAT_H_
