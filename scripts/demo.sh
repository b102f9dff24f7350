#!/usr/bin/env bash
# Builds Trellum and starts it on the simulated rig: a tower and an RCX with its
# scanning program on a pseudo-terminal, with COM1 mapped to it. Click "Start Scanning",
# watch the picture grow, then "Stop!!!". Your own settings and unsaved scans are not touched.
#   scripts/demo.sh [extra trellum-rig options, e.g. --image photo.png or --wire real]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
trellum_install_missing

build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target trellum trellum-rig

demo=$(mktemp -d "${TMPDIR:-/tmp}/trellum-demo.XXXXXX")
link="$demo/rcx"
rig_pid=
cleanup() {
  [ -n "$rig_pid" ] && kill "$rig_pid" 2>/dev/null && wait "$rig_pid" 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT INT TERM

# A scene of 200 x 150 readings: about two hours of a real RCX's time, which the rig's
# fast wire fast-forwards as a whole (2000 times, the ratios between its instructions,
# sensors and motors kept), so that it fills in within half a minute. --wire real gives
# the real pace. Read one way (--one-way) it takes twice as long, and a set of batteries
# would give out on the way (the rig stops with "The RCX's batteries are low"), so the
# demo's sag slowly.
"$build/rig/trellum-rig" --link "$link" --width 200 --rows 150 --rows-per-batch 1 --sag 0.3 "$@" &
rig_pid=$!
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
[ -e "$link" ] || { echo "the simulated rig did not start" >&2; exit 1; }

# A settings folder of the demo's own, with COM1 mapped to the rig, and a data folder of its
# own: the demo's unsaved scans are not offered to your Trellum, nor yours to the demo.
export XDG_CONFIG_HOME="$demo/config"
export XDG_DATA_HOME="$demo/data"
mkdir -p "$XDG_CONFIG_HOME/Trellum"
tower=serial
for arg in "$@"; do if [ "$arg" = "--usb" ]; then tower=usb; fi; done
printf '[Ports]\nCOM1=%s\nCOM1Tower=%s\n\n[Settings]\ncmbCOM=0\n' "$link" "$tower" > "$XDG_CONFIG_HOME/Trellum/Trellum.conf"

"$build/src/app/trellum"
