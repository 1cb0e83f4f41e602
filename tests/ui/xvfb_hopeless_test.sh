#!/usr/bin/env bash
# A posting of six files with a PAR2 set of a tenth of their blocks, the whole first
# data file missing on the server, downloaded in the real window with "Download all files and
# unpack automatically" from the Download button's menu: the index comes first, and once no repair
# can make the download whole the window stops it, fetches no volume and not the rest, and runs no
# post-processing; what arrived stays. The screenshot shows the page's notice and, with the
# pointer over it, the tab's tooltip.
# Usage: xvfb_hopeless_test.sh BIN_DIR [SHOT.png [de|en]]
set -euo pipefail
bin=$1
shot=${2:-}
language=${3:-en}
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

"$bin/quivern-mkposting" "$work/post" --name Trip --files 6 --size 400000 --segment 20000 --par2 --sfv \
  >/dev/null
articles="$work/post/articles"
# Articles aN_M are the segments of the N-th file of the NZB; its name is in the yEnc header.
declare -A real
for first in "$articles"/a*_1; do
  n=$(basename "$first" _1)
  real[$n]=$(grep -a -m1 '^=ybegin' "$first" | sed 's/.* name=//' | tr -d '\r')
done
for n in "${!real[@]}"; do [ "${real[$n]}" = Trip.part01.bin ] && missing=$n; done
[ -n "${missing:-}" ] || fail "no Trip.part01.bin in the posting"
awk -v p="^${missing}_" '$2 ~ p { print $1 }' "$articles/index" >"$work/missing-ids"
sed -i "/ ${missing}_[0-9]* /d" "$articles/index"
rm "$articles/${missing}"_*

start_newsd "$articles" --print-commands
configure
# Slow enough that the files after the missing one are not in before it has ended.
sed -i '/^\[General\]/a SpeedLimitMBps=1' "$XDG_CONFIG_HOME/quivern/Config.ini"
# Four connections: each holds a few requests sent ahead when the download stops.
sed -i 's/^MaxChannels=.*/MaxChannels=4/' "$XDG_CONFIG_HOME/quivern/Config.ini"
[ "$language" = de ] && export LANG=de_DE.UTF-8
start_quivern "$work/post/Trip.nzb"
download_all_and_unpack

# The index arrives, the missing file is asked for, and then nothing more is.
folder="$work/downloads/Trip"
for _ in $(seq 300); do [ -f "$folder/Trip.par2" ] && break; sleep 0.1; done
cmp -s "$work/post/source/Trip.par2" "$folder/Trip.par2" || fail "the index did not arrive whole"
# At the limit the rest would take seconds: what was not stopped shows in that time.
sleep 4
# No repair is tried: no post-processing window comes up.
if xdotool search --onlyvisible --name '^\[Trip\.nzb\]$' >/dev/null 2>&1; then
  fail "a post-processing window came up"
fi
[ -f "$folder/Trip.par2" ] || fail "the index was removed"
# The tab's tooltip.
xdotool mousemove $((X + 50)) $((Y + 36))
sleep 1.5
if [ -n "$shot" ] && command -v import >/dev/null; then import -window root "$shot"; fi
# The news server writes its log as it ends.
kill -TERM "$newsd"
wait "$newsd" 2>/dev/null || true
fetched() { grep -c " ARTICLE <" <(grep -F -f <(awk -v p="^$1_" '$2 ~ p { print $1 }' "$articles/index") \
  "$work/newsd.log") || true; }
after=0
there=0
for n in "${!real[@]}"; do
  case "${real[$n]}" in
    Trip.vol*) [ "$(fetched "$n")" = 0 ] || fail "the volume ${real[$n]} was fetched" ;;
    Trip.part0[2-6].bin | Trip.sfv)
      after=$((after + $(fetched "$n")))
      there=$((there + $(ls "$articles" | grep -c "^${n}_")))
      ;;
  esac
done
asked_missing=$(grep -c " ARTICLE <" <(grep -F -f "$work/missing-ids" "$work/newsd.log") || true)
[ "$asked_missing" -ge 20 ] || fail "only $asked_missing articles of the missing file were asked for"
[ $((after * 2)) -lt "$there" ] || fail "$after of the $there articles after the missing file were fetched"
echo "xvfb hopeless test: stopped after $after of $there articles, no volume, no repair"
