// KernelModules.h: the running kernel's modules, as the loaded-module list of the kernel
// interface the library was written for, and the modules installed for a kernel.
//
// Loaded modules: kmod_get_info reads /proc/modules below the system root (SystemRoot.h) and
// hands back a new array of kmod_info_t records, one per line in the kernel's order, each
// linked to the next one and the last to NULL. The caller gives the array back with
// vm_deallocate(mach_task_self(), address, byte size). What the records hold on Linux:
//   name             the module name (as the kernel spells it, "_" for "-"), NUL-terminated
//   reference_count  the module's use count (0 when the kernel does not count them)
//   address          its load address; the kernel shows 0 to readers without the right to see
//                    kernel addresses (kptr_restrict), so without privilege it reads 0
//   size             its size in bytes
// A kernel built without module support has no /proc/modules: the call then fails with
// KERN_NOT_SUPPORTED, whose text mach_error_string gives. A kernel without loaded modules
// gives an empty list (NULL array, size 0) and KERN_SUCCESS.
//
// Installed modules: QKPlatformCopyInstalledKernelModules lists the modules that a kernel's
// modules folder ("/lib/modules/<release>") names in its "modules.dep", and reads each one's
// information section (".modinfo") itself: plain ELF objects, and files compressed with xz,
// gzip or zstd. Only the ELF header, the section table, the section names and that section
// are read, and no more than 128 MiB of a compressed file's decompressed bytes, so a small
// file that expands to gigabytes costs little memory. Every file (modules.dep and each module)
// is opened without blocking and read only when it is a regular file.
//
// Threads: every function may be called from any thread; each call reads afresh and keeps no
// state (the host and task ports are constants).
#ifndef QKCORE_PLATFORM_KERNELMODULES_H_
#define QKCORE_PLATFORM_KERNELMODULES_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/IOKitLib.h>
#include <qkcore/qkcore_export.h>
#include <stdint.h>

CF_EXTERN_C_BEGIN

// ---- Results and ports (mach_port_t, kern_return_t and KERN_SUCCESS come from IOKitLib.h) ----

typedef kern_return_t mach_error_t;
typedef mach_port_t host_t;
typedef mach_port_t vm_map_t;
typedef unsigned int mach_msg_type_number_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_size_t;

enum {
  KERN_INVALID_ADDRESS = 1,    // vm_deallocate: a range that is not a whole mapping
  KERN_INVALID_ARGUMENT = 4,   // a NULL out-argument
  KERN_FAILURE = 5,            // the module list could not be read (another error)
  KERN_RESOURCE_SHORTAGE = 6,  // no memory for the array
  KERN_NO_ACCESS = 8,          // the module list may not be read
  KERN_NOT_SUPPORTED = 46      // the kernel has no module list (no module support)
};

// The host and task ports: constants here; giving them back with mach_port_deallocate is
// harmless and always succeeds.
QK_EXPORT host_t mach_host_self(void);
QK_EXPORT vm_map_t mach_task_self(void);
QK_EXPORT kern_return_t mach_port_deallocate(vm_map_t task, mach_port_t name);

// A constant text for a result code ("(os/kern) successful", ...); codes this layer does not
// make give "(os/kern) unknown error code". Never NULL.
QK_EXPORT const char *mach_error_string(mach_error_t error_value);

// Gives back memory that kmod_get_info handed out: address and size as it reported them.
// KERN_SUCCESS (also for size 0); KERN_INVALID_ADDRESS when the range is not such memory's
// pages.
QK_EXPORT kern_return_t vm_deallocate(vm_map_t target_task, vm_address_t address, vm_size_t size);

// ---- Loaded modules ----

#define KMOD_MAX_NAME 64
#define KMOD_INFO_VERSION 1

typedef struct kmod_info {
  struct kmod_info *next;    // the next record of the array; NULL for the last
  int info_version;          // KMOD_INFO_VERSION
  unsigned int id;           // position in the list, from 1
  char name[KMOD_MAX_NAME];  // the module name, NUL-terminated
  int reference_count;       // references to the module
  vm_address_t address;      // load address; 0 without privilege
  vm_size_t size;            // bytes the module takes
} kmod_info_t;

typedef vm_offset_t kmod_info_array_t;

// Reads the loaded-module list. KERN_SUCCESS: *modules is the address of a new array of
// kmod_info_t (0 when no module is loaded) and *modulesCnt its size in bytes (a multiple of
// sizeof(kmod_info_t)). On failure both are 0: KERN_NOT_SUPPORTED when /proc/modules is
// missing below the system root, KERN_NO_ACCESS when it may not be read, KERN_RESOURCE_SHORTAGE
// without memory, KERN_FAILURE on another read error, KERN_INVALID_ARGUMENT for NULL
// arguments. Lines that are not "name size refcount ..." are skipped.
QK_EXPORT kern_return_t kmod_get_info(host_t host, kmod_info_array_t *modules,
                                      mach_msg_type_number_t *modulesCnt);

// ---- Installed modules ----

// Keys of the dictionaries QKPlatformCopyInstalledKernelModules gives: "name" (string: the
// module name, "-" written "_"), "path" (string: the module file), "version" (string: the
// "version" field of its information section; absent when it has none), "vermagic" (string:
// the field of that name; absent when it has none), "depends" (array of strings: the modules
// it needs, from its "depends" field, in the order and the spelling written, which may use "-"
// where the module's name has "_"; empty when none) and "error" (string: why the file is no
// readable module, for example "empty file", "not an ELF object", "truncated", "no .modinfo
// section", "not a regular file", "a folder, not a file", "more than 128 MiB when
// decompressed", or the error of opening it; absent when the file was read).
QK_EXPORT extern const CFStringRef kQKPlatformKernelModuleNameKey;
QK_EXPORT extern const CFStringRef kQKPlatformKernelModulePathKey;
QK_EXPORT extern const CFStringRef kQKPlatformKernelModuleVersionKey;
QK_EXPORT extern const CFStringRef kQKPlatformKernelModuleVermagicKey;
QK_EXPORT extern const CFStringRef kQKPlatformKernelModuleDependsKey;
QK_EXPORT extern const CFStringRef kQKPlatformKernelModuleErrorKey;

// A new array of new dictionaries, one per module that "<modulesFolder>/modules.dep" names
// (paths in it are relative to the folder unless absolute), in the file's order; a module
// named twice is listed once. A module whose file cannot be read as a module is listed with
// its name, its path and its "error". NULL with errno when modulesFolder is NULL (EINVAL) or
// modules.dep cannot be read (the errno of opening it; EINVAL when it is not a regular file,
// EISDIR for a folder, EFBIG beyond 64 MiB).
QK_EXPORT CFArrayRef QKPlatformCopyInstalledKernelModules(const char *modulesFolder);

// The running kernel's release: /proc/sys/kernel/osrelease below the system root, else the
// release uname reports. New string; NULL only when neither can be read.
QK_EXPORT CFStringRef QKPlatformCopyKernelRelease(void);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_KERNELMODULES_H_
