#!/bin/sh
# check_exports_test.sh: check_exports.py reports the faults it exists for. On a copy of the
# public headers: one declaration loses its QK_EXPORT, one unmarked function and one unmarked
# class with an out-of-line member are added in a header the umbrella does not include.
#
#   check_exports_test.sh PYTHON CHECKER LIBRARY INCLUDE_DIR GENERATED_INCLUDE_DIR
set -eu
python=$1 checker=$2 library=$3 include=$4 generated=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "check_exports_test: $*" >&2
  exit 1
}

cp -R "$include/qkcore" "$tmp/qkcore"
grep -q '^QK_EXPORT CFTypeRef CFRetain(' "$tmp/qkcore/platform/CFBase.h" || fail "CFRetain's declaration moved"
sed 's/^QK_EXPORT CFTypeRef CFRetain(/CFTypeRef CFRetain(/' "$include/qkcore/platform/CFBase.h" \
  >"$tmp/qkcore/platform/CFBase.h"
cat >"$tmp/qkcore/stray.h" <<'HEADER'
#include <qkcore/qkcore_export.h>
void strayHelper(int x);
class Stray {
 public:
  void outOfLine();
};
HEADER

if "$python" "$checker" "$library" "$tmp" "$generated" >"$tmp/out" 2>&1; then
  fail "the checker passed the damaged headers"
fi
for want in "CFBase.h: CFRetain is declared without QK_EXPORT" \
  "CFRetain is exported but no public header declares it" \
  "stray.h: strayHelper is declared without QK_EXPORT" \
  "stray.h: 'class Stray' declares members defined in the library but is not marked QK_EXPORT" \
  "qkcore/qkcore.h does not include qkcore/stray.h"; do
  grep -qF "$want" "$tmp/out" || fail "no report '$want' in: $(cat "$tmp/out")"
done
