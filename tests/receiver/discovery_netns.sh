#!/bin/sh
# Runs a command in a network namespace of its own shaped like a practice
# workstation, for the discovery tests: nothing a probe or a sweep sends can
# leave it. Needs root (the test machines run as root).
#   eth-cab  198.18.0.1/28 (the primary interface: default route)  <-> eth-cab-p 198.18.0.2/28, .4, .5
#   vmnet8   192.168.56.1/24 (named like a virtual adapter)       <-> vmnet8-p  192.168.56.2/24
# Both ends of each pair stay here, so the doubles listen on the "far"
# addresses within the same namespace.
#
#   tests/receiver/discovery_netns.sh COMMAND [ARGS...]
set -eu
if [ "${OSTREL_DISCOVERY_NETNS:-}" != 1 ]; then
  exec unshare --net -- env OSTREL_DISCOVERY_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link add eth-cab type veth peer name eth-cab-p
ip link add vmnet8 type veth peer name vmnet8-p
ip addr add 198.18.0.1/28 brd + dev eth-cab
ip addr add 198.18.0.2/28 brd + dev eth-cab-p
ip addr add 198.18.0.4/28 brd + dev eth-cab-p
ip addr add 198.18.0.5/28 brd + dev eth-cab-p
ip addr add 192.168.56.1/24 brd + dev vmnet8
ip addr add 192.168.56.2/24 brd + dev vmnet8-p
for l in eth-cab eth-cab-p vmnet8 vmnet8-p; do ip link set "$l" up; done
ip route add default via 198.18.0.2 dev eth-cab
exec "$@"
