#!/usr/bin/env bash
# Runs a program in a network namespace of its own: loopback plus a veth pair
# whose first end has the address 10.201.X.Y/24, so the application has a
# non-loopback address to list and listen on while nothing it does can reach
# the machine's real interfaces. Needs root.
#
#   scripts/app-netns.sh [--port-range LOW HIGH] -- PROGRAM ARGS
#
# --port-range  the namespace's ip_local_port_range (the ports the kernel
#               hands out for port 0)
# PROGRAM sees TAVO_TEST_ADDRESS (the veth address) and, with --port-range,
# TAVO_TEST_PORT_RANGE ("LOW HIGH"). Exits with its status.
set -euo pipefail

range=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port-range) range=("$2" "$3"); shift 3 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--port-range LOW HIGH] -- PROGRAM ARGS" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "$0: no program given" >&2; exit 2; }

# Unique per run (ctest -j runs several side by side).
id=$(printf '%x%03x' $$ $((RANDOM % 4096)))
ns=tavo-app-$id
a=va$id
b=vb$id
ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip link add "$a" netns "$ns" type veth peer name "$b" netns "$ns"
address=10.201.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
ip -n "$ns" addr add "$address/24" dev "$a"
ip -n "$ns" link set lo up
ip -n "$ns" link set "$a" up
ip -n "$ns" link set "$b" up
if [ ${#range[@]} -eq 2 ]; then
  ip netns exec "$ns" sysctl -q -w net.ipv4.ip_local_port_range="${range[0]} ${range[1]}"
  export TAVO_TEST_PORT_RANGE="${range[0]} ${range[1]}"
fi
status=0
TAVO_TEST_ADDRESS=$address ip netns exec "$ns" "$@" || status=$?
exit $status
