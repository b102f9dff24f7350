#!/usr/bin/env bash
# Builds Trellum optimised and runs every benchmark; each prints its figures and its target.
# Nothing fails on time. The link and scan benchmarks run the simulated rig at the real
# 2400-baud pace and take about a minute each (the continuation after a kill, half a
# minute); the scans over a noisy path a few minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
trellum_install_missing

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_files bench_plot bench_redraw bench_link bench_scan bench_continue bench_program
export QT_QPA_PLATFORM=offscreen
export XDG_CONFIG_HOME="$build/bench-config"
for b in bench_files bench_plot bench_redraw bench_link bench_scan bench_continue bench_program; do
  echo "== $b"
  "$build/bench/$b"
done
# A noisy infrared path: the whole scan must still come out exact; at 0.5 % of bytes lost
# each way it may take at most 2.5 times as long as without loss.
for noise in "--lose 0.005" "--lose 0.02" "--corrupt 0.003"; do
  echo "== bench_scan --width 60 --rows 16 $noise (and without loss, to compare)"
  "$build/bench/bench_scan" --width 60 --rows 16 $noise
done
"$build/bench/bench_scan" --width 60 --rows 16
# The default scan again with the whole-scan view open: its whole-scan time against the plain
# bench_scan above (target: at most 5 % more).
echo "== bench_scan --view"
"$build/bench/bench_scan" --view
