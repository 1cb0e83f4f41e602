#!/usr/bin/env bash
# A posting with a PAR2 set downloaded to verified (and renamed) with quivern-get, once with plain
# names and once with every name random (no extensions at all), from the local news server.
# Prints for each: <kind>_seconds=… <kind>_cpu_s=…; then the ratios, the figure that matters last:
#   time_ratio=…  cpu_ratio=…   (obfuscated / plain; the aim is at most 1.1)
# Usage: bench/obfuscated.sh [--size-mb N] [--files N] [--connections N] [--runs N] [--bin DIR] [--work DIR]
# Defaults: 1 GB in 10 files, 8 connections, 3 runs each (the best one counts), release binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=1024 files=10 connections=8 runs=3 bin=build/release/bin work=${TMPDIR:-/tmp}/quivern-bench-obfuscated
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--files N] [--connections N] [--runs N] [--bin DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
for tool in quivern-get quivern-newsd quivern-mkposting; do
  [ -x "$bin/$tool" ] || { echo "build the release preset first: $bin/$tool is missing" >&2; exit 2; }
done
file_size=$(( size_mb * 1024 * 1024 / files ))
servers=()
trap 'for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done' EXIT

# Best wall time and CPU time (user + system) of `runs` downloads of the posting of `kind`.
measure() {
  local kind=$1 posting="$work/posting-$size_mb-$files-$1"
  if [ ! -f "$posting/bench.nzb" ]; then
    rm -rf "$posting"
    local extra=(); [ "$kind" = obfuscated ] && extra=(--obfuscate all)
    "$bin/quivern-mkposting" "$posting" --name bench --files "$files" --size "$file_size" --segment 716800 \
      --par2 "${extra[@]}" >/dev/null
  fi
  rm -f "$work/ports"
  "$bin/quivern-newsd" --articles "$posting/articles" --port-file "$work/ports" >/dev/null 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
  local port; port=$(sed -n 's/^plain=//p' "$work/ports")
  local best_s= best_cpu=
  for run in $(seq "$runs"); do
    rm -rf "$work/out" "$work/config"; mkdir -p "$work/out" "$work/config/quivern"
    local start end
    start=$(date +%s.%N)
    XDG_CONFIG_HOME="$work/config" /usr/bin/time -f '%U %S' -o "$work/time.txt" \
      "$bin/quivern-get" download "$posting/bench.nzb" --server "127.0.0.1:$port" \
      --connections "$connections" --out "$work/out" > "$work/result.txt" 2>/dev/null || {
        echo "$kind run $run failed:" >&2; tail -5 "$work/result.txt" >&2; exit 1; }
    end=$(date +%s.%N)
    grep -q '^postproc: result=ok' "$work/result.txt" || { echo "$kind: not verified" >&2; exit 1; }
    [ -f "$work/out/bench/bench.part01.bin" ] || { echo "$kind: real names missing" >&2; exit 1; }
    local s cpu
    s=$(echo "$end - $start" | bc -l)
    cpu=$(awk '{ print $1 + $2 }' "$work/time.txt")
    if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; then best_s=$s; fi
    if [ -z "$best_cpu" ] || [ "$(echo "$cpu < $best_cpu" | bc -l)" = 1 ]; then best_cpu=$cpu; fi
  done
  printf '%s_seconds=%.2f\n%s_cpu_s=%.2f\n' "$kind" "$best_s" "$kind" "$best_cpu"
  eval "${kind}_s=$best_s ${kind}_cpu=$best_cpu"
}

measure plain
measure obfuscated
printf 'cpu_ratio=%.3f\n' "$(echo "$obfuscated_cpu / $plain_cpu" | bc -l)"
printf 'time_ratio=%.3f\n' "$(echo "$obfuscated_s / $plain_s" | bc -l)"
