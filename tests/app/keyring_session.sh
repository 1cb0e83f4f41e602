#!/bin/sh
# Runs a test program in a private session bus with a GNOME Keyring of its own, unlocked, in a
# home folder of its own: keyring_session.sh PROGRAM [ARGS...]
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" QUIVERN_TEST_KEYRING=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon answers on the bus a little after it returns: wait for its default collection,
  # or the first test would race it.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then echo "keyring_session.sh: the keyring did not start" >&2; exit 1; fi
    sleep 0.05
  done
  exec "$@"' keyring-session "$@"
