#!/bin/sh
# check_self_binding_test.sh: check_self_binding.py finds a library that calls its own exported
# function through the dynamic linker, and passes the same library linked with
# -Bsymbolic-functions, whose exported variable still binds at load time.
#
#   check_self_binding_test.sh PYTHON CHECKER CC
set -eu
python=$1 checker=$2 cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "check_self_binding_test: $*" >&2
  exit 1
}

cat >"$tmp/lib.c" <<'SOURCE'
int shared_counter;
int helper(int x) { return x + 1; }
int entry(int x) { shared_counter++; return helper(x) * 2; }
SOURCE
"$cc" -O0 -fPIC -shared -o "$tmp/plain.so" "$tmp/lib.c"
"$cc" -O0 -fPIC -shared -Wl,-Bsymbolic-functions -o "$tmp/bound.so" "$tmp/lib.c"

if "$python" "$checker" "$tmp/plain.so" >"$tmp/out" 2>&1; then
  fail "the checker passed a library that calls helper through its jump slot: $(cat "$tmp/out")"
fi
grep -q "JUMP_SLOT helper binds at load time" "$tmp/out" || fail "no report of helper in: $(cat "$tmp/out")"
"$python" "$checker" "$tmp/bound.so" >"$tmp/out" 2>&1 ||
  fail "the checker refused a library linked with -Bsymbolic-functions: $(cat "$tmp/out")"
readelf -rW "$tmp/bound.so" | grep -q shared_counter ||
  fail "the variable no longer binds at load time, so the pass above proves less than it should"
