#!/usr/bin/env bash
# Nothing lost: the window program is closed with Escape while a slow server still sends, the
# user confirms, the program stops its downloads and ends; the next start offers the cut-off
# files, the user answers Yes, and every file arrives complete. Usage: xvfb_resume_test.sh BIN_DIR
set -euo pipefail
bin=$1
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

"$bin/quivern-mkposting" "$work/post" --name Resume --files 3 --size 2000000 >/dev/null
# About 200 KB/s per connection: the download is still running when the window is closed.
start_newsd "$work/post/articles" --drip 20000:100
configure
# A path with capitals: the unfinished job must find this very file again.
start_quivern "$work/post/Resume.nzb"
xdotool mousemove 640 400 click 1
xdotool key ctrl+a F5
# Connected to the server: the downloads run.
connected() { [ -n "$(ss -Htn state established "( dport = :$port )" 2>/dev/null)" ]; }
wait_until 10 connected || fail "the download did not start"
xdotool key Escape
# "Not all download tasks are finished..." - Yes.
wait_until 5 boxes_are 1 || fail "no question on closing while downloading"
point_at_topmost_dialog
xdotool key alt+y
wait_for_exit
grep -q '^\[UnfinishedJobs_0000\]' "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "nothing was recorded as unfinished"
grep -q "$work/post/Resume.nzb_000000=" "$XDG_CONFIG_HOME/quivern/Config.ini" ||
  fail "the unfinished job does not name the NZB file as opened"

# The next start, with a fast server: the offer of the unfinished jobs - Yes.
kill "$newsd"
start_newsd "$work/post/articles"
reconfigure_port
start_quivern
wait_until 5 boxes_are 1 || fail "the unfinished jobs were not offered"
point_at_topmost_dialog
xdotool key alt+y
expect_files Resume "$work/post"
close_when_idle 640 400
wait_for_exit
grep -q '^\[UnfinishedJobs_' "$XDG_CONFIG_HOME/quivern/Config.ini" && fail "resumed jobs were kept as unfinished"
echo "xvfb resume test: cut off at closing, offered and completed at the next start"
