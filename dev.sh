#!/usr/bin/env bash
# dev.sh: set up, build and check qkcore on a Debian 12 machine. `./dev.sh help` lists the verbs.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
usage: ./dev.sh VERB [OPTION]

  demo              install what building and running needs, build, run `qkcore demo`
  test              install what the tests need, build the library and its tests, run them
  test --sanitize   the same in an AddressSanitizer + UBSan build
  test --tsan       the same in a ThreadSanitizer build
  build [--sanitize|--tsan]
                    install what the tests need, build the library and its tests
  bench             build and run the benchmark programs; each figure with a goal says
                    "met" or "missed" beside it, and the missed ones are listed at the end
  fuzz [SECONDS]    build the libFuzzer targets with clang, run each for SECONDS (default
                    60) from its seed corpus and dictionary (fuzz/<subsystem>/corpus/,
                    *.dict), as soak does; the grown corpus goes to build-fuzz/corpus/, crashes
                    to build-fuzz/findings/; one line per target, 1 on any finding
  soak [MINUTES]    about MINUTES in all (default 10): seven tenths fuzz every target as
                    fuzz does (JOBS at a time, each restarted after a finding, up to 3), the
                    rest run the registry kill loop (1000 kills), the database kill loop (300)
                    and fault injection (200 samples), the ThreadSanitizer suite, and the
                    stream (300 operations) and executor (100 repeats) stress runs under it;
                    one line per part, 1 on any finding
  check-threads     build the library and the tool with clang++ and its thread-safety
                    analysis (-Wthread-safety; its findings are errors), in build-threads/
  format [--check]  clang-format the C and C++ files (--check: list those that differ)
  package [--install-check]
                    build the Debian packages libqkcore0, libqkcore-dev and qkcore (and
                    their -dbgsym packages) in build-package/ and check them with lintian:
                    any error or warning fails; --install-check (as root) then installs
                    them, runs the tool, purges them and checks that nothing they
                    installed is left
  deps [VERB]       only install the Debian packages a verb needs (default: test)

Build folders: build/ (default), build-asan/, build-tsan/, build-fuzz/, build-threads/,
build-package/.
Parallel jobs: JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else the processor count.
Warnings are errors with QK_WERROR=1 (CI sets it).
EOF
}

# What each verb installs. Building and running the library: the compiler, CMake and the
# libraries it links (pkg-config finds the decompressors of kernel module files: xz, zlib, zstd).
# The tests add GoogleTest and the peers they call (python3 with plistlib, the openssl command,
# ps and sysctl from procps).
BUILD_PACKAGES=(build-essential cmake pkg-config libsqlite3-dev libssl-dev libexpat1-dev
  libcurl4-openssl-dev liblzma-dev zlib1g-dev libzstd-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev python3 openssl procps)
BENCH_PACKAGES=(libbenchmark-dev curl)  # the HTTP benchmark's anchor is the curl command
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
FORMAT_PACKAGES=(clang-format git)
THREADS_PACKAGES=(clang)  # the thread-safety analysis is clang's
PACKAGE_PACKAGES=(debhelper dpkg-dev lintian man-db)  # man-db: lintian checks the manual page

log() { printf '==> %s\n' "$*" >&2; }

# install_deps PACKAGE...: installs those that are missing.
install_deps() {
  local missing=()
  for p in "$@"; do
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
# quarter cheaper to compile than full debug information. The sanitizer builds (-DQK_SANITIZE=ON,
# -DQK_TSAN=ON) keep assertions and the debug checks (no NDEBUG); every other build, the
# package's among them, compiles them out.
build() {
  local dir=$1
  shift
  local werror=-DQK_WERROR=OFF
  [[ ${QK_WERROR:-0} == 1 ]] && werror=-DQK_WERROR=ON
  local ndebug=" -DNDEBUG" arg
  for arg in "$@"; do
    [[ $arg == -DQK_SANITIZE=ON || $arg == -DQK_TSAN=ON ]] && ndebug=""
  done
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="${QK_OPT:--O2} -g1$ndebug" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${QK_OPT:--O2} -g1$ndebug" "$@" >/dev/null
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
    *) echo "-DQK_BUILD_TESTS=ON -DQK_BUILD_BENCH=OFF" ;;
  esac
}

