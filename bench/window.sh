#!/usr/bin/env bash
# The window program in an X server of its own (Xvfb), release build:
#   startup_ms=…         from exec until its window is mapped (no NZB file)
#   rss_100k_segments_MB=…  resident memory with an NZB of 100,000 segments open in a tab
#   download_MBps=…      a generated posting downloaded with F5 from the local news server
#   gui_thread_ms_per_s=…  CPU time of the interface thread per second of that download
#   gui_thread_ms_per_MB=…  CPU time of the interface thread per MB of that download (last)
# Usage: bench/window.sh [--size-mb N] [--bin DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=1024 bin=build/release/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--bin DIR]" >&2; exit 2 ;;
  esac
done
for tool in quivern quivern-get quivern-newsd quivern-mkposting; do
  [ -x "$bin/$tool" ] || { echo "build the release preset first: $bin/$tool is missing" >&2; exit 2; }
done
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
ms() { date +%s%3N; }
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run" LANG=en_US.UTF-8 LC_ALL=
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/out" "$XDG_CONFIG_HOME/quivern" && chmod 700 "$XDG_RUNTIME_DIR"
# Settings exist: not the very first start, which opens the settings dialog first. The download
# folder is written here: a settings file that exists is not filled with every default later.
printf '[General]\nContextHelp=0\nSavePathRoot=%s\n' "$work/out" >"$XDG_CONFIG_HOME/quivern/Config.ini"
fail() { echo "window.sh: $*" >&2; exit 1; }

# Start-up: the median of five starts and closes.
times=()
for _ in 1 2 3 4 5; do
  t0=$(ms)
  "$bin/quivern" >/dev/null 2>&1 &
  app=$!
  timeout 60 xdotool search --sync --onlyvisible --name Quivern >/dev/null
  times+=($(( $(ms) - t0 )))
  kill "$app"; wait "$app" 2>/dev/null || true
done
echo "startup_ms=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)"

# Memory with 100,000 segments: 1,000 files of 100 segments.
python3 - "$work/big.nzb" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('<?xml version="1.0"?>\n<nzb>\n')
    for i in range(1000):
        f.write(f'<file poster="p" date="1700000000" subject="big{i:04d}.bin (1/100)"><groups><group>alt.binaries.x</group></groups><segments>\n')
        for s in range(1, 101):
            f.write(f'<segment bytes="716800" number="{s}">big{i}s{s}@bench.invalid</segment>\n')
        f.write('</segments></file>\n')
    f.write('</nzb>\n')
PY
"$bin/quivern" "$work/big.nzb" >/dev/null 2>&1 &
app=$!
timeout 60 xdotool search --sync --onlyvisible --name Quivern >/dev/null
sleep 2
echo "rss_100k_segments_MB=$(( $(awk '/^VmRSS/ { print $2 }' /proc/$app/status) / 1024 ))"
kill "$app"; wait "$app" 2>/dev/null || true

# A download at full speed, driven with the mouse and the keyboard.
files=10
"$bin/quivern-mkposting" "$work/posting" --name bench --files $files --size $(( size_mb * 1024 * 1024 / files )) >/dev/null
"$bin/quivern-newsd" --articles "$work/posting/articles" --port-file "$work/ports" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
port=$(sed -n 's/^plain=//p' "$work/ports")
[ -n "$port" ] || fail "the news server did not start"
"$bin/quivern-get" servers add "127.0.0.1:$port" >/dev/null
grep -q "^SavePathRoot=$work/out\$" "$XDG_CONFIG_HOME/quivern/Config.ini" || fail "the download folder is not set"
"$bin/quivern" "$work/posting/bench.nzb" >/dev/null 2>&1 &
app=$!
pids+=($app)
window=$(timeout 60 xdotool search --sync --onlyvisible --name Quivern | head -n1)
# Sizes of the files in the download folder whose names match $1. The folder appears only with
# the first file, and a staging file may be renamed while find reads the folder: neither is an
# error here.
sizes() {
  { find "$work/out/bench" -maxdepth 1 -type f -name "$1" -printf '%s\n' 2>/dev/null || true; } |
    awk '{ s += $1; n += 1 } END { print s + 0, n + 0 }'
}
downloaded() { sizes '*' | cut -d' ' -f1; }
# The CPU time of the interface thread (the process's first thread) in nanoseconds.
gui_ns() { awk '{ print $1 }' "/proc/$app/task/$app/schedstat"; }
# Clicks into the list (the middle of the window), selects every row and presses F5, as a person
# would, once the window has painted its tab; tries again while nothing arrives.
started=0
for attempt in 1 2 3; do
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  # PERF_REPORT=FILE: a profile of the interface thread during the download goes to FILE.
  if [ "$attempt" = 1 ] && [ -n "${PERF_REPORT:-}" ]; then
    perf record -q -g -t "$app" -o "$work/perf.data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  before=$(gui_ns)
  t0=$(ms)
  xdotool key ctrl+a F5
  for _ in $(seq 100); do
    [ "$(downloaded)" -gt 0 ] && { started=1; break; }
    sleep 0.05
  done
  [ "$started" = 1 ] && break
  echo "window.sh: no download after attempt $attempt, trying again" >&2
done
[ "$started" = 1 ] || fail "no download started after three attempts"
total=$(( size_mb * 1024 * 1024 / files * files ))
deadline=$(( $(ms) + 600000 ))
while :; do
  got=$(sizes 'bench.part*' | cut -d' ' -f1)
  staging=$(sizes '.quivern-part-*' | cut -d' ' -f2)
  [ "$got" -ge "$total" ] && [ "$staging" -eq 0 ] && break
  [ "$(ms)" -lt "$deadline" ] || fail "the download did not end within ten minutes ($got of $total bytes)"
  kill -0 "$app" 2>/dev/null || fail "the window program ended during the download"
  sleep 0.05
done
t1=$(ms)
after=$(gui_ns)
if [ -n "${PERF_REPORT:-}" ]; then
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  perf report -i "$work/perf.data" --no-children --stdio -g none --sort dso,symbol 2>/dev/null | grep "%" | sed -n 1,40p >"$PERF_REPORT"
fi
seconds=$(echo "scale=3; ($t1 - $t0) / 1000" | bc)
echo "download_seconds=$seconds"
echo "download_MBps=$(echo "scale=1; $size_mb / $seconds" | bc)"
echo "gui_thread_ms_per_s=$(echo "scale=2; ($after - $before) / 1000000 / $seconds" | bc)"
echo "gui_thread_ms_per_MB=$(echo "scale=4; ($after - $before) / 1000000 / $size_mb" | bc)"
xdotool key Escape || true
