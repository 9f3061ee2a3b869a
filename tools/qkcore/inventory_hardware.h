// inventory_hardware.h: the hardware section of `qkcore inventory` and of `qkcore demo`:
// every answer of QKHardware with where it came from.
#ifndef QKCORE_TOOLS_QKCORE_INVENTORY_HARDWARE_H_
#define QKCORE_TOOLS_QKCORE_INVENTORY_HARDWARE_H_

#include <qkcore/hardware/QKHardware.h>

#include <string>
#include <vector>

namespace qktool {

struct HardwareItem {
  const char *key;      // the JSON name ("identifier")
  const char *label;    // the text label ("identifier")
  bool present;         // false: no value (null)
  bool numeric;         // value is a number (JSON without quotes)
  std::string value;    // the value's text (system text as it came)
  std::string value32;  // the 32-bit result where it differs in kind from value ("" none)
  std::string unit;     // " Hz", " bytes" or ""
  QKHardwareSource source;
  bool failed;  // the library raised (its report is on stderr)
};

// Asks every question of one QKHardware object. *failed is set when any answer raised.
std::vector<HardwareItem> collectHardware(bool *failed);

// "read", "not present on this machine", "not readable without privilege", "not applicable".
const char *sourceKindText(QKPlatformSourceKind kind);
// The same for scripts: "read", "not_present", "needs_privilege", "not_applicable".
const char *sourceKindToken(QKPlatformSourceKind kind);

// One line per item, indented by two blanks: label, value, and its source in parentheses.
void printHardwareText(const std::vector<HardwareItem> &items);

// The section as a JSON object (without a trailing line break), its lines indented by indent.
void printHardwareJson(const std::vector<HardwareItem> &items, const char *indent);

}  // namespace qktool

#endif  // QKCORE_TOOLS_QKCORE_INVENTORY_HARDWARE_H_
