#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback
# interface, up: the camera simulator listens there, and nothing a test
# does (an mDNS search included) can leave the machine. Needs root (the
# test machines run as root).
#
#   tests/nikon/netns.sh COMMAND [ARGS...]
set -eu
if [ "${OSTREL_NIKON_NETNS:-}" != 1 ]; then
  exec unshare --net -- env OSTREL_NIKON_NETNS=1 "$0" "$@"
fi
ip link set lo up
exec "$@"
