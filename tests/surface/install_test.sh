#!/usr/bin/env bash
# install_test.sh: installs the build into a temporary prefix and uses the installed copy the
# way an adopter does: the tool runs from it, the README's example builds out of the tree with
# pkg-config and with find_package(qkcore), and the C interface builds as C11 against it.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR INCLUDEDIR BINDIR MANDIR CC CXX VERSION [FLAGS]
#
# FLAGS are compiler and linker flags the consumers need to link the library as it was built
# (the sanitizer options of a sanitizer build).
#
# Everything is written below one temporary folder, removed at the end.
set -euo pipefail
build=$1 src=$2 libdir=$3 includedir=$4 bindir=$5 mandir=$6 cc=$7 cxx=$8 version=$9
flags=${10:-}
read -r -a flag_words <<<"$flags"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() {
  echo "install_test: $*" >&2
  exit 1
}

# The build folder's install script writes its manifest beside itself; a copy of the script
# writes it here instead.
sed "s|file(WRITE \"$build/|file(WRITE \"$tmp/|" "$build/cmake_install.cmake" >"$tmp/install.cmake"
grep -q "file(WRITE \"$tmp/" "$tmp/install.cmake" || fail "no manifest line in the install script"
cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$tmp/install.cmake" >"$tmp/install.log" ||
  fail "the install failed: $(cat "$tmp/install.log")"

# ---- Layout ----
major=${version%%.*}
for f in "$libdir/libqkcore.so.$version" "$libdir/pkgconfig/qkcore.pc" \
  "$libdir/cmake/qkcore/qkcoreConfig.cmake" "$libdir/cmake/qkcore/qkcoreConfigVersion.cmake" \
  "$includedir/qkcore/qkcore.h" "$includedir/qkcore/qkcore_version.h" \
  "$includedir/qkcore/qkcore_export.h" "$bindir/qkcore" "$mandir/man1/qkcore.1.gz"; do
  [[ -f $prefix/$f ]] || fail "missing $f"
done
[[ $(readlink "$prefix/$libdir/libqkcore.so.$major") == "libqkcore.so.$version" ]] ||
  fail "libqkcore.so.$major does not point to libqkcore.so.$version"
[[ $(readlink "$prefix/$libdir/libqkcore.so") == "libqkcore.so.$major" ]] ||
  fail "libqkcore.so does not point to libqkcore.so.$major"
readelf -d "$prefix/$libdir/libqkcore.so.$version" | grep -q "Library soname: \[libqkcore.so.$major\]" ||
  fail "the SONAME is not libqkcore.so.$major"
gzip -t "$prefix/$mandir/man1/qkcore.1.gz" || fail "the manual page is not a gzip file"
# The headers installed are the public ones and the generated version header, nothing else.
(cd "$src/include" && find qkcore -name '*.h' && echo qkcore/qkcore_version.h) | sort >"$tmp/want"
(cd "$prefix/$includedir" && find qkcore -type f) | sort >"$tmp/got"
diff "$tmp/want" "$tmp/got" >&2 || fail "the installed headers differ from the public ones"
# Nothing installed points back into the build.
for f in "$prefix/$bindir/qkcore" "$prefix/$libdir/libqkcore.so.$version"; do
  if readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -q "$build"; then
    fail "$f keeps a path into the build folder"
  fi
done

# ---- The installed tool, with a clean environment ----
tool=$prefix/$bindir/qkcore
[[ $(env -i "$tool" --version) == "qkcore $version" ]] || fail "qkcore --version: $(env -i "$tool" --version 2>&1)"
env -i "$tool" registry --path "$tmp/tool.plist" set app/answer 42 --type int >/dev/null ||
  fail "the installed tool could not write a registry"
[[ $(env -i "$tool" registry --path "$tmp/tool.plist" get app/answer) == 42 ]] ||
  fail "the installed tool read back something else than 42"

# ---- pkg-config ----
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion qkcore) == "$version" ]] || fail "pkg-config --modversion: $(pkg-config --modversion qkcore)"
# Requires.private names exactly the libraries the shared library needs beyond the C and C++
# runtimes (and the sanitizer runtimes of a sanitizer build, which come with the compiler):
# each module's -l flag is a NEEDED entry, and each NEEDED entry has its module.
requires=$(pkg-config --print-requires-private qkcore | awk '{print $1}' | sort)
needed=$(readelf -d "$prefix/$libdir/libqkcore.so.$version" | sed -n 's/.*Shared library: \[lib\([^.]*\)\.so.*/\1/p' |
  grep -vxE 'c|m|dl|rt|pthread|stdc\+\+|gcc_s|ld-linux-x86-64|ld-linux-aarch64|asan|ubsan|tsan' | sort)
provided=$(for m in $requires; do pkg-config --libs-only-l "$m" | tr ' ' '\n' | sed -n 's/^-l//p'; done | sort -u)
[[ -n $requires && $(comm -23 <(echo "$needed") <(echo "$provided")) == "" ]] ||
  fail "Requires.private ($(echo $requires)) misses a library the shared library needs: $(comm -23 <(echo "$needed") <(echo "$provided") | tr '\n' ' ')"
for m in $requires; do
  for l in $(pkg-config --libs-only-l "$m" | tr ' ' '\n' | sed -n 's/^-l//p'); do
    grep -qx "$l" <<<"$needed" || fail "Requires.private names $m, whose -l$l the shared library does not need"
  done
done
pkg-config --static --libs qkcore >/dev/null || fail "pkg-config --static cannot resolve the private requirements"
# shellcheck disable=SC2046
"$cxx" "${flag_words[@]}" -std=c++17 -o "$tmp/quickstart-pc" "$src/examples/quickstart.cpp" $(pkg-config --cflags --libs qkcore) ||
  fail "the example does not build with pkg-config"
# shellcheck disable=SC2046
"$cc" "${flag_words[@]}" -std=c11 -pedantic-errors -Wall -Wextra -Werror -o "$tmp/c_interface" \
  "$src/tests/surface/c_interface.c" $(pkg-config --cflags --libs qkcore) ||
  fail "the C interface does not build as C11 against the installed headers"

run_example() { # <program> <data folder> [env...]: runs it twice; the second run counts 2
  local program=$1 data=$2
  shift 2
  mkdir -p "$data"
  printf 'a long enough key' >"$data/key"
  env "$@" "$program" "$data" "$data/key" >/dev/null || fail "$program failed"
  env "$@" "$program" "$data" "$data/key" | grep -q 'app/runs = 2' || fail "$program did not count its runs"
}
run_example "$tmp/quickstart-pc" "$tmp/data-pc" LD_LIBRARY_PATH="$prefix/$libdir"
LD_LIBRARY_PATH="$prefix/$libdir" ldd "$tmp/quickstart-pc" | grep -q "$prefix/$libdir/libqkcore.so.$major" ||
  fail "the example did not load the installed library"
LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/c_interface" || fail "the C program failed against the installed library"

# ---- find_package ----
cmake -S "$src/tests/surface/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DQK_EXAMPLE="$src/examples/quickstart.cpp" \
  -DQK_EXPECTED_VERSION="$version" >"$tmp/consumer.log" 2>&1 ||
  fail "the CMake consumer does not configure: $(cat "$tmp/consumer.log")"
cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 ||
  fail "the CMake consumer does not build: $(cat "$tmp/consumer.log")"
# CMake gives the program a run path to the installed library: no environment needed.
run_example "$tmp/consumer/quickstart" "$tmp/data-cmake"
echo "install_test: installed into a temporary prefix; tool, pkg-config and CMake consumers work"
