// inventory_kext.cpp: `qkcore inventory --extensions` and `--modules`: a kernel-extension
// collector over the chosen folders, printed one record per line (or as JSON). Text from the
// files read (identifiers, names, paths) is printed with control characters (C0, DEL, C1)
// and bytes that are not UTF-8 replaced, so a bundle cannot write terminal controls through
// it. Every --location must be a folder (for --modules, one with a readable modules.dep), and
// every one is read.
#include "inventory_kext.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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

std::string printableText(CFStringRef s) { return printable(utf8(s)); }

std::string jsonText(CFStringRef s) { return s == nullptr ? "null" : jsonString(utf8(s)); }

// Appends the records of c to out: as text under title, or as the JSON member key.
void printRecords(QKKextCollector &c, const char *title, const char *key, bool json,
                  std::string &out) {
  QKKextCollector::QKKextIterator *it = c.iterator();
  if (json) {
    out += formatted("  \"%s\": [", key);
    const char *sep = "\n";
    while (QKKext *k = it->next()) {
      out += formatted(
          "%s    {\"id\": %s, \"version\": %s, \"name\": %s, \"path\": %s, \"valid\": %s, "
          "\"reason\": %s, \"loaded\": %s, \"address\": %llu, \"size\": %llu, "
          "\"references\": %d, \"dependencies_valid\": %s}",
          sep, jsonText(k->getID()).c_str(), jsonText(k->getVersion()).c_str(),
          jsonText(k->getName()).c_str(), jsonText(k->getPath()).c_str(),
          k->isValid() ? "true" : "false", jsonText(k->getInvalidReason()).c_str(),
          k->isActive() ? "true" : "false", (unsigned long long)k->getLoadAddress(),
          (unsigned long long)k->getLoadedSize(), k->getRefsNum(),
          k->isDependenciesValid() ? "true" : "false");
      sep = ",\n";
    }
    out += "\n  ]";
    return;
  }
  out += formatted("%s (%zu):\n", title, it->count());
  while (QKKext *k = it->next()) {
    std::string loaded = "not loaded";
    if (k->isActive()) {
      loaded = formatted("loaded at 0x%llx, %llu bytes, %d references",
                         (unsigned long long)k->getLoadAddress(),
                         (unsigned long long)k->getLoadedSize(), k->getRefsNum());
    }
    std::string validity = k->isValid() ? "valid" : "invalid";
    if (!k->isValid() && k->getInvalidReason() != nullptr)
      validity += " (" + printableText(k->getInvalidReason()) + ")";
    out += formatted(
        "  %s %s: %s, %s, %s\n    %s\n", printableText(k->getID()).c_str(),
        k->getVersion() ? printableText(k->getVersion()).c_str() : "(no version)", validity.c_str(),
        k->isDependenciesValid() ? "dependencies satisfied" : "dependencies not satisfied",
        loaded.c_str(), printableText(k->getPath()).c_str());
  }
}

// An error text when location is no folder that can be read, else "".
std::string locationError(const std::string &location) {
  struct stat st;
  if (stat(location.c_str(), &st) != 0) return "cannot read " + location + ": " + strerror(errno);
  if (!S_ISDIR(st.st_mode)) return location + " is not a folder";
  return "";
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
  for (const std::string &l : opts.locations) {
    std::string err = locationError(l);
    if (!err.empty()) return fail(err);
  }
  std::vector<std::string> moduleFolders;
  if (opts.modules) {
    if (!opts.locations.empty()) {
      moduleFolders = opts.locations;
    } else {
      CFStringRef release = QKPlatformCopyKernelRelease();
      if (release == nullptr) return fail("cannot tell the running kernel's release");
      moduleFolders.push_back(QKPlatformSystemPath(("/lib/modules/" + utf8(release)).c_str()));
      CFRelease(release);
    }
    for (const std::string &folder : moduleFolders) {
      if (access((folder + "/modules.dep").c_str(), R_OK) != 0)
        return fail("cannot read " + folder + "/modules.dep");
    }
  }
  // Everything is collected before anything is printed: standard output gets one whole text
  // (one valid JSON document) or, on failure, nothing.
  std::string out = json ? "{\n" : "";
  if (opts.extensions) {
    QKKextCollector *c;
    if (opts.locations.empty()) {
      c = QKKextCollector::createDefaultCollector();
    } else {
      c = new QKKextCollector();
      for (const std::string &l : opts.locations) c->addLocation(l.c_str());
      c->collect(QK_KEXT_FILTER_ALL);
    }
    printRecords(*c, "kernel extensions", "kernel_extensions", json, out);
    delete c;
  }
  if (opts.modules) {
    if (json && opts.extensions) out += ",\n";
    QKKextCollector c;
    for (const std::string &folder : moduleFolders) c.addModuleLocation(folder.c_str());
    c.collect(QK_KEXT_FILTER_ALL);
    printRecords(c, "kernel modules", "kernel_modules", json, out);
  }
  if (json) out += "\n}\n";
  fputs(out.c_str(), stdout);
  return kExitOk;
}

}  // namespace qktool
