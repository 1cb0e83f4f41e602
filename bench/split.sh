#!/usr/bin/env bash
# A posting of one file cut into numbered parts (bench.bin.001 …, a PAR2 set over the parts, as
# split postings have it), downloaded from the local news server with quivern-get twice: once
# without post-processing, once with it (join, verification, AutoDelete as configured). Prints
#   parts=… posting_bytes=… download_cpu_s=… full_cpu_s=… full_seconds=… left_on_disk_MB=…
#   split_cpu_ratio=…   (download + join + verify CPU ÷ download CPU, the figure that matters)
# Usage: bench/split.sh [--size-mb N] [--parts N] [--connections N] [--keep] [--bin DIR] [--work DIR]
# Defaults: 1 GB in 10 parts over 8 connections, AutoDelete on, release binaries. --keep sets
# AutoDelete off. The joined file is compared with the posted one; a mismatch ends with exit 1.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=1024 parts=10 connections=8 auto_delete=1 bin=build/release/bin work=${TMPDIR:-/tmp}/quivern-bench-split
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mb) size_mb=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --keep) auto_delete=0; shift ;;
    --bin) bin=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--size-mb N] [--parts N] [--connections N] [--keep] [--bin DIR] [--work DIR]" >&2; exit 2 ;;
  esac
done
for tool in quivern-get quivern-newsd quivern-mkposting; do
  [ -x "$bin/$tool" ] || { echo "build the release preset first: $bin/$tool is missing" >&2; exit 2; }
done
posting="$work/posting-$size_mb-$parts"
if [ ! -f "$posting/bench.nzb" ]; then
  rm -rf "$posting" "$work/source"; mkdir -p "$work/source"
  head -c $(( size_mb * 1024 * 1024 )) /dev/urandom > "$work/source/bench.bin"
  part_bytes=$(( (size_mb * 1024 * 1024 + parts - 1) / parts ))
  (cd "$work/source" && split -b "$part_bytes" -d -a 3 --numeric-suffixes=1 bench.bin bench.bin.)
  files=(); for p in "$work/source"/bench.bin.[0-9]*; do files+=(--file "$p"); done
  "$bin/quivern-mkposting" "$posting" --name bench --segment 716800 --par2 "${files[@]}" >/dev/null
  mv "$work/source/bench.bin" "$posting/whole.bin"
  rm -rf "$work/source"
fi
rm -rf "$work/out" "$work/config"; mkdir -p "$work/out" "$work/config/quivern"
printf '[General]\nAutoDelete=%s\n' "$auto_delete" > "$work/config/quivern/Config.ini"
rm -f "$work/ports"
"$bin/quivern-newsd" --articles "$posting/articles" --port-file "$work/ports" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
port=$(sed -n 's/^plain=//p' "$work/ports")
get() {  # get TAG [quivern-get args…]: one timed download into a fresh folder
  local tag=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  XDG_CONFIG_HOME="$work/config" /usr/bin/time -f 'cpu=%U+%S wall=%e' -o "$work/$tag.time" \
    "$bin/quivern-get" download "$posting/bench.nzb" --server "127.0.0.1:$port" \
    --connections "$connections" --out "$work/out" "$@" > "$work/$tag.txt" 2>&1
}
cpu_of() { sed -n 's/cpu=\([0-9.+]*\) .*/\1/p' "$work/$1.time" | bc -l; }
# A first pass warms the server's article cache, so the measured passes see the client's cost.
get warm --no-postproc
get download --no-postproc
download_cpu=$(cpu_of download)
bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$(tail -n1 "$work/download.txt")")
get full || { echo "download with post-processing failed:" >&2; tail -n5 "$work/full.txt" >&2; exit 1; }
full_cpu=$(cpu_of full)
full_wall=$(sed -n 's/.* wall=\([0-9.]*\)/\1/p' "$work/full.time")
joined=$(find "$work/out" -name bench.bin -type f | head -n1)
if [ -z "$joined" ] || ! cmp -s "$joined" "$posting/whole.bin"; then
  echo "the joined file is missing or differs from the posted one" >&2; exit 1
fi
left_kb=$(du -sk "$work/out" | cut -f1)
echo "parts=$parts"
echo "auto_delete=$auto_delete"
echo "posting_bytes=$bytes"
echo "download_cpu_s=$download_cpu"
echo "full_cpu_s=$full_cpu"
echo "full_seconds=$full_wall"
echo "left_on_disk_MB=$(( left_kb / 1024 ))"
echo "split_cpu_ratio=$(echo "scale=3; $full_cpu / $download_cpu" | bc -l)"
