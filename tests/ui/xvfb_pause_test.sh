#!/usr/bin/env bash
# Pause all, driven as a person does: Ctrl+Shift+P in the middle of a download stops the fetching
# and keeps what arrived; a news server started meanwhile hears no ARTICLE while it is paused; the
# program is then killed (a crash while paused), and the next start opens the download again
# paused, without asking; a click on the Pause button beside the speed limit resumes it, the
# news server sends only the articles that had not arrived, and the files come out byte for
# byte. Usage: xvfb_pause_test.sh BIN_DIR
set -euo pipefail
bin=$1
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

# The Pause button (Resume while paused): the last control of the main window's bottom line.
click_pause_button() {
  local win
  win=$(xdotool search --onlyvisible --name "Quivern" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + WIDTH - 22)) $((Y + HEIGHT - 16)) click 1
}
paused_on_record() { grep -q "^DownloadsPaused=$1" "$(config)"; }
recorded() { grep -q "^$work/Paused/Paused.nzb_00000[01]=" "$(config)"; }

# 500 KB articles, 6 a file; two connections at about 200 KB/s each.
"$bin/quivern-mkposting" "$work/Paused" --name Paused --files 2 --size 3000000 --segment 500000 >/dev/null
total=$(grep -c "<segment " "$work/Paused/Paused.nzb")
start_newsd "$work/Paused/articles" --drip 20000:100 --print-commands
configure
sed -i 's/^MaxChannels=.*/MaxChannels=2/' "$(config)"

start_quivern "$work/Paused/Paused.nzb"
xdotool mousemove 640 400 click 1
xdotool key ctrl+a F5
wait_until 60 staged_at_least Paused 3 || fail "nothing was staged"
xdotool key ctrl+shift+p
wait_until 5 paused_on_record 1 || fail "the pause was not written into Config.ini"
recorded || fail "the paused download was not on record"
kept=$(staged Paused)
stop_newsd

# Paused: nothing is asked of a news server that comes up now.
start_newsd "$work/Paused/articles" --port "$port" --print-commands
sleep 3
[ "$(staged Paused)" = "$kept" ] || fail "the download went on while paused"
kill_quivern
stop_newsd
[ "$(articles_sent)" = 0 ] || fail "$(articles_sent) articles were fetched while paused"

# The next start keeps the download paused: no question, nothing fetched until the click.
start_newsd "$work/Paused/articles" --port "$port" --print-commands
start_quivern
sleep 1
boxes_are 0 || fail "the paused download was asked about instead of kept paused"
[ "$(staged Paused)" = "$kept" ] || fail "the download went on at the start"
click_pause_button
wait_until 5 paused_on_record 0 || fail "the click did not resume the downloads"
expect_missing_fetched Paused "$total" "$kept" resume
close_finished
echo "xvfb pause test: paused by key, killed, kept paused, resumed by click: only the missing articles fetched"
