#!/usr/bin/env bash
# End-to-end download of a posting shaped like real ones (default 1 GB in 10 files, yEnc articles
# of 700 KiB in 128-character lines, a PAR2 set made by par2 create -r10 with its recovery
# volumes) from the local news server (quivern-newsd), by quivern-get and by Debian's nzbget as
# a peer, over the same number of connections, in two modes:
#   download  quivern-get download --no-postproc; nzbget with ParCheck=manual (no par check);
#             and raw_fetch, which fetches every article and discards it, as the ceiling
#   verify    quivern-get download with its post-processing (verification of the PAR2 set);
#             nzbget with ParCheck=always, ParQuick=yes, ParRepair=yes (its verification of
#             every download, from the CRCs it took while downloading where it can)
# (bench/compare-peer.sh measures postings without a PAR2 set, plain and TLS.) Each client runs
# --runs times per mode (default 3) and the median run counts. Prints name=value lines per mode
# (prefix download_ / verify_), the ratios last:
#   *_seconds, *_MBps      wall time, and posting bytes (the data files, without the PAR2 files)
#                          / wall seconds
#   *_cpu_s_per_GB         user+sys seconds of the client process per 10^9 posting bytes
#   *_peak_rss_MB          maximum resident set of the client process
#   quivern_verify_vs_download_cpu   our CPU with verification / without
#   download_quivern_vs_raw_fetch_MBps
#   *_quivern_vs_nzbget_MBps, *_nzbget_vs_quivern_cpu (nzbget's CPU / ours),
#   *_quivern_vs_nzbget_rss (ours / nzbget's)
# Wall time runs from the client's start (for nzbget: handing it the NZB) to all files written
# (download) or verified (verify: nzbget's log line "Collection … added to history"). Both hold
# back the recovery volumes of a PAR2 set they do not need (quivern-get unless --all is given).
# Every data file is compared byte for
# byte with the posting's source folder; a run that misses anything fails. The news server runs
# on the same cores as the client (see bench/compare-peer.sh).
#
# Usage: bench/compare-peer-par2.sh [--size-mb N] [--files N] [--connections N] [--runs N]
#                                   [--modes "download verify"] [--bin DIR] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nzbget-peer.sh
size_mb=1024 files=10 connections=8 runs=3 modes="download verify" bin=build/release/bin
work=${TMPDIR:-/tmp}/quivern-bench-peer-par2
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--files N] [--connections N] [--runs N] [--modes \"download verify\"] [--bin DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
for tool in quivern-get quivern-newsd quivern-mkposting raw_fetch; do
  [ -x "$bin/$tool" ] || { echo "build the release binaries first: $bin/$tool is missing" >&2; exit 2; }
done
for tool in nzbget par2 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages nzbget, par2, time)" >&2; exit 2; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The posting, made once and kept for later runs.
file_size=$(( size_mb * 1024 * 1024 / files ))
posting="$work/posting-$size_mb-$files"
if [ ! -f "$posting/bench.nzb" ]; then
  rm -rf "$posting"
  "$bin/quivern-mkposting" "$posting" --name bench --files "$files" --size "$file_size" --segment 716800 --par2 >/dev/null
