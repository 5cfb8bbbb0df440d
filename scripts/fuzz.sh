#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang, address and
# undefined-behaviour sanitizers into build-fuzz/, and runs each for the given
# number of seconds (default 60) on its seed corpus (fuzz/corpus/<harness>).
# New inputs go to build-fuzz/corpus/<harness>, crashes to
# build-fuzz/crashes/<harness>-*. Exits non-zero when any harness finds a crash.
#   scripts/fuzz.sh [seconds per harness] [harness ...]
# ORVANE_FUZZ_RUNS=N also stops each harness after N executions.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(csv demand potential patch_sizes zoning flood ddf redistribution options region job_script)
fi
cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$cxx" ]; then
  echo "scripts/fuzz.sh: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
build="${ORVANE_FUZZ_BUILD:-$root/build-fuzz}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DORVANE_FUZZ=ON -DORVANE_BENCH=OFF >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# Each execution writes its input to a file: on a memory file system that
# runs about twice as fast as on disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

limit=(-max_total_time="$seconds")
if [ -n "${ORVANE_FUZZ_RUNS:-}" ]; then limit+=(-runs="$ORVANE_FUZZ_RUNS"); fi
status=0
summary=()
for h in "${harnesses[@]}"; do
  corpus="$build/corpus/$h"
  mkdir -p "$corpus" "$build/crashes"
  log="$build/fuzz_$h.log"
  # The harnesses' own messages are closed off (-close_fd_mask=3); a crash
  # is shown again below with its report.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$build/fuzz/fuzz_$h" "${limit[@]}" -close_fd_mask=3 -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/crashes/$h-" "$corpus" "$root/fuzz/corpus/$h" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    summary+=("fuzz_$h: ${runs:-?} executions, 0 crashes")
  else
    status=1
    summary+=("fuzz_$h: FAILED (see $log)")
    for artifact in "$build/crashes/$h-"*; do
      [ -f "$artifact" ] || continue
      echo "== fuzz_$h on $artifact" >&2
      "$build/fuzz/fuzz_$h" "$artifact" >&2 || true
    done
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
