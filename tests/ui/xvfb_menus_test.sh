#!/usr/bin/env bash
# Context menus used with the mouse, as a person does: a right click on a list row or a tab
# opens the menu, which stays open (the release of that click is no choice and no help request),
# and a left click picks the item - the newsgroup, Download, Show file, View all articles, Copy
# full path, Open containing folder, Close all but this. In help mode the menu still works; a
# right-button drag onto an item asks for its help. Usage: xvfb_menus_test.sh BIN_DIR
set -euo pipefail
bin=$1
. "$(dirname "$0")/xvfb_common.sh"
command -v xclip >/dev/null || { echo "missing xclip (scripts/install-deps.sh installs it)" >&2; exit 1; }
start_xvfb

"$bin/quivern-mkposting" "$work/post" --name Menus --files 2 --size 800000 >/dev/null
# Every file is posted to a second group as well.
sed -i 's#<group>alt.binaries.quivern.demo</group>#&<group>alt.binaries.quivern.other</group>#' \
  "$work/post/Menus.nzb"
sed -i '/^</ s/$/,alt.binaries.quivern.other/' "$work/post/articles/index"
cp "$work/post/Menus.nzb" "$work/post/Second.nzb"
start_newsd "$work/post/articles" --print-commands
configure
# No session bus: the file manager is reached through the desktop's opener, which records here.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quivern-test-bus
mkdir -p "$work/tools"
printf '#!/bin/sh\necho "$1" >>"%s/opened"\n' "$work" >"$work/tools/xdg-open"
chmod +x "$work/tools/xdg-open"
export PATH="$work/tools:$PATH"
opened() { grep -qxF "$1" "$work/opened" 2>/dev/null; }

start_quivern "$work/post/Menus.nzb"
eval "$(xdotool search --onlyvisible --name 'Quivern.*64 bit' getwindowgeometry --shell)"
WX=$X WY=$Y
row1=$((WY + 106))
row2=$((WY + 126))
tab1=$((WY + 35))
rowx=$((WX + 150))
list_menu="1 2 2 1"  # Search | Download, Break | View all articles, Active group | Show file

# The second group for the first row, then Download from the same menu.
xdotool mousemove $rowx $row1 click 1
right_click $rowx $row1
menu_hover "$list_menu" 4
wait_until 5 menu_open 2 || fail "the group submenu did not open"
# A busy machine maps the submenu before it has painted its items, which the click position is
# read from: its picture must show them and hold still.
wait_until 5 menu_painted || fail "the group submenu did not paint"
menu_click "2" 1
wait_until 5 no_menu || fail "the menu stayed open after a choice"
right_click $rowx $row1
menu_click "$list_menu" 1
got="$work/downloads/Menus/$(basename "$(ls "$work/post/source/"* | head -n1)")"
wait_until 30 cmp -s "$(ls "$work/post/source/"* | head -n1)" "$got" || fail "the row chosen by mouse did not download"

right_click $rowx $row1
menu_click "$list_menu" 5
wait_until 5 opened "$work/downloads/Menus" || fail "Show file did not reach the file manager"

right_click $rowx $row2
menu_click "$list_menu" 3
wait_until 5 window_shown '^All Articles$' || fail "View all articles did not open the article list"
xdotool key Escape
wait_until 5 window_gone '^All Articles$' || fail "the article list did not close"

# Help mode on through the Help menu; its first use explains itself.
xdotool mousemove $((WX + 142)) $((WY + 9)) click 1
wait_until 5 menu_open || fail "the Help menu did not open"
menu_click "2 1 1" 0
wait_until 5 boxes_are 1 || fail "no explanation of the help mode"
point_at_topmost_dialog
xdotool key Return
wait_until 5 boxes_are 0 || fail "the explanation did not close"
# In help mode a right click still opens a menu that works.
right_click $rowx $row2
boxes_are 0 || fail "the right click was taken as a help request"
menu_click "$list_menu" 0
wait_until 5 window_shown '^Search$' || fail "Search from the menu did not open in help mode"
xdotool key Escape
wait_until 5 window_gone '^Search$' || fail "search stayed open"
# A right-button drag onto Download asks for its help.
xdotool mousemove $rowx $row2 mousedown 3
wait_until 5 menu_open || fail "no menu on the right button's press"
at=$(menu_item_position "$list_menu" 1)
# shellcheck disable=SC2086
xdotool mousemove $at mouseup 3
wait_until 5 window_shown '^Help$' || fail "the right-button release on an item gave no help in help mode"
xdotool key Escape
wait_until 5 window_gone '^Help$' || fail "help stayed open"

# The tab menu, with a second file handed over by a second start.
timeout 20 "$bin/quivern" "$work/post/Second.nzb" || fail "second start did not end cleanly"
tab_menu="2 2"  # Close, Close all but this | Copy full path, Open containing folder
right_click $((WX + 44)) $tab1
menu_click "$tab_menu" 2
clipboard_is() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ]; }
wait_until 5 clipboard_is "$work/post/Menus.nzb" || fail "Copy full path did not put the path on the clipboard"
right_click $((WX + 44)) $tab1
menu_click "$tab_menu" 3
wait_until 5 opened "$work/post" || fail "Open containing folder did not open the folder"
right_click $((WX + 44)) $tab1
menu_click "$tab_menu" 1
# One tab is left: the first Ctrl+F4 closes it, the second finds none to close and says so.
xdotool mousemove $rowx $((WY + 400)) key ctrl+F4 ctrl+F4
wait_until 5 boxes_are 1 || fail "Close all but this left another tab"
point_at_topmost_dialog
xdotool key Return

xdotool mousemove $rowx $((WY + 400)) key Escape
wait_for_exit
kill "$newsd"
wait "$newsd" 2>/dev/null || true
grep -q "GROUP alt.binaries.quivern.other" "$work/newsd.log" || fail "the group chosen in the menu was not used"
grep -q "GROUP alt.binaries.quivern.demo" "$work/newsd.log" && fail "the first group was used although another was chosen"
echo "xvfb menus test: row and tab menus worked with the mouse, in and out of help mode"
