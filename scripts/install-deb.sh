#!/usr/bin/env bash
# Builds Quivern (release), makes its Debian package and installs it with apt:
#   ./scripts/install-deb.sh
# Needs root (or sudo) for the dependencies and the installation.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
rm -f build/release/quivern_*.deb
(cd build/release && cpack -G DEB)
deb=$(ls "$PWD"/build/release/quivern_*.deb)
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get install -y "$deb"
echo "installed $(basename "$deb")"
