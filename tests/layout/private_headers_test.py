#!/usr/bin/env python3
"""Checks that no file includes another subsystem's private header.

A header under src/<subsystem>/ is private to that subsystem (the subsystems are the folders
QK_SUBSYSTEM_DIRS lists; a file belongs to the deepest one that holds it). Three headers are the
library's shared internals and may be included by every subsystem: cf_helpers/qk_report.h (the
one way to report failures), cf_helpers/qk_folder_chain.h (the folder services) and
platform/qk_mutex.h (the mutexes clang's thread-safety analysis follows; in the platform layer,
which includes no subsystem header, so that the layer uses them too). The tool
(tools/) includes public headers only. Usage: private_headers_test.py <source root>.
"""
import os
import re
import sys

SHARED = {"cf_helpers/qk_report.h", "cf_helpers/qk_folder_chain.h", "platform/qk_mutex.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def subsystems(root):
    text = open(os.path.join(root, "CMakeLists.txt")).read()
    block = re.search(r"set\(QK_SUBSYSTEM_DIRS(.*?)\)", text, re.S).group(1)
    return sorted(block.split(), key=len, reverse=True)


def owner(rel, dirs):
    """The subsystem a path below src/ belongs to, or None."""
    for d in dirs:
        if rel == d or rel.startswith(d + "/"):
            return d
    return None


def main(root):
    src = os.path.join(root, "src")
    dirs = subsystems(root)
    faults = []
    for top, kind in (("src", "library"), ("tools", "tool")):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".c", ".cc", ".cpp", ".h", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                mine = owner(os.path.relpath(path, src), dirs) if kind == "library" else None
                for inc in INCLUDE.findall(open(path, errors="replace").read()):
                    beside = os.path.normpath(os.path.join(folder, inc))
                    if os.path.exists(beside):
                        target = beside
                    elif os.path.exists(os.path.join(src, inc)):
                        target = os.path.join(src, inc)
                    else:
                        continue  # a public header (include/) or a system one
                    rel = os.path.relpath(target, src)
                    if rel.startswith(".."):
                        continue  # not below src/: not a private header
                    theirs = owner(rel, dirs)
                    if kind == "tool":
                        faults.append(f"{os.path.relpath(path, root)} includes {rel}: the tool "
                                      "includes public headers only")
                    elif theirs != mine and rel not in SHARED:
                        faults.append(f"{os.path.relpath(path, root)} ({mine}) includes {rel}, "
                                      f"private to {theirs}")
    for f in faults:
        print(f)
    print(f"{len(faults)} include(s) of another subsystem's private header")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
