#!/usr/bin/env bash
# Runs a program in a private desktop session: its own HOME and XDG folders
# in a temporary directory and its own session bus, which starts nothing on
# demand (no service directories), so only what is asked for here answers.
#
#   scripts/test-session.sh [--x] [--keyring] [--service BUS_NAME 'COMMAND ARGS']... -- PROGRAM ARGS
#
# --x                a private X display: Xvfb (1920x1080, 24-bit) on a free
#                    display number, reached only with its own cookie;
#                    DISPLAY and XAUTHORITY point at it
# --keyring          a real Secret Service: gnome-keyring-daemon, unlocked
# --service N CMD    starts CMD (split at spaces) and waits until it owns N
#
# Everything started here is stopped, by process id, when PROGRAM ends.
# PROGRAM's exit status is this script's.
set -euo pipefail

keyring=0
x=0
services=()
while [ $# -gt 0 ]; do
  case "$1" in
    --x) x=1; shift ;;
    --keyring) keyring=1; shift ;;
    --service) services+=("$2" "$3"); shift 3 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--x] [--keyring] [--service NAME CMD]... -- PROGRAM ARGS" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "$0: no program given" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/tavo-session.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME=$root/home
export XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export NO_AT_BRIDGE=1

cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
bus_pid=$(dbus-daemon --config-file="$root/bus.conf" --fork --print-pid --nopidfile)
pids+=("$bus_pid")
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus

owner_pid() {  # bus name -> pid of its owner, or nothing
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2>/dev/null | awk '{print $2}' || true
}
wait_for_name() {  # bus name
  local pid
  for _ in $(seq 1 100); do
    pid=$(owner_pid "$1")
    if [ -n "$pid" ]; then echo "$pid"; return 0; fi
    sleep 0.1
  done
  echo "$0: nothing took $1 on the session bus" >&2
  return 1
}

if [ "$x" = 1 ]; then
  # The server accepts every cookie in its file, whatever display an entry
  # names; the clients' file needs the real display number, which Xvfb
  # picks (-displayfd) and writes once it accepts connections.
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  touch "$root/xserver.auth" "$root/Xauthority"
  xauth -q -f "$root/xserver.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset -auth "$root/xserver.auth" \
    3>"$root/display" 2>"$root/xvfb.log" &
  pids+=("$!")
  for _ in $(seq 1 100); do
    [ -s "$root/display" ] && break
    sleep 0.1
  done
  display=$(head -n 1 "$root/display")
  if [ -z "$display" ]; then
    echo "$0: Xvfb did not start" >&2
    cat "$root/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=:$display XAUTHORITY=$root/Xauthority
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"
fi

if [ "$keyring" = 1 ]; then
  # --unlock reads the login keyring's password from stdin and forks a daemon.
  printf 'tavo-test' | gnome-keyring-daemon --unlock --components=secrets >"$root/keyring.env"
  pids+=("$(wait_for_name org.freedesktop.secrets)")
fi

i=0
while [ $i -lt ${#services[@]} ]; do
  name=${services[$i]} cmd=${services[$((i + 1))]}
  # shellcheck disable=SC2086  # the command is split at spaces on purpose
  $cmd &
  pids+=("$!")
  wait_for_name "$name" >/dev/null
  i=$((i + 2))
done

status=0
"$@" || status=$?
exit "$status"
