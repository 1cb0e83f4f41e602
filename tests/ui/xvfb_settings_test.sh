#!/usr/bin/env bash
# The settings as a new user meets them, with mouse and keys: Download without a server says so
# and opens the settings on a new server line; once it is filled in and applied the download
# goes on. A saved server is clicked, switched to TLS with its certificate problems accepted (the
# TLS field 2 of its saved line), and the next download runs over TLS. A download folder that
# cannot be written is refused when the page is applied. Usage: xvfb_settings_test.sh BIN_DIR
set -euo pipefail
bin=$1
. "$(dirname "$0")/xvfb_common.sh"
command -v openssl >/dev/null || { echo "missing openssl (scripts/install-deps.sh installs it)" >&2; exit 1; }
start_xvfb

"$bin/quivern-mkposting" "$work/post" --name Settings --files 2 --size 600000 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=news.invalid >/dev/null 2>&1 || fail "no test certificate"
start_newsd "$work/post/articles" --tls-port 0 --cert "$work/cert.pem" --key "$work/key.pem"
tls_port=$(sed -n 's/^tls=//p' "$work/ports")
configure
"$bin/quivern-get" servers remove 0 >/dev/null  # a settings file without a server
config="$XDG_CONFIG_HOME/quivern/Config.ini"
sources=("$work/post/source/"*)
arrived() { cmp -s "$1" "$work/downloads/Settings/$(basename "$1")"; }

start_quivern "$work/post/Settings.nzb"
eval "$(xdotool search --onlyvisible --name 'Quivern.*64 bit' getwindowgeometry --shell)"
WX=$X WY=$Y

# Download without a server: the user is told, and the settings open on a new server line.
xdotool mousemove $((WX + 150)) $((WY + 106)) click 1 key F5
wait_until 5 boxes_are 1 || fail "no word about the missing server"
point_at_topmost_dialog
xdotool key Return
wait_until 5 window_shown '^Options$' || fail "the settings did not open"
xdotool type --delay 20 "127.0.0.1"
xdotool key Tab ctrl+a
xdotool type --delay 20 "$port"
xdotool key Return
wait_until 5 window_gone '^Options$' || fail "the new server was refused"
wait_until 30 arrived "${sources[0]}" || fail "the download did not go on once the server was set up"
arrived "${sources[1]}" && fail "a row that was not selected was downloaded"

# The saved server's line, clicked: its fields are there to edit. TLS on its TLS port, with the
# self-signed certificate accepted, then Apply with the mouse.
xdotool key ctrl+comma
wait_until 5 window_shown '^Options$' || fail "Ctrl+, did not open the settings"
eval "$(xdotool search --onlyvisible --name '^Options$' getwindowgeometry --shell)"
OX=$X OY=$Y OW=$WIDTH OH=$HEIGHT
xdotool mousemove $((OX + 92)) $((OY + 32)) click 1   # the servers page in the tree
xdotool mousemove $((OX + 310)) $((OY + 38)) click 1  # the saved server's line
xdotool mousemove $((OX + 216)) $((OY + 359)) click 1 # Use SSL
xdotool mousemove $((OX + 705)) $((OY + 304)) click --repeat 2 1 key ctrl+a
xdotool type --delay 20 "$tls_port"
xdotool mousemove $((OX + 308)) $((OY + 359)) click 1 # Accept certificate problems
xdotool mousemove $((OX + OW - 138)) $((OY + OH - 23)) click 1
wait_until 5 window_gone '^Options$' || fail "the edited server was refused"
xdotool mousemove $((WX + 150)) $((WY + 126)) click 1 key F5
wait_until 30 arrived "${sources[1]}" || fail "no download over TLS with the accepted certificate"

# A download folder below a file is refused when the page is applied; the dialog stays.
echo "in the way" >"$work/afile"
xdotool key ctrl+comma
wait_until 5 window_shown '^Options$' || fail "the settings did not open again"
xdotool mousemove $((OX + 92)) $((OY + 60)) click 1   # the working directories page
xdotool mousemove $((OX + 480)) $((OY + 41)) click 1 key ctrl+a
xdotool type --delay 10 "$work/afile/downloads"
xdotool key Return
wait_until 5 boxes_are 1 || fail "the folder that cannot be written was not refused"
point_at_topmost_dialog
xdotool key Return
wait_until 5 boxes_are 0 || fail "the refusal did not close"
window_shown '^Options$' || fail "the settings closed on a refused folder"
xdotool mousemove $((OX + OW - 50)) $((OY + OH - 23)) click 1  # Close
wait_until 5 window_gone '^Options$' || fail "Close did not close the settings"

xdotool mousemove $((WX + 150)) $((WY + 300)) key Escape
wait_for_exit
grep -q "^0=127.0.0.1;$tls_port;;;2;" "$config" || { grep '^0=' "$config" >&2; fail "the TLS server was not saved"; }
grep -q "afile" "$config" && fail "the refused folder was saved"
echo "xvfb settings test: no server told, server added and edited by mouse, bad folder refused"
