#!/usr/bin/env bash
# Builds the third-party libraries the Windows programs link, with MinGW-w64,
# from Debian's own source packages at the versions Debian 12 ships. Each is
# built once per version into a cache outside the checkout and reused:
#   ${TAVO_MINGW_CACHE:-~/.cache/tavo/mingw}/<name>-<version>
# Prints their prefixes as a CMake list, for cmake -DTAVO_MINGW_PREFIX=….
#
#   scripts/mingw-deps.sh            the libraries the core and tavo-host need
#
# Needs a deb-src entry for Debian's archive (scripts/install-deps.sh adds one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAVO_MINGW_CACHE:-$HOME/.cache/tavo/mingw}
triplet=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$cache"

log() { echo "mingw-deps: $*" >&2; }

# Builds source package $1 with function $2 (run in its unpacked source
# folder, given the install prefix) and prints the prefix. Versions are tried
# newest first: one already in the cache is used; one the archive no longer
# serves (a mirror behind the index) is skipped.
build_once() {
  local package=$1 build=$2 version work source prefix
  for version in $(apt-cache showsrc "$package" | awk '/^Version:/ {print $2}' | sort -V -r); do
    prefix=$cache/$package-$version
    if [ -f "$prefix/.built" ]; then
      echo "$prefix"
      return 0
    fi
    work=$(mktemp -d)
    if ! (cd "$work" && apt-get source -qq "$package=$version" >/dev/null 2>&1); then
      rm -rf "$work"
      continue
    fi
    log "building $package $version for Windows into $prefix"
    rm -rf "$prefix"
    source=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    if ! (cd "$source" && "$build" "$prefix") >"$work/build.log" 2>&1; then
      tail -n 40 "$work/build.log" >&2
      rm -rf "$work"
      log "building $package $version failed"
      return 1
    fi
    rm -rf "$work"
    touch "$prefix/.built"
    echo "$prefix"
    return 0
  done
  log "no source package $package could be fetched (is there a deb-src entry?)"
  return 1
}

# OpenSSL: static libcrypto and libssl only (no programs, tests or manuals;
# 3.0 has no no-docs option, and build_libs never makes the manuals).
build_openssl() {
  ./Configure mingw64 --cross-compile-prefix=$triplet- CC=gcc-posix \
    no-shared no-tests no-module --prefix="$1" --libdir=lib
  make -j "$jobs" build_libs
  make install_dev
}

# GoogleTest and GoogleMock, static, with their CMake package.
build_googletest() {
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$1" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF
  cmake --build build -j "$jobs"
  cmake --install build
}

# Header-only libraries come from their Debian packages: linked into the
# prefix, never copied or fetched.
link_headers() {
  local prefix=$1
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  ln -sfn /usr/include/asio "$prefix/include/asio"
  ln -sfn /usr/include/asio.hpp "$prefix/include/asio.hpp"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
}

openssl=$(build_once openssl build_openssl)
googletest=$(build_once googletest build_googletest)
headers=$cache/headers
link_headers "$headers"
# CMake's search roots, one per library.
echo "$openssl;$googletest;$headers"
