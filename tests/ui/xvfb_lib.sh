# What the window tests under Xvfb share; sourced by them after `bin` is set. It makes a work
# folder (removed at the end with every process started through `track`), starts a display of
# its own, the local news server, and a settings profile whose downloads go into the work folder.
# shellcheck shell=bash

for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -d "$work/downloads" ] && ls -lR "$work/downloads" >&2
  [ -f "$work/quivern.log" ] && cat "$work/quivern.log" >&2
  exit 1
}

# A display of our own: DISPLAY is set.
start_display() {
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
}

# The news server on an article folder, and a profile (English, downloads into
# $work/downloads) that knows it. Not the very first start: the settings exist.
start_server_and_profile() {
  local articles=$1 port
  "$bin/quivern-newsd" --articles "$articles" --port-file "$work/ports" >"$work/newsd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
  port=$(sed -n 's/^plain=//p' "$work/ports")
  [ -n "$port" ] || fail "news server did not start"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" LANG=en_US.UTF-8 LC_ALL=
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/downloads"
  chmod 700 "$XDG_RUNTIME_DIR"
  "$bin/quivern-get" servers add "127.0.0.1:$port" >/dev/null
  sed -i "s#^SavePathRoot=.*#SavePathRoot=$work/downloads#" "$XDG_CONFIG_HOME/quivern/Config.ini"
}
