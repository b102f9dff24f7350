#!/usr/bin/env bash
# Builds Trellum with AddressSanitizer and UndefinedBehaviorSanitizer and warnings as errors,
# checks what it installs, runs each fuzz target briefly, then every test. Installs what is missing first.
#   scripts/test.sh            all of it
#   FUZZ_SECONDS=0 scripts/test.sh   skip the fuzzing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
trellum_install_missing

jobs=$(nproc)
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTRELLUM_SANITIZE=ON -DTRELLUM_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
"$root/scripts/check-install.sh" "$build"

fuzz_seconds=${FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  fuzz="$root/build-fuzz"
  cmake -S "$root" -B "$fuzz" -DTRELLUM_FUZZ_ONLY=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLUM_WERROR=ON >/dev/null
  cmake --build "$fuzz" -j"$jobs"
  for target in "$fuzz"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$fuzz/corpus-$name"
    mkdir -p "$corpus"
    echo "== $name for ${fuzz_seconds}s"
    log="$fuzz/$name.log"
    rc=0
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" >"$log" 2>&1 || rc=$?
    grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' "$log" || true
    if [ "$rc" -ne 0 ]; then tail -n 40 "$log"; echo "$name found a fault"; exit 1; fi
  done
fi
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
( cd "$build" && ctest --output-on-failure -j"$jobs" )

