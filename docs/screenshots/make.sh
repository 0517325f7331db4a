#!/usr/bin/env bash
# Renders the window's pages and the pairing screen with sample devices and
# transfers, on a private X display inside a network namespace of its own,
# and writes them here as PNG files. Needs root (the namespace).
#
#   docs/screenshots/make.sh [BUILD_DIR]   (default: build/release, built first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
if [ $# -eq 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target tavo tavo-peer
fi
exec "$root/scripts/app-netns.sh" -- "$root/scripts/test-session.sh" --x \
  --service org.freedesktop.Notifications "/usr/bin/python3 $root/app/tests/platform_fake_notifications.py" \
  --service org.kde.StatusNotifierWatcher "/usr/bin/python3 $root/app/tests/tray_fake_watcher.py" -- \
  /usr/bin/python3 "$here/make.py" "$build/app/tavo" "$build/tools/tavo-peer" "$here"
