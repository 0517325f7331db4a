#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, each with its own system bus
# and avahi-daemon, so mDNS tests never send multicast outside this machine.
#
#   scripts/avahi-netns.sh up NAME     prints A_BUS=… and B_BUS=… (bus addresses)
#   scripts/avahi-netns.sh down NAME   stops the daemons, removes everything
#   scripts/avahi-netns.sh avahi-stop|avahi-start NAME SIDE
#       stops or starts (and waits for) the avahi-daemon of side a or b,
#       as a daemon that restarts would
#   scripts/avahi-netns.sh run -- PROGRAM ARGS
#       up under a fresh name, PROGRAM inside namespace A (a program of that
#       PC: its interfaces are A's), then down, whatever PROGRAM does; exits
#       with PROGRAM's status. PROGRAM's environment has A_BUS and B_BUS,
#       A_IF (A's end of the veth), NETNS_NAME and NETNS_SCRIPT (this script),
#       so it can restart a daemon.
#
# NAME: 1-10 lowercase letters or digits, unique per test run (it names the
# namespaces, the veth ends and the work folder). Each namespace's bus also
# listens on a socket in the work folder, so a process outside the namespace
# can talk to that namespace's avahi-daemon through D-Bus alone. Needs root.
set -euo pipefail

usage() {
  echo "usage: $0 up|down NAME | avahi-stop|avahi-start NAME a|b | run -- PROGRAM ARGS" >&2
  exit 2
}
[ $# -ge 2 ] || usage
cmd=$1
side=
if [ "$cmd" = run ]; then
  [ "$2" = -- ] && [ $# -ge 3 ] || usage
  shift 2
  # Unique per run: the process id and a random part, in hex.
  name=$(printf 't%x%03x' $$ $((RANDOM % 4096)))
elif [ "$cmd" = avahi-stop ] || [ "$cmd" = avahi-start ]; then
  [ $# -eq 3 ] && { [ "$3" = a ] || [ "$3" = b ]; } || usage
  name=$2
  side=$3
else
  [ $# -eq 2 ] || usage
  name=$2
fi
[[ $name =~ ^[a-z0-9]{1,10}$ ]] || usage

work=${TMPDIR:-/tmp}/tavo-netns-$name
ns() { echo "tavo-$name-$1"; }

# The daemons of one side, started inside `unshare -mu` so /run/dbus,
# /run/avahi-daemon and the host name are private to the namespace.
start_side() {  # side
  local side=$1 dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  cat >"$dir/avahi.conf" <<EOF
[server]
host-name=tavo-$name-$side
use-ipv4=yes
use-ipv6=no
allow-interfaces=v$name$side
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
  ip netns exec "$(ns "$side")" unshare -mu --propagation private sh -ec "
    mkdir -p /run/dbus /run/avahi-daemon
    mount -t tmpfs -o mode=0755 tmpfs /run/dbus
    mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon
    hostname tavo-$name-$side
    dbus-daemon --config-file='$dir/bus.conf' --fork --nopidfile --print-pid >'$dir/bus.pid'
    avahi-daemon -D --no-rlimits -f '$dir/avahi.conf'
  " >"$dir/start.log" 2>&1
}

# Runs a command in the side's namespaces (network, mounts, host name), which
# its bus daemon keeps alive.
in_side() {  # side command...
  local side=$1
  shift
  nsenter -t "$(cat "$work/$side/bus.pid")" -n -m -u -- "$@"
}

avahi_stop() {  # side
  in_side "$1" avahi-daemon -k
  # It sends its goodbyes before it goes.
  for _ in $(seq 1 100); do
    in_side "$1" avahi-daemon -c || return 0
    sleep 0.1
  done
  echo "avahi-daemon in $(ns "$1") did not stop" >&2
  return 1
}

avahi_start() {  # side
  in_side "$1" avahi-daemon -D --no-rlimits -f "$work/$1/avahi.conf" && wait_running "$1"
}

# Waits until the side's avahi-daemon has settled its host name (state 2, running).
wait_running() {  # side
  local bus="unix:path=$work/$1/system_bus_socket"
  for _ in $(seq 1 100); do
    if DBUS_SYSTEM_BUS_ADDRESS=$bus dbus-send --system --print-reply=literal \
        --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
        grep -q 'int32 2'; then
      return 0
    fi
    sleep 0.1
  done
  echo "avahi-daemon in $(ns "$1") did not start" >&2
  cat "$work/$1/start.log" >&2 || true
  return 1
}

down() {
  for side in a b; do
    local n
    n=$(ns $side)
    if ip netns list | grep -qw -- "$n"; then
      # Only our daemons live in these namespaces.
      for pid in $(ip netns pids "$n"); do kill "$pid" 2>/dev/null || true; done
      for _ in $(seq 1 50); do
        [ -z "$(ip netns pids "$n")" ] && break
        sleep 0.1
      done
      for pid in $(ip netns pids "$n"); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$n" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}

# Every step is checked explicitly: `up` also runs where `set -e` is off.
up() {
  down
  mkdir -p "$work" &&
    ip netns add "$(ns a)" &&
    ip netns add "$(ns b)" &&
    ip link add "v${name}a" type veth peer name "v${name}b" &&
    ip link set "v${name}a" netns "$(ns a)" &&
    ip link set "v${name}b" netns "$(ns b)" &&
    # Documentation addresses: they exist only on this veth pair.
    ip -n "$(ns a)" addr add 192.0.2.1/24 dev "v${name}a" &&
    ip -n "$(ns b)" addr add 192.0.2.2/24 dev "v${name}b" || return 1
  for side in a b; do
    ip -n "$(ns $side)" link set lo up &&
      ip -n "$(ns $side)" link set "v${name}$side" up &&
      start_side $side || return 1
  done
  wait_running a && wait_running b || return 1
  echo "A_BUS=unix:path=$work/a/system_bus_socket"
  echo "B_BUS=unix:path=$work/b/system_bus_socket"
}

case "$cmd" in
  up)
    if ! up; then
      down
      exit 1
    fi
    ;;
  down) down ;;
  avahi-stop) avahi_stop "$side" ;;
  avahi-start) avahi_start "$side" ;;
  run)
    trap down EXIT
    trap 'exit 130' INT TERM
    buses=$(up) || exit 1
    eval "export $(echo "$buses" | tr '\n' ' ')"
    export A_IF="v${name}a" NETNS_NAME="$name" NETNS_SCRIPT="$(realpath "$0")"
    status=0
    ip netns exec "$(ns a)" "$@" || status=$?
    exit "$status"
    ;;
  *) usage ;;
esac
