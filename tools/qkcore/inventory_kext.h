// inventory_kext.h: the kernel-extension and kernel-module sections of `qkcore inventory`.
//
//   qkcore inventory --extensions [--location DIR]...   the extension collector over the
//                                                       standard extension folders, or DIRs
//   qkcore inventory --modules [--location DIR]         the installed kernel modules of the
//                                                       running kernel (/lib/modules/<release>)
//                                                       or of the modules folder DIR
#ifndef QKCORE_TOOLS_QKCORE_INVENTORY_KEXT_H_
#define QKCORE_TOOLS_QKCORE_INVENTORY_KEXT_H_

#include <string>
#include <vector>

#include "command.h"

namespace qktool {

struct KextOptions {
  bool extensions = false;
  bool modules = false;
  std::vector<std::string> locations;
  bool any() const { return extensions || modules; }
};

// The options above as the command's parser defines them.
extern const std::vector<OptionDef> kKextOptionDefs;

// Takes the options above out of parsed into opts. False with err set for a usage error
// (--location without a folder, or without --extensions / --modules).
bool takeKextOptions(const ParsedOptions &parsed, KextOptions &opts, std::string &err);

// Prints the sections opts asks for (as JSON when json) and returns the exit status.
int runKextInventory(const KextOptions &opts, bool json);

}  // namespace qktool

#endif  // QKCORE_TOOLS_QKCORE_INVENTORY_KEXT_H_
