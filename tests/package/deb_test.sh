#!/usr/bin/env bash
# The Debian package from the built programs: cpack makes the .deb, its dependencies name
# Debian 12's packages, its description is one text, it carries the copyright file, the
# changelog and the manual pages, lintian finds no error in it, `dpkg -x` unpacks it into a
# scratch root, the desktop entry passes desktop-file-validate and names itself in German too,
# and quivern-get starts from there and finds its language library.
# usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/out/quivern_*.deb)
[ -f "$deb" ] || fail "no package made"

depends=$(dpkg-deb -f "$deb" Depends)
for p in libqt6widgets6 libqt6dbus6 libqt6svg6 libssl3 libxml2 libarchive13 libcurl4 par2; do
  grep -qw "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
done
# Every dependency is a package Debian knows.
if apt-cache show libqt6widgets6 >/dev/null 2>&1; then
  for p in $(sed 's/([^)]*)//g; s/,/ /g' <<<"$depends"); do
    apt-cache show "$p" >/dev/null 2>&1 || fail "no Debian package $p"
  done
fi
[ "$(dpkg-deb -f "$deb" Package)" = quivern ] || fail "package name"
description=$(dpkg-deb -f "$deb" Description)
! grep -q ';' <<<"$description" || fail "stray ';' in the description: $description"

# Lintian's errors fail the test, and so does any warning but these two: a first package closes
# no bug report, and the English language set is data beside the programs, not a command.
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh)"
lintian --allow-root --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian"; }
accepted='initial-upload-closes-no-bugs|no-manual-page \[usr/bin/quivern_enu\.so\]'
if grep '^W: ' "$scratch/lintian.log" | grep -vE "^W: quivern: ($accepted)"; then
  fail "lintian warnings above"
fi

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/quivern usr/bin/quivern-get usr/bin/quivern-update usr/bin/quivern_enu.so \
         usr/share/applications/quivern.desktop usr/share/icons/hicolor/scalable/apps/quivern.svg \
         usr/share/doc/quivern/copyright usr/share/doc/quivern/changelog.Debian.gz \
         usr/share/man/man1/quivern.1.gz usr/share/man/man1/quivern-get.1.gz \
         usr/share/man/man1/quivern-update.1.gz; do
  [ -f "$root/$f" ] || fail "missing $f"
done
head -1 "$root/usr/share/doc/quivern/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright file is not machine-readable"
zcat "$root/usr/share/doc/quivern/changelog.Debian.gz" | head -1 |
  grep -q "^quivern ($(dpkg-deb -f "$deb" Version)) " || fail "changelog does not start with the package's version"
[ -x "$root/usr/bin/quivern" ] && [ -x "$root/usr/bin/quivern-get" ] || fail "programs not executable"
desktop-file-validate "$root/usr/share/applications/quivern.desktop" || fail "desktop entry"
entry="$root/usr/share/applications/quivern.desktop"
grep -q '^MimeType=application/x-nzb;$' "$entry" || fail "MIME type"
for key in GenericName 'Name\[de\]' 'Comment\[de\]' Keywords 'Keywords\[de\]'; do
  grep -q "^$key=." "$entry" || fail "desktop entry lacks $key"
done

# The unpacked headless program runs, with settings of its own, and sees the English library.
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/config"
mkdir -p "$XDG_CONFIG_HOME"
out=$("$root/usr/bin/quivern-get" languages 2>&1) || fail "quivern-get languages: $out"
grep -q "#1033#English" <<<"$out" || fail "language library not found: $out"
printf '<?xml version="1.0"?>\n<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb"><file poster="p" date="1" subject="s (1/1)"><groups><group>alt.binaries.test</group></groups><segments><segment bytes="10" number="1">a@b</segment></segments></file></nzb>\n' >"$scratch/t.nzb"
out=$("$root/usr/bin/quivern-get" info "$scratch/t.nzb" 2>&1) || fail "quivern-get info: $out"
grep -q "^nzb: files=1 articles=1 bytes=10$" <<<"$out" || fail "quivern-get info said: $out"
echo "deb test passed: $(basename "$deb")"
