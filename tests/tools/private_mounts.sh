#!/bin/sh
# Runs a command in a mount namespace of its own, every mount private to it:
# a test mounts small file systems there (tests/core/small_disk.h), and they
# go away with the namespace's last process. Needs root (the test machines
# run as root).
#
#   tests/tools/private_mounts.sh COMMAND [ARGS...]
set -eu
exec unshare --mount --propagation private -- "$@"
