#!/usr/bin/env bash
# Tavo's two everyday commands:
#   ./tavo.sh run    build and start Tavo (today: the headless host, tavo-host)
#   ./tavo.sh test   install what is missing, build with sanitizers, run every test
# and ./tavo.sh bench for the benchmarks (Release build).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

configure_and_build() {  # dir, cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_fuzzers() {
  local dir=build/fuzz seconds=${TAVO_FUZZ_SECONDS:-20}
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTAVO_FUZZ=ON
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  for target in "$dir"/fuzz_*; do
    [ -x "$target" ] || continue
    local name
    name=$(basename "$target")
    mkdir -p "$work/$name"
    for seeds in "core/fuzz/corpus/$name" "app/fuzz/corpus/$name"; do
      if [ -d "$seeds" ]; then
        cp -r "$seeds/." "$work/$name/"
      fi
    done
    echo "fuzzing $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
      tail -n 60 "$work/$name.log"
      echo "fuzzer $name failed" >&2
      return 1
    fi
  done
}

cmd=${1:-}
case "$cmd" in
  test)
    scripts/install-deps.sh
    configure_and_build build/debug -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=address,undefined
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir build/debug --output-on-failure -j "$jobs"
    # The same tests under ThreadSanitizer: the runtime has two threads and
    # every connection task moves between them.
    configure_and_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=thread
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
      ctest --test-dir build/tsan --output-on-failure -j "$jobs"
    run_fuzzers
    echo "all tests passed"
    ;;
  run)
    scripts/install-deps.sh
    # The headless host for now; the desktop application comes later.
    cmake -S "$root" -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF >/dev/null
    cmake --build build/run --target tavo-host -j "$jobs"
    data_dir=${TAVO_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Tavo}
    name=$(hostname 2>/dev/null || true)
    [ -n "$name" ] || name="Linux PC"
    echo "Tavo host \"$name\": events print below; type JSON commands such as {\"cmd\":\"trusted\"} (Ctrl-D quits)." >&2
    # stdin stays the terminal's, so commands can be typed.
    exec build/run/tools/tavo-host --data-dir "$data_dir" --port 47637 --name "$name"
    ;;
  bench)
    scripts/install-deps.sh
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF
    for b in build/release/bench/bench_*; do
      [ -x "$b" ] || continue
      echo "== $(basename "$b")"
      "$b"
    done
    ;;
  *)
    echo "usage: ./tavo.sh run|test|bench" >&2
    exit 2
    ;;
esac
