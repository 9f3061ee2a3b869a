#!/usr/bin/env bash
# install_test.sh: installs the build into a temporary prefix and uses the installed copy the
# way an adopter does: the tool runs from it, the README's example builds out of the tree with
# pkg-config and with find_package(qkcore), and the C interface builds as C11 against it.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR INCLUDEDIR BINDIR MANDIR DATADIR CC CXX VERSION
#                   [FLAGS]
#
# FLAGS are compiler and linker flags the consumers need to link the library as it was built
# (the sanitizer options of a sanitizer build).
#
# Everything is written below one temporary folder, removed at the end.
set -euo pipefail
build=$1 src=$2 libdir=$3 includedir=$4 bindir=$5 mandir=$6 datadir=$7 cc=$8 cxx=$9
version=${10} flags=${11:-}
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
  "$includedir/qkcore/qkcore_export.h" "$bindir/qkcore" "$mandir/man1/qkcore.1.gz" \
  "$libdir/libqkcore.a" "$datadir/bash-completion/completions/qkcore"; do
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
# A front of the shared library: it loads the installed libqkcore.so.0, found through its run
# path relative to itself.
tool=$prefix/$bindir/qkcore
readelf -d "$tool" | grep -q "Shared library: \[libqkcore.so.$major\]" || fail "the tool does not link libqkcore.so.$major"
loaded=$(env -i ldd "$tool" | sed -n "s|.*libqkcore.so.$major => \(.*\) (.*|\1|p")
[[ -n $loaded && $(realpath "$loaded") == $(realpath "$prefix/$libdir/libqkcore.so.$major") ]] ||
  fail "the installed tool does not load the installed library: $(env -i ldd "$tool" | grep qkcore)"
[[ $(env -i "$tool" --version) == "qkcore $version" ]] || fail "qkcore --version: $(env -i "$tool" --version 2>&1)"
env -i "$tool" registry --path "$tmp/tool.plist" set app/answer 42 --type int >/dev/null ||
  fail "the installed tool could not write a registry"
[[ $(env -i "$tool" registry --path "$tmp/tool.plist" get app/answer) == 42 ]] ||
  fail "the installed tool read back something else than 42"

# ---- pkg-config ----
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion qkcore) == "$version" ]] || fail "pkg-config --modversion: $(pkg-config --modversion qkcore)"
# A consumer's compiler flags are the headers' folder alone: the implementation's libraries add
# none of theirs. Its link flags name the library and the SQL engine, whose header the public
# headers include.
for f in $(pkg-config --cflags qkcore); do
  [[ $f == -I* && $(realpath -m "${f#-I}") == $(realpath -m "$prefix/$includedir") ]] || fail "pkg-config --cflags qkcore gives '$f' beside the headers' folder"
done
libs_l=$(pkg-config --libs-only-l qkcore)
[[ $(echo $libs_l) == "-lqkcore -lsqlite3" ]] ||
  fail "pkg-config --libs qkcore: $(pkg-config --libs qkcore)"
# A static link names exactly the libraries the shared library needs beyond the C and C++
# runtimes (and a sanitizer build's sanitizer runtimes): each -l flag is a NEEDED entry of the
# shared library, and each NEEDED entry has its flag.
needed=$(readelf -d "$prefix/$libdir/libqkcore.so.$version" | sed -n 's/.*Shared library: \[lib\([^.]*\)\.so.*/\1/p' |
  grep -vxE 'c|m|dl|rt|pthread|stdc\+\+|gcc_s|ld-linux-x86-64|ld-linux-aarch64|asan|ubsan|tsan' | sort)
static_libs=$(pkg-config --static --libs-only-l qkcore | tr ' ' '\n' | sed -n 's/^-l//p' |
  grep -vxE 'qkcore|c|m|dl|rt|pthread|stdc\+\+|gcc_s' | sort -u)
# libcurl and libssl are the exception: the HTTP stream loads them when the first one opens, so
# the shared library must not need them at load time, and a static link still names them.
loaded_later="curl ssl"
for l in $loaded_later; do
  grep -qx "$l" <<<"$needed" && fail "libqkcore.so needs lib$l at load time; the HTTP stream loads it on first use"
done
needed=$(printf '%s\n' $needed $loaded_later | sort -u)
[[ -n $needed && $needed == "$static_libs" ]] ||
  fail "pkg-config --static names '$(echo $static_libs)', the shared library needs (or loads) '$(echo $needed)'"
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
  local out
  out=$(env "$@" "$program" "$data" "$data/key") || fail "$program failed"
  grep -q 'app/runs = 2' <<<"$out" || fail "$program did not count its runs"
}
run_example "$tmp/quickstart-pc" "$tmp/data-pc" LD_LIBRARY_PATH="$prefix/$libdir"
# ldd's whole output first: grep -q stops reading at its first match, and under pipefail the
# SIGPIPE that ldd may then get would fail the pipeline.
libs=$(LD_LIBRARY_PATH="$prefix/$libdir" ldd "$tmp/quickstart-pc")
grep -q "$prefix/$libdir/libqkcore.so.$major" <<<"$libs" ||
  fail "the example did not load the installed library"
LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/c_interface" || fail "the C program failed against the installed library"

# ---- A static link: libqkcore.a and what pkg-config --static names ----
# shellcheck disable=SC2046
static_flags=$(pkg-config --static --libs qkcore | sed "s|-lqkcore|$prefix/$libdir/libqkcore.a|")
# shellcheck disable=SC2086
"$cxx" "${flag_words[@]}" -std=c++17 -o "$tmp/quickstart-static" "$src/examples/quickstart.cpp" \
  $(pkg-config --cflags qkcore) $static_flags || fail "the example does not link the static archive"
# shellcheck disable=SC2086
"$cc" "${flag_words[@]}" -std=c11 -o "$tmp/c_interface-static" "$src/tests/surface/c_interface.c" \
  $(pkg-config --cflags qkcore) $static_flags || fail "the C program does not link the static archive"
if readelf -d "$tmp/quickstart-static" "$tmp/c_interface-static" | grep -q 'libqkcore'; then
  fail "a program linked with the static archive still needs libqkcore.so"
fi
run_example "$tmp/quickstart-static" "$tmp/data-static"
"$tmp/c_interface-static" || fail "the C program linked with the static archive failed"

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
