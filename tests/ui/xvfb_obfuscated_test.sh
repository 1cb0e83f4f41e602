#!/usr/bin/env bash
# A posting under random names without extensions (three data files and a PAR2 set of two
# volumes), one article of a data file missing on the server, downloaded in the real window with
# "Download all files and unpack automatically" from the Download button's menu. The window tells
# the nameless files apart by their first articles, fetches the data files and the index,
# verifies, fetches only the volume the repair needs, repairs and ends with the real names.
# Usage: xvfb_obfuscated_test.sh BIN_DIR [SHOT.png [de|en]]
set -euo pipefail
bin=$1
shot=${2:-}
language=${3:-en}
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

"$bin/quivern-mkposting" "$work/post" --name Holiday --files 3 --size 3000000 --segment 200000 --par2 \
  --obfuscate all >/dev/null
articles="$work/post/articles"
# The real name of each posted file (articles aN_M are the segments of the N-th file of the NZB),
# by the size its yEnc header gives: the data files share one size, the PAR2 files differ.
declare -A real
for first in "$articles"/a*_1; do
  n=$(basename "$first" _1)
  size=$(grep -a -m1 '^=ybegin' "$first" | sed 's/.* size=\([0-9]*\).*/\1/')
  for f in "$work/post/source/"*; do
    [ "$(stat -c %s "$f")" = "$size" ] && real[$n]=$(basename "$f")
  done
  [ -n "${real[$n]:-}" ] || fail "no source file of $size bytes"
done
# One article of the first data file, not its first, is not on the server.
for n in "${!real[@]}"; do
  case "${real[$n]}" in *.bin) damaged=$n; break ;; esac
done
damagedName=$(grep -a -m1 '^=ybegin' "$articles/${damaged}_1" | sed 's/.* name=//' | tr -d '\r')
sed -i "/ ${damaged}_3 /d" "$articles/index"
rm "$articles/${damaged}_3"

start_newsd "$articles" --print-commands
configure
[ "$language" = de ] && export LANG=de_DE.UTF-8
start_quivern "$work/post/Holiday.nzb"
download_all_and_unpack

# Every data file under its real name, byte for byte, and nothing under a random name.
folder="$work/downloads/Holiday"
for f in "$work/post/source/"Holiday.part*.bin; do
  got="$folder/$(basename "$f")"
  for _ in $(seq 600); do [ -f "$got" ] && cmp -s "$f" "$got" && break; sleep 0.1; done
  cmp -s "$f" "$got" || fail "$got missing or different"
done
[ -f "$folder/Holiday.par2" ] || fail "the index does not carry its set's name"
# The damaged download may stay beside its repaired file (without AutoDelete nothing is deleted).
for name in $(ls "$folder"); do
  [[ "$name" =~ ^[0-9a-f]{32}$ && "$name" != "$damagedName" ]] && fail "$name is still under its random name"
done
# The post-processing window names the job (what it shows is in the screenshot).
timeout 60 xdotool search --sync --onlyvisible --name '^\[Holiday\.nzb\]$' >/dev/null || fail "no post-processing window"
# Once the repair proved the files whole, no staging file of the download stays hidden beside them.
for _ in $(seq 200); do ls -A "$folder" | grep -q '^\.quivern-part-' || break; sleep 0.1; done
left=$(ls -A "$folder" | grep '^\.quivern-part-' || true)
[ -z "$left" ] || fail "staging files left after the repair: $left"
sleep 1
if [ -n "$shot" ] && command -v import >/dev/null; then import -window root "$shot"; fi

xdotool search --onlyvisible --name "Quivern" | head -n1 | xargs -r xdotool windowactivate --sync 2>/dev/null || true
kill -TERM "$newsd"
wait "$newsd" 2>/dev/null || true
# What was fetched of each file: the largest volume at most its first article (it told what the
# file is), the other volume whole (the repair needs a few blocks), nothing of the removed article.
fetched() { grep -c " ARTICLE <" <(grep -F -f <(awk -v p="^$1_" '$2 ~ p { print $1 }' "$articles/index") \
  "$work/newsd.log") || true; }
for n in "${!real[@]}"; do
  count=$(fetched "$n")
  total=$(ls "$articles" | grep -c "^${n}_")
  case "${real[$n]}" in
    Holiday.vol000+128.par2) [ "$count" -le 1 ] || fail "the largest volume was fetched ($count articles)" ;;
    Holiday.vol128+072.par2) [ "$count" -ge "$total" ] || fail "the volume the repair needs was not fetched" ;;
  esac
done
echo "xvfb obfuscated test: real names restored, repaired with one volume, the other held back"
