#!/usr/bin/env bash
# dev.sh: set up, build and check qkcore on a Debian 12 machine.
#
#   ./dev.sh demo              install what is missing, build, run `qkcore demo`
#   ./dev.sh test              install what is missing, build, run every test
#   ./dev.sh test --sanitize   the same in an AddressSanitizer + UBSan build
#   ./dev.sh test --tsan       the same in a ThreadSanitizer build
#   ./dev.sh build [--sanitize|--tsan]
#   ./dev.sh bench             build and run the benchmark programs
#   ./dev.sh fuzz [SECONDS]    build the libFuzzer targets with clang, run each
#   ./dev.sh package           build the Debian package qkcore_<version>_<arch>.deb
#   ./dev.sh deps              only install the Debian packages
#
# Build folders: build/ (default), build-asan/, build-tsan/, build-fuzz/, build-package/.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libssl-dev openssl
  libexpat1-dev libcurl4-openssl-dev libkmod-dev
  python3 procps clang libclang-rt-14-dev curl
)

log() { printf '==> %s\n' "$*" >&2; }

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  log "installing: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# Parallel jobs: JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else the processor count.
jobs() { echo "${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}}"; }

# build <dir> [cmake options...]
# Optimised, with line tables only (-g1): enough for sanitizer and crash backtraces, and a
# quarter cheaper to compile than full debug information.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="${QK_OPT:--O2} -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${QK_OPT:--O2} -g1 -DNDEBUG" "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

variant_dir() {
  case "${1:-}" in
    --sanitize) echo build-asan ;;
    --tsan) echo build-tsan ;;
    "") echo build ;;
    *) echo "dev.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
}

variant_flags() {
  case "${1:-}" in
    --sanitize) echo "-DQK_SANITIZE=ON -DQK_BUILD_TESTS=ON -DQK_BUILD_BENCH=OFF" ;;
    --tsan) echo "-DQK_TSAN=ON -DQK_BUILD_TESTS=ON -DQK_BUILD_BENCH=OFF" ;;
    *) echo "-DQK_BUILD_TESTS=ON -DQK_BUILD_BENCH=ON" ;;
  esac
}

cmd=${1:-}
shift || true
case "$cmd" in
  deps)
    install_deps
    ;;
  build)
    install_deps
    # shellcheck disable=SC2046
    build "$(variant_dir "${1:-}")" $(variant_flags "${1:-}")
    ;;
  demo)
    install_deps
    build build -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF
    ./build/tools/qkcore/qkcore demo
    ;;
  test)
    install_deps
    dir=$(variant_dir "${1:-}")
    # Sanitizer builds compile at -O1: faster to build, and the checks stay exact.
    [[ -n ${1:-} ]] && export QK_OPT=-O1
    # shellcheck disable=SC2046
    build "$dir" $(variant_flags "${1:-}")
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ctest --test-dir "$dir" -j "$(jobs)" --output-on-failure --timeout 300 --no-tests=error
    ;;
  bench)
    install_deps
    build build -DQK_BUILD_TESTS=ON -DQK_BUILD_BENCH=ON
    for b in build/bench/*_bench; do
      [[ -x $b ]] || continue
      log "$b"
      "$b"
    done
    ;;
  fuzz)
    install_deps
    seconds=${1:-60}
    CC=clang CXX=clang++ build build-fuzz -DQK_BUILD_FUZZ=ON -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF
    for f in build-fuzz/fuzz/*_fuzz; do
      [[ -x $f ]] || continue
      log "$f for ${seconds}s"
      "$f" -max_total_time="$seconds" -rss_limit_mb=2048
    done
    ;;
  package)
    install_deps
    # A build for the prefix /usr, so the install directories are Debian's
    # (lib/<multiarch> for the library); the package lands in build-package/.
    build build-package -DCMAKE_INSTALL_PREFIX=/usr -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF
    (cd build-package && cpack -G DEB)
    ls build-package/*.deb
    ;;
  *)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
    [[ -z $cmd || $cmd == help || $cmd == --help ]] || exit 2
    ;;
esac
