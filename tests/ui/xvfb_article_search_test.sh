#!/usr/bin/env bash
# Searching and the article list in the real program under a real X server, driven with key
# presses: Ctrl+F finds a file by a part of its name, F5 then downloads that file alone from the
# local news server, Ctrl+L opens its articles and Escape closes them. Usage:
# xvfb_article_search_test.sh BIN_DIR
set -euo pipefail
bin=$1
. "$(dirname "$0")/xvfb_common.sh"
# Waits until a visible window whose title matches appears (or, with "gone", disappears).
wait_window() {
  local name=$1 want=${2:-shown}
  for _ in $(seq 100); do
    if xdotool search --onlyvisible --name "$name" >/dev/null 2>&1; then
      [ "$want" = shown ] && return 0
    else
      [ "$want" = gone ] && return 0
    fi
    sleep 0.1
  done
  return 1
}

start_xvfb

# Three files of three articles each.
"$bin/quivern-mkposting" "$work/post" --name one --files 3 --size 1500000 >/dev/null
start_newsd "$work/post/articles"
configure

"$bin/quivern" "$work/post/one.nzb" >"$work/quivern.log" 2>&1 &
app=$!
pids+=($app)
main=$(timeout 60 xdotool search --sync --onlyvisible --name "Quivern" | head -n1) || fail "no window"
wait_until 5 painted "$main" || fail "the window shows nothing"

# Ctrl+F: the search window; a part of the second file's name; Enter searches, Escape hides it.
xdotool key ctrl+f
wait_window "^Search$" || fail "Ctrl+F opened no search window"
wait_until 5 focused "^Search$" || fail "the search window did not take the keyboard"
xdotool type --delay 20 "part02"
xdotool key Return Escape
wait_window "^Search$" gone || fail "Escape did not hide the search window"
xdotool windowfocus --sync "$main"

# F5: the selected file alone is downloaded.
xdotool key F5
want="$work/post/source/one.part02.bin"
got="$work/downloads/one/one.part02.bin"
for _ in $(seq 300); do [ -f "$got" ] && cmp -s "$want" "$got" && break; sleep 0.1; done
cmp -s "$want" "$got" || fail "the file found by the search was not downloaded"
sleep 0.5
for other in one.part01.bin one.part03.bin; do
  [ -e "$work/downloads/one/$other" ] && fail "$other was downloaded though it was not found"
done

# Ctrl+L: the articles of that file; Escape closes them.
xdotool key ctrl+l
wait_window "^All Articles$" || fail "Ctrl+L opened no article list"
wait_until 5 focused "^All Articles$" || fail "the article list did not take the keyboard"
xdotool key Escape
wait_window "^All Articles$" gone || fail "Escape did not close the article list"

# Escape in the main window: nothing runs, the program ends.
xdotool windowfocus --sync "$main"
xdotool key Escape
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program did not end on Escape"
wait "$app" || fail "the program ended with an error"
echo "xvfb article and search test: found, downloaded alone, articles shown and closed"
