#!/usr/bin/env bash
# Download speed against a distant server: quivern-get and Debian's nzbget (the peer) fetch one
# posting from the local news server (quivern-newsd) through quivern-delay, which adds a round
# trip (half in each direction, order kept, throughput not limited), at 0, 20, 50 and 100 ms.
# The 0 ms runs go through the forwarder as well, so every figure carries its cost alike; what
# that cost is shows in a run of quivern-get straight to the server.
# Each client runs --runs times per round trip (default 3); the median run counts. Prints
# name=value lines, the figure that matters last:
#   rtt<N>_<client>_MBps          posting bytes / wall seconds at a round trip of N ms
#   rtt<N>_<client>_kept          that speed / the same client's speed at 0 ms
#   direct_quivern_MBps           quivern-get straight to the news server, no forwarder
#   rtt0_forwarder_kept           rtt0_quivern_MBps / direct_quivern_MBps: what the forwarder costs
#   rtt50_quivern_vs_nzbget_MBps  our speed / the peer's at 50 ms
#   rtt50_quivern_kept            (again, last)
# Wall time runs from the client's start (for nzbget: handing it the NZB) to all files written;
# every file is compared byte for byte with the posting's source folder.
#
# Usage: bench/latency.sh [--size-mb N] [--files N] [--connections N] [--runs N]
#                         [--rtts "0 20 50 100"] [--clients "quivern nzbget"] [--bin DIR] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nzbget-peer.sh
size_mb=512 files=10 connections=8 runs=3 rtts="0 20 50 100" clients="quivern nzbget" bin=build/release/bin
work=${TMPDIR:-/tmp}/quivern-bench-latency
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rtts) rtts=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--files N] [--connections N] [--runs N] [--rtts \"0 20 50 100\"] [--clients \"quivern nzbget\"] [--bin DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
case " $rtts " in *" 0 "*) ;; *) echo "--rtts must include 0: every figure is kept relative to it" >&2; exit 2 ;; esac
for tool in quivern-get quivern-newsd quivern-mkposting quivern-delay; do
  [ -x "$bin/$tool" ] || { echo "build the release binaries first: $bin/$tool is missing" >&2; exit 2; }
done
if [[ " $clients " == *" nzbget "* ]] && ! command -v nzbget >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nzbget >&2
fi
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

file_size=$(( size_mb * 1024 * 1024 / files ))
posting="$work/posting-$size_mb-$files"
if [ ! -f "$posting/bench.nzb" ]; then
  rm -rf "$posting"
  "$bin/quivern-mkposting" "$posting" --name bench --files "$files" --size "$file_size" --segment 716800 >/dev/null
