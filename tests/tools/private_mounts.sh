#!/bin/sh
# Runs a command in a mount namespace of its own, every mount private to it:
# a test mounts small file systems there (tests/core/small_disk.h), and they
# go away with the namespace's last process. The namespace it came from is
# named in OSTREL_OUTER_MOUNT_NS, so that a test can make sure it is no
# longer there before it mounts anything. Needs root (the test machines run
# as root).
#
#   tests/tools/private_mounts.sh COMMAND [ARGS...]
set -eu
OSTREL_OUTER_MOUNT_NS=$(readlink /proc/self/ns/mnt)
export OSTREL_OUTER_MOUNT_NS
exec unshare --mount --propagation private -- "$@"
