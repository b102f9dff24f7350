#!/usr/bin/env bash
# Builds Trellum optimised and runs every benchmark; each prints its figures and its target.
# Nothing fails on time. The link and scan benchmarks run the simulated rig at the real
# 2400-baud pace and take about a minute each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
trellum_install_missing

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_files bench_plot bench_redraw bench_link bench_scan
export QT_QPA_PLATFORM=offscreen
export XDG_CONFIG_HOME="$build/bench-config"
for b in bench_files bench_plot bench_redraw bench_link bench_scan; do
  echo "== $b"
  "$build/bench/$b"
done
