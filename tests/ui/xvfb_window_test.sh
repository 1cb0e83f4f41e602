#!/usr/bin/env bash
# The window program in a real X server, driven with key presses as a user would: it opens an
# NZB file from the command line and a second one handed over by a second start, downloads one
# tab with Ctrl+F5 and the other with Ctrl+A and F5 from the local news server, and closes with
# Escape, leaving both files in the recent list. Usage: xvfb_window_test.sh BIN_DIR [SHOT.png]
set -euo pipefail
bin=$1
shot=${2:-}
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -d "$work/downloads" ] && ls -lR "$work/downloads" >&2
  exit 1
}

# A display of our own.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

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
"$bin/quivern-newsd" --articles "$work/articles" --port-file "$work/ports" >"$work/newsd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
port=$(sed -n 's/^plain=//p' "$work/ports")
[ -n "$port" ] || fail "news server did not start"

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" LANG=en_US.UTF-8 LC_ALL=
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/downloads"
chmod 700 "$XDG_RUNTIME_DIR"
"$bin/quivern-get" servers add "127.0.0.1:$port" >/dev/null
sed -i "s#^SavePathRoot=.*#SavePathRoot=$work/downloads#" "$XDG_CONFIG_HOME/quivern/Config.ini"
# Not the very first start: the settings exist.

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
