#!/usr/bin/env bash
# Verify (Alt+V) after a download, as a person does it: the posting is downloaded with Ctrl+F5, a
# data file is damaged on disk, a click selects a row and Alt+V verifies and repairs the files
# with par2 in the post-processing window (no program of the desktop is asked). Usage:
# xvfb_verify_test.sh BIN_DIR [SHOT.png]
set -euo pipefail
bin=$1
shot=${2:-}
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

"$bin/quivern-mkposting" "$work/post" --name Verify --files 2 --size 800000 --par2 >/dev/null
start_newsd "$work/post/articles"
configure
# par2 as the program finds it on PATH, noting each run; the desktop's opener must stay unused.
mkdir -p "$work/tools"
printf '#!/bin/sh\necho "$@" >>"%s/par2-runs"\nexec %s "$@"\n' "$work" "$(command -v par2)" >"$work/tools/par2"
printf '#!/bin/sh\necho "$1" >>"%s/opened"\n' "$work" >"$work/tools/xdg-open"
chmod +x "$work/tools/par2" "$work/tools/xdg-open"
export PATH="$work/tools:$PATH"

start_quivern "$work/post/Verify.nzb"
eval "$(xdotool search --onlyvisible --name 'Quivern.*64 bit' getwindowgeometry --shell)"
WX=$X WY=$Y
xdotool mousemove $((WX + 150)) $((WY + 106)) click 1 key ctrl+F5
expect_files Verify "$work/post"

# A damaged data file, its size unchanged.
damaged="$work/downloads/Verify/Verify.part02.bin"
printf 'damaged by the test' | dd of="$damaged" bs=1 seek=300000 conv=notrunc 2>/dev/null
cmp -s "$damaged" "$work/post/source/Verify.part02.bin" && fail "the file was not damaged"

# A click on the first row and Alt+V. Until the page has marked its rows stored it says there
# is no PAR file; then the key is pressed again.
shown() { window_shown '^\[Verify\.nzb\]$'; }
for _ in $(seq 20); do
  xdotool mousemove $((WX + 150)) $((WY + 106)) click 1 key alt+v
  wait_until 3 shown && break
  if boxes_are 1; then
    point_at_topmost_dialog
    xdotool key Return
    wait_until 5 boxes_are 0 || fail "the message did not close"
  fi
done
shown || fail "Alt+V showed no post-processing window"
repaired() { cmp -s "$damaged" "$work/post/source/Verify.part02.bin"; }
wait_until 60 repaired || fail "the damaged file was not repaired"
grep -q "Verify.par2" "$work/par2-runs" || fail "par2 was not run on the set"
[ -e "$work/opened" ] && fail "the file was handed to the desktop: $(cat "$work/opened")"
if [ -n "$shot" ] && command -v import >/dev/null; then import -window root "$shot"; fi

close_after_postprocessing $((WX + 150)) $((WY + 300))
echo "xvfb verify test: Alt+V repaired the damaged file with par2 in the post-processing window"
