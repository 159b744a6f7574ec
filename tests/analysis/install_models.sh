#!/usr/bin/env bash
# The face models install into the program's resource folder: installs the
# "models" component of the build into a fresh prefix and checks each file
# against the source tree.
# usage: install_models.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component models --prefix "$prefix" > /dev/null
for f in "$source"/models/*; do
  name=$(basename "$f")
  cmp "$f" "$prefix/share/ostrel/models/$name"
done
test "$(ls "$prefix/share/ostrel/models" | wc -l)" -eq "$(ls "$source/models" | wc -l)"
echo "models installed: $(ls "$prefix/share/ostrel/models" | tr '\n' ' ')"
