#!/usr/bin/env bash
# The window program in a real X server, driven with key presses as a user would: it opens an
# NZB file from the command line and a second one handed over by a second start, downloads one
# tab with Ctrl+F5 and the other with Ctrl+A and F5 from the local news server, and closes with
# Escape, leaving both files in the recent list. Usage: xvfb_window_test.sh BIN_DIR [SHOT.png]
set -euo pipefail
bin=$1
shot=${2:-}
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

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
start_newsd "$work/articles"
configure

start_quivern "$work/one/one.nzb"
main=$(xdotool search --onlyvisible --name "Quivern" | head -n1)
picture() { import -window "$main" png:- 2>/dev/null | md5sum; }
before=$(picture)
# A second start hands its file to the first and ends at once; the first shows it in a new tab.
timeout 20 "$bin/quivern" "$work/two/two.nzb" || fail "second start did not end cleanly"
changed() { [ "$(picture)" != "$before" ]; }
wait_until 5 changed || fail "the handed-over file was not shown"

# The second file's tab is shown: download all of it.
xdotool mousemove 640 400 click 1
xdotool key ctrl+F5
# Back to the first tab, select every row and download with F5.
xdotool key ctrl+Tab
xdotool mousemove 640 400 click 1
xdotool key ctrl+a F5
if [ -n "$shot" ] && command -v import >/dev/null; then sleep 0.3; import -window root "$shot"; fi
expect_files one "$work/one"
expect_files two "$work/two"

# Escape: once nothing runs, the window closes and the program ends.
close_when_idle 640 400
wait_for_exit
grep -q "two.nzb" "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "the handed-over file is not in the recent list"
grep -q "one.nzb" "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "the first file is not in the recent list"
echo "xvfb window test: both files downloaded, hand-off and close checked"
