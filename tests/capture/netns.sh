#!/bin/sh
# Runs a command in a network namespace of its own, so that tests binding
# fixed ports (the FTP server's 2121 and 50000-50100) never meet another run.
# Inside: the loopback interface, up, also holding 192.0.2.10 (a documentation
# address) as the source of a default route over loopback. The system's
# route lookup (a UDP connect, which sends nothing) then finds a local
# address as on a networked workstation, and anything sent along that route
# stays inside the namespace. Needs root (the test machines run as root).
#
#   tests/capture/netns.sh COMMAND [ARGS...]
#   OSTREL_NETNS_ROUTE=0 tests/capture/netns.sh ...   (loopback only, no route)
set -eu
if [ "${OSTREL_IN_NETNS:-}" != 1 ]; then
  exec unshare --net -- env OSTREL_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
if [ "${OSTREL_NETNS_ROUTE:-1}" = 1 ]; then
  ip addr add 192.0.2.10/32 dev lo
  ip route add default dev lo src 192.0.2.10
fi
exec "$@"
