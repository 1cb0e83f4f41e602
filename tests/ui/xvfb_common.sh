# Shared by the window tests that drive the real program in an X server of their own: a scratch
# folder removed at the end, Xvfb, the local news server, and settings of the test's own.
# Source it after setting `bin` (the folder of the built programs).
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

start_xvfb() {
  exec 3> "$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
}

# start_newsd ARTICLE_FOLDER [newsd options...]: sets $port and $newsd.
start_newsd() {
  local folder=$1
  shift
  rm -f "$work/ports"
  "$bin/quivern-newsd" --articles "$folder" --port-file "$work/ports" "$@" >"$work/newsd.log" 2>&1 &
  newsd=$!
  pids+=($newsd)
  for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
  port=$(sed -n 's/^plain=//p' "$work/ports")
  [ -n "$port" ] || fail "news server did not start"
}

# Settings of the test's own: the news server on $port and the download folder.
configure() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" LANG=en_US.UTF-8 LC_ALL=
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/downloads"
  chmod 700 "$XDG_RUNTIME_DIR"
  rm -rf "$XDG_CONFIG_HOME"
  "$bin/quivern-get" servers add "127.0.0.1:$port" >/dev/null
  sed -i "s#^SavePathRoot=.*#SavePathRoot=$work/downloads#" "$XDG_CONFIG_HOME/quivern/Config.ini"
}

# Points the configured server at $port again (after the news server was restarted).
reconfigure_port() {
  sed -i "s/^0=127.0.0.1;[0-9]*;/0=127.0.0.1;$port;/" "$XDG_CONFIG_HOME/quivern/Config.ini"
}

# start_quivern [ARGS...]: sets $app and waits for the main window.
start_quivern() {
  "$bin/quivern" "$@" >"$work/quivern.log" 2>&1 &
  app=$!
  pids+=($app)
  xdotool search --sync --onlyvisible --name "Quivern" >/dev/null || fail "no window"
  sleep 0.5
}

# The smallest visible window of the program (a message box over the main window): the pointer
# goes to its middle, so that key presses reach it.
point_at_topmost_dialog() {
  local best="" area=999999999
  for w in $(xdotool search --onlyvisible --name "Quivern"); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ $((WIDTH * HEIGHT)) -lt "$area" ]; then
      area=$((WIDTH * HEIGHT))
      best="$X $Y $WIDTH $HEIGHT"
    fi
  done
  [ -n "$best" ] || fail "no dialog"
  set -- $best
  xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2))
}

# expect_files NZB_NAME POSTING_FOLDER: every source file arrives byte for byte.
expect_files() {
  local nzbname=$1 src=$2
  for f in "$src/source/"*; do
    local got="$work/downloads/$nzbname/$(basename "$f")"
    for _ in $(seq 300); do [ -f "$got" ] && cmp -s "$f" "$got" && break; sleep 0.1; done
    cmp -s "$f" "$got" || fail "$got missing or different"
  done
}

wait_for_exit() {
  for _ in $(seq 150); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "the program did not end"
  wait "$app" || fail "the program ended with an error"
}
