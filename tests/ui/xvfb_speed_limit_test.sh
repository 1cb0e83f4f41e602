#!/usr/bin/env bash
# The speed-limit control of the main window, driven with the mouse and keys in a real X server:
# a low limit typed before the download holds it back, a high one typed while it runs lets the
# rest come at once, and the limit last set is in Config.ini after closing.
# Usage: xvfb_speed_limit_test.sh BIN_DIR [SHOT.png]
set -euo pipefail
bin=$1
shot=${2:-}
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

"$bin/quivern-mkposting" "$work/one" --name one --files 1 --size 3000000 >/dev/null
start_newsd "$work/one/articles"
configure
start_quivern "$work/one/one.nzb"

# The control sits at the right end of the bottom row.
set_limit() {
  local win
  win=$(xdotool search --onlyvisible --name "Quivern" | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + WIDTH - 60)) $((Y + HEIGHT - 14)) click 1
  xdotool key ctrl+a
  xdotool type "$1"
  xdotool key Return
}
got="$work/downloads/one/$(basename "$work/one/source/"*)"
complete() { cmp -s "$work/one/source/"* "$got"; }

set_limit 0.3
[ -n "$shot" ] && command -v import >/dev/null && import -window root "$shot"
xdotool mousemove 640 300 click 1
xdotool key ctrl+F5
# 3 MB at 0.3 MB/s take ten seconds: after two the file is far from complete.
sleep 2
complete && fail "the download was not held back by the limit"
set_limit 50
wait_until 5 complete || fail "raising the limit did not let the rest come"

close_when_idle 640 300
wait_for_exit
grep -qx "SpeedLimitMBps=50" "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "the limit set is not in Config.ini"
echo "xvfb speed limit test: held back, raised while downloading, stored"
