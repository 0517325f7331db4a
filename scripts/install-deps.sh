#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tavo need. Idempotent:
# packages already present are skipped, so a warm machine pays only for dpkg queries.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # core
  libasio-dev libssl-dev nlohmann-json3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssl procps
  # desktop application: images
  libpng-dev libturbojpeg0-dev libstb-dev
  # desktop application: platform services
  libglib2.0-dev libsecret-1-dev libavahi-client-dev
  dbus gnome-keyring avahi-daemon avahi-utils iproute2 python3-dbus python3-gi util-linux
  # desktop application: clipboard (GTK) and its tests
  libgtk-3-dev xvfb xauth xclip libglib2.0-bin
  # desktop application: tray, window and their tests
  libayatana-appindicator3-dev libglfw3-dev libgl-dev libimgui-dev libqrcodegencpp-dev
  xdotool x11-utils imagemagick zbar-tools fonts-dejavu-core
)
# npm fetches the window's fonts at configure time (app/assets/fonts.cmake).
# A Node.js that brings its own npm counts: Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -y -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
