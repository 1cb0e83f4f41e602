#!/usr/bin/env bash
# "Download all files and unpack automatically" from its shortcut, Ctrl+Shift+F5, pressed in the
# German window as a person does: every file of the tab arrives, and the RAR archive among them is
# unpacked in the post-processing window, also when it is the last file to arrive (one connection,
# so the files arrive in the NZB's order, the archive after the other file).
# Usage: xvfb_unpack_test.sh BIN_DIR TESTDATA_DIR
set -euo pipefail
bin=$1
testdata=$2
. "$(dirname "$0")/xvfb_common.sh"
start_xvfb

head -c 1500000 /dev/urandom >"$work/filler.bin"
"$bin/quivern-mkposting" "$work/post" --name Unpack --file "$testdata/rar/rarfile/rar5-crc.rar" \
  --file "$work/filler.bin" >/dev/null
start_newsd "$work/post/articles"
configure
sed -i 's/^MaxChannels=.*/MaxChannels=1/' "$XDG_CONFIG_HOME/quivern/Config.ini"
export LANG=de_DE.UTF-8

start_quivern "$work/post/Unpack.nzb"
eval "$(xdotool search --onlyvisible --name 'Quivern.*64 bit' getwindowgeometry --shell)"
xdotool mousemove $((X + 150)) $((Y + 300)) click 1 key ctrl+shift+F5
# The archive itself may be gone already: it is deleted once it is unpacked.
for _ in $(seq 300); do cmp -s "$work/filler.bin" "$work/downloads/Unpack/filler.bin" && break; sleep 0.1; done
cmp -s "$work/filler.bin" "$work/downloads/Unpack/filler.bin" || fail "the other file did not arrive"
# Both entries of the archive hold the same 2048 bytes (CRC-32 c5b7e6a2 in its headers).
unpacked() {
  for name in stest1.txt stest2.txt; do
    [ -f "$work/downloads/Unpack/$name" ] || return 1
    [ "$(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' \
      "$work/downloads/Unpack/$name")" = c5b7e6a2 ] || return 1
  done
}
wait_until 30 unpacked || fail "the archive was not unpacked after Ctrl+Shift+F5"

close_after_postprocessing $((X + 150)) $((Y + 300))
echo "xvfb unpack test: Ctrl+Shift+F5 downloaded every file and unpacked the archive"