# ---- soak -------------------------------------------------------------------------------------
# soak MINUTES: about seven tenths of the time go to the fuzz targets (run $(jobs) at a time,
# each restarted after a finding until its share is used; the corpus grows in build-fuzz/corpus/,
# findings land in build-fuzz/findings/), the rest to the kill loops at full count, the fault
# injection with a wide sample, the ThreadSanitizer suite and the stress runs under it.
soak_findings=0
soak_line() { printf '%-28s %s\n' "$1" "$2"; }

# fuzz_setup TARGET: sets fuzz_args (libFuzzer's options: the target's dictionary, crashes
# into build-fuzz/findings/) and fuzz_dirs (the corpus growing in build-fuzz/corpus/, then the
# seeds of fuzz/<subsystem>/corpus/<name>) for the fuzz and soak verbs alike.
fuzz_setup() {
  local n
  n=$(basename "$1")
  local seeds=(fuzz/*/corpus/"${n%_fuzz}")
  local dict=(fuzz/*/"${n%_fuzz}".dict)
  mkdir -p "build-fuzz/corpus/$n" build-fuzz/findings
  fuzz_args=(-rss_limit_mb=2048 -timeout=60 -print_final_stats=1 -close_fd_mask=1
    "-artifact_prefix=build-fuzz/findings/$n-")
  [[ -f ${dict[0]} ]] && fuzz_args+=("-dict=${dict[0]}")
  fuzz_dirs=("build-fuzz/corpus/$n")
  [[ -d ${seeds[0]} ]] && fuzz_dirs+=("${seeds[0]}")
  return 0
}