fi
payload=0
for f in "$posting"/source/*; do payload=$(( payload + $(stat -c %s "$f") )); done

rm -f "$work/ports"
"$bin/quivern-newsd" --articles "$posting/articles" --port-file "$work/ports" >/dev/null 2>&1 &
server=$!
delay=
nzbget_pid=
cleanup() {
  if [ -n "$nzbget_pid" ]; then
    local child
    for child in $(cat "/proc/$nzbget_pid/task/$nzbget_pid/children" 2>/dev/null); do kill "$child" 2>/dev/null; done
    kill "$nzbget_pid" 2>/dev/null
  fi
  [ -n "$delay" ] && kill "$delay" 2>/dev/null
  kill "$server" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^plain=' "$work/ports" 2>/dev/null && break; sleep 0.1; done
server_port=$(sed -n 's/^plain=//p' "$work/ports")

# start_delay RTT: a forwarder to the news server with that round trip; sets $port.
start_delay() {
  [ -n "$delay" ] && { kill "$delay" 2>/dev/null; wait "$delay" 2>/dev/null || true; }
  rm -f "$work/delay-port"
  "$bin/quivern-delay" --to "127.0.0.1:$server_port" --rtt-ms "$1" --port-file "$work/delay-port" 2>/dev/null &
  delay=$!
  for _ in $(seq 100); do [ -s "$work/delay-port" ] && break; sleep 0.05; done
  port=$(sed -n 's/^port=//p' "$work/delay-port")
}

verify() {  # DIR NAME: every source file of the posting is in DIR with the same bytes
  local f name
  for f in "$posting"/source/*; do
    name=$(basename "$f")
    cmp -s "$f" "$1/$name" || { echo "$2: $1/$name is missing or differs from the source" >&2; return 1; }
  done
}

now() { date +%s.%N; }

# Each run_* prints the wall seconds.
run_quivern() {
  rm -rf "$work/out" "$work/config"; mkdir -p "$work/out" "$work/config/quivern"
  printf '[General]\nStoreMemoryLimitMB=200\n' > "$work/config/quivern/Config.ini"
  local start end; start=$(now)
  XDG_CONFIG_HOME="$work/config" "$bin/quivern-get" download "$posting/bench.nzb" --server "127.0.0.1:$port" \
    --connections "$connections" --out "$work/out" --no-postproc > "$work/quivern.txt" 2> "$work/quivern.err"
  end=$(now)
  grep -q ' missing=0 ' <(tail -n1 "$work/quivern.txt") || { echo "quivern-get: $(tail -n1 "$work/quivern.txt")" >&2; return 1; }
  verify "$work/out/bench" quivern-get
  rm -rf "$work/out"
  echo "$end - $start" | bc -l
}

run_nzbget() {
  local dir="$work/nzbget" cport start end
  rm -rf "$dir"; mkdir -p "$dir/dst" "$dir/nzb" "$dir/queue" "$dir/tmp"
  cport=$(free_port)
  write_nzbget_conf "$dir" "$port" "$cport" "$connections" no manual
  nzbget -c "$dir/nzbget.conf" -s > "$dir/out.log" 2>&1 &
  nzbget_pid=$!
  local ready=0
  for _ in $(seq 100); do
    if nzbget -c "$dir/nzbget.conf" -L S >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [ "$ready" = 1 ] || { echo "nzbget did not start: $(cat "$dir/out.log")" >&2; return 1; }
  start=$(now)
  nzbget -c "$dir/nzbget.conf" -A "$posting/bench.nzb" >/dev/null
  local finished=0
  for _ in $(seq 60000); do  # 10 ms steps, at most 10 minutes
    if grep -q 'completely downloaded' "$dir/out.log"; then finished=1; break; fi
    sleep 0.01
  done
  end=$(now)
  nzbget -c "$dir/nzbget.conf" -Q >/dev/null 2>&1 || true
  wait "$nzbget_pid" || true
  nzbget_pid=
  [ "$finished" = 1 ] || { echo "nzbget did not finish: $(tail -n5 "$dir/out.log")" >&2; return 1; }
  verify "$dir/dst/bench" nzbget
  rm -rf "$dir/dst"
  echo "$end - $start" | bc -l
}

median() { sort -n "$1" | sed -n "$(( ($(wc -l < "$1") + 1) / 2 ))p"; }

echo "posting_bytes=$payload"
echo "connections=$connections"
echo "runs=$runs"
echo "cores=$(nproc)"
echo "load_average_1min=$(cut -d" " -f1 /proc/loadavg)"
declare -A mbps
# The first pass through the forwarder warms the server's article cache.
start_delay 0
run_quivern >/dev/null
if [[ " $clients " == *" quivern "* ]]; then
  forwarder_port=$port port=$server_port
  : > "$work/direct.runs"
  for _ in $(seq "$runs"); do run_quivern >> "$work/direct.runs"; done
  direct_mbps=$(awk -v p="$payload" -v w="$(median "$work/direct.runs")" 'BEGIN { printf "%.1f", p / 1e6 / w }')
  echo "direct_quivern_MBps=$direct_mbps"
  port=$forwarder_port
fi
for rtt in $rtts; do
  start_delay "$rtt"
  for client in $clients; do
    : > "$work/$client.runs"
    for _ in $(seq "$runs"); do "run_$client" >> "$work/$client.runs"; done
    wall=$(median "$work/$client.runs")
    mbps[$rtt.$client]=$(awk -v p="$payload" -v w="$wall" 'BEGIN { printf "%.1f", p / 1e6 / w }')
    echo "rtt${rtt}_${client}_MBps=${mbps[$rtt.$client]}"
  done
done
for rtt in $rtts; do
  for client in $clients; do
    echo "rtt${rtt}_${client}_kept=$(awk -v a="${mbps[$rtt.$client]}" -v b="${mbps[0.$client]}" 'BEGIN { printf "%.2f", a / b }')"
  done
done
if [[ " $clients " == *" quivern "* ]]; then
  echo "rtt0_forwarder_kept=$(awk -v a="${mbps[0.quivern]}" -v b="$direct_mbps" 'BEGIN { printf "%.2f", a / b }')"
fi
echo "load_average_1min_after=$(cut -d" " -f1 /proc/loadavg)"
if [[ " $rtts " == *" 50 "* ]]; then
  if [[ " $clients " == *" nzbget "* && " $clients " == *" quivern "* ]]; then
    echo "rtt50_quivern_vs_nzbget_MBps=$(awk -v a="${mbps[50.quivern]}" -v b="${mbps[50.nzbget]}" 'BEGIN { printf "%.2f", a / b }')"
  fi
  if [[ " $clients " == *" quivern "* ]]; then
    echo "rtt50_quivern_kept=$(awk -v a="${mbps[50.quivern]}" -v b="${mbps[0.quivern]}" 'BEGIN { printf "%.2f", a / b }')"
  fi
fi
