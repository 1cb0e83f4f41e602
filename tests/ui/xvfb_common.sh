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
  # What the screen showed, for the one reading the log.
  if [ -n "${DISPLAY:-}" ] && command -v import >/dev/null; then
    local shot="${TMPDIR:-/tmp}/quivern-xvfb-fail-$$.png"
    import -window root "$shot" 2>/dev/null && echo "screen: $shot" >&2
  fi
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
  local win
  win=$(timeout 60 xdotool search --sync --onlyvisible --name "Quivern" | head -n1)
  [ -n "$win" ] || fail "no window within a minute"
  wait_until 5 painted "$win" || fail "the window shows nothing"
}

# painted WINDOW: the window shows its controls (its picture has more than a few colours).
painted() {
  [ "$(import -window "$1" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null)" -gt 16 ] 2>/dev/null
}

# focused TITLE: the window with that title (a regular expression) has the keyboard focus.
focused() {
  local focus
  focus=$(xdotool getwindowfocus 2>/dev/null) || return 1
  xdotool search --onlyvisible --name "$1" 2>/dev/null | grep -qx "$focus"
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

# close_when_idle X Y: Escape over the main window closes the program once nothing runs any more;
# while the last downloads still end, the question whether to close anyway is answered No and
# Escape is pressed again.
close_when_idle() {
  local x=$1 y=$2
  for _ in $(seq 20); do
    xdotool mousemove "$x" "$y" key Escape
    wait_until 3 closed_or_asked
    ended && return 0
    point_at_topmost_dialog
    xdotool key Return
    wait_until 5 boxes_are 0 || fail "the question whether to close did not go"
    sleep 0.2
  done
  fail "Escape did not close the program"
}
ended() { ! kill -0 "$app" 2>/dev/null; }

# close_after_postprocessing X Y: Escape hides the post-processing window, the next one closes the
# program. A click at X Y (an empty part of the list) first gives the main window the keyboard
# focus, which a hidden window may have taken along.
close_after_postprocessing() {
  for _ in 1 2 3 4 5; do
    ended && break
    xdotool mousemove "$1" "$2" click 1 key Escape
    wait_until 3 ended || true
  done
  wait_for_exit
}
closed_or_asked() { ended || boxes_are 1; }

wait_for_exit() {
  for _ in $(seq 150); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "the program did not end"
  wait "$app" || fail "the program ended with an error"
}

# Downloads that are stopped, paused or cut off, and what the news server saw.
config() { echo "$XDG_CONFIG_HOME/quivern/Config.ini"; }
# The segments the journals of the NZB file's download folder vouch for: a 42-byte header with
# the file name (its length at byte 36), then 24 bytes a segment.
staged() {
  local n=0 j size name
  for j in "$work/downloads/$1"/.quivern-part-*.journal; do
    [ -f "$j" ] || continue
    size=$(stat -c %s "$j")
    name=$(od -An -tu2 -j36 -N2 "$j" | tr -d ' ')
    n=$((n + (size - 42 - name) / 24))
  done
  echo "$n"
}
staged_at_least() { [ "$(staged "$1")" -ge "$2" ]; }
# Stops the news server, which then writes the commands it received.
stop_newsd() {
  kill -TERM "$newsd"
  wait "$newsd" 2>/dev/null || true
}
# The articles the stopped news server sent.
articles_sent() { grep -c " ARTICLE <" "$work/newsd.log" || true; }
# The download folder of the NZB file holds no staging file any more.
no_staging_left() { ! ls -A "$work/downloads/$1" | grep -q '^\.quivern-'; }

# expect_missing_fetched NAME TOTAL KEPT WHEN: the download NAME (its posting in $work/NAME) ends
# with the files of the posting and no staging file beside them, and the news server, stopped
# then, was asked for exactly the TOTAL - KEPT articles that were not staged (WHEN names the
# round in the failure).
expect_missing_fetched() {
  local name=$1 total=$2 kept=$3 when=$4 fetched
  expect_files "$name" "$work/$name"
  wait_until 10 no_staging_left "$name" || fail "staging files were left beside the finished files"
  stop_newsd
  fetched=$(articles_sent)
  echo "fetched $fetched of $total after the $when, $kept staged"
  [ "$fetched" -eq $((total - kept)) ] ||
    fail "after the $when $fetched articles were fetched; $kept of $total were staged"
}

# close_finished: closes the window once it is idle (the files are on disk a moment before the
# window has taken the last job ends; a close in between is asked about) and checks that nothing
# is left on record as unfinished.
close_finished() {
  close_when_idle 640 400
  wait_for_exit
  if grep -q "^\[UnfinishedJobs_" "$(config)"; then
    cat "$(config)"
    fail "the finished download was kept as unfinished"
  fi
}
kill_quivern() {
  kill -KILL "$app"
  wait "$app" 2>/dev/null || true
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false after SECONDS.
wait_until() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The program's pop-up menus that are open, one "ID WIDTH HEIGHT X Y" line each, the topmost
# (newest) first.
popup_menus() {
  LC_ALL=C xwininfo -root -tree | awk '/"quivern": \("quivern" "quivern"\)/ {
    id = $1
    for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+$/) { geo = $i; break }
    split(geo, g, /[x+]/)
    print id, g[1], g[2], g[3], g[4]
  }'
}
popup_count() { popup_menus | wc -l; }
# The newest pop-up menu has painted: its picture shows more than its background and frame and is
# the same twice in a row.
menu_painted() {
  local id first second
  read -r id _ < <(popup_menus | head -n 1)
  [ -n "$id" ] || return 1
  first=$(import -window "$id" png:- 2>/dev/null | md5sum)
  [ "$(import -window "$id" png:- 2>/dev/null | convert - -format %k info: 2>/dev/null)" -gt 8 ] 2>/dev/null || return 1
  sleep 0.1
  second=$(import -window "$id" png:- 2>/dev/null | md5sum)
  [ "$first" = "$second" ]
}
menu_open() { [ "$(popup_count)" -ge "${1:-1}" ]; }
# download_all_and_unpack: "Download all files and unpack automatically", by a click on the arrow of
# the main window's Download split button and its first item (under Xvfb's keyboard map
# Ctrl+Alt+F5 switches consoles instead). Leaves the main window's X, Y, WIDTH and HEIGHT set.
download_all_and_unpack() {
  local main
  main=$(xdotool search --onlyvisible --name "Quivern" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$main")"
  xdotool mousemove $((X + WIDTH - 11)) $((Y + 63)) click 1
  wait_until 5 menu_open || fail "the Download button's menu did not open"
  xdotool key Down Return
}
no_menu() { [ "$(popup_count)" = 0 ]; }

# right_click X Y [MENUS]: a right click (press and release in place) at X Y; waits until MENUS
# pop-up menus are open (1 unless given).
right_click() {
  local want=${3:-1}
  xdotool mousemove "$1" "$2" click 3
  wait_until 5 menu_open "$want" || fail "no menu opened at $1,$2"
}

# menu_item_position GROUPS INDEX: where the INDEX-th item (0-based, separators not counted) of the
# newest pop-up menu lies, as "X Y". GROUPS gives the number of items between its separators, e.g.
# "1 2 2 1". The separators are found in the menu's picture: one-pixel lines across the margin.
menu_item_position() {
  local groups=$1 index=$2
  local id w h x y
  read -r id w h x y < <(popup_menus | head -n 1)
  [ -n "$id" ] || fail "no menu is open"
  local lines
  lines=$(import -window "$id" png:- | convert - -crop "1x$h+6+0" txt:- |
    awk 'NR > 1 { split($1, p, /[,:]/); print p[2], $3 }')
  # A separator is a grey line one pixel high across the margin; the frame is the first and the
  # last row. (A highlighted item is coloured, and more than one pixel high.)
  local bands
  bands=$(echo "$lines" | awk -v h="$h" '
    { colour[$1] = $2; seen[$2]++ }
    END {
      for (c in seen) if (seen[c] > most) { most = seen[c]; bg = c }
      start = -1
      for (r = 1; r <= h - 2; ++r) {
        c = colour[r]
        grey = substr(c, 2, 2) == substr(c, 4, 2) && substr(c, 4, 2) == substr(c, 6, 2)
        sep = c != bg && grey && colour[r - 1] != c && colour[r + 1] != c
        if (!sep && start < 0) start = r
        if (sep && start >= 0) { print start, r - 1; start = -1 }
      }
      if (start >= 0) print start, h - 2
    }')
  echo "$bands" | awk -v groups="$groups" -v want="$index" -v x="$x" -v y="$y" -v w="$w" '
    BEGIN { n = split(groups, g, " ") }
    { ++band; top[band] = $1; bottom[band] = $2 }
    END {
      if (band != n) { print "menu has", band, "groups, expected", n > "/dev/stderr"; exit 1 }
      k = want
      for (b = 1; b <= n; ++b) {
        if (k < g[b]) {
          height = (bottom[b] - top[b] + 1) / g[b]
          printf "%d %d\n", x + w / 3, y + top[b] + height * (k + 0.5)
          exit 0
        }
        k -= g[b]
      }
      exit 1
    }'
}

# menu_item_when_painted GROUPS INDEX: menu_item_position once the newest menu has painted its
# items and holds still; a busy machine maps a menu before it paints, and its separators are read
# from its picture. Tried again a moment later when the picture did not show them yet.
menu_item_when_painted() {
  wait_until 5 menu_painted || true
  menu_item_position "$1" "$2" 2>/dev/null || { sleep 0.5; menu_item_position "$1" "$2"; }
}

# menu_click GROUPS INDEX: a left click on that item of the newest pop-up menu.
menu_click() {
  local at
  at=$(menu_item_when_painted "$1" "$2") || fail "menu item $2 not found (groups $1)"
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
}

# menu_hover GROUPS INDEX: the pointer onto that item (a submenu opens).
menu_hover() {
  local at
  at=$(menu_item_when_painted "$1" "$2") || fail "menu item $2 not found (groups $1)"
  # shellcheck disable=SC2086
  xdotool mousemove $at
}

# The visible windows of the program with that title (a regular expression).
window_shown() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
window_gone() { ! window_shown "$1"; }
window_count() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
# Message boxes (their title is the program's name alone).
boxes_are() { [ "$(window_count '^Quivern \(beta\)$')" = "$1" ]; }
