#!/usr/bin/env bash
# The window program in a real X server, driven with key presses as a user would: it opens an
# NZB file from the command line and a second one handed over by a second start, downloads one
# tab with Ctrl+F5 and the other with Ctrl+A and F5 from the local news server, and closes with
# Escape, leaving both files in the recent list. Usage: xvfb_window_test.sh BIN_DIR [SHOT.png]
set -euo pipefail
bin=$1
shot=${2:-}
. "$(dirname "$0")/xvfb_lib.sh"
start_display

# Two postings like real ones (700 KB yEnc articles, PAR2 with recovery volumes) on one server.
"$bin/quivern-mkposting" "$work/one" --name one --files 3 --size 2000000 --par2 >/dev/null
"$bin/quivern-mkposting" "$work/two" --name two --files 2 --size 1500000 --seed 7 >/dev/null
# One article folder for both: the second posting's files get a prefix in the folder and index.
mkdir -p "$work/articles"
cp "$work/one/articles/"* "$work/articles/"
for f in "$work/two/articles/"*; do
  [ "$(basename "$f")" = index ] || cp "$f" "$work/articles/two_$(basename "$f")"
done
awk '!/^#/ && NF >= 3 { $2 = "two_" $2; print }' "$work/two/articles/index" >>"$work/articles/index"
start_server_and_profile "$work/articles"

"$bin/quivern" "$work/one/one.nzb" >"$work/quivern.log" 2>&1 &
app=$!
pids+=($app)
xdotool search --sync --onlyvisible --name "Quivern" >/dev/null || fail "no window"
sleep 0.5
# A second start hands its file to the first and ends at once.
timeout 20 "$bin/quivern" "$work/two/two.nzb" || fail "second start did not end cleanly"
sleep 0.5

# The second file's tab is shown: download all of it.
xdotool mousemove 640 400 click 1
xdotool key ctrl+F5
# Back to the first tab, select every row and download with F5.
xdotool key ctrl+Tab
xdotool mousemove 640 400 click 1
xdotool key ctrl+a F5
if [ -n "$shot" ] && command -v import >/dev/null; then sleep 0.3; import -window root "$shot"; fi

expect_files() {
  local nzbname=$1 src=$2
  for f in "$src/source/"*; do
    local got="$work/downloads/$nzbname/$(basename "$f")"
    for _ in $(seq 300); do [ -f "$got" ] && cmp -s "$f" "$got" && break; sleep 0.1; done
    cmp -s "$f" "$got" || fail "$got missing or different"
  done
}
expect_files one "$work/one"
expect_files two "$work/two"

# Escape: nothing runs, so the window closes and the program ends.
sleep 0.5
xdotool mousemove 640 400 key Escape
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program did not end on Escape"
wait "$app" || fail "the program ended with an error: $(cat "$work/quivern.log")"
grep -q "two.nzb" "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "the handed-over file is not in the recent list"
grep -q "one.nzb" "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "the first file is not in the recent list"
echo "xvfb window test: both files downloaded, hand-off and close checked"
