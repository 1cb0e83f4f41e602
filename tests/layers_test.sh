#!/bin/bash
# The folders of src/ are layers: each includes only from itself and the layers below it, so the
# engine's core builds and reads from the bottom up and no two folders depend on each other.
set -u
src="${1:?usage: layers_test.sh SRC_DIR}"
declare -A allowed=(
    [platform]="platform"
    [nzb]="platform nzb"
    [decode]="platform decode"
    [assembly]="platform nzb decode assembly"
    [nntp]="platform nzb decode assembly nntp"
    [config]="platform nzb decode assembly nntp config"
    [postproc]="platform nzb decode assembly nntp config postproc"
    [app]="platform nzb decode assembly nntp config postproc app"
)
bad=0
for layer in "${!allowed[@]}"; do
    [ -d "$src/$layer" ] || { echo "missing folder: $src/$layer"; bad=1; continue; }
    while IFS= read -r hit; do
        file="${hit%%:*}"
        target="$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"${hit#*:}")"
        case " ${allowed[$layer]} " in
        *" $target "*) ;;
        *) echo "$file includes from $target/, above its layer $layer/"; bad=1 ;;
        esac
    done < <(grep -rHE '^#include "[a-z_]+/' "$src/$layer")
done
# The window program sits on top: nothing below src/ui may reach into it.
if grep -rlE '^#include "ui/' "$src"/{platform,nzb,decode,assembly,nntp,config,postproc,app}; then
    echo "the files above include from ui/"
    bad=1
fi
[ "$bad" = 0 ] && echo "layers: ok"
exit "$bad"