fi
payload=0
for f in "$posting"/source/*.bin; do payload=$(( payload + $(stat -c %s "$f") )); done

rm -f "$work/ports"
"$bin/quivern-newsd" --articles "$posting/articles" --port-file "$work/ports" >/dev/null 2>&1 &
server=$!
nzbget_pid=
# nzbget_pid is that of /usr/bin/time; nzbget is its child, which would outlive it (and keep
# whatever it inherited open) if only time were ended.
cleanup() {
  if [ -n "$nzbget_pid" ]; then
    local child
    for child in $(cat "/proc/$nzbget_pid/task/$nzbget_pid/children" 2>/dev/null); do kill "$child" 2>/dev/null; done
    kill "$nzbget_pid" 2>/dev/null
  fi
  kill "$server" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^plain=' "$work/ports" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^plain=//p' "$work/ports")

# verify DIR NAME: every data file of the posting is in DIR with the same bytes.
verify() {
  local f name
  for f in "$posting"/source/*.bin; do
    name=$(basename "$f")
    if ! cmp -s "$f" "$1/$name"; then
      echo "$2: $1/$name is missing or differs from the source" >&2
      return 1
    fi
  done
}

now() { date +%s.%N; }

# Each run_* prints "wall cpu rss_kb" on stdout.
run_raw_fetch() {  # fetches every article and discards it: the ceiling of the download mode
  local start; start=$(now)
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$bin/raw_fetch" "$posting/bench.nzb" \
    --server "127.0.0.1:$port" --connections "$connections" > "$work/raw.txt"
  local end; end=$(now)
  grep -q '^missing=0$' "$work/raw.txt" || { echo "raw_fetch: articles missing" >&2; return 1; }
  awk -v wall="$(echo "$end - $start" | bc -l)" '{ print wall, $2 + $3, $4 }' "$work/time.txt"
}

run_quivern() {  # mode
  local post=(--no-postproc); [ "$1" = verify ] && post=()
  rm -rf "$work/out" "$work/config"; mkdir -p "$work/out" "$work/config/quivern"
  # The same memory for decoded articles as nzbget's ArticleCache below.
  printf '[General]\nStoreMemoryLimitMB=200\n' > "$work/config/quivern/Config.ini"
  local start; start=$(now)
  XDG_CONFIG_HOME="$work/config" /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" \
    "$bin/quivern-get" download "$posting/bench.nzb" --server "127.0.0.1:$port" \
    --connections "$connections" --out "$work/out" "${post[@]}" > "$work/quivern.txt" 2>/dev/null
  local end; end=$(now)
  grep -q ' missing=0 ' <(tail -n1 "$work/quivern.txt") || { echo "quivern-get: $(tail -n1 "$work/quivern.txt")" >&2; return 1; }
  if [ "$1" = verify ]; then
    grep -q '^postproc: result=ok' "$work/quivern.txt" || { echo "quivern-get: $(grep '^postproc:' "$work/quivern.txt")" >&2; return 1; }
  fi
  verify "$work/out/bench" quivern-get
  awk -v wall="$(echo "$end - $start" | bc -l)" '{ print wall, $2 + $3, $4 }' "$work/time.txt"
}


run_nzbget() {  # mode
  local dir="$work/nzbget" cport start end marker='completely downloaded'
  [ "$1" = verify ] && marker='added to history'
  rm -rf "$dir"; mkdir -p "$dir/dst" "$dir/nzb" "$dir/queue" "$dir/tmp"
  cport=$(free_port)
  local parcheck=manual; [ "$1" = verify ] && parcheck=always
  write_nzbget_conf "$dir" "$port" "$cport" "$connections" no "$parcheck"
  /usr/bin/time -f '%e %U %S %M' -o "$dir/time.txt" nzbget -c "$dir/nzbget.conf" -s > "$dir/out.log" 2>&1 &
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
    if grep -q "$marker" "$dir/out.log"; then finished=1; break; fi
    sleep 0.01
  done
  end=$(now)
  nzbget -c "$dir/nzbget.conf" -Q >/dev/null 2>&1 || true
  wait "$nzbget_pid" || true
  nzbget_pid=
  [ "$finished" = 1 ] || { echo "nzbget did not finish: $(tail -n5 "$dir/out.log")" >&2; return 1; }
  if [ "$1" = verify ] && ! grep -q 'Repair not needed\|Par-check successful' "$dir/out.log"; then
    echo "nzbget did not verify the set: $(grep -i 'par' "$dir/out.log" | tail -n3)" >&2; return 1
  fi
  verify "$dir/dst/bench" nzbget
  awk -v wall="$(echo "$end - $start" | bc -l)" '{ print wall, $2 + $3, $4 }' "$dir/time.txt"
}

median() { sort -n "$1" | sed -n "$(( ($(wc -l < "$1") + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }

echo "posting_bytes=$payload"
echo "par2_block_size=$(od -An -tu8 -j $(( $(grep -abo 'PAR 2.0.Main' "$posting/source/bench.par2" | head -n1 | cut -d: -f1) + 16 )) -N8 "$posting/source/bench.par2" | tr -d ' ')"
echo "connections=$connections"
echo "runs=$runs"
echo "cores=$(nproc)"
echo "load_average_1min=$(cut -d" " -f1 /proc/loadavg)"
"$bin/raw_fetch" "$posting/bench.nzb" --server "127.0.0.1:$port" --connections "$connections" >/dev/null  # warms the server's cache
declare -A mbps cpu rss
for mode in $modes; do
  : > "$work/raw_fetch.runs"; : > "$work/quivern.runs"; : > "$work/nzbget.runs"
  clients="quivern nzbget"; [ "$mode" = download ] && clients="raw_fetch quivern nzbget"
  for _ in $(seq "$runs"); do
    [ "$mode" = download ] && run_raw_fetch >> "$work/raw_fetch.runs"
    run_quivern "$mode" >> "$work/quivern.runs"
    rm -rf "$work/out"
    run_nzbget "$mode" >> "$work/nzbget.runs"
    rm -rf "$work/nzbget/dst"
  done
  for name in $clients; do
    read -r wall c r < <(median "$work/$name.runs")
    mbps[$mode.$name]=$(awk -v p="$payload" -v w="$wall" 'BEGIN { printf "%.1f", p / 1e6 / w }')
    cpu[$mode.$name]=$(awk -v p="$payload" -v c="$c" 'BEGIN { printf "%.3f", c / (p / 1e9) }')
    rss[$mode.$name]=$(( r / 1024 ))
    echo "${mode}_${name}_seconds=$(awk -v w="$wall" 'BEGIN { printf "%.3f", w }')"
    echo "${mode}_${name}_MBps=${mbps[$mode.$name]}"
    echo "${mode}_${name}_cpu_s_per_GB=${cpu[$mode.$name]}"
    echo "${mode}_${name}_peak_rss_MB=${rss[$mode.$name]}"
  done
done
if [ -n "${cpu[verify.quivern]:-}" ] && [ -n "${cpu[download.quivern]:-}" ]; then
  echo "quivern_verify_vs_download_cpu=$(ratio "${cpu[verify.quivern]}" "${cpu[download.quivern]}")"
fi
for mode in $modes; do
  echo "${mode}_quivern_vs_nzbget_rss=$(ratio "${rss[$mode.quivern]}" "${rss[$mode.nzbget]}")"
  echo "${mode}_nzbget_vs_quivern_cpu=$(ratio "${cpu[$mode.nzbget]}" "${cpu[$mode.quivern]}")"
  echo "${mode}_quivern_vs_nzbget_MBps=$(ratio "${mbps[$mode.quivern]}" "${mbps[$mode.nzbget]}")"
  if [ "$mode" = download ]; then
    echo "download_quivern_vs_raw_fetch_MBps=$(ratio "${mbps[download.quivern]}" "${mbps[download.raw_fetch]}")"
  fi
done
