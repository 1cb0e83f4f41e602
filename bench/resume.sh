#!/usr/bin/env bash
# Going on with a download that was cut off: a 1 GB posting is downloaded fresh, then downloaded
# again and killed (kill -9) at about 90 %, then the same command is run once more. Prints
#   fresh_seconds=…  cut_at_percent=…  resume_articles=…  resume_seconds=…  resume_vs_fresh_percent=…
# The cut run goes against a dripping server so that the kill lands where it should; the fresh
# and the resumed run go against one at full speed. The resumed run checks the complete files
# (reading them) and takes the staged segments over after checking them too.
# Usage: bench/resume.sh [--size-mb N] [--files N] [--connections N] [--cut-percent N] [--bin DIR] [--work DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=1024 files=10 connections=8 cut=90 bin=build/release/bin work=${TMPDIR:-/tmp}/quivern-bench-resume
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --cut-percent) cut=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--files N] [--connections N] [--cut-percent N] [--bin DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
for tool in quivern-get quivern-newsd quivern-mkposting; do
  [ -x "$bin/$tool" ] || { echo "build the release preset first: $bin/$tool is missing" >&2; exit 2; }
done
segment=716800
file_size=$(( size_mb * 1024 * 1024 / files ))
total_bytes=$(( file_size * files ))
posting="$work/posting-$size_mb-$files"
if [ ! -f "$posting/bench.nzb" ]; then
  rm -rf "$posting"
  "$bin/quivern-mkposting" "$posting" --name bench --files "$files" --size "$file_size" --segment "$segment" >/dev/null
fi
rm -rf "$work/out" "$work/config" "$work"/ports-*; mkdir -p "$work/out" "$work/config/quivern"

servers=()
trap 'for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
start_server() {  # name, extra options...; sets $port
  local name=$1; shift
  "$bin/quivern-newsd" --articles "$posting/articles" --port-file "$work/ports-$name" "$@" >/dev/null 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$work/ports-$name" ] && break; sleep 0.1; done
  port=$(sed -n 's/^plain=//p' "$work/ports-$name")
}
get() {  # port, then the timing file
  XDG_CONFIG_HOME="$work/config" /usr/bin/time -f '%e' -o "$2" "$bin/quivern-get" download "$posting/bench.nzb" \
    --server "127.0.0.1:$1" --connections "$connections" --out "$work/out" --no-postproc >"$work/result.txt" 2>"$work/stderr.txt"
}
# Bytes on disk so far: the complete files, and the segments the journals vouch for.
progress_bytes() {
  local sum=0 f s
  for f in "$work/out/bench"/* "$work/out/bench"/.quivern-part-*.journal; do
    [ -e "$f" ] || continue
    s=$(stat -c %s "$f" 2>/dev/null || echo 0)
    case "$f" in
      *.journal) sum=$(( sum + (s > 60 ? (s - 60) / 24 * segment : 0) )) ;;
      *) sum=$(( sum + s )) ;;
    esac
  done
  echo "$sum"
}

start_server fast
fast=$port
# A first pass warms the server's article cache; the second is the fresh figure.
get "$fast" "$work/time-warm.txt"
rm -rf "$work/out"; mkdir -p "$work/out"
get "$fast" "$work/time-fresh.txt"
fresh=$(cat "$work/time-fresh.txt")

# The cut: about 50 MB/s in all, so the kill lands near the wanted share.
rm -rf "$work/out"; mkdir -p "$work/out"
start_server drip --drip 65536:10
XDG_CONFIG_HOME="$work/config" "$bin/quivern-get" download "$posting/bench.nzb" --server "127.0.0.1:$port" \
  --connections "$connections" --out "$work/out" --no-postproc >/dev/null 2>&1 &
client=$!
target=$(( total_bytes * cut / 100 ))
while kill -0 "$client" 2>/dev/null && [ "$(progress_bytes)" -lt "$target" ]; do sleep 0.02; done
kill -9 "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
at=$(progress_bytes)

get "$fast" "$work/time-resume.txt"
resumed=$(cat "$work/time-resume.txt")
articles=$(sed -n 's/.* articles=\([0-9]*\).*/\1/p' "$work/result.txt" | tail -n1)
missing=$(sed -n 's/.* missing=\([0-9]*\).*/\1/p' "$work/result.txt" | tail -n1)
for f in "$posting/source"/*; do
  cmp -s "$f" "$work/out/bench/$(basename "$f")" || { echo "resumed download differs: $(basename "$f")" >&2; exit 1; }
done
echo "posting_bytes=$total_bytes"
echo "connections=$connections"
echo "cut_at_percent=$(( at * 100 / total_bytes ))"
echo "total_articles=$(grep -c '<segment ' "$posting/bench.nzb")"
echo "resume_articles=$articles"
echo "resume_missing=$missing"
echo "resume_note=$(grep -o 'resumed: .*' "$work/stderr.txt" | head -n1 || true)"
echo "fresh_seconds=$fresh"
echo "resume_seconds=$resumed"
echo "resume_vs_fresh_percent=$(echo "scale=1; 100 * $resumed / $fresh" | bc -l)"
