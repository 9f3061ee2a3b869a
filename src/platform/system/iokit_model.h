// iokit_model.h: the hardware registry's snapshot, shared by the handle layer (IOKitLib.cpp)
// and the builder that fills it from sysfs and procfs (IOKitLinux.cpp).
//
// A snapshot is built by one thread and then only read; it lives as long as a handle refers to
// it (shared_ptr), so it may be read from any thread.
#ifndef QKCORE_SRC_PLATFORM_IOKIT_MODEL_H_
#define QKCORE_SRC_PLATFORM_IOKIT_MODEL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qkcore/platform/CFBase.h"
#include "qkcore/platform/ValueSource.h"

namespace qk_iokit {

struct Source {
  QKPlatformSourceKind kind = kQKPlatformSourceNotPresent;
  std::string where;
};

struct Entry {
  Entry() = default;
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
  ~Entry();

  // Stores value (retained) under key, read from where.
  void set(const std::string &key, CFTypeRef value, const std::string &where);
  // Records that key is absent, and why.
  void absent(const std::string &key, QKPlatformSourceKind kind, const std::string &where);

  std::string className;
  std::string name;
  Source origin;                                         // what the entry itself was built from
  std::map<std::string, CFTypeRef> props;                // retained
  std::map<std::string, Source> sources;                 // per property key, absent ones included
  std::map<std::string, Entry *> parents;                // plane -> parent
  std::map<std::string, std::vector<Entry *>> children;  // plane -> children in order
};

struct Snapshot {
  // Adds a new entry under parent in plane (no parent: a root); the snapshot owns it.
  Entry *add(const std::string &className, const std::string &name, Entry *parent,
             const std::string &plane);
  // The entries in registry order (depth first from the service root).
  std::vector<std::unique_ptr<Entry>> entries;
  Entry *root = nullptr;  // the root of every plane
};

// Builds the registry from the sources below the current system root.
std::shared_ptr<Snapshot> buildSnapshot();

// Where the entries of className come from (see QKPlatformIORegistryCopyClassSource).
Source classSource(const std::string &className);

}  // namespace qk_iokit

#endif  // QKCORE_SRC_PLATFORM_IOKIT_MODEL_H_
