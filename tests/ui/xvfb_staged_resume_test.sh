#!/usr/bin/env bash
# Nothing fetched twice: a download that is killed (SIGKILL) part way, or stopped with Shift+F5,
# keeps the segments it staged; the next start (after the offer of the unfinished jobs, which a
# kill while it is shown does not lose) or the next Download fetches only the missing articles,
# as the news server's record of the commands it received shows, and the files arrive byte for
# byte. Usage: xvfb_staged_resume_test.sh BIN_DIR
set -euo pipefail
bin=$1
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

recorded() { grep -q "^$work/$1/$1.nzb_00000[01]=" "$(config)"; }

# 500 KB articles, 6 a file; two connections at about 200 KB/s each.
for name in Killed Stopped; do
  "$bin/quivern-mkposting" "$work/$name" --name "$name" --files 2 --size 3000000 --segment 500000 >/dev/null
done
total=$(grep -c "<segment " "$work/Killed/Killed.nzb")
start_newsd "$work/Killed/articles" --drip 20000:100 --print-commands
configure
sed -i 's/^MaxChannels=.*/MaxChannels=2/' "$(config)"

# Killed part way: the running download is on record, its segments are staged.
start_quivern "$work/Killed/Killed.nzb"
xdotool mousemove 640 400 click 1
xdotool key ctrl+a F5
wait_until 60 staged_at_least Killed 3 || fail "nothing was staged"
kill_quivern
kept=$(staged Killed)
stop_newsd
recorded Killed || fail "the running download was not on record when the program was killed"

# The next start asks; killed while it asks, the record stays.
start_newsd "$work/Killed/articles" --print-commands
reconfigure_port
start_quivern
wait_until 10 boxes_are 1 || fail "the unfinished jobs were not offered"
kill_quivern
recorded Killed || fail "the record was lost while the question was shown"

# And again: Yes. Only what was not staged is fetched.
start_quivern
wait_until 10 boxes_are 1 || fail "the unfinished jobs were not offered again"
point_at_topmost_dialog
xdotool key alt+y
expect_missing_fetched Killed "$total" "$kept" kill
close_finished

# Stopped with Shift+F5, then Download again in the same window.
start_newsd "$work/Stopped/articles" --drip 20000:100 --print-commands
reconfigure_port
start_quivern "$work/Stopped/Stopped.nzb"
xdotool mousemove 640 400 click 1
xdotool key ctrl+a F5
wait_until 60 staged_at_least Stopped 3 || fail "nothing was staged"
xdotool key shift+F5
sleep 1.5
kept=$(staged Stopped)
[ "$kept" -ge 3 ] || fail "the stop gave the staged segments up"
sleep 3
[ "$(staged Stopped)" = "$kept" ] || fail "the download went on after Shift+F5"
stop_newsd
start_newsd "$work/Stopped/articles" --port "$port" --print-commands
xdotool key F5
expect_missing_fetched Stopped "$total" "$kept" stop
close_finished
echo "xvfb staged resume test: killed, asked, stopped: only the missing articles fetched"
