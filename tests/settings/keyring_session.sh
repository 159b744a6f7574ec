#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private D-Bus session
# (dbus-run-session) holding a gnome-keyring daemon whose login keyring is
# created and unlocked with a throw-away password. Everything the daemon
# writes stays in a temporary folder removed at the end.
set -uo pipefail

for tool in dbus-run-session dbus-send dbus-update-activation-environment gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring_session: $tool is missing (scripts/setup installs it); test skipped"
    exit 77
  fi
done

if [ "${OSTREL_KEYRING_SESSION:-}" != 1 ]; then
  exec env OSTREL_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-keyring-XXXXXX")
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
# Services the bus starts on demand (the accessibility bus among them) get
# these folders too: with the caller's home they would all meet on one
# socket under ~/.cache when several sessions run side by side.
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR

printf 'ostrel-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/daemon.log" 2>&1 &
daemon=$!

cleanup() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ready=0
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "keyring_session: gnome-keyring did not come up"
  cat "$work/daemon.log"
  exit 1
fi

"$@"
