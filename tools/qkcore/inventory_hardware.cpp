// inventory_hardware.cpp: QKHardware's answers with their sources, as text and as JSON.
#include "inventory_hardware.h"

#include <stdio.h>

#include "inventory_format.h"

namespace qktool {

namespace {

// Converts s to UTF-8 and releases it, so the caller must not use s afterwards. Null and a failed
// conversion both give an empty string; callers that need to tell null apart must test before
// calling.
std::string take(CFStringRef s) {
  if (!s) return std::string();
  // The maximum size does not count the terminating NUL, hence the extra byte here and in the call
  // below. The buffer is cut back to the real text at the first NUL.
  CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
  std::string buf((size_t)max + 1, '\0');
  bool ok = CFStringGetCString(s, &buf[0], max + 1, kCFStringEncodingUTF8);
  CFRelease(s);
  if (!ok) return std::string();
  buf.resize(buf.find('\0'));
  return buf;
}

// Builds an item with no value yet. The source is filled in before the question is asked, so an
// item whose answer raises still shows where it would have come from.
HardwareItem item(const char *key, const char *label, QKHardwareValue which, QKHardware &hw) {
  HardwareItem it{key, label, false, false, "", "", "", hw.getSource(which), false};
  return it;
}

}  // namespace

std::vector<HardwareItem> collectHardware(bool *failed) {
  QKHardware hw;
  std::vector<HardwareItem> items;
  *failed = false;
  // Each answer is asked on its own, so that one that raises leaves the others.
  auto ask = [&](HardwareItem it, auto answer) {
    try {
      answer(it);
    } catch (const char *) {
      it.present = false;
      it.failed = true;
      *failed = true;
    }
    items.push_back(it);
  };
  auto text = [](HardwareItem &it, CFStringRef s) {
    it.present = s != NULL;
    it.value = take(s);
  };
  ask(item("identifier", "identifier", kQKHardwareID, hw),
      [&](HardwareItem &it) { text(it, hw.copyHWID()); });
  ask(item("model", "model", kQKHardwareMachineModel, hw),
      [&](HardwareItem &it) { text(it, hw.copyMachineModel()); });
  ask(item("serial_number", "serial number", kQKHardwareSerialNumber, hw),
      [&](HardwareItem &it) { text(it, hw.copySerialNumber()); });
  ask(item("processor_type", "processor type", kQKHardwareProcType, hw),
      [&](HardwareItem &it) { text(it, hw.copyProcType()); });
  ask(item("processor_count", "processor count", kQKHardwareCPUCount, hw), [&](HardwareItem &it) {
    it.present = it.numeric = true;
    it.value = std::to_string(hw.getCPUCount());
  });
  // The answers with a full figure and a 32-bit one, which show side by side.
  const struct {
    const char *key, *label;
    QKHardwareValue which;
    const char *unit;
    uint64_t (QKHardware::*full)();
    unsigned int (QKHardware::*narrow)();
  } kPairs[] = {
      {"processor_clock", "processor clock", kQKHardwareProcSpeed, " Hz",
       &QKHardware::getProcSpeed64, &QKHardware::getProcSpeed},
      {"memory", "memory", kQKHardwareTotalMem, " bytes", &QKHardware::getTotalMem64,
       &QKHardware::getTotalMem},
  };
  for (const auto &pair : kPairs) {
    ask(item(pair.key, pair.label, pair.which, hw), [&](HardwareItem &it) {
      uint64_t figure = (hw.*pair.full)();
      it.present = figure != 0;
      it.numeric = true;
      it.unit = pair.unit;
      it.value = std::to_string(figure);
      it.value32 = std::to_string((hw.*pair.narrow)());
    });
  }
  ask(item("startup_volume", "startup volume", kQKHardwareStartupVolume, hw),
      [&](HardwareItem &it) { text(it, hw.copyStartupVolumeName()); });
  return items;
}

const char *sourceKindText(QKPlatformSourceKind kind) {
  switch (kind) {
    case kQKPlatformSourceRead:
      return "read";
    case kQKPlatformSourceNotPresent:
      return "not present on this machine";
    case kQKPlatformSourceNeedsPrivilege:
      return "not readable without privilege";
    case kQKPlatformSourceNotApplicable:
      return "not applicable";
  }
  // Reached only for a kind outside the cases above.
  return "unknown";
}

const char *sourceKindToken(QKPlatformSourceKind kind) {
  switch (kind) {
    case kQKPlatformSourceRead:
      return "read";
    case kQKPlatformSourceNotPresent:
      return "not_present";
    case kQKPlatformSourceNeedsPrivilege:
      return "needs_privilege";
    case kQKPlatformSourceNotApplicable:
      return "not_applicable";
  }
  return "unknown";
}

void printHardwareText(const std::vector<HardwareItem> &items) {
  for (const HardwareItem &it : items) {
    // A failed item also has present false, so failed is tested first to keep it from reading as
    // "none". The unit is added only to a real value: "2048" with " bytes" prints as "2048 bytes".
    std::string value = it.failed ? "failed" : !it.present ? "none" : printable(it.value) + it.unit;
    if (it.present && !it.value32.empty()) value += " (32-bit result " + it.value32 + ")";
    std::string source = printable(it.source.where);
    if (it.source.kind == kQKPlatformSourceRead) {
      printf("  %-28s %s (from %s)\n", it.label, value.c_str(), source.c_str());
    } else {
      printf("  %-28s %s (%s: %s)\n", it.label, value.c_str(), sourceKindText(it.source.kind),
             source.c_str());
    }
  }
}

// The opening brace is printed without indent, so the object can follow a key on the same line;
// indent applies to the lines after it.
void printHardwareJson(const std::vector<HardwareItem> &items, const char *indent) {
  printf("{");
  for (size_t i = 0; i < items.size(); ++i) {
    const HardwareItem &it = items[i];
    // Numbers go out unquoted and text passes through jsonString. A failed item becomes null just
    // like an absent one, so the difference shows only in the text form.
    std::string value = !it.present ? "null" : it.numeric ? it.value : jsonString(it.value);
    printf("%s\n%s  %s: {\"value\": %s", i ? "," : "", indent, jsonString(it.key).c_str(),
           value.c_str());
    // The key is left out for items that have no 32-bit form, and is null when such a form exists
    // but the value is absent.
    if (!it.value32.empty()) printf(", \"value32\": %s", it.present ? it.value32.c_str() : "null");
    printf(", \"source\": %s, \"status\": %s}", jsonString(it.source.where).c_str(),
           jsonString(sourceKindToken(it.source.kind)).c_str());
  }
  printf("\n%s}", indent);
}

}  // namespace qktool
