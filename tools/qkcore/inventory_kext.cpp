// inventory_kext.cpp: `qkcore inventory --extensions` and `--modules`: a kernel-extension
// collector over the chosen folders, printed one record per line (or as JSON). Text from the
// files read (identifiers, names, paths) is printed with control characters replaced, so a
// bundle cannot write terminal controls through it.
#include "inventory_kext.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "command.h"
#include "inventory_format.h"
#include "qkcore/cf_helpers/fun_helpers.h"
#include "qkcore/os_components/QKKextCollector.h"
#include "qkcore/platform/KernelModules.h"
#include "qkcore/platform/SystemRoot.h"

namespace qktool {

namespace {

// Copies s into a std::string and frees the intermediate buffer. Unlike a function that takes
// ownership, it leaves s unreleased, so the caller's reference stays valid. Null gives an empty
// string.
std::string text(CFStringRef s) {
  if (s == nullptr) return std::string();
  char *bytes = getUTF8Str(s);
  std::string out = bytes != nullptr ? bytes : "";
  qkFree(bytes);
  return out;
}

std::string printableText(CFStringRef s) { return printable(text(s)); }

// Null becomes the bare JSON null, while an empty string becomes a pair of quotes, so scripts can
// tell the two apart.
std::string jsonText(CFStringRef s) { return s == nullptr ? "null" : jsonString(text(s)); }

// Prints the records of a collector that has already collected. last affects JSON only: it drops
// the comma after the array when no other section follows.
void printRecords(QKKextCollector &c, const char *title, bool json, bool last) {
  QKKextCollector::QKKextIterator *it = c.iterator();
  if (json) {
    printf("  \"%s\": [", title);
    // The separator is printed before each record and gains its comma after the first, so no comma
    // trails the last one.
    const char *sep = "\n";
    while (QKKext *k = it->next()) {
      printf(
          "%s    {\"id\": %s, \"version\": %s, \"name\": %s, \"path\": %s, \"valid\": %s, "
          "\"loaded\": %s, \"address\": %llu, \"size\": %llu, \"references\": %d, "
          "\"dependencies_valid\": %s}",
          sep, jsonText(k->getID()).c_str(), jsonText(k->getVersion()).c_str(),
          jsonText(k->getName()).c_str(), jsonText(k->getPath()).c_str(),
          k->isValid() ? "true" : "false", k->isActive() ? "true" : "false",
          (unsigned long long)k->getLoadAddress(), (unsigned long long)k->getLoadedSize(),
          k->getRefsNum(), k->isDependenciesValid() ? "true" : "false");
      sep = ",\n";
    }
    printf("\n  ]%s\n", last ? "" : ",");
    return;
  }
  printf("%s (%zu):\n", title, it->count());
  while (QKKext *k = it->next()) {
    std::string loaded = "not loaded";
    if (k->isActive()) {
      char buf[96];
      // The longest result, with 16 hex digits, a 20-digit size and an 11-character count, is 80
      // characters, so it fits the buffer.
      snprintf(buf, sizeof buf, "loaded at 0x%llx, %llu bytes, %d references",
               (unsigned long long)k->getLoadAddress(), (unsigned long long)k->getLoadedSize(),
               k->getRefsNum());
      loaded = buf;
    }
    printf("  %s %s: %s, %s, %s\n    %s\n", printableText(k->getID()).c_str(),
           k->getVersion() ? printableText(k->getVersion()).c_str() : "(no version)",
           k->isValid() ? "valid" : "invalid",
           k->isDependenciesValid() ? "dependencies satisfied" : "dependencies not satisfied",
           loaded.c_str(), printableText(k->getPath()).c_str());
  }
}

}  // namespace

// The names must match the strings looked up in takeKextOptions; location is the one that takes a
// value.
const std::vector<OptionDef> kKextOptionDefs = {
    {"extensions", false, nullptr},
    {"modules", false, nullptr},
    {"location", true, nullptr},
};

// Fills opts first and then checks it, so opts may already be changed when this returns false.
bool takeKextOptions(const ParsedOptions &parsed, KextOptions &opts, std::string &err) {
  opts.extensions = parsed.has("extensions");
  opts.modules = parsed.has("modules");
  auto locations = parsed.every.find("location");
  if (locations != parsed.every.end()) opts.locations = locations->second;
  for (const std::string &l : opts.locations) {
    if (l.empty()) {
      err = "--location needs a folder";
      return false;
    }
  }
  if (!opts.locations.empty() && !opts.any()) {
    err = "--location goes with --extensions or --modules";
    return false;
  }
  // One list of folders cannot serve both sections, since extensions and modules are read from
  // different kinds of folder.
  if (opts.extensions && opts.modules && !opts.locations.empty()) {
    err = "--location names the folders of one section: give --extensions or --modules";
    return false;
  }
  return true;
}

int runKextInventory(const KextOptions &opts, bool json) {
  if (json) printf("{\n");
  if (opts.extensions) {
    QKKextCollector *c;
    if (opts.locations.empty()) {
      c = QKKextCollector::createDefaultCollector();
    } else {
      // A collector built by hand needs its locations added before collect, which works on what
      // has been added.
      c = new QKKextCollector();
      for (const std::string &l : opts.locations) c->addLocation(l.c_str());
      c->collect(QK_KEXT_FILTER_ALL);
    }
    // The comma after this array is wanted only when the modules section follows.
    printRecords(*c, "kernel extensions", json, !opts.modules);
    // Deleted only after printing, because the records are read through the collector.
    delete c;
  }
  if (opts.modules) {
    std::string folder;
    if (!opts.locations.empty()) {
      // The modules section reads a single folder, the first one given; without one it is derived
      // from the running kernel's release.
      folder = opts.locations.front();
    } else {
      CFStringRef release = QKPlatformCopyKernelRelease();
      if (release == nullptr) return fail("cannot tell the running kernel's release");
      folder = QKPlatformSystemPath(("/lib/modules/" + text(release)).c_str());
      CFRelease(release);
    }
    // Checked before collecting, so an unreadable modules.dep ends in an error rather than in a
    // list that looks empty. The JSON object opened at the top is closed on this path too.
    if (access((folder + "/modules.dep").c_str(), R_OK) != 0) {
      if (json) printf("}\n");
      return fail("cannot read " + folder + "/modules.dep");
    }
    QKKextCollector c;
    c.addModuleLocation(folder.c_str());
    c.collect(QK_KEXT_FILTER_ALL);
    printRecords(c, "kernel modules", json, true);
  }
  if (json) printf("}\n");
  return kExitOk;
}

}  // namespace qktool
