#!/usr/bin/env bash
# The question before a download that does not fit on the disk, answered with keys in a real X
# server: No queues nothing, Yes starts the download. Only the filesystem's answer is faked (a full
# disk cannot be had on demand). Usage: xvfb_disk_space_test.sh BIN_DIR [SHOT.png]
set -euo pipefail
bin=$1
shot=${2:-}
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

"$bin/quivern-mkposting" "$work/one" --name one --files 1 --size 1500000 >/dev/null
start_newsd "$work/one/articles"
configure
export QUIVERN_TEST_FREE_BYTES=100000
start_quivern "$work/one/one.nzb"
got="$work/downloads/one/$(basename "$work/one/source/"*)"

xdotool mousemove 640 300 click 1
xdotool key ctrl+F5
wait_until 5 boxes_are 1 || fail "no question about the disk space"
[ -n "$shot" ] && command -v import >/dev/null && import -window root "$shot"
point_at_topmost_dialog
xdotool key Escape
wait_until 5 boxes_are 0 || fail "the question did not go"
sleep 1
[ -e "$got" ] && fail "a download answered No was started"

xdotool mousemove 640 300 click 1
xdotool key ctrl+F5
wait_until 5 boxes_are 1 || fail "no question the second time"
point_at_topmost_dialog
xdotool key alt+y
expect_files one "$work/one"

close_when_idle 640 300
wait_for_exit
echo "xvfb disk space test: No queued nothing, Yes downloaded"
