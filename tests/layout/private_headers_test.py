#!/usr/bin/env python3
"""Checks that no file includes another subsystem's private header, and that the platform
layer's rooms include downwards only.

A header under src/<subsystem>/ is private to that subsystem (the subsystems are the folders
QK_SUBSYSTEM_DIRS lists; a file belongs to the deepest one that holds it). Four headers are the
library's shared internals and may be included by every subsystem: cf_helpers/qk_report.h (the
one way to report failures), cf_helpers/qk_folder_chain.h (the folder services),
platform/base/qk_mutex.h (the mutexes clang's thread-safety analysis follows; in the platform
layer's lowest room, so that every room uses them too) and platform/base/qk_crypto_context.h
(the library's one private OpenSSL library context). The tool (tools/) includes public
headers only.

The rooms of the platform layer (platform/base, platform/objects, ...) are one stack, lowest
first in QK_SUBSYSTEM_DIRS: a room may include the private headers of the rooms below it, and a
room's files (and the public headers it owns, listed by the build in the owners file) include
no header, private or public, of a room above it and no header of a subsystem above the layer.
The umbrella platform/CoreFoundation.h is owned by no room, and no room includes it.

Usage: private_headers_test.py <source root> <public header owners file>.
"""
import os
import re
import sys

SHARED = {"cf_helpers/qk_report.h", "cf_helpers/qk_folder_chain.h", "platform/base/qk_mutex.h",
          "platform/base/qk_crypto_context.h"}
UMBRELLA = "platform/CoreFoundation.h"
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")


def subsystems(root):
    text = open(os.path.join(root, "CMakeLists.txt")).read()
    block = re.search(r"set\(QK_SUBSYSTEM_DIRS(.*?)\)", text, re.S).group(1)
    return [line.split("#")[0].strip() for line in block.splitlines() if line.split("#")[0].strip()]


def owner(rel, dirs):
    """The subsystem a path below src/ belongs to, or None."""
    for d in sorted(dirs, key=len, reverse=True):
        if rel == d or rel.startswith(d + "/"):
            return d
    return None


def public_owners(path):
    """{header below include/qkcore/: owning subsystem folder} from the build's owners file."""
    owners = {}
    for line in open(path).read().split(";"):
        line = line.strip()
        if line:
            folder, header = line.split("=", 1)
            owners[header] = folder
    return owners


def is_room(d):
    return d is not None and d.startswith("platform/")


def main(root, owners_file):
    src = os.path.join(root, "src")
    inc = os.path.join(root, "include", "qkcore")
    order = subsystems(root)
    rank = {d: i for i, d in enumerate(order)}
    headers = public_owners(owners_file)
    faults = []

    def public_owner(rel_inc):
        """The subsystem that owns a public header (a path below include/qkcore/)."""
        if rel_inc in headers:
            return headers[rel_inc]
        top = rel_inc.split("/")[0]
        if "/" not in rel_inc or top == "platform":
            return None  # the top-level headers, the umbrella, or an undeclared platform header
        return owner(os.path.dirname(rel_inc), order) or top

    for name in os.listdir(os.path.join(inc, "platform")):
        rel = "platform/" + name
        if name.endswith(".h") and rel != UMBRELLA and rel not in headers:
            faults.append(f"include/qkcore/{rel} is owned by no room (PUBLIC_HEADERS of one)")

    files = []
    for top in ("src", "tools", os.path.join("include", "qkcore")):
        for folder, _, names in os.walk(os.path.join(root, top)):
            files += [os.path.join(folder, n) for n in names if n.endswith(SOURCE_EXT)]

    for path in files:
        relroot = os.path.relpath(path, root)
        if relroot.startswith("tools" + os.sep):
            kind, mine = "tool", None
        elif relroot.startswith("include" + os.sep):
            kind, mine = "public", public_owner(os.path.relpath(path, inc))
        else:
            kind, mine = "library", owner(os.path.relpath(path, src), order)
        folder = os.path.dirname(path)
        for name in INCLUDE.findall(open(path, errors="replace").read()):
            beside = os.path.normpath(os.path.join(folder, name))
            if os.path.exists(beside) and beside.startswith(src + os.sep):
                target = beside
            elif os.path.exists(os.path.join(src, name)):
                target = os.path.join(src, name)
            else:
                target = None
            if target is not None:  # a private header
                rel = os.path.relpath(target, src)
                theirs = owner(rel, order)
                if kind == "tool":
                    faults.append(f"{relroot} includes {rel}: the tool includes public headers only")
                elif theirs == mine or rel in SHARED:
                    pass
                elif is_room(mine) and is_room(theirs) and rank[theirs] < rank[mine]:
                    pass  # a room uses the internals of the rooms below it
                else:
                    faults.append(f"{relroot} ({mine}) includes {rel}, private to {theirs}")
                continue
            if not name.startswith("qkcore/") or not is_room(mine):
                continue
            rel_inc = name[len("qkcore/"):]
            if not os.path.exists(os.path.join(inc, rel_inc)):
                continue  # generated (qkcore_version.h)
            if rel_inc == UMBRELLA:
                faults.append(f"{relroot} ({mine}) includes the umbrella {name}")
                continue
            theirs = public_owner(rel_inc)
            if theirs is None:
                continue  # qkcore_export.h and the other top-level headers
            if not is_room(theirs):
                faults.append(f"{relroot} ({mine}) includes {name} of {theirs}, a subsystem above "
                              "the platform layer")
            elif rank[theirs] > rank[mine]:
                faults.append(f"{relroot} ({mine}) includes {name} of {theirs}, a room above it")
    for f in faults:
        print(f)
    print(f"{len(faults)} include(s) across the layout's rules")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
