#!/usr/bin/env python3
"""check_exports.py: libqkcore.so exports its public headers' names, versioned, and no others.

    check_exports.py LIBRARY INCLUDE_DIR...

Reads every header under INCLUDE_DIR/qkcore and the dynamic symbol table of LIBRARY
(`nm -D --defined-only`, C++ names through `c++filt`), then checks:
  - every defined name has the version QKCORE_0;
  - every exported name is declared with QK_EXPORT by a public header: a C function or
    variable by its name, a C++ function by its name, a member, typeinfo or vtable by an
    exported class;
  - every function and variable a public header marks QK_EXPORT is exported (a mark on a name
    the library does not define would fail a program's link);
  - every function declared at file scope in a public header carries QK_EXPORT;
  - the umbrella header qkcore/qkcore.h reaches every public header.
Prints one line per fault and exits 1 when there is any.
"""
import os
import re
import subprocess
import sys

VERSION = "QKCORE_0"
# Names sanitizer builds add beside an exported variable (ODR indicators).
SANITIZER_PREFIXES = ("__odr_asan.",)


def strip_comments(text):
    """The text without comments and preprocessor lines; string literals are kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    lines = []
    continued = False
    for line in "".join(out).split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        lines.append("" if directive else line)
    return "\n".join(lines)


def statements(code):
    """(text, scope) for each declaration at file scope and directly inside a class body:
    scope is 'file' outside any braces but those of a namespace or a linkage block, and
    'class:<head>' inside the body of the class whose head is <head>."""
    code = re.sub(r"\bCF_EXTERN_C_(BEGIN|END)\b", " ", code)
    result = []
    stack = []  # ('ns', ''), ('class', head) or ('other', '')
    start = 0
    for m in re.finditer(r"[{};]", code):
        piece = code[start : m.start()].strip()
        ch = m.group()
        inside = [k for k in stack if k[0] != "ns"]
        scope = None
        if not inside:
            scope = "file"
        elif len(inside) == 1 and inside[0][0] == "class":
            scope = "class:" + inside[0][1]
        if ch == "{":
            if re.search(r'(\bnamespace\b[\w\s:]*|\bextern\s+"C(\+\+)?")$', piece):
                stack.append(("ns", ""))
            elif (scope == "file" and re.search(r"\b(class|struct|union)\b[^()]*$", piece)
                  and not re.match(r"(typedef|enum)\b", piece)):
                result.append((piece, scope))
                stack.append(("class", piece))
            else:
                if scope:
                    result.append((piece + " {", scope))
                stack.append(("other", ""))
        elif ch == "}":
            if stack:
                stack.pop()
        elif scope:
            result.append((piece, scope))
        start = m.end()
    return result


def header_files(include_dirs):
    found = {}
    for base in include_dirs:
        root = os.path.join(base, "qkcore")
        for folder, _, files in os.walk(root):
            for name in files:
                if name.endswith(".h"):
                    path = os.path.join(folder, name)
                    found[os.path.relpath(path, base)] = path
    return found


IDENT = r"[A-Za-z_]\w*"


def declared_name(decl):
    """The name a function or variable declaration declares, or None."""
    m = re.search(r"\(\s*\*\s*(" + IDENT + r")\s*\)\s*\(", decl)  # a function pointer variable
    if m and decl.find("(") == m.start():
        return m.group(1)
    m = re.search(r"(" + IDENT + r"|operator\s*[^\s(]+)\s*\(", decl)
    if m:
        return m.group(1)
    m = re.search(r"(" + IDENT + r")\s*(\[[^\]]*\]\s*)*(=[^;]*)?$", decl)
    return m.group(1) if m else None


def scan_headers(headers, faults):
    exported_names = set()  # functions and variables marked QK_EXPORT
    exported_classes = set()
    identifiers = set()
    includes = {}
    for rel, path in sorted(headers.items()):
        text = open(path, encoding="utf-8").read()
        includes[rel] = re.findall(r'#\s*include\s*[<"](qkcore/[^>"]+)[>"]', text)
        code = strip_comments(text)
        identifiers.update(re.findall(IDENT, code))
        for decl, scope in statements(code):
            if not decl:
                continue
            if scope.startswith("class:"):
                head = scope[len("class:"):]
                if ("QK_EXPORT" not in head and "(" in decl and not decl.endswith("{")
                        and not re.search(r"=\s*(delete|default|0)$", decl)
                        and not re.match(r"(typedef|using|friend)\b", decl)):
                    faults.append("%s: '%s' declares members defined in the library but is not"
                                  " marked QK_EXPORT" % (rel, head))
                continue
            m = re.match(r"(class|struct)\s+QK_EXPORT\s+(" + IDENT + ")", decl)
            if m:
                exported_classes.add(m.group(2))
                continue
            if decl.endswith("{"):
                body = decl[:-1]
                if "(" in body and "QK_EXPORT" in body:
                    name = declared_name(body)
                    faults.append("%s: %s is defined in the header but marked QK_EXPORT" % (rel, name))
                continue  # inline definitions and type bodies need no mark
            if re.match(r"(typedef|using|template|static|friend|enum|namespace)\b", decl):
                continue
            if re.match(r"(class|struct|union)\s+" + IDENT + r"\s*$", decl):
                continue  # a forward declaration
            marked = decl.startswith("QK_EXPORT") or re.match(r"\[\[[^\]]*\]\]\s*QK_EXPORT", decl)
            is_function = "(" in decl
            is_variable = decl.startswith(("extern", "QK_EXPORT extern"))
            if not (is_function or is_variable):
                continue
            name = declared_name(decl)
            if not marked:
                faults.append("%s: %s is declared without QK_EXPORT" % (rel, name))
            elif name:
                exported_names.add(name)
    return exported_names, exported_classes, identifiers, includes


def check_umbrella(headers, includes, faults):
    reached, todo = set(), ["qkcore/qkcore.h"]
    if "qkcore/qkcore.h" not in headers:
        faults.append("the umbrella header qkcore/qkcore.h is missing")
        return
    while todo:
        rel = todo.pop()
        if rel in reached:
            continue
        reached.add(rel)
        todo.extend(i for i in includes.get(rel, []) if i in headers)
    for rel in sorted(set(headers) - reached):
        faults.append("qkcore/qkcore.h does not include %s" % rel)


def library_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        if kind == "A" and name == VERSION:
            continue  # the version definition itself
        base, _, version = name.partition("@")
        symbols.append((base, version.lstrip("@")))
    return symbols


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out))


def without_templates(text):
    depth, out = 0, []
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def cxx_entity(demangled):
    """(kind, qualified components) of a demangled C++ symbol."""
    for prefix in ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for "):
        if demangled.startswith(prefix):
            return "class", without_templates(demangled[len(prefix):]).split("::")
    for prefix in ("non-virtual thunk to ", "virtual thunk to ", "guard variable for "):
        if demangled.startswith(prefix):
            demangled = demangled[len(prefix):]
    text = re.sub(r"\[abi:\w+\]", "", demangled)
    text = without_templates(text)
    text = text.split("(", 1)[0].strip()
    if text.startswith("operator") or "::operator" in text:
        head, _, op = text.rpartition("operator")
        components = (head.rstrip(":").split("::") if head else []) + ["operator" + op.strip()]
    else:
        components = text.split(" ")[-1].split("::")
    return "function", components


def strip_sanitizer_prefix(symbol):
    """The name a sanitizer's companion symbol stands beside (the symbol itself otherwise)."""
    for prefix in SANITIZER_PREFIXES:
        if symbol.startswith(prefix):
            return symbol[len(prefix):]
    return symbol


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    library, include_dirs = argv[1], argv[2:]
    faults = []
    headers = header_files(include_dirs)
    names, classes, identifiers, includes = scan_headers(headers, faults)
    check_umbrella(headers, includes, faults)

    symbols = library_symbols(library)
    if not symbols:
        faults.append("%s exports nothing" % library)
    mangled = [strip_sanitizer_prefix(s) for s, _ in symbols]
    demangled = demangle([s for s in mangled if s.startswith("_Z")])
    seen = set()
    for symbol, version in symbols:
        if version != VERSION:
            faults.append("%s has version '%s', not %s" % (symbol, version or "none", VERSION))
        plain = strip_sanitizer_prefix(symbol)
        if not plain.startswith("_Z"):
            seen.add(plain)
            if plain not in names:
                faults.append("%s is exported but no public header declares it" % symbol)
            continue
        text = demangled[plain]
        kind, parts = cxx_entity(text)
        if kind == "class":
            if parts[-1] not in classes:
                faults.append("%s (%s) belongs to no exported class" % (symbol, text))
            continue
        seen.add(parts[-1])
        owner = parts[-2] if len(parts) > 1 else None
        member = parts[-1].lstrip("~")
        if owner in classes:
            if member != owner and not member.startswith("operator") and member not in identifiers:
                faults.append("%s (%s) is no member a public header declares" % (symbol, text))
        elif parts[-1] not in names:
            faults.append("%s (%s) is exported but no public header declares it" % (symbol, text))
    for name in sorted(names - seen):
        faults.append("%s is marked QK_EXPORT but the library does not export it" % name)

    for fault in faults:
        print("check_exports: " + fault)
    print("check_exports: %d exported names, %d headers, %d fault(s)"
          % (len(symbols), len(headers), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
