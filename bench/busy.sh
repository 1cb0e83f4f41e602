#!/usr/bin/env bash
# Download speed on a busy machine: one posting (default 500 MB, 5 files) downloaded from the local
# news server (quivern-newsd) by quivern-get (download --no-postproc) and by Debian's nzbget as a
# peer (run as bench/compare-peer.sh runs it), first on an otherwise idle machine and then while
# two busy loops (sh -c 'while :; do :; done', normal priority) keep two cores busy. Each client
# runs --runs times per load (default 3); the median wall time counts. Prints name=value lines:
#   *_unloaded_MBps, *_busy_MBps   posting bytes / wall seconds
#   *_busy_vs_unloaded             the share of its unloaded speed a client keeps while the
#                                  loops run; quivern's comes last
# The news server shares the cores with the clients and the loops, for both clients alike.
#
# Usage: bench/busy.sh [--size-mb N] [--files N] [--connections N] [--runs N] [--loops N]
#                      [--bin DIR] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nzbget-peer.sh
size_mb=500 files=5 connections=8 runs=3 loops=2 bin=build/release/bin
work=${TMPDIR:-/tmp}/quivern-bench-busy
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --loops) loops=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--files N] [--connections N] [--runs N] [--loops N] [--bin DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
for tool in quivern-get quivern-newsd quivern-mkposting; do
  [ -x "$bin/$tool" ] || { echo "build the release binaries first: $bin/$tool is missing" >&2; exit 2; }
done
if ! command -v nzbget >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nzbget >&2
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

posting="$work/posting-$size_mb-$files"
if [ ! -f "$posting/bench.nzb" ]; then
  rm -rf "$posting"
  "$bin/quivern-mkposting" "$posting" --name bench --files "$files" \
    --size $(( size_mb * 1024 * 1024 / files )) --segment 716800 >/dev/null
fi
payload=0
for f in "$posting"/source/*; do payload=$(( payload + $(stat -c %s "$f") )); done

rm -f "$work/ports"
"$bin/quivern-newsd" --articles "$posting/articles" --port-file "$work/ports" >/dev/null 2>&1 &
server=$!
nzbget_pid=
busy_pids=()
stop_loops() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
cleanup() {
  stop_loops
  [ -n "$nzbget_pid" ] && kill "$nzbget_pid" 2>/dev/null
  kill "$server" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^plain=' "$work/ports" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^plain=//p' "$work/ports")

start_loops() {
  local i
  for i in $(seq "$loops"); do sh -c 'while :; do :; done' & busy_pids+=($!); done
}

verify() {  # DIR NAME: every source file is in DIR with the same bytes
  local f
  for f in "$posting"/source/*; do
    cmp -s "$f" "$1/$(basename "$f")" || { echo "$2: $(basename "$f") is missing or differs" >&2; return 1; }
  done
}

now() { date +%s.%N; }

run_quivern() {  # prints the wall seconds
  rm -rf "$work/out" "$work/config"; mkdir -p "$work/out" "$work/config/quivern"
  printf '[General]\nStoreMemoryLimitMB=200\n' > "$work/config/quivern/Config.ini"
  local start end
  start=$(now)
  XDG_CONFIG_HOME="$work/config" "$bin/quivern-get" download "$posting/bench.nzb" --server "127.0.0.1:$port" \
    --connections "$connections" --out "$work/out" --no-postproc > "$work/quivern.txt" 2>/dev/null
  end=$(now)
  verify "$work/out/bench" quivern-get
  echo "$end - $start" | bc -l
}


# nzbget's server is started before the clock runs (as in compare-peer.sh); the wall time runs
# from handing it the NZB to its line "completely downloaded".
run_nzbget() {  # prints the wall seconds
  local dir="$work/nzbget" start end finished=0 ready=0
  rm -rf "$dir"; mkdir -p "$dir/dst" "$dir/nzb" "$dir/queue" "$dir/tmp"
  write_nzbget_conf "$dir" "$port" "$(free_port)" "$connections" no manual
  nzbget -c "$dir/nzbget.conf" -s > "$dir/out.log" 2>&1 &
  nzbget_pid=$!
  for _ in $(seq 100); do
    if nzbget -c "$dir/nzbget.conf" -L S >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [ "$ready" = 1 ] || { echo "nzbget did not start: $(cat "$dir/out.log")" >&2; return 1; }
  start=$(now)
  nzbget -c "$dir/nzbget.conf" -A "$posting/bench.nzb" >/dev/null
  for _ in $(seq 60000); do
    if grep -q 'completely downloaded' "$dir/out.log"; then finished=1; break; fi
    sleep 0.01
  done
  end=$(now)
  nzbget -c "$dir/nzbget.conf" -Q >/dev/null 2>&1 || true
  wait "$nzbget_pid" || true
  nzbget_pid=
  [ "$finished" = 1 ] || { echo "nzbget did not finish: $(tail -n5 "$dir/out.log")" >&2; return 1; }
  verify "$dir/dst/bench" nzbget
  echo "$end - $start" | bc -l
}

median() { sort -n "$1" | sed -n "$(( ($(wc -l < "$1") + 1) / 2 ))p"; }
mbps() { awk -v p="$payload" -v w="$1" 'BEGIN { printf "%.1f", p / 1e6 / w }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "posting_bytes=$payload"
echo "connections=$connections"
echo "runs=$runs"
echo "busy_loops=$loops"
echo "cores=$(nproc)"
echo "load_average_1min=$(cut -d" " -f1 /proc/loadavg)"
run_quivern >/dev/null  # warms the server's article cache
declare -A speed
for load in unloaded busy; do
  : > "$work/quivern.runs"; : > "$work/nzbget.runs"
  for _ in $(seq "$runs"); do
    [ "$load" = busy ] && start_loops
    run_quivern >> "$work/quivern.runs"
    run_nzbget >> "$work/nzbget.runs"
    stop_loops
  done
  for name in quivern nzbget; do
    speed[${name}_$load]=$(mbps "$(median "$work/$name.runs")")
    echo "${name}_${load}_MBps=${speed[${name}_$load]}"
  done
done
echo "nzbget_busy_vs_unloaded=$(ratio "${speed[nzbget_busy]}" "${speed[nzbget_unloaded]}")"
echo "quivern_busy_vs_unloaded=$(ratio "${speed[quivern_busy]}" "${speed[quivern_unloaded]}")"
