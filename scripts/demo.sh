#!/usr/bin/env bash
# Installs the dependencies, builds Quivern and runs its main job.
#
#   ./scripts/demo.sh              downloads the built-in sample posting from a local demo news
#                                  server (made on first use: several files, a PAR2 set made with
#                                  par2, an SFV list). With a display (DISPLAY or WAYLAND_DISPLAY)
#                                  the window program opens it in a tab and downloads it, with
#                                  settings of its own in demo/config; without one, quivern-get
#                                  downloads and verifies it in the terminal.
#   ./scripts/demo.sh FILE.nzb     downloads FILE.nzb with the servers you configured
#                                  (quivern-get servers add ...).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
echo "Building (release)..."
cmake --preset release >/dev/null
targets=(quivern-get quivern-newsd quivern-mkposting quivern_language_libraries)
window=no
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window=yes
  targets+=(quivern)
fi
cmake --build --preset release --target "${targets[@]}" >/dev/null
bin=build/release/bin

if [ $# -gt 0 ]; then
  exec "$bin/quivern-get" download "$@"
fi

demo=demo
posting="$demo/posting"
if [ ! -f "$posting/sample.nzb" ]; then
  echo "Making the sample posting in $posting..."
  rm -rf "$posting"
  "$bin/quivern-mkposting" "$posting" --name sample --files 5 --size 20000000 --par2 --sfv >/dev/null
fi
rm -f "$demo/ports"
"$bin/quivern-newsd" --articles "$posting/articles" --port-file "$demo/ports" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/ports" ] && break; sleep 0.1; done
port=$(sed -n 's/^plain=//p' "$demo/ports")
echo "Local demo news server on 127.0.0.1:$port; downloading $posting/sample.nzb into $demo/downloads"
rm -rf "$demo/downloads"
if [ "$window" = yes ]; then
  # Settings of the demo's own: the demo server, the download folder, and every file of the
  # sample recorded as cut off, so that the window resumes (downloads) them when it opens the
  # NZB file. Your own Config.ini is not touched.
  config="$PWD/$demo/config"
  rm -rf "$config"
  mkdir -p "$config/quivern" "$demo/downloads"
  XDG_CONFIG_HOME="$config" "$bin/quivern-get" servers add "127.0.0.1:$port" >/dev/null
  nzb="$PWD/$posting/sample.nzb"
  key=$(printf '%s' "$nzb" | tr 'A-Z' 'a-z')
  {
    sed "s#^SavePathRoot=.*#SavePathRoot=$PWD/$demo/downloads#" "$config/quivern/Config.ini"
    "$bin/quivern-get" info "$nzb" | grep -v '^nzb: ' | cut -f1 |
      awk -v key="$key" '{ if (NR % 8 == 1) printf "[UnfinishedJobs_%04d]\n", int((NR - 1) / 8);
                           printf "%s_%06d=%s\n", key, NR - 1, $0 }'
  } >"$config/quivern/Config.new"
  mv "$config/quivern/Config.new" "$config/quivern/Config.ini"
  chmod 600 "$config/quivern/Config.ini"
  echo "Opening the window program; close it (Escape) when the download has ended."
  # A session of its own, so that a Quivern you already run does not take the file over.
  mkdir -p "$demo/run" && chmod 700 "$demo/run"
  XDG_CONFIG_HOME="$config" XDG_RUNTIME_DIR="$PWD/$demo/run" "$bin/quivern" "$nzb"
  exit 0
fi
"$bin/quivern-get" download "$posting/sample.nzb" --server "127.0.0.1:$port" --out "$demo/downloads"
