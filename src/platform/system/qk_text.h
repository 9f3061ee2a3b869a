// qk_text.h: text helpers shared by the layer's readers of /proc and /sys.
#ifndef QKCORE_SRC_PLATFORM_QK_TEXT_H_
#define QKCORE_SRC_PLATFORM_QK_TEXT_H_

#include <string>
#include <string_view>

namespace qkplatform {

// s without the leading and trailing characters found in blanks (by default spaces, tabs and
// line ends).
inline std::string trimmed(const std::string &s, std::string_view blanks = " \t\r\n") {
  const size_t b = s.find_first_not_of(blanks.data(), 0, blanks.size());
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(blanks.data(), std::string::npos, blanks.size());
  return s.substr(b, e - b + 1);
}

}  // namespace qkplatform

#endif  // QKCORE_SRC_PLATFORM_QK_TEXT_H_
