#!/usr/bin/env bash
# Tavo's two everyday commands:
#   ./tavo.sh run    build and start Tavo (with --headless when there is no display)
#   ./tavo.sh test   install what is missing, build with sanitizers, run every test
# and ./tavo.sh bench for the benchmarks (Release build), ./tavo.sh install to
# put Tavo in ~/.local and the application menus.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

configure_and_build() {  # dir, cmake args... [--target T]
  local dir=$1 target=()
  shift
  local args=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then target=(--target "$2"); shift 2; else args+=("$1"); shift; fi
  done
  cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${target[@]}"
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

# The application in Release, without tests.
build_app() {
  configure_and_build build/run -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF --target tavo
}

# A desktop-entry Exec argument: quoted, with `"`, `` ` ``, `$` and `\`
# escaped, `%` doubled, then every backslash doubled for the file.
exec_quote() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s=${s//%/%%}
  s="\"$s\""
  printf '%s' "${s//\\/\\\\}"
}

# The binary under ~/.local/bin, its icons and an entry for application menus.
install_app() {
  local bin=$HOME/.local/bin share=${XDG_DATA_HOME:-$HOME/.local/share}
  install -Dm755 build/run/app/tavo "$bin/tavo"
  install -Dm644 build/run/app/assets/tavo-512.png "$share/icons/hicolor/512x512/apps/tavo.png"
  install -Dm644 build/run/app/assets/tavo-64.png "$share/icons/hicolor/64x64/apps/tavo.png"
  install -Dm644 build/run/app/SourceSans3-LICENSE.md "$share/doc/tavo/SourceSans3-LICENSE.md"
  mkdir -p "$share/applications"
  local entry=$share/applications/tavo.desktop
  cat >"$entry.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Name=Tavo
Comment=Share the clipboard and files with your devices
Icon=tavo
Exec=$(exec_quote "$bin/tavo")
Terminal=false
Categories=Network;FileTransfer;Utility;
ENTRY
  mv -f "$entry.tmp" "$entry"
  echo "Installed $bin/tavo, its icon and $entry."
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
    build_app
    flags=()
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "No display here: starting Tavo with --headless (no window, tray or clipboard watching)." >&2
      flags+=(--headless)
    fi
    exec build/run/app/tavo "${flags[@]}" "$@"
    ;;
  install)
    scripts/install-deps.sh
    build_app
    install_app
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
    echo "usage: ./tavo.sh run|test|bench|install" >&2
    exit 2
    ;;
esac
