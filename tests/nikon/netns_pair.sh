#!/bin/sh
# Runs a command in a network namespace of its own (A) joined by a veth pair
# to a second private namespace (B), for the tests that browse by mDNS:
#   A: lo, veth-a 198.18.0.1/24      B: lo, veth-b 198.18.0.2/24
# The command finds B's network namespace in OSTREL_PEER_NETNS and starts
# the peers there (nsenter --net=$OSTREL_PEER_NETNS ...). Multicast goes
# only over the pair. Needs root (the test machines run as root).
#
#   tests/nikon/netns_pair.sh COMMAND [ARGS...]
set -eu
if [ "${OSTREL_NIKON_NETNS:-}" != 1 ]; then
  exec unshare --net -- env OSTREL_NIKON_NETNS=1 "$0" "$@"
fi
ip link set lo up
unshare --net -- sleep 100000 &
peer=$!
trap 'kill $peer 2>/dev/null || true' EXIT
# Wait until the holder stands in its own namespace.
i=0
while [ "$(readlink /proc/$peer/ns/net 2>/dev/null || true)" = "$(readlink /proc/self/ns/net)" ] ||
      [ -z "$(readlink /proc/$peer/ns/net 2>/dev/null || true)" ]; do
  i=$((i + 1))
  [ $i -lt 500 ] || { echo "netns_pair: peer namespace not ready" >&2; exit 1; }
  sleep 0.01
done
ip link add veth-a type veth peer name veth-b
ip link set veth-b netns "$peer"
ip addr add 198.18.0.1/24 dev veth-a
ip link set veth-a up
nsenter --net=/proc/$peer/ns/net sh -c 'ip link set lo up && ip addr add 198.18.0.2/24 dev veth-b && ip link set veth-b up'
export OSTREL_PEER_NETNS=/proc/$peer/ns/net
set +e
"$@"
rc=$?
exit $rc