# soak_fuzz_one TARGET SECONDS: prints the target's line.
soak_fuzz_one() {
  local f=$1 seconds=$2 n
  n=$(basename "$f")
  local log=build-fuzz/findings/$n.log
  local fuzz_args fuzz_dirs
  fuzz_setup "$f"
  local args=("${fuzz_args[@]}") dirs=("${fuzz_dirs[@]}")
  local execs=0 found=0 t0 left
  t0=$(date +%s)
  : >"$log"
  while :; do
    left=$((seconds - ($(date +%s) - t0)))
    ((left >= 5 && found < 3)) || break
    if "$f" "${args[@]}" -max_total_time="$left" "${dirs[@]}" >>"$log" 2>&1; then :; else
      found=$((found + 1))
    fi
    execs=$((execs + $(grep -o 'number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)))
    printf 'stat::number_of_executed_units: 0\n' >>"$log" # the next run counts from here
    ((found == 0)) && break
  done
  if ((found)); then
    soak_line "fuzz $n" "FINDING: $found crash(es) in $execs executions, $(($(date +%s) - t0))s; $(ls build-fuzz/findings/"$n"-* 2>/dev/null | grep -v '\.log$' | tr '\n' ' ')"
    return 1
  fi
  soak_line "fuzz $n" "$execs executions in $(($(date +%s) - t0))s, no finding"
}

# soak_run NAME COMMAND...: runs a check, prints its line from the output's "kill loop:" or
# test summary, counts a failure as a finding.
soak_run() {
  local name=$1 t0 out rc=0 summary
  shift
  t0=$(date +%s)
  out=$("$@" 2>&1) || rc=$?
  summary=$(printf '%s\n' "$out" | grep -E '^kill loop:|^calls per run:|tests passed|PASSED|FAILED' |
    sed 's/^kill loop: //' |
    awk '!($0 in n) { order[++k] = $0 } { n[$0]++ }
         END { for (i = 1; i <= k; i++) printf "%s%s%s", (i > 1 ? "; " : ""), (n[order[i]] > 1 ? n[order[i]] "x " : ""), order[i] }')
  if ((rc)); then
    soak_findings=$((soak_findings + 1))
    printf '%s\n' "$out" >"build-fuzz/findings/${name// /_}.log"
    soak_line "$name" "FINDING ($(($(date +%s) - t0))s): $summary; log in build-fuzz/findings/${name// /_}.log"
  else
    soak_line "$name" "ok ($(($(date +%s) - t0))s): $summary"
  fi
}

soak() {
  local minutes=$1 start j
  start=$(date +%s)
  [[ $minutes =~ ^[0-9]+$ ]] && ((minutes > 0)) || { echo "dev.sh soak: MINUTES is a positive number" >&2; exit 2; }
  log "building build-fuzz, build and build-tsan"
  CC=clang CXX=clang++ build build-fuzz -DQK_BUILD_FUZZ=ON -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF
  # shellcheck disable=SC2046
  build build $(variant_flags "")
  # shellcheck disable=SC2046
  QK_OPT=-O1 build build-tsan $(variant_flags --tsan)
  mkdir -p build-fuzz/findings
  rm -f build-fuzz/findings/*

  local targets=(build-fuzz/fuzz/*_fuzz) n_jobs
  n_jobs=$(jobs)
  local batches=$(((${#targets[@]} + n_jobs - 1) / n_jobs))
  local share=$((minutes * 60 * 7 / 10 / batches))
  ((share < 10)) && share=10
  log "fuzzing ${#targets[@]} targets for ${share}s each, $n_jobs at a time"
  local pids=() outs=()
  for j in "${!targets[@]}"; do
    outs[j]=$(mktemp)
    soak_fuzz_one "${targets[j]}" "$share" >"${outs[j]}" &
    pids[j]=$!
    if (((j + 1) % n_jobs == 0)); then wait "${pids[@]}" 2>/dev/null || true; fi
  done
  for j in "${!targets[@]}"; do
    wait "${pids[j]}" 2>/dev/null || true
    cat "${outs[j]}"
    grep -q FINDING "${outs[j]}" && soak_findings=$((soak_findings + 1))
    rm -f "${outs[j]}"
  done

  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  soak_run "registry kills" env QK_REGISTRY_KILLS=1000 build/tests/registry/registry_registry_kill_test
  soak_run "database kills" env QK_DB_KILLS=300 build/tests/verivozi/verivozi_kill_test
  soak_run "database faults" env QK_FAULT_SAMPLES=200 build/tests/verivozi/verivozi_fault_test
  soak_run "ThreadSanitizer suite" ctest --test-dir build-tsan -j "$n_jobs" --timeout 300 --no-tests=error
  soak_run "stream stress (tsan)" env QK_STREAM_STRESS_OPS=300 build-tsan/tests/advanced_streams/advanced_streams_stress_test
  soak_run "executor stress (tsan)" build-tsan/tests/threads/threads_QKCountDownExecutorService_test --gtest_repeat=100 --gtest_brief=1
  local took=$(($(date +%s) - start))
  soak_line "soak" "$soak_findings finding(s) in $((took / 60))m $((took % 60))s"
  ((soak_findings == 0))
}

# check_threads: the library and the tool compiled by clang++ with its thread-safety analysis,
# which checks the QK_GUARDED_BY / QK_REQUIRES marks against the locks each function takes.
# Unoptimised and without debug information: only the diagnostics count, and so the build
# stays short. Its own findings are errors whatever QK_WERROR says.
check_threads() {
  local werror=-DQK_WERROR=OFF
  [[ ${QK_WERROR:-0} == 1 ]] && werror=-DQK_WERROR=ON
  CC=clang CXX=clang++ cmake -S . -B build-threads -DCMAKE_BUILD_TYPE=None "$werror" \
    -DCMAKE_C_FLAGS_NONE= -DCMAKE_CXX_FLAGS_NONE= \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
    -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF >/dev/null
  cmake --build build-threads -j "$(jobs)" --target qkcore qkcore_tool
  log "thread-safety analysis: no finding"
}

# ---- package ----------------------------------------------------------------------------------
# build_packages: the source tree (without build folders and version control) is copied to
# build-package/qkcore-<version>/ and built there by dpkg-buildpackage with debian/'s rules, so
# the packages, the source package and the .changes land in build-package/ and the tree stays
# clean. lintian then checks all of it; any error or warning fails.
build_packages() {
  local version changelog_version src
  version=$(sed -n 's/^project(qkcore VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
  if [[ $changelog_version != "$version" ]]; then
    echo "dev.sh package: debian/changelog is at $changelog_version, the project at $version" >&2
    exit 1
  fi
  rm -rf build-package
  src=build-package/qkcore-$version
  mkdir -p "$src"
  tar -c --exclude-vcs --exclude='./build' --exclude='./build-*' . | tar -x -C "$src"
  log "building the Debian packages in $src"
  (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(jobs) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -us -uc >../build.log 2>&1) || {
    tail -50 build-package/build.log >&2
    echo "dev.sh package: dpkg-buildpackage failed; the whole log is build-package/build.log" >&2
    exit 1
  }
  log "lintian"
  lintian --fail-on error,warning build-package/qkcore_"${version}"_*.changes
  ls build-package/*.deb
}

# install_check: installs the three packages, runs the tool as a user would (a registry in a
# temporary home, the manual page), purges them and checks that every file and folder they
# brought is gone and the library is out of the loader's cache. Refuses to run when one of them
# is installed already, since the purge would remove it.
install_check() {
  [[ $(id -u) -eq 0 ]] || { echo "dev.sh package --install-check: needs root (dpkg -i)" >&2; exit 1; }
  local p debs=() names=(libqkcore0 libqkcore-dev qkcore)
  for p in "${names[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
      echo "dev.sh package --install-check: $p is installed already; purge it first" >&2
      exit 1
    fi
    debs+=(build-package/"$p"_*.deb)
  done
  tmp=$(mktemp -d)  # global: the EXIT trap below reads it
  # What the packages bring that was not there before: all of it must be gone after the purge.
  for p in "${debs[@]}"; do dpkg-deb -c "$p"; done | awk '{print $6}' | sed 's|^\./|/|; s|/$||' |
    sort -u | while read -r f; do [[ -z $f || -e $f ]] || echo "$f"; done >"$tmp/new"
  trap 'dpkg --purge "${names[@]}" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
  log "installing ${debs[*]}"
  dpkg -i "${debs[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; exit 1; }
  [[ $(qkcore --version) == "qkcore $(dpkg-query -W -f='${Version}' qkcore)" ]] ||
    { echo "install check: qkcore --version says '$(qkcore --version)'" >&2; exit 1; }
  readelf -d /usr/bin/qkcore | grep -q 'Shared library: \[libqkcore.so.0\]' ||
    { echo "install check: /usr/bin/qkcore does not load libqkcore.so.0" >&2; exit 1; }
  HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config qkcore registry set app/answer 42 --type int
  [[ $(HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config qkcore registry get app/answer) == 42 ]] ||
    { echo "install check: the installed tool did not read back its value" >&2; exit 1; }
  man -w qkcore >/dev/null || { echo "install check: man finds no qkcore page" >&2; exit 1; }
  pkg-config --exists qkcore || { echo "install check: pkg-config finds no qkcore" >&2; exit 1; }
  log "purging ${names[*]}"
  dpkg --purge "${names[@]}" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; exit 1; }
  local left
  left=$(while read -r f; do if [[ -e $f || -L $f ]]; then echo "$f"; fi; done <"$tmp/new")
  if [[ -n $left ]] || ldconfig -p | grep -q libqkcore; then
    echo "install check: left after the purge: $left $(ldconfig -p | grep libqkcore)" >&2
    exit 1
  fi
  trap - EXIT
  rm -rf "$tmp"
  log "install check: installed, ran the tool, purged; nothing left"
}

# The C and C++ files that clang-format keeps in shape: every tracked one.
format_files() {
  git ls-files -- '*.c' '*.cpp' '*.h' '*.cc'
}

cmd=${1:-}
shift || true
case "$cmd" in
  deps)
    case "${1:-test}" in
      demo) install_deps "${BUILD_PACKAGES[@]}" ;;
      package) install_deps "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" ;;
      test | build) install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" ;;
      bench) install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" ;;
      fuzz) install_deps "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" ;;
      soak) install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" ;;
      format) install_deps "${FORMAT_PACKAGES[@]}" ;;
      check-threads) install_deps "${BUILD_PACKAGES[@]}" "${THREADS_PACKAGES[@]}" ;;
      *)
        echo "dev.sh deps: unknown verb '$1'" >&2
        exit 2
        ;;
    esac
    ;;
  build)
    install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # shellcheck disable=SC2046
    build "$(variant_dir "${1:-}")" $(variant_flags "${1:-}")
    ;;
  demo)
    install_deps "${BUILD_PACKAGES[@]}"
    build build -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF
    ./build/tools/qkcore/qkcore demo
    ;;
  test)
    install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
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
    install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    build build -DQK_BUILD_TESTS=ON -DQK_BUILD_BENCH=ON
    # Each program prints its goals with "met" or "missed"; the missed ones are listed again at
    # the end. Speed is measured, not a gate: the verb exits 0 whatever was missed.
    bench_out=$(mktemp)
    for b in build/bench/*_bench; do
      [[ -x $b ]] || continue
      log "$b"
      "$b" 2>&1 | tee -a "$bench_out" || true
    done
    missed=$(grep -E '\bmissed\b|NOT met' "$bench_out" || true)
    rm -f "$bench_out"
    if [[ -n $missed ]]; then
      log "missed goals:"
      printf '%s\n' "$missed" >&2
    else
      log "every goal met"
    fi
    ;;
  fuzz)
    install_deps "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    seconds=${1:-60}
    [[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0)) || { echo "dev.sh fuzz: SECONDS is a positive number" >&2; exit 2; }
    CC=clang CXX=clang++ build build-fuzz -DQK_BUILD_FUZZ=ON -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF
    fuzz_failed=0
    for f in build-fuzz/fuzz/*_fuzz; do
      [[ -x $f ]] || continue
      n=$(basename "$f")
      fuzz_setup "$f"
      log "$n for ${seconds}s (seeds and dictionary as soak uses them; log in build-fuzz/findings/$n.log)"
      if "$f" "${fuzz_args[@]}" -max_total_time="$seconds" "${fuzz_dirs[@]}" >"build-fuzz/findings/$n.log" 2>&1; then
        soak_line "fuzz $n" "$(grep -o 'number_of_executed_units: [0-9]*' "build-fuzz/findings/$n.log" | tail -1 | grep -o '[0-9]*$' || echo 0) executions, no finding"
      else
        fuzz_failed=1
        soak_line "fuzz $n" "FINDING: $(ls build-fuzz/findings/"$n"-* 2>/dev/null | tr '\n' ' ')"
      fi
    done
    exit "$fuzz_failed"
    ;;
  check-threads)
    install_deps "${BUILD_PACKAGES[@]}" "${THREADS_PACKAGES[@]}"
    check_threads
    ;;
  format)
    install_deps "${FORMAT_PACKAGES[@]}"
    mapfile -t files < <(format_files)
    if [[ ${1:-} == --check ]]; then
      bad=()
      for f in "${files[@]}"; do
        clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
      done
      if ((${#bad[@]} > 0)); then
        printf 'not clang-formatted (./dev.sh format fixes it): %s\n' "${bad[@]}" >&2
        exit 1
      fi
      log "clang-format: ${#files[@]} files in shape"
    else
      clang-format --style=file -i "${files[@]}"
    fi
    ;;
  soak)
    install_deps "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    soak "${1:-10}"
    ;;
  package)
    case "${1:-}" in
      "" | --install-check) ;;
      *) echo "dev.sh package: unknown option '$1'" >&2; exit 2 ;;
    esac
    install_deps "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
    build_packages
    if [[ ${1:-} == --install-check ]]; then install_check; fi
    ;;
  help | --help | -h)
    usage
    ;;
  *)
    [[ -z $cmd ]] || echo "dev.sh: unknown verb '$cmd'" >&2
    usage >&2
    exit 2
    ;;
esac
