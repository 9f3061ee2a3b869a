#!/usr/bin/env python3
"""check_self_binding.py: a shared library binds its calls of its own functions inside itself.

    check_self_binding.py LIBRARY

A relocation that names a function the library itself defines and exports (a jump slot, or
the address of the function taken for a pointer) is resolved by the dynamic linker at load
time, so a program or another library that defines a function of the same name would be
called in its place. Linked with -Bsymbolic-functions, the library leaves none: its own calls
and function addresses are fixed at link time. Relocations of data are expected and allowed:
a variable callers read by name must stay one object for the library and the program.
Prints one line per such relocation and exits 1 when there is any.
"""
import re
import subprocess
import sys


def own_functions(library):
    """The names of the functions the library defines in its dynamic symbol table."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(parts) >= 8 and parts[3] in ("FUNC", "IFUNC") and parts[6] != "UND":
            names.add(parts[7].split("@")[0])
    return names


def relocations(library):
    """(type, symbol name) of every dynamic relocation that names a symbol."""
    out = subprocess.run(["readelf", "-rW", library], check=True,
                         capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*[0-9a-f]+\s+[0-9a-f]+\s+(R_\w+)\s+[0-9a-f]+\s+(\S+)", line)
        if m:
            found.append((m.group(1), m.group(2).split("@")[0]))
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: check_self_binding.py LIBRARY", file=sys.stderr)
        return 2
    library = argv[1]
    functions = own_functions(library)
    if not functions:
        print("check_self_binding: %s defines no function" % library)
        return 1
    faults = [(kind, name) for kind, name in relocations(library) if name in functions]
    for kind, name in faults:
        print("check_self_binding: %s %s binds at load time to a function the library defines"
              % (kind, name))
    print("check_self_binding: %d exported functions, %d bound at load time"
          % (len(functions), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
