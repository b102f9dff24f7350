#!/usr/bin/env bash
# Builds Trellum with AddressSanitizer and UndefinedBehaviorSanitizer and warnings as errors,
# checks what it installs, runs each fuzz target briefly, then every test; then builds the
# tests of the code that runs on more than one thread with ThreadSanitizer and runs them.
# Installs what is missing first.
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


# ThreadSanitizer, in a build of its own (it excludes AddressSanitizer): the tests that run the
# journal's writer thread and the link's retries.
tsan="$root/build-tsan"
tsan_tests=(files/test_journal app/test_recovery acquire/test_engine link/test_serial_link)
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DTRELLUM_TSAN=ON -DTRELLUM_WERROR=ON >/dev/null
cmake --build "$tsan" -j"$jobs" --target "${tsan_tests[@]##*/}"
# One test function per process. Qt's QProcess starts a child with a vfork-style clone, whose
# child side ThreadSanitizer books in the parent's memory: from then on it sees nothing more
# of the parent and would refuse its next thread (every commit of the journal starts one).
# die_after_fork=0 lets such a function run on to its end; what it runs before its first
# child is checked, and so is each child (a process of its own): halt_on_error makes a child
# with a race exit with 66 at once, which the tests see. The suppressions are built into the
# tests (tests/tsan.supp): a child run as another user reads no file of the checkout, which may
# lie where only its owner may go.
export TSAN_OPTIONS="die_after_fork=0 halt_on_error=1"
passed=0
for test in "${tsan_tests[@]}"; do
  exe="$tsan/tests/$test"
  name=${test##*/}
  functions=$(QT_QPA_PLATFORM=offscreen "$exe" -functions | sed -n 's/()$//p')
  [ -n "$functions" ] || { echo "$name lists no test function"; exit 1; }
  for function in $functions; do
    log="$tsan/$name-$function.log"
    # As under ctest: no bus, so that no test reaches the desktop it runs on.
    if ! QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$tsan/config-$name" XDG_DATA_HOME="$tsan/data-$name" \
      DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/no-bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/no-bus \
      timeout 600 "$exe" "$function" >"$log" 2>&1; then
      cat "$log"
      echo "$name $function failed under ThreadSanitizer"
      echo "ThreadSanitizer: $passed passed, 1 failed"
      exit 1
    fi
    echo "$name $function: $(grep -h '^Totals:' "$log")"
    passed=$((passed + 1))
  done
done
echo "ThreadSanitizer: $passed passed, 0 failed"
